# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# A native build finds the host's GoogleTest, and says in one line what to do without it.
#
# A cross build cannot use the host's GoogleTest. It builds Debian's GoogleTest sources (the
# googletest package, which libgtest-dev brings) for the target instead, and declares them so
# that the tests' find_package(GTest) finds this build (GoogleTest defines GTest::gtest itself).
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: install the test toolchain (scripts/install-deps.sh test), or build "
                        "without tests (cmake --preset release, or -DJVMPROF_TESTS=OFF)")
  endif()
  return()
endif()
set(JVMPROF_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
if(NOT EXISTS "${JVMPROF_GTEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in ${JVMPROF_GTEST_SOURCE_DIR}: install libgtest-dev, "
                      "or set JVMPROF_GTEST_SOURCE_DIR")
endif()
# GoogleTest alone; nothing of it is installed with the agent.
set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock along with GoogleTest")
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the project")
include(FetchContent)
FetchContent_Declare(GTest SOURCE_DIR "${JVMPROF_GTEST_SOURCE_DIR}" OVERRIDE_FIND_PACKAGE)
FetchContent_MakeAvailable(GTest)
