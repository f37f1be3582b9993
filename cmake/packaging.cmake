# What an operator gets: the manual page beside the binary, and the Debian
# package that cpack makes of the two and the service template
# (`cpack -G DEB` in the build directory).
# Included by the top CMakeLists.txt after the binary's own install rule; the
# test programs and peers have no install rule and stay out of both.

# A plain `cmake --install` installs the manual page as it is; the package
# takes it compressed, as Debian wants (the component man_plain is left out
# of the package below).
install(FILES ${PROJECT_SOURCE_DIR}/docs/brindlewagoner.1 DESTINATION share/man/man1
        COMPONENT man_plain)
set(_deb_dir ${PROJECT_BINARY_DIR}/deb)
set(_debian ${PROJECT_SOURCE_DIR}/contrib/debian)
# gzip -n: no name or time stamp, so the same sources give the same package.
add_custom_command(
  OUTPUT ${_deb_dir}/brindlewagoner.1.gz ${_deb_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_deb_dir}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/brindlewagoner.1 > ${_deb_dir}/brindlewagoner.1.gz
  COMMAND gzip -9nc ${_debian}/changelog > ${_deb_dir}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/brindlewagoner.1 ${_debian}/changelog
  VERBATIM)
add_custom_target(deb_files ALL DEPENDS ${_deb_dir}/brindlewagoner.1.gz ${_deb_dir}/changelog.gz)
install(FILES ${_deb_dir}/brindlewagoner.1.gz DESTINATION share/man/man1
        COMPONENT deb_only EXCLUDE_FROM_ALL)
install(FILES ${_deb_dir}/changelog.gz ${_debian}/copyright
        DESTINATION share/doc/brindlewagoner COMPONENT deb_only EXCLUDE_FROM_ALL)
install(FILES ${_debian}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME brindlewagoner COMPONENT deb_only EXCLUDE_FROM_ALL)
# The rotation of the stations' protocol files, a conffile of the package.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/logrotate DESTINATION /etc/logrotate.d
        RENAME brindlewagoner COMPONENT deb_only EXCLUDE_FROM_ALL)

# The service template names /usr/bin/brindlewagoner, so only the package
# (installed under /usr) carries it, with an example station; a plain
# `cmake --install` leaves both out. Installing the package enables nothing.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/brindlewagoner@.service
        DESTINATION lib/systemd/system COMPONENT deb_only EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/station.env ${PROJECT_SOURCE_DIR}/contrib/serial-source.conf
        DESTINATION share/doc/brindlewagoner/examples COMPONENT deb_only EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb_only;/")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlewagoner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "brindlewagoner developers")
set(BRINDLEWAGONER_MAINTAINER
    "brindlewagoner maintainers <maintainers@users.noreply.c-seed-f8e39181.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${BRINDLEWAGONER_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "relay a TCP byte stream to an NTRIP caster as an NTRIP version 1 server")
set(CPACK_PACKAGE_DESCRIPTION
    "brindlewagoner connects as a TCP client to a data source, such as a GNSS\n"
    "receiver serving correction data, logs in to an NTRIP caster as an NTRIP\n"
    "version 1 server for one mountpoint and forwards every byte unchanged.\n"
    "It rebuilds both links after every failure, keeps a live status screen\n"
    "and can write a timestamped protocol file of its events.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The binary is installed under /usr by the package, whatever prefix the build
# was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Removal stops the running stations, purge drops their enable links; an
# upgrade restarts the running ones. Nothing is enabled or started on install.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_debian}/prerm ${_debian}/postinst ${_debian}/postrm
    ${_debian}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends: from the libraries the binary links (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build sets the fields that dpkg-shlibdeps cannot find.
if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/cross_deb.cmake)
endif()

include(CPack)
