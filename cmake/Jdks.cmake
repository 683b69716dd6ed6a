# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# The JDKs that the real-JVM tests run on: the JDK the build uses, then (unless switched off)
# every sibling folder of its home that holds bin/java and include/jni.h, then the homes named
# in JVMPROF_E2E_JDKS. A named home that is missing is skipped with a notice, not an error.
set(JVMPROF_E2E_JDKS "" CACHE STRING "Further JDK homes for the real-JVM tests (;-separated)")
option(JVMPROF_E2E_SIBLING_JDKS "Also test every JDK installed beside the build's JDK" ON)

# jvmprof_find_jdks(<homes-var> <versions-var>): parallel lists of real paths and feature versions.
function(jvmprof_find_jdks homes_var versions_var)
  set(candidates "${JVMPROF_JDK_HOME}")
  if(JVMPROF_E2E_SIBLING_JDKS)
    get_filename_component(parent "${JVMPROF_JDK_HOME}" DIRECTORY)
    file(GLOB siblings LIST_DIRECTORIES true "${parent}/*")
    list(SORT siblings)
    list(APPEND candidates ${siblings})
  endif()
  list(APPEND candidates ${JVMPROF_E2E_JDKS})
  set(homes "")
  set(versions "")
  foreach(home IN LISTS candidates)
    if(NOT EXISTS "${home}/bin/java" OR NOT EXISTS "${home}/include/jni.h")
      if(home IN_LIST JVMPROF_E2E_JDKS)
        message(STATUS "Real-JVM tests: skipping ${home} (no bin/java and include/jni.h)")
      endif()
      continue()
    endif()
    file(REAL_PATH "${home}" real)
    if(real IN_LIST homes)
      continue()  # the same JDK under another name (a symlink)
    endif()
    set(version "")
    if(EXISTS "${real}/release")
      file(STRINGS "${real}/release" line REGEX "^JAVA_VERSION=")
      string(REGEX MATCH "\"(1\\.)?([0-9]+)" match "${line}")
      set(version "${CMAKE_MATCH_2}")
    endif()
    if(NOT version)
      message(STATUS "Real-JVM tests: skipping ${real} (no JAVA_VERSION in its release file)")
      continue()
    endif()
    if(version LESS 17)
      message(STATUS "Real-JVM tests: skipping ${real} (JDK ${version}; the Java side needs 17)")
      continue()
    endif()
    list(APPEND homes "${real}")
    list(APPEND versions "${version}")
  endforeach()
  set(${homes_var} "${homes}" PARENT_SCOPE)
  set(${versions_var} "${versions}" PARENT_SCOPE)
endfunction()

# jvmprof_add_jdk_tests(<suite> MAIN <class>
#                       [SOURCES <java file>...] [JARS <jar>...] [COMPILE_JARS <jar>...]
#                       [LABELS <label>...] [PROPERTIES <name>=<value>...] [TIMEOUT <s>] [RUN_SERIAL]
#                       [SERIAL <name>...])
#
# Compiles SOURCES with the shared test launcher into jvmprof-<suite>-tests.jar. The tests are
# declared once, in MAIN (a launcher.Suite): after the build, `<MAIN> --list <file>` writes on
# every JDK found the names that JDK runs, and CTest adds one test per name:
# <suite>.jdk<N>.<name>, which runs
#   <jdk>/bin/java -D<PROPERTIES>... -cp <class path> <MAIN> <name>
# on that JDK. The class path (the suite's jar, the launcher and JARS) is also handed to the test
# as jvmprof.test.classpath, for the JVMs it starts, with the agent library (jvmprof.test.agent)
# and the companion jar (jvmprof.test.companion). JARS and COMPILE_JARS are add_jar targets or
# jar files; COMPILE_JARS are only compiled against. Labels: <suite>, LABELS and jdk<N>. Exit
# status 77 is a skip. TIMEOUT defaults to 180 s. RUN_SERIAL runs every test of the suite alone,
# SERIAL only the tests of those names.
function(jvmprof_add_jdk_tests suite)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUN_SERIAL" "MAIN;TIMEOUT"
                        "SOURCES;JARS;COMPILE_JARS;TESTS;LABELS;PROPERTIES;SERIAL")
  if(NOT arg_MAIN)
    message(FATAL_ERROR "jvmprof_add_jdk_tests(${suite}): MAIN is required")
  endif()
  if(arg_TESTS)
    message(FATAL_ERROR "jvmprof_add_jdk_tests(${suite}): no TESTS here; declare them in ${arg_MAIN} (launcher.Suite)")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 180)
  endif()
  set(target jvmprof_${suite}_tests)
  add_jar(${target} SOURCES ${arg_SOURCES}
          INCLUDE_JARS jvmprof_test_launcher ${arg_JARS} ${arg_COMPILE_JARS}
          OUTPUT_NAME jvmprof-${suite}-tests)
  # What the tests start: built with the suite, although no jar links against it.
  add_dependencies(${target} JvmProfAgent jvmprof_agent)
  get_target_property(class_path ${target} JAR_FILE)
  foreach(jar IN ITEMS jvmprof_test_launcher ${arg_JARS})
    if(TARGET ${jar})
      get_target_property(jar ${jar} JAR_FILE)
    endif()
    string(APPEND class_path ":${jar}")
  endforeach()
  set(command "-Xmx64m")
  foreach(property IN LISTS arg_PROPERTIES)
    list(APPEND command "-D${property}")
  endforeach()
  list(APPEND command "-Djvmprof.test.agent=$<TARGET_FILE:JvmProfAgent>" "-Djvmprof.test.companion=${JVMPROF_AGENT_JAR}"
       "-Djvmprof.test.classpath=${class_path}" -cp "${class_path}" ${arg_MAIN})
  # The arguments as quoted CMake arguments, for the file that CTest reads.
  set(quoted "")
  foreach(word IN LISTS command)
    string(REPLACE "\\" "\\\\" word "${word}")
    string(REPLACE "\"" "\\\"" word "${word}")
    string(APPEND quoted " \"${word}\"")
  endforeach()

  jvmprof_find_jdks(homes versions)
  get_property(announced GLOBAL PROPERTY JVMPROF_JDKS_ANNOUNCED)
  if(NOT announced)
    set_property(GLOBAL PROPERTY JVMPROF_JDKS_ANNOUNCED ON)
    if(NOT homes)
      message(WARNING "Real-JVM tests: no JDK found")
    endif()
  endif()
  set(lists "")
  foreach(home version IN ZIP_LISTS homes versions)
    if(NOT announced)
      message(STATUS "Real-JVM tests on JDK ${version}: ${home}")
    endif()
    set(prefix ${suite}.jdk${version})
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${prefix}.tests")
    add_custom_command(OUTPUT "${list_file}"
      COMMAND "${home}/bin/java" ${command} --list "${list_file}"
      DEPENDS ${target} ${arg_SOURCES}
      COMMENT "Listing the ${suite} tests on JDK ${version}" VERBATIM)
    list(APPEND lists "${list_file}")
    set(labels ${suite} ${arg_LABELS} jdk${version})
    set(properties "LABELS \"${labels}\" TIMEOUT ${arg_TIMEOUT} SKIP_RETURN_CODE 77")
    if(arg_RUN_SERIAL)
      string(APPEND properties " RUN_SERIAL ON")
    endif()
    # Read by CTest: before the build has listed the tests, one test that says so and fails.
    file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${prefix}.ctest.cmake" CONTENT "\
set(names \"\")
set(serial \"${arg_SERIAL}\")
if(EXISTS \"${list_file}\")
  file(STRINGS \"${list_file}\" names)
endif()
if(NOT names)
  add_test(${prefix}.NOT_LISTED \"${CMAKE_COMMAND}\" -E echo \"${list_file} is missing or empty: build first\")
  set_tests_properties(${prefix}.NOT_LISTED PROPERTIES WILL_FAIL ON LABELS \"${labels}\")
endif()
foreach(name IN LISTS names)
  add_test(${prefix}.\${name} \"${home}/bin/java\"${quoted} \"\${name}\")
  set_tests_properties(${prefix}.\${name} PROPERTIES ${properties})
  list(FIND serial \"\${name}\" at)
  if(NOT at EQUAL -1)
    set_tests_properties(${prefix}.\${name} PROPERTIES RUN_SERIAL ON)
  endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${prefix}.ctest.cmake")
  endforeach()
  add_custom_target(${target}_list ALL DEPENDS ${lists})
endfunction()
