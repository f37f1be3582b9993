#!/usr/bin/env bash
# The package's logrotate rule on the protocol file of a running relay: the
# rotation by copytruncate leaves the relay writing to the emptied file from
# its beginning (no hole of NUL bytes where the old end was), the rotated
# copy holds the records up to the rotation, the file the records after it,
# each whole, none lost or doubled. logrotate itself runs, on the shipped
# rule with only the path pointed at a scratch directory.
# Usage: logrotate_test.sh RULE BINARY DEMO_SOURCE DEMO_CASTER
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rule=$1
binary=$2
demo_source=$3
demo_caster=$4
command -v logrotate >/dev/null || skip "logrotate is missing: install logrotate"
make_scratch
mkdir -p "$scratch/log/station1"
protocol=$scratch/log/station1/protocol.txt
grep -q '^/var/log/brindlewagoner/\*/protocol.txt {$' "$rule" || fail "the rule is not for the stations' files"
grep -qx $'\tcopytruncate' "$rule" || fail "the rule does not copytruncate"
sed "s#^/var/log/brindlewagoner/\*/protocol.txt {#$scratch/log/*/protocol.txt {#" "$rule" >"$scratch/rule"

start_peer "$scratch/source.log" "$demo_source" --interval-ms 100
source_port=$peer_port
start_peer "$scratch/caster.log" "$demo_caster" --mountpoint MP --password pw
caster_pid=$peer_pid
"$binary" -q "127.0.0.1:$source_port" -c "127.0.0.1:$peer_port:MP:pw" -r 0:1 -p "$protocol" \
  </dev/null >"$scratch/console.txt" 2>&1 &
relay_pid=$!
started_pids+=("$relay_pid")

# wait_for FILE TEXT: up to 20 s for a record's message.
wait_for() {
  for _ in $(seq 1 200); do
    grep -q $'^\t'"$2"$'\r$' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$2' in $1 within 20 s:"$'\n'"$(cat "$1" 2>/dev/null)"
}
# The messages of the records of FILE in order; fails unless the file, after
# its header (up to the first record), is nothing but whole records.
messages() {
  awk -v file="$1" '
    BEGIN { state = "header" }
    { sub(/\r$/, "") }
    state == "header" && /^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9][0-9][0-9]$/ { state = "message"; next }
    state == "header" { next }
    state == "date" && /^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9][0-9][0-9]$/ { state = "message"; next }
    state == "message" && /^\t/ { print substr($0, 2); state = "blank"; next }
    state == "blank" && /^$/ { state = "date"; next }
    { print "BROKEN RECORD in " file ": " $0; exit 1 }
    END { if (state != "date" && state != "header") { print "CUT RECORD at the end of " file; exit 1 } }' "$1"
}

wait_for "$protocol" "caster connection successful"
timeout 30 logrotate -f -s "$scratch/state" "$scratch/rule" || fail "logrotate failed"
[ -f "$protocol.1" ] || fail "no rotated copy $protocol.1"
# Events after the rotation: the caster goes, the relay is stopped.
stop_pid "$caster_pid"
wait_for "$protocol" "caster connection lost"
stop_pid "$relay_pid"
[ "$stopped_status" -eq 0 ] || fail "the relay ended with status $stopped_status"
wait_for "$protocol" "program terminated by user"

[ "$(tr -d '\000' <"$protocol" | wc -c)" -eq "$(stat -c %s "$protocol")" ] ||
  fail "NUL bytes in $protocol: the relay wrote at its old offset"
before=$(messages "$protocol.1") || fail "$before"
after=$(messages "$protocol") || fail "$after"
head -c 30 "$protocol" | grep -Eq '^[A-Z][a-z]{2} [A-Z][a-z]{2} ' || fail "$protocol does not start with a record"
expected_before=$'startime\nsource connection successful\nfirst packet recieved from source\ncaster connection successful'
[ "$before" = "$expected_before" ] || fail "rotated copy:"$'\n'"$before"
[ "$(head -n 1 <<<"$after")" = "caster connection lost" ] || fail "after the rotation:"$'\n'"$after"
[ "$(tail -n 1 <<<"$after")" = "program terminated by user" ] || fail "after the rotation:"$'\n'"$after"
# A second rotation compresses the first copy (delaycompress).
timeout 30 logrotate -f -s "$scratch/state" "$scratch/rule" || fail "the second logrotate failed"
[ -f "$protocol.2.gz" ] || fail "no compressed $protocol.2.gz after the second rotation"
echo "copytruncate under a running relay: $(wc -l <<<"$before") records in the copy, $(wc -l <<<"$after") after it, none lost, cut or doubled"
