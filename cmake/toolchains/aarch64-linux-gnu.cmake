# 64-bit ARM (Debian arm64): Raspberry Pi 3, 4, 5 and Zero 2 W with a 64-bit
# system, and other arm64 boards.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(BRINDLEWAGONER_CROSS_TRIPLE aarch64-linux-gnu)
set(BRINDLEWAGONER_CROSS_PROCESSOR aarch64)
set(BRINDLEWAGONER_CROSS_QEMU aarch64)
set(BRINDLEWAGONER_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
