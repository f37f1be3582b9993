# Sourced by the demo and by the tests that run the demo peers: the processes
# a script starts, ended by their PIDs only, and a demo peer started on a port
# the relay takes.

# The processes the script started and ends itself.
started_pids=()

# stop_started [SECONDS]: ends the processes of started_pids (SIGTERM) and
# reaps them; with SECONDS, one still running that long after gets SIGKILL.
stop_started() {
  local grace=${1:-} pid _
  for pid in "${started_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    if [ -n "$grace" ]; then
      for _ in $(seq $((grace * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  started_pids=()
}

# stop_pid PID: ends one started process (SIGTERM) and reaps it; its exit
# status goes to stopped_status.
stop_pid() {
  local pid=$1 kept=() p
  kill -TERM "$pid" 2>/dev/null || true
  stopped_status=0
  wait "$pid" 2>/dev/null || stopped_status=$?
  for p in "${started_pids[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  started_pids=("${kept[@]}")
}

# start_peer [--port PORT] LOG PEER [OPTION...]: starts a demo peer
# (demo_source or demo_caster) with its output in LOG, on PORT when given and
# free, else on a port of the system's choice that the relay takes (at most
# 65000). Sets peer_pid and peer_port; when no try of 4 gives such a port it
# says why on standard error and returns 1.
start_peer() {
  local port=0
  if [ "$1" = --port ]; then
    port=$2
    shift 2
  fi
  local log=$1 _
  shift
  for _ in 1 2 3 4; do
    "$@" --port "$port" >"$log" 2>&1 &
    peer_pid=$!
    started_pids+=("$peer_pid")
    peer_port=
    for _ in $(seq 50); do
      peer_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p; T; q' "$log")
      [ -z "$peer_port" ] && kill -0 "$peer_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$peer_port" ] && [ "$peer_port" -le 65000 ] && return 0
    stop_pid "$peer_pid"
    # Port 0 lets the system choose.
    port=0
  done
  echo "$(basename "$1") did not start on a port up to 65000 in 4 tries; its output ($log):" >&2
  cat "$log" >&2
  return 1
}
