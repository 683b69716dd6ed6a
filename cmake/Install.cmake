# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# What `cmake --install` lays out under the prefix, for the .tar.gz that cpack makes and for
# debian/rules, which splits it into the Debian packages:
#   bin/jvmprof                                   the attach command
#   lib/<multiarch>/jvmprof/libJvmProfAgent.so    JVMPROF_INSTALL_LIBDIR (cmake/Layout.cmake)
#   share/java/jvmprof-<version>.jar              the API; jvmprof.jar links to it
#   share/java/jvmprof-agent-<version>.jar        the companion; jvmprof-agent.jar links to it
#   share/man/man1/jvmprof.1
#   share/doc/jvmprofagent/                       README.md, LICENSE, NOTICE and docs/
# Versioned jars behind unversioned links, as Debian's Java policy has them.
set(_out "${PROJECT_BINARY_DIR}/packaging")
set(_in "${PROJECT_SOURCE_DIR}/packaging")
file(MAKE_DIRECTORY "${_out}")

# The package's version is the project's with the Debian revision of debian/changelog's latest
# entry, which must be for this version.
set(_changelog "${PROJECT_SOURCE_DIR}/debian/changelog")
file(STRINGS "${_changelog}" _entry LIMIT_COUNT 1)
if(NOT _entry MATCHES "^${JVMPROF_PACKAGE_NAME} \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "debian/changelog does not start with an entry for ${JVMPROF_PACKAGE_NAME}: ${_entry}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "debian/changelog's latest entry is for ${CMAKE_MATCH_1}: add one for ${PROJECT_VERSION}")
endif()
set(JVMPROF_DEBIAN_REVISION "${CMAKE_MATCH_2}")
set(JVMPROF_DEBIAN_VERSION "${PROJECT_VERSION}-${JVMPROF_DEBIAN_REVISION}")

# One date stamps the jars' entries, the tarball's members and the manual page, so that two
# builds of one commit give the same bytes: SOURCE_DATE_EPOCH when the build is given one (as
# dpkg-buildpackage does), else the date of the changelog's latest entry.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(JVMPROF_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  file(STRINGS "${_changelog}" _trailer REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*  " "" _date "${_trailer}")
  execute_process(COMMAND date -u -d "${_date}" +%s OUTPUT_VARIABLE JVMPROF_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT JVMPROF_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is seconds since 1970, not \"${JVMPROF_SOURCE_DATE_EPOCH}\"")
endif()
execute_process(COMMAND date -u -d "@${JVMPROF_SOURCE_DATE_EPOCH}" +%Y-%m-%d OUTPUT_VARIABLE JVMPROF_RELEASE_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(_package_files "")
install(TARGETS JvmProfAgent LIBRARY DESTINATION ${JVMPROF_INSTALL_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The licence and its notice travel with the files; README.md links into docs/, installed beside it.
install(FILES README.md LICENSE NOTICE DESTINATION ${JVMPROF_INSTALL_DOCDIR})
file(GLOB _docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES ${_docs} DESTINATION ${JVMPROF_INSTALL_DOCDIR}/docs)

if(JVMPROF_JAVA)
  foreach(jar IN ITEMS jvmprof jvmprof-agent)
    if(jar STREQUAL jvmprof)
      set(_built "${JVMPROF_JAR}")
    else()
      set(_built "${JVMPROF_AGENT_JAR}")
    endif()
    set(_versioned "${jar}-${PROJECT_VERSION}.jar")
    add_custom_command(OUTPUT "${_out}/${_versioned}"
      COMMAND "${JVMPROF_JAVA_EXECUTABLE}" "${_in}/ReproducibleJar.java" "${_built}" "${_out}/${_versioned}"
              ${JVMPROF_SOURCE_DATE_EPOCH}
      DEPENDS "${_built}" "${_in}/ReproducibleJar.java" VERBATIM)
    file(CREATE_LINK "${_versioned}" "${_out}/${jar}.jar" SYMBOLIC)
    list(APPEND _package_files "${_out}/${_versioned}")
    install(FILES "${_out}/${_versioned}" "${_out}/${jar}.jar" DESTINATION ${JVMPROF_INSTALL_JAVADIR})
  endforeach()

  # The command finds its jar relative to itself.
  file(RELATIVE_PATH JVMPROF_SCRIPT_TO_JAVA "/prefix/bin" "/prefix/${JVMPROF_INSTALL_JAVADIR}")
  configure_file("${_in}/jvmprof.in" "${_out}/jvmprof" @ONLY)
  install(PROGRAMS "${_out}/jvmprof" DESTINATION bin)
  # The manual page names the files under the prefix that the install is given (--prefix, /usr
  # in the Debian packages), so its last step is taken at install time: everything else is filled
  # in here. cpack stages the .tar.gz in a folder of the build named as the archive's top folder,
  # where the archive may be unpacked anywhere: that page names them under the top folder.
  set(JVMPROF_MAN_LIBRARY "@JVMPROF_MAN_PREFIX@/${JVMPROF_INSTALL_LIBDIR}/libJvmProfAgent.so")
  set(JVMPROF_MAN_AGENT_JAR "@JVMPROF_MAN_PREFIX@/${JVMPROF_INSTALL_JAVADIR}/jvmprof-agent.jar")
  set(JVMPROF_MAN_API_JAR "@JVMPROF_MAN_PREFIX@/${JVMPROF_INSTALL_JAVADIR}/jvmprof.jar")
  set(JVMPROF_MAN_README "@JVMPROF_MAN_PREFIX@/${JVMPROF_INSTALL_DOCDIR}/README.md")
  configure_file("${_in}/jvmprof.1.in" "${_out}/jvmprof.1.in" @ONLY)
  install(CODE "
    string(REGEX REPLACE \"/+$\" \"\" JVMPROF_MAN_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(FIND \"\${JVMPROF_MAN_PREFIX}\" \"${PROJECT_BINARY_DIR}/packages/_CPack_Packages/\" staged)
    if(staged EQUAL 0)
      get_filename_component(JVMPROF_MAN_PREFIX \"\${JVMPROF_MAN_PREFIX}\" NAME)
    endif()
    configure_file(\"${_out}/jvmprof.1.in\" \"${_out}/jvmprof.1\" @ONLY)")
  install(FILES "${_out}/jvmprof.1" DESTINATION share/man/man1)
endif()
add_custom_target(jvmprof_package_files ALL DEPENDS ${_package_files})
if(JVMPROF_JAVA)
  add_dependencies(jvmprof_package_files jvmprof jvmprof_agent)
endif()

# The tarball is made from a native build only: its name carries the build's processor.
# Debian's packages come from debian/rules (dpkg-buildpackage), not from cpack.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
set(CPACK_PACKAGE_NAME ${JVMPROF_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "the JvmProfAgent authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JVM TI agent counting collections, thread starts and ends, monitor waits")
set(CPACK_PACKAGE_DESCRIPTION [[
The agent, libJvmProfAgent.so, is loaded by a Java virtual machine with
-agentpath, or attached to a running one with the jvmprof command. It counts
garbage collections, thread starts and ends and monitor waits, and times
collections and waits into microsecond distributions.

jvmprof.jar holds the Java API that switches the statistics on and reads them;
jvmprof-agent.jar is the -javaagent companion that switches them on in any
application, prints reports, registers an MXBean and serves the statistics
to Prometheus.]])
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGE_FILE_NAME "${JVMPROF_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/")
# cpack dates every member of the archives it writes by SOURCE_DATE_EPOCH.
configure_file("${_in}/CPackProject.cmake.in" "${_out}/CPackProject.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${_out}/CPackProject.cmake")
# And before it writes them, the staging folder's folders get the mode 755 that packages hold:
# mkdir made them by the umask, and a umask of 077 would give private folders, other bytes.
set(CPACK_PRE_BUILD_SCRIPTS "${_in}/CPackStaging.cmake")
include(CPack)
