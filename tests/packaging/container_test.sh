#!/usr/bin/env bash
# The stations under a real systemd: this machine's own system booted in a
# container (systemd-nspawn, a volatile root, loopback only), the template
# unit as shipped with only the binary's path pointed at /opt (the container's
# /usr is the host's, read-only), the demo peers as transient units. Shows:
# stations set up with the README's commands relay byte-exact, each with its
# own user and log directory; the journal's priorities; a name resolved
# through an IPv6 name server; the ends by stop and by attempts run out and
# the restart; no byte of the password in cmdline, environ, status or show;
# the readiness and status line; the watchdog killing a stopped relay; the
# exit statuses, the reasons of failed attempts in the journal, the pauses
# between the runs of a station whose logins are refused (measured with the
# fast-clock binary: logins per hour in its first and third hour); the
# security score. Needs root and systemd-container; skipped where the
# container cannot boot.
# The package's prerm and postrm run there too: removal stops the running
# stations, purge drops their enable links.
# A station with a serial source: a pseudo-terminal stands in for the
# receiver, with the drop-in of contrib/serial-source.conf.
# Usage: container_test.sh UNIT EXAMPLE_ENV BINARY DEMO_SOURCE DEMO_CASTER NAME_SERVER DEBIAN_DIR
#                          PTY_SOURCE FASTCLOCK_BINARY
set -euo pipefail
. "$(dirname "$0")/lib.sh"
unit=$1
example=$2
binaries=("$3" "$4" "$5" "$6" "$8" "$9")
debian=$7
serial_dropin=$(dirname "$unit")/serial-source.conf
fastclock=$(basename "$9")
# The fast-clock binary's factor (tests/CMakeLists.txt).
fast_scale=100

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing: install systemd-container"
command -v nsenter >/dev/null || skip "nsenter is missing: install util-linux"
[ -x /usr/lib/systemd/systemd ] || skip "no systemd on this machine to boot"
make_scratch

# A name of this test's own for the cgroup and the machine.
tag=brindlewagoner-ctr-$$
cgroups=()
nspawn_pid=
leader=

stop_container() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM makes nspawn shut the container's system down in order.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  nspawn_pid=
  local cg
  for cg in "${cgroups[@]}"; do
    # Children (nspawn's payload) first.
    find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  done
}
trap 'stop_container; stop_started; rm -rf "$scratch"' EXIT

# A cgroup of its own in each hierarchy nspawn uses, so that two runs do not
# share nspawn's payload group.
own_cgroups() {
  local line id controllers path base
  while IFS=: read -r id controllers path; do
    if [ "$id" = 0 ]; then
      base=/sys/fs/cgroup
      [ -d /sys/fs/cgroup/unified ] && base=/sys/fs/cgroup/unified
    elif [ "$controllers" = name=systemd ]; then
      base=/sys/fs/cgroup/systemd
    else
      continue
    fi
    mkdir "$base$path/$tag" 2>/dev/null || return 1
    cgroups+=("$base$path/$tag")
  done </proc/self/cgroup
  [ ${#cgroups[@]} -gt 0 ]
}
own_cgroups || skip "cannot make a cgroup of its own for the container"

printf 'disable *\n' >"$scratch/disable.preset"
binds=(--bind-ro="$scratch/disable.preset:/etc/systemd/system-preset/00-$tag.preset")
# A policy-rc.d of the host (a container image's "exit 101") would keep the
# package's scripts from stopping the stations; the booted system stands for
# a station's machine, which has none: one that allows everything instead.
if [ -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 0\n' >"$scratch/policy-rc.d"
  chmod 0755 "$scratch/policy-rc.d"
  binds+=(--bind-ro="$scratch/policy-rc.d:/usr/sbin/policy-rc.d")
fi
(
  for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
  exec systemd-nspawn --directory=/ --volatile=yes --boot --private-network --register=no \
    --keep-unit --console=passive --machine="$tag" "${binds[@]}" -- systemd.firstboot=off
) >"$scratch/nspawn.log" 2>&1 </dev/null &
nspawn_pid=$!
for _ in $(seq 1 100); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || skip "the container did not boot:"$'\n'"$(cat "$scratch/nspawn.log")"
in_ctr() { nsenter -t "$leader" -a "$@"; }
# The manager's bus comes up a moment after its process.
for _ in $(seq 1 100); do
  state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
  [[ $state == *"connect to bus"* ]] || break
  sleep 0.1
done
case $state in
  running | degraded) ;;
  *) skip "the container's system did not come up ($state):"$'\n'"$(cat "$scratch/nspawn.log")" ;;
esac
echo "container $tag booted ($state)"

# The binaries under /opt, the unit as shipped but for the binary's path.
in_ctr mkdir -p /opt/bw /etc/systemd/system
for b in "${binaries[@]}"; do
  in_ctr sh -c "cat >/opt/bw/$(basename "$b") && chmod 0755 /opt/bw/$(basename "$b")" <"$b"
done
in_ctr sh -c 'cat >/opt/bw/station.env' <"$example"
for script in prerm postrm; do
  in_ctr sh -c "cat >/opt/bw/$script && chmod 0755 /opt/bw/$script" <"$debian/$script"
done
sed 's#/usr/bin/brindlewagoner#/opt/bw/brindlewagoner#' "$unit" |
  in_ctr sh -c 'cat >/etc/systemd/system/brindlewagoner@.service'
in_ctr systemctl daemon-reload

# peer UNIT COMMAND...: a demo peer as a transient unit of the container.
peer() {
  local name=$1
  shift
  in_ctr systemd-run --quiet --unit="$name" --property=StandardOutput=file:/var/tmp/"$name".log \
    "$@"
}
show() { in_ctr systemctl show -P "$2" "brindlewagoner@$1"; }
journal() { in_ctr journalctl -q -u "brindlewagoner@$1" -o cat --no-pager; }
protocol() { in_ctr cat "/var/log/brindlewagoner/$1/protocol.txt"; }
# wait_until SECONDS DESCRIPTION COMMAND...: polls every 0.1 s.
wait_until() {
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "no $what within $seconds s"
}
relaying() { [ "$(show "$1" StatusText)" = relaying ] || show "$1" StatusText | grep -q '^relaying, '; }

# A station as the README sets it up: the example installed, the values put
# in (instead of an editor), the password file, systemctl enable --now.
# add_station NAME SOURCE CASTER_WITHOUT_PASSWORD PASSWORD RETRY
add_station() {
  local name=$1
  in_ctr install -D -m 0600 /opt/bw/station.env "/etc/brindlewagoner/$name.env"
  in_ctr sed -i -e "s|^BRINDLEWAGONER_SOURCE=.*|BRINDLEWAGONER_SOURCE=$2|" \
    -e "s|^BRINDLEWAGONER_CASTER=.*|BRINDLEWAGONER_CASTER=$3|" \
    -e "s|^BRINDLEWAGONER_RETRY=.*|BRINDLEWAGONER_RETRY=$5|" "/etc/brindlewagoner/$name.env"
  in_ctr install -m 0600 /dev/null "/etc/brindlewagoner/$name.password"
  printf '%s\n' "$4" | in_ctr sh -c "cat >/etc/brindlewagoner/$name.password"
  # Type=notify: the start returns once the relay has said READY=1.
  timeout 30 nsenter -t "$leader" -a systemctl enable --quiet --now "brindlewagoner@$name" ||
    fail "$name: the start did not finish within 30 s (READY=1?):"$'\n'"$(journal "$name")"
}

# The caster's bytes must be one piece of the source's stream, after its
# first block: byte offset, or -1.
offset_in_source() {
  { in_ctr od -An -v -tx1 "$1" | tr -d '\n'; echo; in_ctr od -An -v -tx1 "$2" | tr -d '\n'; echo; } |
    awk 'NR == 1 { s = $0 } NR == 2 { c = $0 } END { i = index(s, c); print (i ? (i - 1) / 3 : -1) }'
}

# --- Two stations at once, each with its own user, log directory and caster.
for n in 1 2; do
  peer "bw-source$n" /opt/bw/demo_source --port $((5010 + n)) --interval-ms 100 --record "/var/tmp/source$n.bin"
  peer "bw-caster$n" /opt/bw/demo_caster --port $((2100 + n)) --mountpoint "MP$n" --password "pass of $n" \
    --record "/var/tmp/caster$n.bin"
done
wait_until 10 "listening demo peers" in_ctr sh -c 'grep -q listening /var/tmp/bw-caster2.log && grep -q listening /var/tmp/bw-source2.log'
password1="pass of 1"
for n in 1 2; do
  add_station "station$n" "127.0.0.1:$((5010 + n))" "127.0.0.1:$((2100 + n)):MP$n" "pass of $n" 0:1
done
for n in 1 2; do
  wait_until 20 "relaying of station$n" relaying "station$n"
done
wait_until 20 "data at the casters" in_ctr sh -c 'test "$(stat -c %s /var/tmp/caster1.bin)" -gt 3000 && test "$(stat -c %s /var/tmp/caster2.bin)" -gt 3000'
for n in 1 2; do
  pid=$(show "station$n" MainPID)
  # Dynamic users are known to systemd's user database, not to /etc/passwd.
  uid_of[$n]=$(in_ctr ps -o uid= -p "$pid" | tr -d ' ')
  user=$(in_ctr readlink "/run/systemd/dynamic-uid/direct:${uid_of[$n]}" || true)
  [ "$user" = "brindlewagoner-station$n" ] || fail "station$n runs as '$user' (UID ${uid_of[$n]})"
  owner=$(in_ctr stat -L -c %u "/var/log/brindlewagoner/station$n")
  [ "$owner" = "${uid_of[$n]}" ] || fail "station$n's log directory belongs to UID $owner"
done
[ "${uid_of[1]}" != "${uid_of[2]}" ] || fail "both stations run as UID ${uid_of[1]}"
# The first start has no previous protocol file to move, and no failure.
for n in 1 2; do
  ! in_ctr journalctl -q -u "brindlewagoner@station$n" -o cat | grep -E 'cannot stat|FAILURE' ||
    fail "station$n: a failure at the first start"
  ! in_ctr test -e "/var/log/brindlewagoner/station$n/protocol.previous.txt" ||
    fail "station$n: a protocol.previous.txt at the first start"
done
echo "station1 and station2 relay as brindlewagoner-station1 and -station2 (UIDs ${uid_of[1]}, ${uid_of[2]})"

# --- The station's bytes at its caster: one piece of the source's stream.
for n in 1 2; do
  in_ctr systemctl stop "brindlewagoner@station$n"
done
for n in 1 2; do
  offset=$(offset_in_source "/var/tmp/source$n.bin" "/var/tmp/caster$n.bin")
  [ "$offset" -gt 0 ] || fail "station$n: the caster's bytes are not one piece of the source's stream after its first block ($offset)"
  ! in_ctr grep -q ' bad [1-9]' "/var/tmp/bw-caster$n.log" || fail "station$n: bad frames at the caster"
done
echo "both casters hold one piece of their source's stream"

# --- systemctl stop: the end recorded, status 0, a status line that says so.
for n in 1 2; do
  [ "$(show "station$n" ExecMainStatus)" = 0 ] || fail "station$n ended with status $(show "station$n" ExecMainStatus)"
  [ "$(show "station$n" StatusText)" = "ended by the user: program terminated by user" ] ||
    fail "station$n: the status line after the stop is '$(show "station$n" StatusText)'"
  journal "station$n" | grep -qx 'program terminated by user' || fail "station$n: no end in the journal"
  last=$(protocol "station$n" | tr -d '\r' | grep -v '^$' | tail -n 1)
  [ "$last" = $'\tprogram terminated by user' ] || fail "station$n: the protocol file ends with '$last'"
done
echo "systemctl stop: 'program terminated by user' in the journal and the protocol file, status 0, status line 'ended by the user'"

# --- The password: nowhere in the process's cmdline (from exec on) or
# environment, nor in systemctl status or show. A restart is watched from
# the first milliseconds by a loop reading every cmdline.
in_ctr systemctl start brindlewagoner@station1
pid=$(show station1 MainPID)
! in_ctr grep -qaF "$password1" "/proc/$pid/cmdline" "/proc/$pid/environ" ||
  fail "the password is in /proc/$pid/cmdline or environ"
# The demo caster has the password on its own command line; the pattern is
# written so that it does not match itself.
caster_pid=$(in_ctr systemctl show -P MainPID bw-caster1)
in_ctr sh -c 'i=0; : >/var/tmp/seen; while [ $i -lt 4000 ] && [ ! -e /var/tmp/watch.stop ]; do
  grep -a -l -e "pass o[f] 1" /proc/[0-9]*/cmdline 2>/dev/null | grep -vx "/proc/$1/cmdline" >>/var/tmp/seen
  i=$((i + 1)); done' watch "$caster_pid" &
watcher=$!
started_pids+=("$watcher")
for _ in 1 2 3; do
  in_ctr systemctl restart brindlewagoner@station1
done
in_ctr touch /var/tmp/watch.stop
wait "$watcher" || true
in_ctr test ! -s /var/tmp/seen || fail "the password was in a cmdline: $(in_ctr head -c 300 /var/tmp/seen)"
for view in "systemctl status --no-pager brindlewagoner@station1" "systemctl show brindlewagoner@station1"; do
  # shellcheck disable=SC2086
  ! in_ctr $view 2>&1 | grep -qF "$password1" || fail "the password is in $view"
done
wait_until 20 "relaying of station1 after its restarts" relaying station1
echo "the password is in no cmdline (3 restarts watched), environ, status or show"

# --- The journal: a refusal at 4, a lost caster at 3, the rest at 6.
in_ctr systemctl stop bw-caster1
wait_until 20 "a lost caster" sh -c "nsenter -t $leader -a journalctl -q -u brindlewagoner@station1 -o cat | grep -q 'ERROR : caster connection lost'"
peer bw-refuser /opt/bw/demo_caster --port 2101 --mountpoint MP1 --password other
wait_until 40 "a refusal" sh -c "nsenter -t $leader -a journalctl -q -u brindlewagoner@station1 -o cat | grep -q 'Bad Password'"
in_ctr systemctl stop brindlewagoner@station1 bw-refuser
# The relay's own lines, as priority and message (a message with bytes that
# are no text comes as an array of numbers).
in_ctr journalctl -q _SYSTEMD_UNIT=brindlewagoner@station1.service _COMM=brindlewagoner -o json \
  >"$scratch/journal.json"
while IFS= read -r entry; do
  priority=$(grep -o '"PRIORITY":"[0-7]"' <<<"$entry" | cut -d'"' -f4)
  message=$(grep -o '"MESSAGE":\("\([^"\\]\|\\.\)*"\|\[[^]]*\]\)' <<<"$entry" | cut -c11-)
  printf '%s %s\n' "$priority" "$message"
done <"$scratch/journal.json" >"$scratch/lines"
[ -s "$scratch/lines" ] || fail "no journal line of the relay"
grep -q '^3 "ERROR : caster connection lost, try to reconnect"' "$scratch/lines" ||
  fail "no lost caster at priority 3:"$'\n'"$(cat "$scratch/lines")"
grep -q '^4 "ERROR - Bad Password' "$scratch/lines" || fail "no refusal at priority 4:"$'\n'"$(cat "$scratch/lines")"
grep -q '^6 "program terminated by user"' "$scratch/lines" || fail "no end at priority 6"
grep -q '^6 "connect to source ..."' "$scratch/lines" || fail "no progress at priority 6"
others=$(grep -v '^6 ' "$scratch/lines" | grep -v '^3 "ERROR' | grep -v '^4 "ERROR - Bad Password' |
  grep -v '^4 "connect to caster 127.0.0.1:2101 failed: ' || true)
[ -z "$others" ] || fail "lines at an unexpected priority:"$'\n'"$others"
! grep -q '\\u001b\|\[[0-9, ]*27' "$scratch/lines" || fail "an escape byte in the journal"
! grep -qi '"press \|packet size' "$scratch/lines" || fail "a prompt or a packet line in the journal"
echo "journal: lost caster at 3, refusal at 4, the rest at 6; no escape, prompt or packet line"

# --- A name only an IPv6 name server knows resolves under the unit.
in_ctr sh -c 'printf "nameserver ::1\n" >/etc/resolv.conf'
peer bw-names /opt/bw/name_server source.station.test
wait_until 10 "the name server" in_ctr grep -q answering /var/tmp/bw-names.log
add_station named source.station.test:5012 127.0.0.1:2102:MP2 "pass of 2" 0:1
wait_until 20 "relaying of the station named by a name" relaying named
in_ctr grep -q 'source.station.test type 1: answered' /var/tmp/bw-names.log || fail "the name server was not asked"
in_ctr systemctl stop brindlewagoner@named
echo "source.station.test resolved through nameserver ::1 under the unit"

# --- An error end exits at once with status 1, the reason of every failed
# attempt is in the journal, and systemd starts the station again.
in_ctr mkdir -p /etc/systemd/system/brindlewagoner@ends.service.d
in_ctr sh -c 'printf "[Service]\nRestartSec=1s\n" >/etc/systemd/system/brindlewagoner@ends.service.d/test.conf'
in_ctr systemctl daemon-reload
! in_ctr systemctl show -P After brindlewagoner@ends | grep -q network-online ||
  fail "the unit waits for network-online.target"
add_station ends 127.0.0.1:5099 127.0.0.1:2102:MP2 "pass of 2" 2:1
wait_until 30 "a restart after attempts ran out" sh -c "[ \"\$(nsenter -t $leader -a systemctl show -P NRestarts brindlewagoner@ends)\" -ge 1 ]"
wait_until 10 "the previous run's reason" in_ctr grep -q 'could not connect to source' /var/log/brindlewagoner/ends/protocol.previous.txt
journal ends >"$scratch/ends.all"
grep -q 'status=1/FAILURE' "$scratch/ends.all" || fail "no status 1 in the journal of the station whose attempts ran out"
in_ctr journalctl -q _SYSTEMD_UNIT=brindlewagoner@ends.service -p 4..4 -o cat --no-pager >"$scratch/ends4"
grep -qx 'connect to source 127.0.0.1:5099 failed: connection refused (attempt 1)' "$scratch/ends4" ||
  fail "no reason of the failed attempt at priority 4:"$'\n'"$(cat "$scratch/ends.all")"
in_ctr journalctl -q _SYSTEMD_UNIT=brindlewagoner@ends.service -p 3..3 -o cat --no-pager >"$scratch/ends3"
grep -q 'ERROR : connection to source failed after 2 attempt(s)' "$scratch/ends3" || fail "no end at priority 3"
wait_until 10 "the pause after a failed run" sh -c "nsenter -t $leader -a systemctl show -P StatusText brindlewagoner@ends | grep -q '^waiting 30 s before the first connection, after 1 failed run'"
in_ctr systemctl stop brindlewagoner@ends
echo "attempts run out: status 1, the reason at 4, the end at 3, started again by systemd after a pause, reason in protocol.previous.txt"

# --- A wrong command line: status 2, no restart, the unit failed.
add_station_no_wait() {
  in_ctr install -D -m 0600 /opt/bw/station.env "/etc/brindlewagoner/$1.env"
  in_ctr sed -i -e "s|^BRINDLEWAGONER_CASTER=.*|BRINDLEWAGONER_CASTER=127.0.0.1:2101:M|" \
    -e "s|^BRINDLEWAGONER_RETRY=.*|BRINDLEWAGONER_RETRY=$2|" "/etc/brindlewagoner/$1.env"
  in_ctr install -m 0600 /dev/null "/etc/brindlewagoner/$1.password"
  timeout 30 nsenter -t "$leader" -a systemctl enable --quiet --now "brindlewagoner@$1" || true
}
add_station_no_wait wrongline 3:0
wait_until 10 "a failed unit" in_ctr systemctl is-failed --quiet brindlewagoner@wrongline
[ "$(show wrongline ExecMainStatus)" = 2 ] || fail "a wrong command line ended with status $(show wrongline ExecMainStatus)"
sleep 1
[ "$(show wrongline NRestarts)" = 0 ] || fail "a wrong command line was started again"
in_ctr systemctl --failed --no-legend | grep -q 'brindlewagoner@wrongline' || fail "not in systemctl --failed"
[ "$(show wrongline StatusText)" = "ended with an error: invalid Time parameter" ] ||
  fail "the status line of a wrong command line is '$(show wrongline StatusText)'"
in_ctr systemctl disable --quiet brindlewagoner@wrongline
in_ctr systemctl reset-failed brindlewagoner@wrongline
echo "a wrong command line: status 2, not started again, in systemctl --failed"

# --- A wrong password under the fast clock (100 times faster, RestartSec
# scaled alike): the runs end with status 1, the caster's refusal at 4, the
# end at 3, and the logins per hour fall from the first hour to the third.
peer bw-refuser2 /opt/bw/demo_caster --port 2109 --mountpoint MPW --password right
peer bw-source9 /opt/bw/demo_source --port 5019 --interval-ms 100
wait_until 10 "the refusing caster" in_ctr sh -c 'grep -q listening /var/tmp/bw-refuser2.log && grep -q listening /var/tmp/bw-source9.log'
in_ctr mkdir -p /etc/systemd/system/brindlewagoner@wrong.service.d
{
  printf '[Service]\nRestartSec=300ms\nExecStart=\n'
  grep '^ExecStart=' "$unit" | sed "s#/usr/bin/brindlewagoner#/opt/bw/$fastclock#"
  printf '%s\n' "ExecStopPost=+/bin/sh -c 'echo \"\$\$SERVICE_RESULT \$\$EXIT_CODE \$\$EXIT_STATUS\" >>/var/tmp/wrong.results'"
} | in_ctr sh -c 'cat >/etc/systemd/system/brindlewagoner@wrong.service.d/fast.conf'
in_ctr systemctl daemon-reload
add_station wrong 127.0.0.1:5019 127.0.0.1:2109:MPW "wrong" 0:1
started=$(in_ctr date +%s.%N)
hour=$(awk -v s="$fast_scale" 'BEGIN { print 3600 / s }')
# Three hours of the station's time, and a little more.
sleep "$(awk -v h="$hour" 'BEGIN { print 3 * h + 2 }')"
in_ctr systemctl stop brindlewagoner@wrong
in_ctr journalctl -q _SYSTEMD_UNIT=brindlewagoner@wrong.service -o short-unix --no-pager >"$scratch/wrong.log"
logins_in_hour() {
  grep 'caster connection successful after' "$scratch/wrong.log" |
    awk -v t0="$started" -v h="$hour" -v n="$1" '{ t = $1 - t0; if (t >= (n - 1) * h && t < n * h) c++ } END { print c + 0 }'
}
first=$(logins_in_hour 1)
third=$(logins_in_hour 3)
echo "wrong password: $first logins in the first hour, $third in the third (before: about 110 each)"
[ "$first" -ge 20 ] || fail "only $first logins in the first hour: the first run's 20 tries are for a mountpoint still held"
[ "$third" -le $((first / 2)) ] || fail "the logins did not fall: $first in the first hour, $third in the third"
in_ctr journalctl -q _SYSTEMD_UNIT=brindlewagoner@wrong.service -p 4..4 -o cat --no-pager >"$scratch/wrong4"
grep -q '^ERROR - Bad Password' "$scratch/wrong4" || fail "no refusal at priority 4"
in_ctr journalctl -q _SYSTEMD_UNIT=brindlewagoner@wrong.service -p 3..3 -o cat --no-pager >"$scratch/wrong3"
grep -q "^ERROR : login refused, the caster's reply:" "$scratch/wrong3" || fail "no end after the refusals at priority 3"
! grep -q 'Bad Password' "$scratch/wrong3" || fail "the caster's text at priority 3"
in_ctr journalctl -q -u brindlewagoner@wrong -o cat --no-pager >"$scratch/wrong.all"
grep -q 'status=1/FAILURE' "$scratch/wrong.all" || fail "the refused station did not end with status 1"
grep -q 'before the first connection, after 6 failed run(s) in a row' "$scratch/wrong.all" || fail "no growing pause"
# What an ExecStopPost= of the station's own sees after each run: the result
# that monitoring reads.
in_ctr grep -qx 'exit-code exited 1' /var/tmp/wrong.results ||
  fail "no failed run for ExecStopPost=: $(in_ctr cat /var/tmp/wrong.results)"
echo "wrong password: refusal at 4, end at 3, status 1, ExecStopPost= sees exit-code/1, pauses up to 20 minutes"
in_ctr systemctl disable --quiet brindlewagoner@wrong
in_ctr systemctl stop bw-refuser2 bw-source9

# --- The watchdog: a relay stopped with SIGSTOP is killed and started again.
in_ctr mkdir -p /etc/systemd/system/brindlewagoner@station2.service.d
in_ctr sh -c 'printf "[Service]\nWatchdogSec=2s\nTimeoutAbortSec=2s\nRestartSec=1s\n" >/etc/systemd/system/brindlewagoner@station2.service.d/watchdog.conf'
in_ctr systemctl daemon-reload
in_ctr systemctl start brindlewagoner@station2
wait_until 20 "relaying of station2" relaying station2
sleep 3 # longer than the period: a fed watchdog keeps it running
before=$(show station2 MainPID)
[ "$(show station2 NRestarts)" = 0 ] || fail "station2 restarted while its watchdog was fed"
in_ctr kill -STOP "$before"
wait_until 20 "a restart after the watchdog" sh -c "[ \"\$(nsenter -t $leader -a systemctl show -P NRestarts brindlewagoner@station2)\" -ge 1 ]"
journal station2 >/dev/null
in_ctr journalctl -q -u brindlewagoner@station2 --no-pager | grep -q 'Watchdog timeout' ||
  fail "no watchdog timeout in the journal"
wait_until 20 "relaying of station2 after the watchdog" relaying station2
in_ctr systemctl stop brindlewagoner@station2
echo "watchdog: the stopped relay (PID $before) was killed and started again"

# --- A receiver on a serial device: a pseudo-terminal of the group dialout
# under a /dev/serial/by-id name, the drop-in as the README installs it, with
# the pseudo-terminals' class allowed instead of CDC-ACM.
receiver=/dev/serial/by-id/usb-Demo_Receiver-if00
in_ctr mkdir -p /dev/serial/by-id
peer bw-pty /opt/bw/pty_source --link "$receiver" --interval-ms 100 --group dialout \
  --record /var/tmp/pty.bin
peer bw-caster-serial /opt/bw/demo_caster --port 2109 --mountpoint MPS --password "pass of s" \
  --record /var/tmp/caster-serial.bin
wait_until 10 "the pseudo-terminal and its caster" in_ctr sh -c "test -L $receiver && grep -q listening /var/tmp/bw-caster-serial.log"
in_ctr mkdir -p /etc/systemd/system/brindlewagoner@serial.service.d
sed 's/^DeviceAllow=char-ttyACM rw$/DeviceAllow=char-pts rw/' "$serial_dropin" |
  in_ctr sh -c 'cat >/etc/systemd/system/brindlewagoner@serial.service.d/serial-source.conf'
in_ctr grep -qx 'DeviceAllow=char-pts rw' /etc/systemd/system/brindlewagoner@serial.service.d/serial-source.conf ||
  fail "the drop-in has no DeviceAllow= line to set"
in_ctr systemctl daemon-reload
add_station serial "$receiver:115200" 127.0.0.1:2109:MPS "pass of s" 0:1
wait_until 20 "relaying of the serial station" relaying serial
wait_until 20 "data at the serial station's caster" in_ctr sh -c 'test "$(stat -c %s /var/tmp/caster-serial.bin)" -gt 3000'
journal serial | grep -qF "Version 1.6: source $receiver:115200, caster" ||
  fail "serial: no device in the configuration line:"$'\n'"$(journal serial)"
in_ctr systemctl stop brindlewagoner@serial
offset=$(offset_in_source /var/tmp/pty.bin /var/tmp/caster-serial.bin)
[ "$offset" -gt 0 ] || fail "serial: the caster's bytes are not one piece of the receiver's stream after its first block ($offset)"
! in_ctr grep -q ' bad [1-9]' /var/tmp/bw-caster-serial.log || fail "serial: bad frames at the caster"
[ "$(show serial ExecMainStatus)" = 0 ] || fail "serial ended with status $(show serial ExecMainStatus)"
serial_score=$(in_ctr systemd-analyze security --no-pager brindlewagoner@serial | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
in_ctr systemctl stop bw-pty bw-caster-serial
in_ctr systemctl disable --quiet brindlewagoner@serial
echo "the serial station relays its pseudo-terminal byte-exact under the drop-in (systemd-analyze security: $serial_score)"

# --- The package's removal stops the running stations; the purge drops the
# enable links and leaves the administrator's files.
in_ctr systemctl start brindlewagoner@station1 brindlewagoner@station2
wait_until 20 "relaying of both stations" sh -c "[ \"\$(nsenter -t $leader -a systemctl is-active brindlewagoner@station1 brindlewagoner@station2 | sort -u)\" = active ]"
in_ctr /opt/bw/prerm remove
for n in 1 2; do
  state=$(in_ctr systemctl is-active "brindlewagoner@station$n" || true)
  [ "$state" = inactive ] || fail "station$n is $state after the removal's prerm"
done
links() { in_ctr sh -c 'ls /etc/systemd/system/*.wants/ | grep "^brindlewagoner@" || true'; }
[ -n "$(links)" ] || fail "no enable links before the purge"
in_ctr /opt/bw/postrm remove
[ -n "$(links)" ] || fail "the removal dropped the enable links"
in_ctr /opt/bw/postrm purge
[ -z "$(links)" ] || fail "enable links left after the purge: $(links)"
in_ctr test -f /etc/brindlewagoner/station1.env || fail "the purge removed /etc/brindlewagoner/station1.env"
echo "prerm remove stopped both stations; postrm purge dropped their enable links, kept their files"

# --- The hardening score.
score=$(in_ctr systemd-analyze security --no-pager brindlewagoner@station1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || fail "no score from systemd-analyze security"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "systemd-analyze security scores $score"
echo "systemd-analyze security brindlewagoner@station1: $score"
