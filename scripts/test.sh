#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root) when something is missing, builds
# everything and runs the whole test suite through ctest; then the packages for
# amd64, arm64 and armhf, the foreign ones run under qemu-user, and the armhf
# unit tests. Then, each in a build directory of its own: the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer; all but the soak and
# the packaging checks under ThreadSanitizer (the relay's end-to-end, interrupt
# and signal tests among them); and a minute of each libFuzzer target. A
# sanitizer report of a test, or of a relay that a test starts, fails the run,
# and so does a temporary file that a test leaves behind.
set -euo pipefail
cd "$(dirname "$0")/.."

# As root the suite runs in a mount namespace of its own with an empty /tmp,
# so that what other programs write to the machine's /tmp meanwhile is not
# taken for the suite's; without root, only the suite's own names count.
# A checkout under /tmp stays where it is: the working directory still holds
# it under the new /tmp, and is bound to its own path there.
own_tmp=0
if [ "${BRINDLEWAGONER_OWN_TMP:-}" = 1 ]; then
  tree=$(pwd -P)
  mount -t tmpfs -o mode=1777,size=1g brindlewagoner-test-tmp /tmp
  case $tree/ in
    /tmp/*)
      mkdir -p "$tree"
      mount --no-canonicalize --bind /proc/self/cwd "$tree"
      cd "$tree"
      ;;
  esac
  own_tmp=1
elif [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
  unshare --mount --propagation private true 2>/dev/null; then
  BRINDLEWAGONER_OWN_TMP=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

packages=(build-essential cmake libgtest-dev tmux clang-14 libclang-rt-14-dev dpkg-dev file mandoc man-db systemd)
# str2str, another NTRIP server, logs in to the demo caster.
packages+=(rtklib)
# ip: the network namespaces of the test of a caster that vanishes.
packages+=(iproute2)
# mkfs.ext4 and fsfreeze: the frozen file system under the protocol file.
packages+=(e2fsprogs util-linux)
# The emulated mobile uplink between two namespaces: VDE switches and a
# wirefilter for the delay, nftables for the outages.
packages+=(vde2 nftables)
# The stations under a real systemd (systemd-nspawn), the package's lint, the
# rotation of the protocol files.
packages+=(systemd-container lintian logrotate)
. scripts/packages.sh
install_packages "${packages[@]}"

jobs=$(nproc)
build=${BUILD_DIR:-build}
fuzz_seconds=${FUZZ_SECONDS:-60}
# Under ThreadSanitizer runs the whole suite but the long soak and the
# packaging checks: the relay's end-to-end tests with their interrupts and
# signals, and every unit test, in about a quarter of a minute.
tsan_skip='^fault_soak$|^packaging\.'
# The container test boots this machine's system and runs the relay under the
# unit's system call filter and MemoryDenyWriteExecute=, which a sanitizer's
# runtime does not pass; it runs in the first step, with the shipped build.
asan_skip='^packaging\.deb$|^packaging\.container$'
started=$SECONDS
timings=()

# Every temporary file of the tests goes to a directory of their own, which
# must be empty at the end; /tmp must be as it was.
tmp_before=$(ls -A /tmp)
test_tmp=$PWD/$build-tmp
rm -rf "$test_tmp"
mkdir -p "$test_tmp"
export TMPDIR=$test_tmp TMUX_TMPDIR=$test_tmp

step() {
  step_name=$1
  step_start=$SECONDS
  printf '\n== %s (%s)\n' "$step_name" "$(date +%T)"
}
step_done() {
  timings+=("$(printf '%5ds  %s' $((SECONDS - step_start)) "$step_name")")
}

# Configures and builds the sanitized tree $1 with the cmake arguments up to
# "--", then runs what follows the "--" inside it. Reports go to files under
# $1/sanitizer-reports (the caller's *_OPTIONS name it as log_path), one per
# process, from the tests and from every child they start (whose own standard
# error a test may not look at): any report fails the step.
sanitized_suite() {
  local dir=$1 cmake_args=()
  shift
  while [ "$1" != -- ]; do
    cmake_args+=("$1")
    shift
  done
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local reports=$dir/sanitizer-reports status=0
  rm -rf "$reports"
  mkdir -p "$reports"
  (cd "$dir" && "$@") || status=1
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports in $reports:"
    for f in "$reports"/*; do
      echo "--- $f"
      cat "$f"
    done
    status=1
  fi
  return $status
}

step "build and test"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Without GoogleTest the configure passes with the tests off: never green.
if ! grep -qx 'BRINDLEWAGONER_GTEST_FOUND:INTERNAL=ON' "$build/CMakeCache.txt"; then
  echo "GoogleTest was not found (Debian: libgtest-dev): the tests cannot be built" >&2
  exit 1
fi
cmake --build "$build" -j"$jobs"
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 --no-tests=error)
step_done

# The three Debian packages; arm64 and armhf run under qemu-user beside amd64,
# and the armhf unit tests (scripts/cross_test.sh).
step "arm64 and armhf: the packages and the armhf unit tests under emulation"
BUILD_DIR=$build JOBS=$jobs scripts/cross_test.sh
step_done

step "AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite"
asan_reports=$PWD/build-asan/sanitizer-reports
# With clang: gcc's runtime writes the reports of the undefined-behaviour
# checks to standard error whatever log_path says. The package test installs
# its binary into /usr/bin: not the sanitized one.
ASAN_OPTIONS="halt_on_error=1:exitcode=66:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$asan_reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=66:log_path=$asan_reports/ubsan" \
  sanitized_suite build-asan -DCMAKE_CXX_COMPILER=clang++-14 "-DBRINDLEWAGONER_SANITIZE=address;undefined" -- \
  ctest --output-on-failure -j"$jobs" --timeout 900 -E "$asan_skip" --no-tests=error
step_done

step "ThreadSanitizer: the suite but the soak and the packaging"
tsan_reports=$PWD/build-tsan/sanitizer-reports
# Without address randomisation, so that no kernel layout can break the
# sanitizer's fixed memory map.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$tsan_reports/tsan" \
  sanitized_suite build-tsan -DBRINDLEWAGONER_SANITIZE=thread -- \
  "${norandom[@]}" ctest --output-on-failure -j"$jobs" --timeout 900 -E "$tsan_skip" --no-tests=error
step_done

step "libFuzzer: ${fuzz_seconds} s for each target"
fuzz=build-fuzz
cmake -S . -B "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBRINDLEWAGONER_TESTS=OFF -DBRINDLEWAGONER_FUZZ=ON "-DBRINDLEWAGONER_SANITIZE=address;undefined" >/dev/null
cmake --build "$fuzz" -j"$jobs" --target fuzz_command_line fuzz_caster_reply
targets=(command_line caster_reply)
pids=()
for t in "${targets[@]}"; do
  # New inputs go to a work corpus; the checked-in seeds stay as they are.
  mkdir -p "$fuzz/work/$t" "$fuzz/artifacts/$t" "$fuzz/tmp/$t"
  # libFuzzer may end without the exit handlers that remove the targets' files.
  TMPDIR=$PWD/$fuzz/tmp/$t \
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$fuzz/tests/fuzz/fuzz_$t" -max_total_time="$fuzz_seconds" -detect_leaks=1 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$fuzz/artifacts/$t/" \
    "$fuzz/work/$t" "tests/fuzz/corpus/$t" >"$fuzz/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    grep -E '^stat::number_of_executed_units' "$fuzz/fuzz_$t.log" | sed "s/^/fuzz_$t: /" || true
  else
    status=1
    echo "fuzz_$t failed; the end of its log ($fuzz/fuzz_$t.log):"
    tail -n 60 "$fuzz/fuzz_$t.log"
    ls -l "$fuzz/artifacts/$t"
  fi
done
[ $status -eq 0 ]
step_done

step "temporary files left behind"
rmdir "$test_tmp/tmux-$(id -u)" 2>/dev/null || true  # tmux's socket folder, empty
left=$(ls -A "$test_tmp")
new_in_tmp=$(comm -13 <(printf '%s\n' "$tmp_before" | sort) <(ls -A /tmp | sort))
if [ "$own_tmp" -eq 0 ]; then
  # The names the suite's tests and scripts give their temporary files.
  new_in_tmp=$(grep -E '^(brindlewagoner-(packaging|credentials|e2e|fuzz)[.-]|protocol_test\.|tmux-)' \
    <<<"$new_in_tmp" || true)
fi
if [ -n "$left" ] || [ -n "$new_in_tmp" ]; then
  [ -z "$left" ] || printf 'left in %s:\n%s\n' "$test_tmp" "$left"
  [ -z "$new_in_tmp" ] || printf 'new in /tmp:\n%s\n' "$new_in_tmp"
  exit 1
fi
rmdir "$test_tmp"
step_done

printf '\n== all passed in %ds\n' $((SECONDS - started))
printf '%s\n' "${timings[@]}"
