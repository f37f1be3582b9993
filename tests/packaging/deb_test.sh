#!/usr/bin/env bash
# The Debian package: cpack builds it with the expected fields and exactly the
# binary, the compressed manual page, the service template, the example
# station, the copyright, the changelog, the lintian overrides and the
# logrotate rule (a conffile), and the maintainer scripts; lintian finds
# nothing but its notes; dpkg installs it, enabling no unit, the installed
# program shows its help, and dpkg purges it again without a trace. Needs
# root; the package is removed again however the test ends. What the scripts
# do to running stations is shown under systemd by container_test.sh.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$1

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null || skip "no dpkg: not a Debian system"
command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing: install dpkg-dev"
# Never touch a brindlewagoner the machine already has.
if dpkg-query -W -f='${Status}' brindlewagoner 2>/dev/null | grep -q "ok installed"; then
  skip "the brindlewagoner package is installed on this machine already"
fi
contrib=$(dirname "$0")/../../contrib
unit=/usr/lib/systemd/system/brindlewagoner@.service
example=/usr/share/doc/brindlewagoner/examples/station.env
shipped=(/usr/bin/brindlewagoner /usr/share/man/man1/brindlewagoner.1.gz "$unit" "$example"
  /usr/share/doc/brindlewagoner/examples/serial-source.conf
  /usr/share/doc/brindlewagoner/copyright /usr/share/doc/brindlewagoner/changelog.gz
  /usr/share/lintian/overrides/brindlewagoner /etc/logrotate.d/brindlewagoner)
for f in "${shipped[@]}"; do
  [ ! -e "$f" ] || skip "$f exists already"
done
# Units enabled for the service, before and after the installation.
enabled_units() { find /etc/systemd/system -name 'brindlewagoner*' 2>/dev/null | sort; }
enabled_before=$(enabled_units)

make_scratch
installed_by_test=0
cleanup() {
  if [ "$installed_by_test" -eq 1 ]; then
    dpkg --purge brindlewagoner >/dev/null 2>&1 || echo "could not remove brindlewagoner" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

timeout 300 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$scratch"/brindlewagoner_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one brindlewagoner_*.deb, got: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = brindlewagoner ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.6.0 ] || fail "Version: $(field Version)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# dpkg-shlibdeps has found the C library the binary links.
[[ "$(field Depends)" == *libc6* ]] || fail "Depends lacks libc6: '$(field Depends)'"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected=$(printf '.%s\n' "${shipped[@]}" | sort)
[ "$files" = "$expected" ] || fail "package files differ; expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$files"
members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v '/$' | sort | tr '\n' ' ')
[ "$members" = "./conffiles ./control ./md5sums ./postinst ./postrm ./prerm " ] ||
  fail "control members: $members"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/logrotate.d/brindlewagoner ] ||
  fail "the logrotate rule is not the one conffile"
if command -v lintian >/dev/null; then
  # lintian leaves cache files in TMPDIR: the scratch directory takes them.
  tags=$(TMPDIR=$scratch lintian --allow-root "$deb" 2>&1 | grep -E '^[EWX]: ' || true)
  [ -z "$tags" ] || fail "lintian:"$'\n'"$tags"
fi

# dpkg ACTION...: dpkg, waiting up to 2 minutes for the lock of a package
# run elsewhere on the machine (apt, another build) instead of failing on it.
dpkg_waiting() {
  local try
  for try in $(seq 1 120); do
    timeout 120 dpkg "$@" >"$scratch/dpkg.log" 2>&1 && return 0
    grep -q 'lock was locked by another process\|dpkg frontend lock' "$scratch/dpkg.log" || return 1
    sleep 1
  done
  return 1
}

installed_by_test=1
dpkg_waiting -i "$deb" ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg-query -W -f='${Status}' brindlewagoner | grep -q "install ok installed" || fail "not installed"
[ -x /usr/bin/brindlewagoner ] || fail "/usr/bin/brindlewagoner missing after install"
# A dpkg configured to leave out manual pages (path-exclude) is not ours to fault.
if ! grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  [ -f /usr/share/man/man1/brindlewagoner.1.gz ] || fail "manual page missing after install"
  zcmp -s /usr/share/man/man1/brindlewagoner.1.gz "$contrib/../docs/brindlewagoner.1" ||
    fail "the installed manual page is not docs/brindlewagoner.1"
fi
cmp -s "$unit" "$contrib/brindlewagoner@.service" || fail "$unit is not contrib/brindlewagoner@.service"
if ! grep -qs 'path-exclude.*/usr/share/doc' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  cmp -s "$example" "$contrib/station.env" || fail "$example is not contrib/station.env"
fi
[ "$(enabled_units)" = "$enabled_before" ] ||
  fail "installing enabled units:"$'\n'"$(enabled_units)"

rc=0
help=$(cd / && PATH=/usr/bin:/bin timeout 10 brindlewagoner -h </dev/null) || rc=$?
[ "$rc" -eq 0 ] || fail "brindlewagoner -h exited with status $rc"
[ "$(printf '%s\n' "$help" | head -n 1)" = $'brindlewagoner\tHELP :' ] ||
  fail "help does not start with the program name:"$'\n'"$help"
grep -qx 'call program with following arguments :' <<<"$help" || fail "help text missing:"$'\n'"$help"
grep -qx $'\t-q <source host>:<source port>' <<<"$help" || fail "help lacks -q:"$'\n'"$help"
[ "$(printf '%s\n' "$help" | tail -n 1)" = "press Return" ] || fail "help does not end in 'press Return'"

dpkg_waiting -r brindlewagoner ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
if dpkg-query -W -f='${Status}' brindlewagoner 2>/dev/null | grep -q "ok installed"; then
  fail "still installed after dpkg -r"
fi
# A conffile stays until the purge.
for f in "${shipped[@]}"; do
  [ "$f" = /etc/logrotate.d/brindlewagoner ] || [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
[ -e /etc/logrotate.d/brindlewagoner ] || fail "dpkg -r removed the conffile"
dpkg_waiting --purge brindlewagoner ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge failed"; }
installed_by_test=0
[ ! -e /etc/logrotate.d/brindlewagoner ] || fail "the logrotate rule is left after the purge"
echo "built, installed, ran and removed $(basename "$deb")"
