# Run by cpack after staging, before the package is made: Depends of a cross
# build's package from its staged binary. Every library the binary links must
# be one of glibc's (package libc6), and the package needs libc6 at least at
# the newest GLIBC_ symbol version the binary asks for: what dpkg-shlibdeps
# gives for a native build of the same sources.
set(_binary "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/brindlewagoner")
set(_readelf "${CPACK_BRINDLEWAGONER_READELF}")
if(NOT EXISTS "${_binary}" OR NOT _readelf)
  message(FATAL_ERROR "Depends: no staged ${_binary}, or no readelf")
endif()

execute_process(COMMAND "${_readelf}" --wide --dynamic "${_binary}"
                OUTPUT_VARIABLE _dynamic RESULT_VARIABLE _rc)
execute_process(COMMAND "${_readelf}" --wide --version-info "${_binary}"
                OUTPUT_VARIABLE _versions RESULT_VARIABLE _rc2)
if(NOT _rc EQUAL 0 OR NOT _rc2 EQUAL 0)
  message(FATAL_ERROR "Depends: ${_readelf} cannot read ${_binary}")
endif()

string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" _needed "${_dynamic}")
foreach(_entry IN LISTS _needed)
  string(REGEX REPLACE ".*\\[(.+)\\]" "\\1" _library "${_entry}")
  if(NOT _library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+)$")
    message(FATAL_ERROR "Depends: ${_library} is not part of libc6; only glibc may be linked")
  endif()
endforeach()

set(_floor "")
string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" _names "${_versions}")
foreach(_name IN LISTS _names)
  string(REPLACE "Name: GLIBC_" "" _version "${_name}")
  if(NOT _floor OR _version VERSION_GREATER _floor)
    set(_floor ${_version})
  endif()
endforeach()
if(NOT _floor)
  message(FATAL_ERROR "Depends: ${_binary} asks for no GLIBC_ version")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${_floor})")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
