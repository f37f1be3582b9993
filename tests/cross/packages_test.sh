#!/usr/bin/env bash
# The packages of scripts/package.sh as an operator gets them: amd64 run
# natively, arm64 and armhf under qemu-user, called with the cross toolchain's
# root (no binfmt_misc is needed) and the oldest CPU of the boards each is for
# (Cortex-A53: Raspberry Pi 3 and Zero 2 W; Cortex-A7: Raspberry Pi 2).
#
# Each package: its fields (Architecture; Depends on libc6 alone), its files
# (those of the amd64 package), the machine of its binary, and the help screen
# byte for byte. Then every relay at once for SECONDS (60), each between its
# own native demo source and demo caster on 127.0.0.1: the bytes at the caster
# are one contiguous piece of what the source sent, the protocol file holds
# the expected records exactly as the amd64 relay writes them, and SIGINT ends
# the relay with "program terminated by user" and exit status 0. Prints the
# package sizes and the relays' peak resident memory (VmHWM; under emulation
# the emulator's own memory is part of it).
#
# Then the same for a serial source, every relay reading a pseudo-terminal.
#
# Usage: packages_test.sh PACKAGE_DIR PEERS_DIR [SECONDS]
#   PEERS_DIR holds the native demo_source, demo_caster and pty_source.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../packaging/lib.sh
. "$here/../packaging/lib.sh"
root=$(cd "$here/../.." && pwd)
packages=$1
peers=$2
seconds=${3:-60}
foreign=(arm64 armhf)
arches=(amd64 "${foreign[@]}")

# What `file` says of each binary, the emulator that runs it.
declare -A machine=(
  [amd64]='ELF 64-bit LSB .*, x86-64, .*, stripped'
  [arm64]='ELF 64-bit LSB .*, ARM aarch64, .*, stripped'
  [armhf]='ELF 32-bit LSB .*, ARM, EABI5 .*, stripped'
)
declare -A emulator=(
  [amd64]=''
  [arm64]='qemu-aarch64-static -cpu cortex-a53 -L /usr/aarch64-linux-gnu'
  [armhf]='qemu-arm-static -cpu cortex-a7 -L /usr/arm-linux-gnueabihf'
)
# One demo frame every 100 ms, like a 10 Hz receiver.
frame_interval_ms=100
expected_events=$'startime\nsource connection successful\nfirst packet recieved from source\ncaster connection successful\nprogram terminated by user'

make_scratch
# Every process started here, by its PID: SIGTERM, then SIGKILL after 3 s.
trap 'stop_started 3; rm -rf "$scratch"' EXIT

# Runs the unpacked binary of ARCH as "brindlewagoner" in place of this
# shell: call it in a subshell. SIGINT and SIGQUIT go back to their default
# actions first: a shell may have started this one with them ignored (as a
# background job), and the relay keeps a signal ignored at its start ignored.
exec_relay() {
  local arch=$1
  shift
  local binary=$scratch/$arch/root/usr/bin/brindlewagoner
  local defaults='$SIG{INT} = $SIG{QUIT} = "DEFAULT"; my $path = shift; exec {$path} @ARGV or die "$path: $!\n"'
  if [ -z "${emulator[$arch]}" ]; then exec perl -e "$defaults" "$binary" brindlewagoner "$@"; fi
  local words
  read -r -a words <<<"${emulator[$arch]}"
  exec perl -e "$defaults" "${words[0]}" "${words[@]}" -0 brindlewagoner "$binary" "$@"
}

# ---------------------------------------------------------------- packages
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
declare -A deb
for arch in "${arches[@]}"; do
  found=("$packages"/brindlewagoner_*_"$arch".deb)
  [ -f "${found[0]}" ] || fail "no brindlewagoner_*_$arch.deb in $packages"
  deb[$arch]=${found[0]}
  mkdir -p "$scratch/$arch"
  dpkg-deb -x "${deb[$arch]}" "$scratch/$arch/root"
  dpkg-deb -c "${deb[$arch]}" | awk '{ print $6 }' | sort >"$scratch/$arch/files"
done

# The native package's Depends comes from dpkg-shlibdeps; the rule of the
# cross packages, applied to the same binary, must give the same.
rule=$(cmake -DCPACK_TEMPORARY_DIRECTORY="$scratch/amd64/root" -DCPACK_PACKAGING_INSTALL_PREFIX=/usr \
  -DCPACK_BRINDLEWAGONER_READELF="$(command -v readelf)" -P "$root/cmake/deb_depends.cmake" 2>&1 |
  sed -n 's/^-- Depends: //p')
[ "$rule" = "$(field amd64 Depends)" ] ||
  fail "cmake/deb_depends.cmake gives '$rule' for the amd64 binary, dpkg-shlibdeps '$(field amd64 Depends)'"

for arch in "${arches[@]}"; do
  [ "$(field "$arch" Package)" = brindlewagoner ] || fail "$arch: Package: $(field "$arch" Package)"
  [ "$(field "$arch" Version)" = "$(field amd64 Version)" ] || fail "$arch: Version: $(field "$arch" Version)"
  [ "$(field "$arch" Architecture)" = "$arch" ] || fail "$arch: Architecture: $(field "$arch" Architecture)"
  [[ "$(field "$arch" Depends)" =~ ^libc6\ \(\>=\ 2\.[0-9]+\)$ ]] ||
    fail "$arch: Depends is not libc6 alone: '$(field "$arch" Depends)'"
  cmp -s "$scratch/amd64/files" "$scratch/$arch/files" ||
    fail "$arch: files differ from the amd64 package:"$'\n'"$(diff "$scratch/amd64/files" "$scratch/$arch/files")"
  what=$(file -b "$scratch/$arch/root/usr/bin/brindlewagoner")
  [[ $what =~ ${machine[$arch]} ]] || fail "$arch: the binary is: $what"
done
# armhf as Debian builds it: ARMv7 with hardware floating point, which is why
# ARMv6 boards (Raspberry Pi 1, Zero, Zero W) take neither package.
attributes=$(readelf -h -A "$scratch/armhf/root/usr/bin/brindlewagoner")
grep -q 'hard-float ABI' <<<"$attributes" || fail "armhf: not the hard-float ABI"
grep -q 'Tag_CPU_arch: v7$' <<<"$attributes" || fail "armhf: not built for ARMv7"

# ---------------------------------------------------------------- help
g++ -std=c++17 -I"$root/tests/common" -x c++ -o "$scratch/expected_help" - <<'EOF'
#include <cstdio>

#include "help_screen.h"

int main() { std::printf("brindlewagoner%spress Return\n", kHelpAfterName); }
EOF
"$scratch/expected_help" >"$scratch/expected_help.txt"
for arch in "${arches[@]}"; do
  rc=0
  (exec_relay "$arch" -h) </dev/null >"$scratch/$arch/help.txt" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "$arch: -h exited with status $rc"
  cmp -s "$scratch/expected_help.txt" "$scratch/$arch/help.txt" ||
    fail "$arch: the help screen differs:"$'\n'"$(diff "$scratch/expected_help.txt" "$scratch/$arch/help.txt")"
done
echo "fields, files, machines and help screens: as expected for ${arches[*]}"

# ---------------------------------------------------------------- relays
declare -A relay source caster
for arch in "${arches[@]}"; do
  dir=$scratch/$arch
  start_peer "$dir/source.log" "$peers/demo_source" --quiet --interval-ms "$frame_interval_ms" \
    --record "$dir/source.bin"
  source[$arch]=$peer_pid
  source_port=$peer_port
  start_peer "$dir/caster.log" "$peers/demo_caster" --quiet --mountpoint CROSS --password crosspass \
    --record "$dir/caster.bin"
  caster[$arch]=$peer_pid
  # In its own directory: the same protocol path on every console.
  (cd "$dir" && exec_relay "$arch" -q "127.0.0.1:$source_port" -c "127.0.0.1:$peer_port:CROSS:crosspass" \
    -r 0:1 -p protocol.txt </dev/null >console.txt 2>stderr.txt) &
  relay[$arch]=$!
  started_pids+=("${relay[$arch]}")
done
echo "relaying for $seconds s: ${arches[*]} side by side"

started=$SECONDS
while [ $((SECONDS - started)) -lt "$seconds" ]; do
  sleep 1
  for arch in "${arches[@]}"; do
    kill -0 "${relay[$arch]}" 2>/dev/null ||
      fail "$arch: the relay ended after $((SECONDS - started)) s: $(tail -c 2000 "$scratch/$arch/console.txt")"
  done
done

declare -A peak
for arch in "${arches[@]}"; do
  peak[$arch]=$(awk '/^VmHWM:/ { print $2 }' "/proc/${relay[$arch]}/status")
  kill -INT "${relay[$arch]}"
done
# reap_relay ARCH WHAT PEER...: the relay of ARCH, sent SIGINT, ends with
# status 0 within 15 s; then its peers, which report when they stop.
reap_relay() {
  local arch=$1 what=$2 rc=0 pid
  shift 2
  for _ in $(seq 150); do
    kill -0 "${relay[$arch]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "${relay[$arch]}" 2>/dev/null && fail "$arch: the $what is still running 15 s after SIGINT"
  wait "${relay[$arch]}" || rc=$?
  [ "$rc" -eq 0 ] || fail "$arch: the $what ended with status $rc after SIGINT"
  for pid in "$@"; do
    kill -TERM "$pid"
    wait "$pid" || fail "$arch: a demo peer ended with status $?"
  done
}
for arch in "${arches[@]}"; do
  reap_relay "$arch" relay "${source[$arch]}" "${caster[$arch]}"
done
started_pids=()

# ---------------------------------------------------------------- results
# The protocol file with its timestamps and ports replaced by words.
normalized_protocol() {
  sed -E 's/^[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r$/TIME\r/;
          s/^(\tPort :\t)[0-9]+\r$/\1PORT\r/' "$1"
}
events() {  # the event texts of a normalized protocol file, one a line
  awk '{ sub(/\r$/, "") } previous == "TIME" { sub(/^\t/, ""); print } { previous = $0 }' "$1"
}
# The console up to the wait for the first packet, ports and start time replaced.
console_start() {
  sed -E '/^wait on first packet from source$/q; s/^(\tPort :\t)[0-9]+$/\1PORT/;
          s/^(running since : ).*/\1TIME/' "$1"
}
# offset_in SENT RECEIVED: the byte offset of the bytes of file RECEIVED in
# those of file SENT, or -1 when they are not one contiguous piece of them
# (byte-aligned, as hex pairs with a blank).
offset_in() {
  { od -An -v -tx1 "$1" | tr -d '\n'; echo; od -An -v -tx1 "$2" | tr -d '\n'; echo; } |
    awk 'NR == 1 { s = $0 } NR == 2 { c = $0 } END { i = index(s, c); print (i ? (i - 1) / 3 : -1) }'
}

# Ten frames of at least 300 bytes a second: the caster must have the stream
# of all but the first and last few seconds.
min_bytes=$(((seconds - 8) * 300 * 1000 / frame_interval_ms))
for arch in "${arches[@]}"; do
  dir=$scratch/$arch
  [ ! -s "$dir/stderr.txt" ] || fail "$arch: standard error: $(cat "$dir/stderr.txt")"
  normalized_protocol "$dir/protocol.txt" >"$dir/protocol.normalized"
  events "$dir/protocol.normalized" >"$dir/events"
  [ "$(cat "$dir/events")" = "$expected_events" ] ||
    fail "$arch: protocol events:"$'\n'"$(cat "$dir/events")"$'\n'"expected:"$'\n'"$expected_events"
  cmp -s "$scratch/amd64/protocol.normalized" "$dir/protocol.normalized" ||
    fail "$arch: the protocol file differs from amd64's:"$'\n'"$(diff "$scratch/amd64/protocol.normalized" "$dir/protocol.normalized" | cat -A)"
  console_start "$dir/console.txt" >"$dir/console.start"
  cmp -s "$scratch/amd64/console.start" "$dir/console.start" ||
    fail "$arch: the console differs from amd64's:"$'\n'"$(diff "$scratch/amd64/console.start" "$dir/console.start" | cat -A)"
  ! grep -q $'\x1b' "$dir/console.txt" || fail "$arch: an escape byte on a pipe"
  if [ "$seconds" -gt 52 ]; then
    grep -Eq $'\taverage data rate :  [0-9.e+]+ bytes/s {8}\t{5}average packet size :  [0-9.e+]+ bytes' \
      "$dir/console.txt" || fail "$arch: no averages after 50 s: $(tail -c 600 "$dir/console.txt")"
  fi

  bytes=$(stat -c %s "$dir/caster.bin")
  [ "$bytes" -ge "$min_bytes" ] || fail "$arch: the caster received $bytes bytes, fewer than $min_bytes"
  offset=$(offset_in "$dir/source.bin" "$dir/caster.bin")
  [ "$offset" -ge 0 ] || fail "$arch: the caster's $bytes bytes are not one piece of the source's stream"
  # The first block of a source connection is never forwarded.
  [ "$offset" -gt 0 ] || fail "$arch: the caster received the source's first block"
  grep -q "stopped; .* $bytes bytes, 0 bad" "$dir/caster.log" || fail "$arch: caster: $(cat "$dir/caster.log")"
  echo "$arch: caster received $bytes bytes, from byte $offset of the $(stat -c %s "$dir/source.bin") sent; protocol records as expected"
done

# --- A receiver on a serial device, played by a pseudo-terminal of the
# native pty_source behind a link: every relay at once for serial_seconds,
# the caster's bytes one piece of what the receiver wrote after its first
# block, the device and speed in the protocol file's header.
serial_seconds=15
declare -A pty
for arch in "${arches[@]}"; do
  dir=$scratch/$arch
  "$peers/pty_source" --link "$dir/gnss" --interval-ms "$frame_interval_ms" --quiet \
    --record "$dir/pty.bin" >"$dir/pty.log" 2>&1 &
  pty[$arch]=$!
  started_pids+=("${pty[$arch]}")
  for _ in $(seq 50); do
    [ -L "$dir/gnss" ] && break
    sleep 0.1
  done
  [ -L "$dir/gnss" ] || fail "$arch: pty_source did not start: $(cat "$dir/pty.log")"
  start_peer "$dir/serial-caster.log" "$peers/demo_caster" --quiet --mountpoint CROSS \
    --password crosspass --record "$dir/serial-caster.bin"
  caster[$arch]=$peer_pid
  (cd "$dir" && exec_relay "$arch" -q "$dir/gnss:115200" -c "127.0.0.1:$peer_port:CROSS:crosspass" \
    -r 0:1 -p serial-protocol.txt </dev/null >serial-console.txt 2>serial-stderr.txt) &
  relay[$arch]=$!
  started_pids+=("${relay[$arch]}")
done
sleep "$serial_seconds"
for arch in "${arches[@]}"; do
  kill -0 "${relay[$arch]}" 2>/dev/null ||
    fail "$arch: the serial relay ended: $(tail -c 2000 "$scratch/$arch/serial-console.txt")"
  kill -INT "${relay[$arch]}"
done
for arch in "${arches[@]}"; do
  reap_relay "$arch" "serial relay" "${pty[$arch]}" "${caster[$arch]}"
done
started_pids=()
min_serial_bytes=$(((serial_seconds - 8) * 300 * 1000 / frame_interval_ms))
for arch in "${arches[@]}"; do
  dir=$scratch/$arch
  [ ! -s "$dir/serial-stderr.txt" ] || fail "$arch: standard error: $(cat "$dir/serial-stderr.txt")"
  grep -q $'^\tdevice :\t'"$dir/gnss"$'\r$' "$dir/serial-protocol.txt" &&
    grep -q $'^\tspeed :\t115200\r$' "$dir/serial-protocol.txt" ||
    fail "$arch: no device and speed in the protocol file: $(head -c 300 "$dir/serial-protocol.txt" | cat -A)"
  bytes=$(stat -c %s "$dir/serial-caster.bin")
  [ "$bytes" -ge "$min_serial_bytes" ] ||
    fail "$arch: the serial station's caster received $bytes bytes, fewer than $min_serial_bytes"
  offset=$(offset_in "$dir/pty.bin" "$dir/serial-caster.bin")
  [ "$offset" -gt 0 ] || fail "$arch: the caster's $bytes bytes are not one piece of the receiver's stream after its first block ($offset)"
  grep -q "stopped; .* $bytes bytes, 0 bad" "$dir/serial-caster.log" || fail "$arch: caster: $(cat "$dir/serial-caster.log")"
  echo "$arch: from a pseudo-terminal, the caster received $bytes bytes, from byte $offset of the $(stat -c %s "$dir/pty.bin") written"
done

echo
printf '%-34s %8s  %s\n' package bytes "peak resident memory of the relay (VmHWM)"
for arch in "${arches[@]}"; do
  note=""
  [ -z "${emulator[$arch]}" ] || note=" (under ${emulator[$arch]%% *})"
  printf '%-34s %8d  %s kB%s\n' "$(basename "${deb[$arch]}")" "$(stat -c %s "${deb[$arch]}")" "${peak[$arch]}" "$note"
done
