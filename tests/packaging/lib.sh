# Shared by the packaging and demo tests: failing, skipping, a scratch
# directory, demo peers. ctest counts exit status 77 as skipped
# (SKIP_RETURN_CODE).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

# Processes the script started and ends itself, by PID only.
started_pids=()

# Ends the processes of started_pids (SIGTERM) and reaps them.
stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  started_pids=()
}

# stop_pid PID: ends one started process and reaps it; its exit status goes
# to stopped_status.
stop_pid() {
  local pid=$1 kept=() p
  kill "$pid" 2>/dev/null || true
  stopped_status=0
  wait "$pid" 2>/dev/null || stopped_status=$?
  for p in "${started_pids[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  started_pids=("${kept[@]}")
}

# A scratch directory, removed when the script ends, however it ends; the
# started processes are ended first.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/brindlewagoner-packaging.XXXXXX")
  trap 'stop_started; rm -rf "$scratch"' EXIT
}

# start_peer LOG PEER [OPTION...]: starts a demo peer (demo_source or
# demo_caster) on a port of the system's choice that the relay takes (at
# most 65000), its output in LOG; sets peer_pid and peer_port.
start_peer() {
  local log=$1 try
  shift
  for try in 1 2 3; do
    "$@" --port 0 >"$log" 2>&1 &
    peer_pid=$!
    started_pids+=("$peer_pid")
    peer_port=
    for _ in $(seq 1 50); do
      peer_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
      [ -z "$peer_port" ] && kill -0 "$peer_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$peer_port" ] && [ "$peer_port" -le 65000 ] && return 0
    stop_pid "$peer_pid"
  done
  fail "$(basename "$1") did not start:"$'\n'"$(cat "$log")"
}
