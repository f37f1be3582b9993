#!/usr/bin/env bash
# The long fault soak: the relay with the fast clock against misbehaving peers
# for many reconnect cycles, 10000 unless told otherwise. The cycles are shared
# out over relays that run side by side (by default one per 5000 cycles, about
# 16 minutes each), each with its own peers and its own order of
# misbehaviours; each must keep its descriptors, threads and memory flat and
# forward only contiguous pieces of its source's stream.
#
#   scripts/soak.sh [CYCLES [RELAYS]]     or SOAK_CYCLES=... SOAK_RELAYS=...
#
# Builds the soak test in build-soak (or BUILD_DIR) first; logs go to
# <build>/soak-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-${SOAK_CYCLES:-10000}}
cycles_per_relay_max=5000
relays=${2:-${SOAK_RELAYS:-$(((cycles + cycles_per_relay_max - 1) / cycles_per_relay_max))}}
seed=${SOAK_SEED:-$(date +%s)}
build=${BUILD_DIR:-build-soak}
limit_seconds=1800

if ! [[ $cycles =~ ^[0-9]+$ && $relays =~ ^[0-9]+$ ]] || [ "$relays" -lt 1 ] ||
  [ $((cycles / relays)) -lt 40 ]; then
  echo "usage: $0 [CYCLES [RELAYS]] (at least 40 cycles per relay)" >&2
  exit 2
fi

. scripts/packages.sh
install_packages build-essential cmake libgtest-dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target fault_soak_test
logs=$build/soak-logs
rm -rf "$logs"
mkdir -p "$logs"

echo "$cycles cycles on $relays relay(s), seed $seed"
started=$SECONDS
pids=()
for ((r = 0; r < relays; r++)); do
  # The first relays take one cycle more when the count does not divide.
  n=$((cycles / relays + (r < cycles % relays ? 1 : 0)))
  BRINDLEWAGONER_SOAK_CYCLES=$n BRINDLEWAGONER_SOAK_SEED=$((seed + r)) \
    timeout "$limit_seconds" "$build/tests/soak/fault_soak_test" >"$logs/relay$r.log" 2>&1 &
  pids+=($!)
done

status=0
for ((r = 0; r < relays; r++)); do
  rc=0
  wait "${pids[$r]}" || rc=$?
  if [ $rc -eq 0 ]; then
    echo "relay $r: passed"
  else
    status=1
    echo "relay $r: FAILED (exit $rc), end of $logs/relay$r.log:"
    tail -n 80 "$logs/relay$r.log"
  fi
  grep -E 'cycles in|descriptors' "$logs/relay$r.log" | sed 's/^/  /' || true
done
echo "soak of $cycles cycles: $((SECONDS - started)) s"
exit $status
