#!/usr/bin/env bash
# The manual page names every message the program ends with. Each case runs
# the real binary with a command line that ends in an error, checks that the
# end is the documented one (the message, the wait line, the exit status once
# standard input is at its end: 2 for a wrong command line, 1 for an end that
# a later run may mend) and looks the message up in the rendered page.
# Usage: manual_messages_test.sh BINARY MANUAL_PAGE
set -euo pipefail
. "$(dirname "$0")/lib.sh"
binary=$1
page=$2
make_scratch

# The page as an operator reads it, all white space folded to single blanks.
if command -v mandoc >/dev/null; then
  mandoc -T ascii "$page" >"$scratch/page.raw"
elif command -v groff >/dev/null; then
  groff -man -Tascii "$page" >"$scratch/page.raw" 2>/dev/null
else
  skip "neither mandoc nor groff is installed to render the page"
fi
# Bold and underline come as overstrikes (a character, a backspace, ...).
manual=$(sed 's/.\x08//g' "$scratch/page.raw" | tr -s ' \t\n' '   ')

ok="127.0.0.1:2101"
caster="127.0.0.1:2101:MOUNT1"
long_host=$(printf 'h%.0s' {1..254})
long_text=$(printf 'm%.0s' {1..100})
cases=(
  "no arguments|"
  "one argument|x"
  "no -q|-c $caster -r 1:1"
  "no -c|-q $ok -r 1:1"
  "no -r|-q $ok -c $caster"
  "-p last|-q $ok -c $caster -r 1:1 -p"
  "-i last|-q $ok -c $caster -r 1:1 -i"
  "source without colon|-q 127.0.0.1 -c $caster -r 1:1"
  "source port 22|-q 127.0.0.1:22 -c $caster -r 1:1"
  "source port of 20 characters|-q 127.0.0.1:00000000000000000023 -c $caster -r 1:1"
  "source host of 254 characters|-q $long_host:2101 -c $caster -r 1:1"
  "caster with one colon|-q $ok -c 127.0.0.1:2101 -r 1:1"
  "caster port empty|-q $ok -c 127.0.0.1::MOUNT1 -r 1:1"
  "caster mountpoint of 100 characters|-q $ok -c 127.0.0.1:2101:$long_text -r 1:1"
  "caster password of 100 characters|-q $ok -c $caster:$long_text -r 1:1"
  "caster host of 254 characters|-q $ok -c $long_host:2101:MOUNT1 -r 1:1"
  "retry without colon|-q $ok -c $caster -r 11"
  "retry without attempts|-q $ok -c $caster -r :1"
  "retry time 0|-q $ok -c $caster -r 1:0"
  "disconnect not a number|-q $ok -c $caster -r 1:1 -i x"
  "disconnect 9|-q $ok -c $caster -r 1:1 -i 9"
  "disconnect of 12 characters|-q $ok -c $caster -r 1:1 -i 000000000010"
  "source device speed|-q /dev/null:9601 -c $caster -r 1:1"
  "source device missing|-q $scratch/ttyACM9 -c $caster -r 1:1"
  "source device a directory|-q $scratch -c $caster -r 1:1"
  "source device no terminal|-q /dev/null -c $caster -r 1:1"
  "protocol file in a missing directory|-q $ok -c $caster -r 1:1 -p $scratch/missing/protocol.txt"
)

# run STATUS ARGS...: runs the binary with standard input at its end and
# expects exit status STATUS; sets `out`.
run() {
  local rc=0 expected=$1
  shift
  out=$(timeout 30 "$binary" "$@" </dev/null 2>&1) || rc=$?
  [ "$rc" -eq "$expected" ] || fail "'$*' exited with status $rc, not $expected"
}

# The message after "ERROR :" and a tab, and the wait line after it.
check_end() {
  local what=$1 wait_line=$2 documented
  local message
  # Without a terminal, an attempt indicator may stand in front of it.
  message=$(printf '%s\n' "$out" | sed -n 's/^.*ERROR :\t//p' | tail -n 1)
  [ -n "$message" ] || fail "$what: no 'ERROR :' line in:"$'\n'"$out"
  [ "$(printf '%s\n' "$out" | tail -n 1)" = "$wait_line" ] ||
    fail "$what: the last line is not '$wait_line':"$'\n'"$out"
  # The page writes the configured numbers of a give-up line as N and T.
  documented=$(printf '%s' "$message" |
    sed -E 's/ after [0-9]+ attempt\(s\) in [0-9]+ s intervals$/ after N attempt(s) in T s intervals/')
  case "$manual" in
    *"$documented"*) echo "ok: $what: $message" ;;
    *) fail "$what: the manual page does not name '$documented'" ;;
  esac
}

for entry in "${cases[@]}"; do
  what=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  # What a later run may find (a file, a receiver plugged in) ends with 1.
  case $what in
    "protocol file"* | "source device missing") status=1 ;;
    *) status=2 ;;
  esac
  run "$status" "${args[@]}"
  check_end "$what" "press Return"
done

# A source that refuses: one attempt, then the give-up line and "press enter".
port=""
for try in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || fail "no refused port found on 127.0.0.1 in 20 tries"
run 1 -q "127.0.0.1:$port" -c "$caster" -r 1:1
check_end "source refused" "press enter"
