#!/usr/bin/env bash
# The template unit passes `systemd-analyze verify` for an instance without a
# single warning: every key known, every command present, the manual page it
# names found. The unit is checked as shipped, with only the binary's path
# pointed at the built program (verify needs an existing executable).
# Usage: service_test.sh TEMPLATE_UNIT BINARY MANUAL_PAGE
set -euo pipefail
. "$(dirname "$0")/lib.sh"
unit=$1
binary=$2
page=$3

command -v systemd-analyze >/dev/null || skip "systemd-analyze is missing: install systemd"
make_scratch

grep -q '^ExecStart=/usr/bin/brindlewagoner ' "$unit" || fail "ExecStart does not run /usr/bin/brindlewagoner"
[ "$(basename "$unit")" = brindlewagoner@.service ] || fail "$unit is not named brindlewagoner@.service"
sed "s#^ExecStart=/usr/bin/brindlewagoner #ExecStart=$binary #" "$unit" >"$scratch/brindlewagoner@.service"
mkdir -p "$scratch/man/man1"
cp "$page" "$scratch/man/man1/"

# verify reads unit files and runs no manager; some containers still cannot
# give it what it needs. Tell that apart from findings about the unit with a
# unit that cannot be faulted.
printf '[Unit]\nDescription=probe\n[Service]\nExecStart=%s\n' "$binary" >"$scratch/probe.service"
if ! probe=$(cd "$scratch" && timeout 60 systemd-analyze verify --man=no ./probe.service 2>&1) ||
  [ -n "$probe" ]; then
  skip "systemd-analyze verify cannot run here: $probe"
fi

rc=0
out=$(cd "$scratch" && MANPATH="$scratch/man" timeout 60 systemd-analyze verify ./brindlewagoner@station1.service 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (status $rc):"$'\n'"$out"
echo "systemd-analyze verify brindlewagoner@station1.service: no findings"
