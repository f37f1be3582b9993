# 32-bit ARM with hardware floating point (Debian armhf: ARMv7 and later):
# Raspberry Pi 2, 3, 4 and Zero 2 W with a 32-bit system. The top
# CMakeLists.txt gives every 32-bit build the 64-bit time_t.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(BRINDLEWAGONER_CROSS_TRIPLE arm-linux-gnueabihf)
set(BRINDLEWAGONER_CROSS_PROCESSOR arm)
set(BRINDLEWAGONER_CROSS_QEMU arm)
set(BRINDLEWAGONER_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
