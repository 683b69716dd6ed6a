# What `cmake --install` lays out, and the packages that cpack makes from it:
#   lib/libJvmProfAgent.so   share/java/jvmprof.jar   share/java/jvmprof-agent.jar
#   share/doc/jvmprofagent/README.md
set(JVMPROF_PACKAGE_NAME jvmprofagent)
set(JVMPROF_DOC_DIR share/doc/${JVMPROF_PACKAGE_NAME})

# The JVM loads the agent by its path: no versioned file name, and not executable (a plugin).
install(TARGETS JvmProfAgent LIBRARY DESTINATION lib
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(JVMPROF_JAVA)
  install(FILES "${JVMPROF_JAR}" DESTINATION share/java RENAME jvmprof.jar)
  install(FILES "${JVMPROF_AGENT_JAR}" DESTINATION share/java RENAME jvmprof-agent.jar)
endif()
install(FILES README.md DESTINATION ${JVMPROF_DOC_DIR})

# Packages are made from a native build only: dpkg-shlibdeps reads the host's package database,
# which in a cross build would name the cross toolchain's libc, not the target's.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
set(JVMPROF_PACKAGE_MAINTAINER "JvmProfAgent maintainers <jvmprofagent@example.invalid>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_PACKAGE_NAME ${JVMPROF_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "JvmProfAgent")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "libJvmProfAgent.so is loaded by the JVM with -agentpath. jvmprof.jar holds the Java API that\
 switches the statistics and reads them; jvmprof-agent.jar is the -javaagent companion that\
 switches them on in any application, prints reports and registers an MXBean.")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGE_FILE_NAME "${JVMPROF_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${JVMPROF_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION java)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The library needs libc alone; dpkg-shlibdeps finds the version it needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The jars need Java 17 or later (every Debian JDK from 17 on provides java17-runtime-headless).
# A recommendation, not a dependency: the JVM that loads the agent is the application's own,
# often not one from a Debian package.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "java17-runtime-headless")
include(CPack)
