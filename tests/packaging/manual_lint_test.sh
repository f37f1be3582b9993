#!/usr/bin/env bash
# The manual page renders without a single warning, with mandoc and with
# man-db's groff, whichever of them is installed.
# Usage: manual_lint_test.sh MANUAL_PAGE
set -euo pipefail
. "$(dirname "$0")/lib.sh"
page=$1
checked=""

if command -v mandoc >/dev/null; then
  out=$(mandoc -T lint -W warning "$page" 2>&1) || true
  [ -z "$out" ] || fail "mandoc -T lint:"$'\n'"$out"
  checked+=" mandoc"
fi
if command -v man >/dev/null && command -v groff >/dev/null; then
  # Every groff warning (-ww); only the warnings are of interest.
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "man -l failed:"$'\n'"$out"
  [ -z "$out" ] || fail "man --warnings:"$'\n'"$out"
  checked+=" man"
fi
[ -n "$checked" ] || skip "neither mandoc nor man-db is installed"
echo "no warnings from:$checked"
