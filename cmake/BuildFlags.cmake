# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# JVMPROF_DPKG_BUILDFLAGS (ON in the release preset, which the packages are made from): compile
# and link with the flags of dpkg-buildflags with every hardening feature (stack protector,
# fortified libc calls, RELRO, BIND_NOW, ...), as Debian builds its own packages. CMake takes
# CXXFLAGS and LDFLAGS from the environment but not CPPFLAGS, which is where _FORTIFY_SOURCE
# is; here all three are joined. A packager's own build does it by hand (docs/packaging.md).
option(JVMPROF_DPKG_BUILDFLAGS "Compile and link with dpkg-buildflags' flags, every hardening feature on" OFF)
if(NOT JVMPROF_DPKG_BUILDFLAGS)
  return()
endif()
find_program(JVMPROF_DPKG_BUILDFLAGS_COMMAND dpkg-buildflags)
if(NOT JVMPROF_DPKG_BUILDFLAGS_COMMAND)
  message(FATAL_ERROR "JVMPROF_DPKG_BUILDFLAGS needs dpkg-buildflags (Debian's dpkg-dev; scripts/install-deps.sh build installs it)")
endif()
foreach(kind IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
  # Run in the source folder: the flags map it to "." in the debug information, which keeps the
  # build's own path out of the library.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${JVMPROF_DPKG_BUILDFLAGS_COMMAND} --get ${kind}
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE _dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
message(STATUS "dpkg-buildflags: ${_dpkg_CPPFLAGS} ${_dpkg_CXXFLAGS}; ${_dpkg_LDFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${_dpkg_CPPFLAGS} ${_dpkg_CXXFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_dpkg_LDFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_dpkg_LDFLAGS}")
