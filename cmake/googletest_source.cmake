# A cross build takes GoogleTest from its sources (Debian's googletest,
# /usr/src/googletest) and builds it with the cross compiler, so that no
# foreign architecture of libgtest-dev has to be added to the machine.
# find_package(GTest) then finds these targets (GTest::gtest,
# GTest::gtest_main) through GTest_DIR. Native builds are left alone.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()
set(BRINDLEWAGONER_GTEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources for the tests of a cross build")
if(NOT EXISTS ${BRINDLEWAGONER_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "cross build with tests: no GoogleTest sources in "
          "${BRINDLEWAGONER_GTEST_SOURCE} (Debian: apt-get install googletest), "
          "or configure with -DBRINDLEWAGONER_TESTS=OFF")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${BRINDLEWAGONER_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(_config_dir ${CMAKE_BINARY_DIR}/googletest-config)
file(WRITE ${_config_dir}/GTestConfig.cmake
     "# GoogleTest is built from its sources in this tree (cmake/googletest_source.cmake).\n")
set(GTest_DIR ${_config_dir} CACHE PATH "GoogleTest built from its sources" FORCE)
