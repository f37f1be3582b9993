# Shared by the toolchain files beside it: Debian's cross compiler for
# BRINDLEWAGONER_CROSS_TRIPLE (package crossbuild-essential-<arch>), whose
# C library and headers live under /usr/<triple>. Programs built with it run
# on this machine through qemu-user, called explicitly with that root (no
# binfmt_misc needed): ctest and gtest_discover_tests do it through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${BRINDLEWAGONER_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${BRINDLEWAGONER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BRINDLEWAGONER_CROSS_TRIPLE}-g++)

set(BRINDLEWAGONER_CROSS_ROOT /usr/${BRINDLEWAGONER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${BRINDLEWAGONER_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-${BRINDLEWAGONER_CROSS_QEMU}-static -L ${BRINDLEWAGONER_CROSS_ROOT})
