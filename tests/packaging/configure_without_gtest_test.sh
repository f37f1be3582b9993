#!/usr/bin/env bash
# A machine without GoogleTest: the configure passes and says that the tests
# are off, the program and the demo peers build, and ctest --no-tests=error
# fails in that tree instead of passing an empty suite. GoogleTest is hidden
# from find_package rather than removed from the machine.
# Usage: configure_without_gtest_test.sh SOURCE_DIR CXX_COMPILER
set -euo pipefail
. "$(dirname "$0")/lib.sh"
source_dir=$1
compiler=$2
make_scratch
build=$scratch/build

timeout 120 cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log" >&2; fail "the configure without GoogleTest failed"; }
grep -q 'the tests are off' "$scratch/configure.log" ||
  fail "the configure does not say that the tests are off:"$'\n'"$(cat "$scratch/configure.log")"

timeout 300 cmake --build "$build" -j4 --target brindlewagoner demo_source demo_caster \
  >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log" >&2; fail "the build failed"; }
help=$(timeout 10 "$build/brindlewagoner" -h </dev/null) || fail "the built brindlewagoner -h failed"
grep -qx 'call program with following arguments :' <<<"$help" || fail "unexpected help:"$'\n'"$help"
for peer in demo_source demo_caster; do
  [ -x "$build/tests/peers/$peer" ] || fail "$peer was not built"
done

rc=0
(cd "$build" && timeout 60 ctest --no-tests=error) >"$scratch/ctest.log" 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "ctest --no-tests=error passed without GoogleTest:"$'\n'"$(cat "$scratch/ctest.log")"
echo "without GoogleTest: tests off, brindlewagoner and the demo peers built, ctest fails (status $rc)"
