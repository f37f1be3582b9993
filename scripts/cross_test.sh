#!/usr/bin/env bash
# The arm64 and armhf builds proven on this amd64 machine under qemu-user:
# makes the three packages (scripts/package.sh) and runs the foreign ones
# beside the amd64 one against native demo peers, 60-s relays side by side
# (tests/cross/packages_test.sh); meanwhile cross-builds the unit tests for
# armhf, GoogleTest from its sources, and runs them through ctest under
# qemu-arm-static. Installs what is missing (Debian amd64, as root); where
# qemu-user cannot run foreign programs it says so and skips the runs.
#
#   scripts/cross_test.sh     BUILD_DIR: the native build that has the demo peers (build)
#                             CROSS_BUILD_DIR: the armhf unit tests (build-cross)
#                             CROSS_RELAY_SECONDS: length of the relays (60)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cross=${CROSS_BUILD_DIR:-build-cross}
seconds=${CROSS_RELAY_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
# The unit test programs: no end-to-end test (those start the binary itself).
unit_targets=(os_test config_test output_test net_test relay_test)
unit_tests='^(os|config|output|net|relay)\.'
started=$SECONDS

if [ "$(dpkg --print-architecture 2>/dev/null)" != amd64 ]; then
  echo "SKIP: the cross builds are made on Debian amd64 only"
  exit 0
fi
. scripts/packages.sh
install_packages build-essential cmake dpkg-dev file libgtest-dev googletest \
  crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static

packages=${PACKAGE_DIR:-$PWD/build-packages}
PACKAGE_DIR=$packages JOBS=$jobs scripts/package.sh amd64 arm64 armhf

# Each cross toolchain's own dynamic loader, run by the emulator.
for probe in "aarch64 aarch64-linux-gnu ld-linux-aarch64.so.1" "arm arm-linux-gnueabihf ld-linux-armhf.so.3"; do
  read -r qemu triple loader <<<"$probe"
  if ! out=$(timeout 60 "qemu-$qemu-static" -L "/usr/$triple" "/usr/$triple/lib/$loader" --version 2>&1); then
    echo "SKIP: qemu-$qemu-static cannot run foreign programs here, nothing is run under emulation:"
    echo "$out" | head -n 5
    exit 0
  fi
done

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target demo_source demo_caster pty_source >/dev/null

mkdir -p "$cross"
packages_log=$cross/packages_test.log
bash tests/cross/packages_test.sh "$packages" "$PWD/$build/tests/peers" "$seconds" >"$packages_log" 2>&1 &
packages_pid=$!

unit_status=0
unit_start=$SECONDS
{
  cmake -S . -B "$cross/armhf" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" >/dev/null &&
    cmake --build "$cross/armhf" -j"$jobs" --target "${unit_targets[@]}" >"$cross/armhf-build.log" 2>&1 &&
    (cd "$cross/armhf" && ctest --output-on-failure -j"$jobs" --timeout 300 --no-tests=error -R "$unit_tests")
} || unit_status=1
[ $unit_status -eq 0 ] || { echo "armhf unit tests FAILED; build log: $cross/armhf-build.log"; tail -n 40 "$cross/armhf-build.log"; }
unit_seconds=$((SECONDS - unit_start))

packages_status=0
wait "$packages_pid" || packages_status=$?
echo
echo "== the packages under emulation (tests/cross/packages_test.sh)"
cat "$packages_log"
case $packages_status in
  0) ;;
  77) echo "(skipped)" ;;
  *) echo "packages_test.sh FAILED (exit $packages_status)" ;;
esac
echo
echo "armhf unit tests: $([ $unit_status -eq 0 ] && echo passed || echo FAILED) in ${unit_seconds} s (build and run)"
echo "cross test: $((SECONDS - started)) s"
[ $unit_status -eq 0 ] && { [ $packages_status -eq 0 ] || [ $packages_status -eq 77 ]; }
