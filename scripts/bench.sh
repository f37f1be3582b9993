#!/usr/bin/env bash
# Benchmark on 127.0.0.1, side by side:
#   direct          the sink reads straight from the source (the machine's limit)
#   brindlewagoner  source -> brindlewagoner -> caster-like sink
#   str2str         source -> str2str (Debian rtklib) -> caster-like sink
# Phases per path: a saturating source (repeated), a fixed rate, paced frames
# at 1/s of 300 bytes and at 10/s of 1000 bytes for latency, and a connected
# but silent source for the idle cost. Installs what is missing (as root, apt-get),
# builds in Release, prints the tables and writes them with a latency plot
# under the output folder. See docs/benchmark.md.
#
# Settings (environment), defaults for the full run:
#   BENCH_REPEATS=3            saturating runs per path
#   BENCH_SAT_WARMUP=2         seconds after the first frame before the window
#   BENCH_SAT_SECONDS=10       length of the throughput window
#   BENCH_LATENCY_SECONDS=60   length of each latency phase
#   BENCH_IDLE_SECONDS=12      idle window (under the relay's 20-s silence limit)
#   BENCH_DRAIN_SECONDS=2      wait after the source stops, before the sink reports
#   BENCH_RATE_MBPS=20         the fixed-rate run (once per path, same window)
#   BENCH_PATHS="direct brindlewagoner str2str brindlewagoner-pipe brindlewagoner-socket
#                brindlewagoner-serial str2str-serial"
#     (brindlewagoner-pipe and -socket: the relay with standard output a pipe,
#     or a Unix stream socket as the journal's, that is read; -serial: the
#     relay, or str2str, reading a pseudo-terminal that the source's stream is
#     copied into as fast as it takes it, a receiver on a serial line at its
#     fastest; saturating and silent phases only)
#   BENCH_BUILD_DIR=build-bench, BENCH_OUT=$BENCH_BUILD_DIR/bench-out
#   BENCH_BRINDLEWAGONER=PATH  measure that binary instead of the one built here
# "scripts/bench.sh --quick" is a short run (10-s latency phases, 1 repeat);
# "scripts/bench.sh --report" only makes the tables and the plot again from
# the output folder of an earlier run.
set -euo pipefail
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/.."
ROOT=$PWD

REPORT_ONLY=0
if [ "${1:-}" = "--quick" ]; then
  : "${BENCH_REPEATS:=1}" "${BENCH_SAT_SECONDS:=4}" "${BENCH_LATENCY_SECONDS:=10}"
  : "${BENCH_IDLE_SECONDS:=10}"
elif [ "${1:-}" = "--report" ]; then
  REPORT_ONLY=1
elif [ -n "${1:-}" ]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$SELF"
  exit 2
fi
REPEATS=${BENCH_REPEATS:-3}
SAT_WARMUP=${BENCH_SAT_WARMUP:-2}
SAT_SECONDS=${BENCH_SAT_SECONDS:-10}
LAT_SECONDS=${BENCH_LATENCY_SECONDS:-60}
IDLE_SECONDS=${BENCH_IDLE_SECONDS:-12}
DRAIN=${BENCH_DRAIN_SECONDS:-2}
RATE_MBPS=${BENCH_RATE_MBPS:-20}
PATHS=${BENCH_PATHS:-"direct brindlewagoner str2str brindlewagoner-pipe brindlewagoner-socket brindlewagoner-serial str2str-serial"}
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
OUT=${BENCH_OUT:-$BUILD/bench-out}
if [ "$REPORT_ONLY" = 1 ]; then
  [ -f "$OUT/settings.env" ] || { echo "no earlier run in $OUT" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$OUT/settings.env"
fi
if [ "$IDLE_SECONDS" -ge 17 ]; then
  echo "BENCH_IDLE_SECONDS must stay under 17 (the relay's silence limit is 20 s)" >&2
  exit 2
fi

kv() {  # FILE KEY: the value, or nothing
  [ -f "$1" ] || return 0
  awk -v k="$2" 'index($0, k "=") == 1 { print substr($0, length(k) + 2); exit }' "$1"
}
kvn() {  # FILE KEY: the value as an integer, 0 when absent
  local v
  v=$(kv "$1" "$2")
  echo "${v:-0}"
}

if [ "$REPORT_ONLY" = 0 ]; then
# ---------------------------------------------------------------- install
# Any gnuplot will do; gnuplot-nox brings no desktop libraries.
gnuplot_package=gnuplot-nox
command -v gnuplot >/dev/null 2>&1 && gnuplot_package=
. "$ROOT/scripts/packages.sh"
# shellcheck disable=SC2086
install_packages build-essential cmake rtklib util-linux libgtest-dev $gnuplot_package

# ---------------------------------------------------------------- build
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target brindlewagoner bench_source bench_sink bench_probe bench_stdout \
  pty_source >/dev/null
BW=${BENCH_BRINDLEWAGONER:-$BUILD/brindlewagoner}
SOURCE=$BUILD/bench/bench_source
SINK=$BUILD/bench/bench_sink
PROBE=$BUILD/bench/bench_probe
STDOUT_READER=$BUILD/bench/bench_stdout
PTY_SOURCE=$BUILD/tests/peers/pty_source
STR2STR=$(command -v str2str)

rm -rf "$OUT"
mkdir -p "$OUT"
cat >"$OUT/settings.env" <<SETTINGS
REPEATS=$REPEATS SAT_WARMUP=$SAT_WARMUP SAT_SECONDS=$SAT_SECONDS LAT_SECONDS=$LAT_SECONDS
IDLE_SECONDS=$IDLE_SECONDS DRAIN=$DRAIN RATE_MBPS=$RATE_MBPS PATHS="$PATHS"
SETTINGS

# ---------------------------------------------------------------- processes
# Every process started here is recorded and stopped by its PID.
PIDS=()
stop_pid() {  # PID: SIGTERM, then SIGKILL after 3 s
  local pid=$1 _
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  PIDS=()
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# CPUs: source, relay and sink each on their own where there are enough.
NCPU=$(nproc)
if [ "$NCPU" -ge 4 ]; then
  CPU_SOURCE=1 CPU_RELAY=2 CPU_SINK=3
elif [ "$NCPU" -ge 3 ]; then
  CPU_SOURCE=0 CPU_RELAY=1 CPU_SINK=2
else
  CPU_SOURCE="" CPU_RELAY="" CPU_SINK=""
fi
pinned() {  # CPU CMD...: run pinned when a CPU is given
  local cpu=$1
  shift
  if [ -n "$cpu" ]; then exec taskset -c "$cpu" "$@"; else exec "$@"; fi
}

wait_file() {  # FILE SECONDS [PATTERN]
  local _
  for _ in $(seq "$(($2 * 10))"); do
    if [ -s "$1" ] && { [ -z "${3:-}" ] || grep -q "$3" "$1"; }; then return 0; fi
    sleep 0.1
  done
  return 1
}

# run_phase PATH KIND DIR: one measurement, all processes stopped at the end.
# KIND: sat (saturating), rate (a fixed rate), lat1, lat10 (paced), idle
# (silent after a start).
run_phase() {
  local path=$1 kind=$2 dir=$3
  mkdir -p "$dir"
  local src_args sink_args=() send_seconds
  case $kind in
    sat)
      send_seconds=$((SAT_WARMUP + SAT_SECONDS + 3))
      src_args=(--mode saturate --frame 4096 --counter-file "$dir/source.counter")
      sink_args=(--window-start "$SAT_WARMUP" --window "$SAT_SECONDS" --cpu "source=@$dir/source.pid"
        --source-counter "$dir/source.counter")
      if [ "$path" != direct ]; then sink_args+=(--cpu "relay=@$dir/relay.pid"); fi
      ;;
    rate)
      send_seconds=$((SAT_WARMUP + SAT_SECONDS + 3))
      src_args=(--mode saturate --frame 4096 --mbps "$RATE_MBPS" --counter-file "$dir/source.counter")
      sink_args=(--window-start "$SAT_WARMUP" --window "$SAT_SECONDS" --cpu "source=@$dir/source.pid"
        --source-counter "$dir/source.counter")
      if [ "$path" != direct ]; then sink_args+=(--cpu "relay=@$dir/relay.pid"); fi
      ;;
    lat1)
      send_seconds=$LAT_SECONDS
      src_args=(--mode paced --frame 300 --rate 1 --jitter 0.5)
      sink_args=(--latency-file "$dir/latency.cdf")
      ;;
    lat10)
      send_seconds=$LAT_SECONDS
      src_args=(--mode paced --frame 1000 --rate 10 --jitter 0.5)
      sink_args=(--latency-file "$dir/latency.cdf")
      ;;
    idle)
      send_seconds=3
      src_args=(--mode paced --frame 300 --rate 10 --jitter 0.5)
      ;;
  esac
  local max=$((send_seconds + 60))
  local source_pid sink_pid relay_pid="" pty_pid=""

  (pinned "$CPU_SOURCE" "$SOURCE" --listen 0 --port-file "$dir/source.port" "${src_args[@]}" \
    --seconds "$send_seconds" --max-seconds "$max" --report "$dir/source.report" \
    >"$dir/source.log" 2>&1) &
  source_pid=$!
  PIDS+=("$source_pid")
  wait_file "$dir/source.port" 10 || { echo "source did not start" >&2; return 1; }
  # The subshell execs the tool, so $! is the tool's own PID.
  echo "$source_pid" >"$dir/source.pid"
  local sport
  sport=$(cat "$dir/source.port")

  local sink_mode=(--listen 0 --port-file "$dir/sink.port" --login pw:BENCH)
  if [ "$path" = direct ]; then sink_mode=(--connect "$sport"); fi
  (pinned "$CPU_SINK" "$SINK" "${sink_mode[@]}" "${sink_args[@]}" --max-seconds "$max" \
    --first-frame-file "$dir/first-frame" --source-report "$dir/source.report" \
    --report "$dir/sink.report" >"$dir/sink.log" 2>&1) &
  sink_pid=$!
  PIDS+=("$sink_pid")

  if [ "$path" != direct ]; then
    wait_file "$dir/sink.port" 10 || { echo "sink did not start" >&2; return 1; }
    local kport
    kport=$(cat "$dir/sink.port")
    if [ "${path%-serial}" != "$path" ]; then
      # The source's stream into a pseudo-terminal, on the source's CPU.
      (pinned "$CPU_SOURCE" "$PTY_SOURCE" --from-port "$sport" --link "$dir/gnss" --quiet \
        >"$dir/pty.log" 2>&1) &
      pty_pid=$!
      PIDS+=("$pty_pid")
      local _
      for _ in $(seq 100); do
        [ -L "$dir/gnss" ] && break
        sleep 0.1
      done
      [ -L "$dir/gnss" ] || { echo "pty_source did not start" >&2; return 1; }
      if [ "$path" = brindlewagoner-serial ]; then
        (pinned "$CPU_RELAY" "$BW" -q "$dir/gnss:921600" -c "127.0.0.1:$kport:BENCH:pw" -r 0:1 \
          </dev/null >/dev/null 2>"$dir/relay.err") &
      else
        # str2str names a serial port below /dev.
        local tty
        tty=$(readlink "$dir/gnss")
        (pinned "$CPU_RELAY" "$STR2STR" -in "serial://${tty#/dev/}:921600" \
          -out "ntrips://:pw@127.0.0.1:$kport/BENCH" </dev/null >/dev/null 2>"$dir/relay.err") &
      fi
    elif [ "$path" = brindlewagoner ]; then
      (pinned "$CPU_RELAY" "$BW" -q "127.0.0.1:$sport" -c "127.0.0.1:$kport:BENCH:pw" -r 0:1 \
        </dev/null >/dev/null 2>"$dir/relay.err") &
    elif [ "${path#brindlewagoner-}" != "$path" ]; then
      # The reader tool execs the relay: $! is the relay's PID.
      (pinned "$CPU_RELAY" "$STDOUT_READER" "${path#brindlewagoner-}" "$BW" -q "127.0.0.1:$sport" \
        -c "127.0.0.1:$kport:BENCH:pw" -r 0:1 </dev/null 2>"$dir/relay.err") &
    else
      (pinned "$CPU_RELAY" "$STR2STR" -in "tcpcli://127.0.0.1:$sport" \
        -out "ntrips://:pw@127.0.0.1:$kport/BENCH" </dev/null >/dev/null 2>"$dir/relay.err") &
    fi
    relay_pid=$!
    PIDS+=("$relay_pid")
    echo "$relay_pid" >"$dir/relay.pid"
  fi

  if [ "$kind" = idle ]; then
    # The relay must be relaying before the source falls silent.
    wait_file "$dir/source.report" $((send_seconds + 30)) "done=1" || true
    if [ -n "$relay_pid" ] && [ -f "$dir/first-frame" ]; then
      sleep 1
      "$PROBE" idle "$relay_pid" "$IDLE_SECONDS" >"$dir/idle.report" || true
    else
      echo "ok=0" >"$dir/idle.report"
    fi
  else
    wait_file "$dir/source.report" $((send_seconds + 30)) "done=1" ||
      echo "  ($path $kind: the source did not finish in time)" >&2
    sleep "$DRAIN"
  fi
  if [ -n "$relay_pid" ]; then "$PROBE" memory "$relay_pid" >"$dir/memory.report"; fi
  "$PROBE" memory "$source_pid" >"$dir/source-memory.report"
  "$PROBE" memory "$sink_pid" >"$dir/sink-memory.report"

  # The sink reports when stopped; then the relay and the source go.
  stop_pid "$sink_pid"
  if [ -n "$relay_pid" ]; then stop_pid "$relay_pid"; fi
  if [ -n "$pty_pid" ]; then stop_pid "$pty_pid"; fi
  stop_pid "$source_pid"
  PIDS=()
}

# ---------------------------------------------------------------- run
echo "benchmark output: $OUT"
echo "CPUs: $NCPU; pinning: source=${CPU_SOURCE:-none} relay=${CPU_RELAY:-none} sink=${CPU_SINK:-none}"
echo "saturating: $REPEATS x ${SAT_SECONDS}s window; latency: ${LAT_SECONDS}s per load; idle: ${IDLE_SECONDS}s"
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "kernel: $(uname -r)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //') x $NCPU"
  echo "rtklib: $(dpkg-query -W -f='${Version}' rtklib 2>/dev/null)"
  echo "brindlewagoner: $BW, tree at $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} >"$OUT/machine.txt"
# The paths measured in every phase; the others (another output, a serial
# source) only saturating and silent.
every_phase() { case $1 in brindlewagoner-* | *-serial) return 1 ;; esac; }
for path in $PATHS; do
  for r in $(seq "$REPEATS"); do
    echo "[$path] saturating run $r"
    run_phase "$path" sat "$OUT/$path/sat$r"
  done
  if every_phase "$path"; then
    echo "[$path] fixed rate of $RATE_MBPS MB/s"
    run_phase "$path" rate "$OUT/$path/rate"
    for kind in lat1 lat10; do
      echo "[$path] latency $kind (${LAT_SECONDS}s)"
      run_phase "$path" "$kind" "$OUT/$path/$kind"
    done
  fi
  if [ "$path" != direct ]; then
    echo "[$path] silent source"
    run_phase "$path" idle "$OUT/$path/idle"
  fi
done
fi  # REPORT_ONLY

# ---------------------------------------------------------------- tables
SUMMARY=$OUT/summary.md
every_phase() { case $1 in brindlewagoner-* | *-serial) return 1 ;; esac; }
stats3() {  # values...: "median [min-max]" (the median of an even count is the lower middle)
  printf '%s\n' "$@" | awk 'NF' | sort -g | awk '
    { v[NR] = $1 } END {
      if (NR == 0) { print "n/a"; exit }
      m = v[int((NR + 1) / 2)];
      if (NR == 1) printf "%.4g", m; else printf "%.4g [%.4g-%.4g]", m, v[1], v[NR] }'
}
median() {
  printf '%s\n' "$@" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}
num() { awk -v a="$1" 'BEGIN { if (a == "" || a == "nan") print "n/a"; else printf "%.4g", a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.3g", a / b }'; }
sub_ms() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || a == "nan") print "n/a"; else printf "%.2f", a - (b == "" ? 0 : b) }'; }

declare -A MBPS MBPS_TEXT SRCMB_TEXT CPUGB CPUGB_TEXT CPUGBREAD ENDGB HWM INTEG INTEG_BAD DROPPED
declare -A RATE_MB RATE_LOST RATE_CPU RATE_END
declare -A P50 P99 PMAX N WAKE IDLECPU IDLESTAT THREADS
for path in $PATHS; do
  mb=() srcmb=() cpu=() cpuread=() endp=() hwm=0
  loss=0 corrupt=0 reord=0 tail=0 unseen=0 drop=0 conns=0 phases=0 login_bad=0
  for dir in "$OUT/$path"/*; do
    rep=$dir/sink.report
    [ -f "$rep" ] || continue
    phases=$((phases + 1))
    loss=$((loss + $(kvn "$rep" lost)))
    corrupt=$((corrupt + $(kvn "$rep" corrupt_events)))
    reord=$((reord + $(kvn "$rep" reordered)))
    tail=$((tail + $(kvn "$rep" undelivered_tail)))
    unseen=$((unseen + $(kvn "$rep" streams_never_seen_frames)))
    drop=$((drop + $(kvn "$rep" dropped_at_connect)))
    conns=$((conns + $(kvn "$rep" connections)))
    login_bad=$((login_bad + $(kvn "$rep" logins_bad)))
    h=$(kvn "$dir/memory.report" vmhwm_kb)
    if [ "$h" -gt "$hwm" ]; then hwm=$h; fi
  done
  for dir in "$OUT/$path"/sat*; do
    rep=$dir/sink.report
    mb+=("$(kv "$rep" mb_per_s)")
    srcmb+=("$(kv "$rep" source_mb_per_s)")
    endp+=("$(awk -v a="$(kv "$rep" cpu_source_s_per_gb)" -v b="$(kv "$rep" cpu_sink_s_per_gb)" \
      'BEGIN { if (a != "" && b != "") print a + b }')")
    if [ "$path" != direct ]; then
      cpu+=("$(kv "$rep" cpu_relay_s_per_gb)")
      cpuread+=("$(kv "$rep" cpu_relay_s_per_gb_sent)")
    fi
  done
  MBPS[$path]=$(median "${mb[@]}")
  MBPS_TEXT[$path]=$(stats3 "${mb[@]}")
  SRCMB_TEXT[$path]=$(stats3 "${srcmb[@]}")
  ENDGB[$path]=$(stats3 "${endp[@]}")
  if [ "$path" != direct ]; then
    CPUGB[$path]=$(median "${cpu[@]}")
    CPUGB_TEXT[$path]=$(stats3 "${cpu[@]}")
    CPUGBREAD[$path]=$(stats3 "${cpuread[@]}")
    HWM[$path]=$hwm
  fi
  bad=$((loss + corrupt + reord + tail + unseen))
  INTEG_BAD[$path]=$bad
  if [ "$bad" -eq 0 ]; then
    INTEG[$path]="none"
  else
    INTEG[$path]="YES: lost $loss, corrupt $corrupt, reordered $reord, undelivered $tail, never relayed $unseen"
  fi
  DROPPED[$path]="$drop in $conns conn."
  if [ "$login_bad" -gt 0 ]; then DROPPED[$path]+=", $login_bad refused logins"; fi
  rep=$OUT/$path/rate/sink.report
  RATE_MB[$path]=$(num "$(kv "$rep" mb_per_s)")
  RATE_LOST[$path]=$(kvn "$rep" lost)
  RATE_CPU[$path]=$(kv "$rep" cpu_relay_s_per_gb)
  RATE_END[$path]=$(awk -v a="$(kv "$rep" cpu_source_s_per_gb)" -v b="$(kv "$rep" cpu_sink_s_per_gb)" \
    'BEGIN { if (a != "" && b != "") printf "%.4g", a + b }')
  for kind in lat1 lat10; do
    rep=$OUT/$path/$kind/sink.report
    P50[$path.$kind]=$(kv "$rep" latency_p50_ms)
    P99[$path.$kind]=$(kv "$rep" latency_p99_ms)
    PMAX[$path.$kind]=$(kv "$rep" latency_max_ms)
    N[$path.$kind]=$(kv "$rep" latency_count)
  done
  if [ "$path" != direct ]; then
    rep=$OUT/$path/idle/idle.report
    WAKE[$path]=$(kv "$rep" wakeups_per_s)
    IDLECPU[$path]=$(kv "$rep" cpu_sched_pct)
    IDLESTAT[$path]=$(kv "$rep" cpu_stat_pct)
    THREADS[$path]=$(kv "$rep" threads)
  fi
done

has() { case " $PATHS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
BWP=brindlewagoner
{
  echo "## Throughput at a saturating source (4096-byte frames; median [min-max] of $REPEATS runs, ${SAT_SECONDS}-s window)"
  echo
  echo "| path | delivered MB/s | taken from the source MB/s | lost, corrupted or reordered (all phases) | dropped at connect (frames) | relay CPU s/GB delivered | relay CPU s/GB taken | source+sink CPU s/GB | relay peak RSS (VmHWM) kB |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for path in $PATHS; do
    if [ "$path" = direct ]; then
      echo "| direct | ${MBPS_TEXT[$path]} | ${SRCMB_TEXT[$path]} | ${INTEG[$path]} | ${DROPPED[$path]} | - | - | ${ENDGB[$path]} | - |"
    else
      echo "| $path | ${MBPS_TEXT[$path]} | ${SRCMB_TEXT[$path]} | ${INTEG[$path]} | ${DROPPED[$path]} | ${CPUGB_TEXT[$path]} | ${CPUGBREAD[$path]} | ${ENDGB[$path]} | ${HWM[$path]} |"
    fi
  done
  echo
  echo "## At a fixed rate of $RATE_MBPS MB/s (one run, ${SAT_SECONDS}-s window)"
  echo
  echo "| path | delivered MB/s | frames lost in this run | relay CPU s/GB delivered | source+sink CPU s/GB |"
  echo "|---|---|---|---|---|"
  for path in $PATHS; do
    every_phase "$path" || continue
    if [ "$path" = direct ]; then c="-"; else c=$(num "${RATE_CPU[$path]}"); fi
    echo "| $path | ${RATE_MB[$path]} | ${RATE_LOST[$path]} | $c | ${RATE_END[$path]} |"
  done
  echo
  echo "## Latency (sink receive time - send time in the frame; jittered intervals, ${LAT_SECONDS} s per load; added = minus the direct path)"
  echo
  echo "| path | load | frames | p50 ms | p99 ms | max ms | added p50 ms | added p99 ms | added max ms |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for path in $PATHS; do
    every_phase "$path" || continue
    for kind in lat1 lat10; do
      case $kind in lat1) load="1/s x 300 B" ;; lat10) load="10/s x 1000 B" ;; esac
      d50=${P50[direct.$kind]:-} d99=${P99[direct.$kind]:-} dmax=${PMAX[direct.$kind]:-}
      if [ "$path" = direct ]; then
        echo "| direct | $load | ${N[$path.$kind]} | $(num "${P50[$path.$kind]}") | $(num "${P99[$path.$kind]}") | $(num "${PMAX[$path.$kind]}") | - | - | - |"
      else
        echo "| $path | $load | ${N[$path.$kind]} | $(num "${P50[$path.$kind]}") | $(num "${P99[$path.$kind]}") | $(num "${PMAX[$path.$kind]}") | $(sub_ms "${P50[$path.$kind]}" "$d50") | $(sub_ms "${P99[$path.$kind]}" "$d99") | $(sub_ms "${PMAX[$path.$kind]}" "$dmax") |"
      fi
    done
  done
  echo
  echo "## Connected but silent source (${IDLE_SECONDS}-s window, all threads)"
  echo
  echo "| path | wakeups/s (context switches) | CPU % of a core (schedstat) | CPU % of a core (utime+stime) | threads |"
  echo "|---|---|---|---|---|"
  for path in $PATHS; do
    [ "$path" = direct ] && continue
    echo "| $path | $(num "${WAKE[$path]}") | $(num "${IDLECPU[$path]}") | $(num "${IDLESTAT[$path]}") | ${THREADS[$path]} |"
  done
  echo
  if has $BWP; then
    echo "## Ratios"
    echo
    echo "| figure | brindlewagoner / str2str | brindlewagoner / direct |"
    echo "|---|---|---|"
    echo "| delivered MB/s | $(ratio "${MBPS[$BWP]}" "${MBPS[str2str]:-}") | $(ratio "${MBPS[$BWP]}" "${MBPS[direct]:-}") |"
    d_end=$(echo "${ENDGB[direct]:-}" | awk '{ print $1 }')
    echo "| CPU s/GB, saturating (direct: its source+sink) | $(ratio "${CPUGB[$BWP]}" "${CPUGB[str2str]:-}") | $(ratio "${CPUGB[$BWP]}" "$d_end") |"
    echo "| CPU s/GB at $RATE_MBPS MB/s (direct: its source+sink) | $(ratio "${RATE_CPU[$BWP]}" "${RATE_CPU[str2str]:-}") | $(ratio "${RATE_CPU[$BWP]}" "${RATE_END[direct]:-}") |"
    echo "| peak RSS | $(ratio "${HWM[$BWP]}" "${HWM[str2str]:-}") | - |"
    for kind in lat1 lat10; do
      echo "| latency p99, $kind | $(ratio "${P99[$BWP.$kind]}" "${P99[str2str.$kind]:-}") | $(ratio "${P99[$BWP.$kind]}" "${P99[direct.$kind]:-}") |"
    done
    echo "| silent: wakeups/s | $(ratio "${WAKE[$BWP]}" "${WAKE[str2str]:-}") | - |"
    echo "| silent: CPU % | $(ratio "${IDLECPU[$BWP]}" "${IDLECPU[str2str]:-}") | - |"
    echo
    echo "## Targets for brindlewagoner"
    echo
    echo "| target | measured | limit | met |"
    echo "|---|---|---|---|"
    met() { if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && b != "" && a + 0 <= b + 0) }'; then echo yes; else echo NO; fi; }
    lt() { if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && b != "" && a + 0 < b + 0) }'; then echo yes; else echo NO; fi; }
    echo "| nothing lost, corrupted or reordered beyond the drops at connect | ${INTEG[$BWP]} | none | $([ "${INTEG_BAD[$BWP]}" -eq 0 ] && echo yes || echo NO) |"
    if has str2str; then
      lim=$(awk -v b="${CPUGB[str2str]}" 'BEGIN { printf "%.4g", 0.6 * b }')
      echo "| CPU s/GB <= 0.6 x str2str (saturating) | $(num "${CPUGB[$BWP]}") | $lim | $(met "${CPUGB[$BWP]}" "$lim") |"
      lim=$(awk -v b="${RATE_CPU[str2str]}" 'BEGIN { printf "%.4g", 0.6 * b }')
      echo "| (the same at $RATE_MBPS MB/s, for reference) | $(num "${RATE_CPU[$BWP]}") | $lim | $(met "${RATE_CPU[$BWP]}" "$lim") |"
      lim=$(awk -v b="${HWM[str2str]}" 'BEGIN { printf "%.0f", 0.75 * b }')
      echo "| peak RSS <= 0.75 x str2str (kB) | ${HWM[$BWP]} | $lim | $(met "${HWM[$BWP]}" "$lim") |"
    fi
    echo "| silent source: wakeups/s <= 11 | $(num "${WAKE[$BWP]}") | 11 | $(met "${WAKE[$BWP]}" 11) |"
    echo "| silent source: CPU < 0.1 % of a core | $(num "${IDLECPU[$BWP]}") | 0.1 | $(lt "${IDLECPU[$BWP]}" 0.1) |"
    # Judged against the direct path's median: its p99 at 1/s is a single
    # frame that catches the machine's hiccups and would flatter the relay.
    for kind in lat1 lat10; do
      a=$(sub_ms "${P99[$BWP.$kind]}" "${P50[direct.$kind]:-}")
      echo "| added latency p99 <= 101 ms, $kind (relay p99 - direct p50) | $a | 101 | $(met "$a" 101) |"
    done
    # The same limits with standard output a pipe or a socket that is read.
    for path in $PATHS; do
      [ "${path#brindlewagoner-}" = "$path" ] && continue
      kind=${path#brindlewagoner-}
      echo "| $kind: nothing lost, corrupted or reordered | ${INTEG[$path]} | none | $([ "${INTEG_BAD[$path]}" -eq 0 ] && echo yes || echo NO) |"
      # A serial source against str2str reading the same pseudo-terminal: the
      # kernel hands a terminal's bytes over in pieces of 64, whoever reads
      # them, and that cost is most of either's, so the limit is str2str's own.
      ref=str2str factor=0.6
      if [ "$kind" = serial ] && has str2str-serial; then ref=str2str-serial factor=1; fi
      if has "$ref"; then
        lim=$(awk -v b="${CPUGB[$ref]}" -v f="$factor" 'BEGIN { printf "%.4g", f * b }')
        echo "| $kind: CPU s/GB <= $factor x $ref (saturating) | $(num "${CPUGB[$path]}") | $lim | $(met "${CPUGB[$path]}" "$lim") |"
      fi
      if has str2str; then
        lim=$(awk -v b="${HWM[str2str]}" 'BEGIN { printf "%.0f", 0.75 * b }')
        echo "| $kind: peak RSS <= 0.75 x str2str (kB) | ${HWM[$path]} | $lim | $(met "${HWM[$path]}" "$lim") |"
      fi
      # A serial source polls as a TCP one does: 10 reads a second.
      wake=11
      [ "$kind" = serial ] && wake=10.5
      echo "| $kind: silent source: wakeups/s <= $wake | $(num "${WAKE[$path]}") | $wake | $(met "${WAKE[$path]}" "$wake") |"
      echo "| $kind: silent source: CPU < 0.1 % of a core | $(num "${IDLECPU[$path]}") | 0.1 | $(lt "${IDLECPU[$path]}" 0.1) |"
    done
    echo
  fi
} >"$SUMMARY"

# ---------------------------------------------------------------- plot
PLOT=$OUT/latency-cdf.png
plot_args=()
for path in $PATHS; do
  case $path in direct) color="#555555" ;; brindlewagoner) color="#1f77b4" ;; *) color="#d62728" ;; esac
  for kind in lat1 lat10; do
    f=$OUT/$path/$kind/latency.cdf
    [ -s "$f" ] || continue
    case $kind in
      lat1) load="1/s x 300 B" dash=2 ;;
      lat10) load="10/s x 1000 B" dash=1 ;;
    esac
    plot_args+=("'$f' using 1:2 with steps lw 2 dt $dash lc rgb '$color' title '$path, $load'")
  done
done
if [ ${#plot_args[@]} -gt 0 ]; then
  joined=$(printf '%s, ' "${plot_args[@]}")
  gnuplot <<GP
set terminal pngcairo size 1100,700 font "sans,11"
set output '$PLOT'
set title "Latency from source to sink, 127.0.0.1 (cumulative distribution; ${LAT_SECONDS} s per load)"
set xlabel "latency (ms, log scale)"
set ylabel "fraction of frames"
set logscale x
set grid xtics mxtics ytics
set key right bottom box opaque
set yrange [0:1.02]
plot ${joined%, }
GP
fi

cat "$SUMMARY"
echo "tables: $SUMMARY"
[ -f "$PLOT" ] && echo "latency plot: $PLOT"
