#!/usr/bin/env bash
# The Debian packages of the shipped program, one per architecture: amd64 for
# this machine, arm64 and armhf for the ARM boards beside a reference
# station's receiver (see "Packages for ARM boards" in README.md).
#
#   scripts/package.sh [ARCH...]     ARCH: amd64, arm64, armhf (default: all three)
#
# On a Debian amd64 machine, as root, installs what is missing (Debian's cross
# toolchains crossbuild-essential-arm64 and -armhf, qemu-user-static). Each
# architecture is built in build-packages/<arch> (PACKAGE_DIR instead of
# build-packages) the way the amd64 package has always been built:
# RelWithDebInfo, the C++ runtime linked in, no test programs, then `cpack -G
# DEB`, which strips the binary (with the cross strip). A cross build takes its
# toolchain file from cmake/toolchains and its package fields from
# cmake/cross_deb.cmake (dpkg-shlibdeps cannot read a foreign binary). The
# packages go to build-packages/brindlewagoner_<version>_<arch>.deb; lintian
# checks each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

out=${PACKAGE_DIR:-$root/build-packages}
jobs=${JOBS:-$(nproc)}
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 armhf)

host=$(dpkg --print-architecture 2>/dev/null || echo unknown)
if [ "$host" != amd64 ]; then
  echo "package.sh builds on Debian amd64 (this machine: $host)" >&2
  exit 2
fi

packages=(build-essential cmake dpkg-dev file lintian)
for arch in "${arches[@]}"; do
  case $arch in
    amd64) ;;
    arm64 | armhf) packages+=("crossbuild-essential-$arch" qemu-user-static) ;;
    *)
      echo "unknown architecture '$arch' (amd64, arm64, armhf)" >&2
      exit 2
      ;;
  esac
done
. scripts/packages.sh
install_packages "${packages[@]}"

toolchain_of() {
  case $1 in
    arm64) echo "$root/cmake/toolchains/aarch64-linux-gnu.cmake" ;;
    armhf) echo "$root/cmake/toolchains/arm-linux-gnueabihf.cmake" ;;
  esac
}

mkdir -p "$out"
built=()
for arch in "${arches[@]}"; do
  dir=$out/build-$arch
  echo "== $arch: $dir"
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEWAGONER_TESTS=OFF)
  toolchain=$(toolchain_of "$arch")
  [ -z "$toolchain" ] || args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
  cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" --target brindlewagoner
  rm -f "$dir"/brindlewagoner_*.deb "$out"/brindlewagoner_*_"$arch".deb
  (cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
  debs=("$dir"/brindlewagoner_*_"$arch".deb)
  [ -f "${debs[0]}" ] || { echo "cpack made no package for $arch:" >&2; cat "$dir/cpack.log" >&2; exit 1; }
  mv "${debs[0]}" "$out/"
  built+=("$out/$(basename "${debs[0]}")")
done

echo
printf '%-36s %9s  %-6s %s\n' package bytes arch depends
for deb in "${built[@]}"; do
  printf '%-36s %9d  %-6s %s\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg-deb -f "$deb" Depends)"
done

# Debian's own check of each package: no error and no warning (the program's
# own spellings are overridden in the package by name).
# lintian leaves cache files (mldbm-elf-*) in TMPDIR: a directory of its own.
status=0
lint_tmp=$(mktemp -d "${TMPDIR:-/tmp}/brindlewagoner-lintian.XXXXXX")
for deb in "${built[@]}"; do
  tags=$(TMPDIR=$lint_tmp lintian --allow-root "$deb" 2>&1 | grep -E '^[EWX]: ' || true)
  if [ -n "$tags" ]; then
    printf 'lintian on %s:\n%s\n' "$(basename "$deb")" "$tags" >&2
    status=1
  fi
done
rm -rf "$lint_tmp"
[ "$status" -eq 0 ] && echo "lintian: no error and no warning in ${#built[@]} package(s)"
exit "$status"

