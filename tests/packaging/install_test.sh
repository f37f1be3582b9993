#!/usr/bin/env bash
# `cmake --install` puts exactly the binary and the manual page under the
# prefix: no test program, peer or stray file.
# Usage: install_test.sh BUILD_DIR BUILT_BINARY
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$1
binary=$2
make_scratch

timeout 120 cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

installed=$(cd "$scratch/prefix" && find . ! -type d | sort)
expected=$'./bin/brindlewagoner\n./share/man/man1/brindlewagoner.1'
[ "$installed" = "$expected" ] ||
  fail "installed files differ; expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$installed"

[ -x "$scratch/prefix/bin/brindlewagoner" ] || fail "bin/brindlewagoner is not executable"
# The shipped program, not a test build of the same sources.
cmp -s "$scratch/prefix/bin/brindlewagoner" "$binary" ||
  fail "bin/brindlewagoner is not the built $binary"
cmp -s "$scratch/prefix/share/man/man1/brindlewagoner.1" "$(dirname "$0")/../../docs/brindlewagoner.1" ||
  fail "the installed manual page is not docs/brindlewagoner.1"
echo "installed: $(echo $installed)"
