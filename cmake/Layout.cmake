# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# Where the installed files go under the prefix (cmake/Install.cmake installs them). Known
# before the jars are built: the companion's manifest names the library's folder, where its
# attach tool looks.
set(JVMPROF_PACKAGE_NAME jvmprofagent)
# A JVM loads the agent by its path, as a plugin: a private folder, off the dynamic loader's
# path, with no versioned name and no ldconfig.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE}/jvmprof)
else()
  set(_libdir lib/jvmprof)
endif()
set(JVMPROF_INSTALL_LIBDIR "${_libdir}" CACHE STRING
    "Folder of the native agent, relative to the prefix (a private one: JVMs load the agent by its path)")
if(IS_ABSOLUTE "${JVMPROF_INSTALL_LIBDIR}")
  message(FATAL_ERROR "JVMPROF_INSTALL_LIBDIR is relative to the prefix, not ${JVMPROF_INSTALL_LIBDIR}")
endif()
set(JVMPROF_INSTALL_JAVADIR share/java)
set(JVMPROF_INSTALL_DOCDIR share/doc/${JVMPROF_PACKAGE_NAME})
