#!/usr/bin/env bash
# The relay live in this terminal: installs what is missing (Debian, as root),
# builds the relay and the demo peers, starts a demo source and a demo caster
# on 127.0.0.1 and runs the relay between them in the foreground. Ctrl+C ends
# the relay; the demo peers are stopped with it.
#
#   scripts/demo.sh            ports 5018 (source) and 2101 (caster), or free
#                              ones when these are taken
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
install_packages build-essential cmake

build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target brindlewagoner demo_source demo_caster -j"$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/brindlewagoner-demo-XXXXXX")
peer_pids=()
stop_peers() {
  for pid in "${peer_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${peer_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  peer_pids=()
}
trap stop_peers EXIT
trap 'exit 130' INT TERM

# Starts a demo peer on the wanted port, or on a free one when that port is
# taken; sets peer_port to the port it listens on.
peer_port=
start_peer() {
  local name=$1 port=$2
  shift 2
  local log="$work/$name.log"
  # Port 0 lets the system choose; the relay takes ports up to 65000 only.
  for try_port in "$port" 0 0 0; do
    "$build/tests/peers/$name" --port "$try_port" "$@" >"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 1 50); do
      if grep -q "listening on" "$log"; then
        peer_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)
        if [ "$peer_port" -le 65000 ]; then
          peer_pids+=("$pid")
          return 0
        fi
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$name did not start, see $log" >&2
  return 1
}

mountpoint=DEMO
password=demopass
start_peer demo_source 5018
source_port=$peer_port
start_peer demo_caster 2101 --mountpoint "$mountpoint" --password "$password"
caster_port=$peer_port

lines=$(tput lines 2>/dev/null || echo 0)
columns=$(tput cols 2>/dev/null || echo 0)
narrow=0
if [ "$lines" -gt 0 ] && [ "$lines" -lt 30 ]; then
  echo "note: the status screen needs a terminal of at least 30 rows (this one has $lines)"
  narrow=1
fi
# The status area blanks 74 columns; below 80 the screen cannot be laid out.
if [ "$columns" -gt 0 ] && [ "$columns" -lt 80 ]; then
  echo "note: the status screen needs a terminal of at least 80 columns (this one has $columns)"
  narrow=1
fi
[ "$narrow" -eq 0 ] || sleep 2

protocol="$work/demo-protocol.txt"
# Ctrl+C reaches the relay, which ends itself; the script goes on to clean up.
trap ':' INT
"$build/brindlewagoner" -q "127.0.0.1:$source_port" \
  -c "127.0.0.1:$caster_port:$mountpoint:$password" -r 0:1 -p "$protocol" || true
trap 'exit 130' INT

stop_peers
# Below the status area (rows 25 to 28) of the relay's screen.
[ -t 1 ] && printf '\033[31;1H'
echo "demo over"
tail -q -n 1 "$work/demo_source.log" "$work/demo_caster.log" 2>/dev/null | grep -v '^$' || true
echo "protocol file: $protocol"
