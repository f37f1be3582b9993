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
. scripts/peers.sh
install_packages build-essential cmake

build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target brindlewagoner demo_source demo_caster -j"$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/brindlewagoner-demo-XXXXXX")
trap stop_started EXIT
trap 'exit 130' INT TERM

mountpoint=DEMO
password=demopass
start_peer --port 5018 "$work/demo_source.log" "$build/tests/peers/demo_source"
source_port=$peer_port
start_peer --port 2101 "$work/demo_caster.log" "$build/tests/peers/demo_caster" \
  --mountpoint "$mountpoint" --password "$password"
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

stop_started
# Below the status area (rows 25 to 28) of the relay's screen.
[ -t 1 ] && printf '\033[31;1H'
echo "demo over"
tail -q -n 1 "$work/demo_source.log" "$work/demo_caster.log" 2>/dev/null | grep -v '^$' || true
echo "protocol file: $protocol"
