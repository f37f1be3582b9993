# The Debian package of a cross build (included by packaging.cmake).
# dpkg-shlibdeps cannot read a foreign binary, so what it would find is set
# here: the architecture from the toolchain file, and Depends from the staged
# binary itself at package time (deb_depends.cmake). The strip is the cross
# one, CMAKE_STRIP as CMake finds it beside the cross compiler.
if(NOT BRINDLEWAGONER_DEB_ARCHITECTURE)
  message(FATAL_ERROR "cross build: the toolchain file names no BRINDLEWAGONER_DEB_ARCHITECTURE")
endif()
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(FATAL_ERROR "the package of a cross build needs CMake 3.19 or later (CPACK_PRE_BUILD_SCRIPTS)")
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BRINDLEWAGONER_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_BRINDLEWAGONER_READELF ${CMAKE_READELF})
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_depends.cmake)
