# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# Finds the JDK whose jni.h and jvmti.h the library is compiled against, as the target
# jvmprof::jni. Only the headers are used: the JVM hands both interfaces to the agent at run
# time, so nothing is linked from it.
#
# CMake's FindJNI does not serve here: it will not succeed without libjvm or libjawt, neither
# of which the agent may link, and in a cross build it looks for the JDK inside the target's
# sysroot, where there is none. The host JDK's headers are what a cross build needs: on Linux
# they are the same for every architecture.
set(JVMPROF_JDK_HOME "" CACHE PATH "JDK to build against (default: JAVA_HOME, then the javac on PATH)")
if(NOT JVMPROF_JDK_HOME)
  if(DEFINED ENV{JAVA_HOME} AND EXISTS "$ENV{JAVA_HOME}/include/jni.h")
    set(_jdk "$ENV{JAVA_HOME}")
  else()
    find_program(_javac javac REQUIRED NO_CMAKE_FIND_ROOT_PATH)
    file(REAL_PATH "${_javac}" _javac_real)
    get_filename_component(_jdk "${_javac_real}" DIRECTORY)
    get_filename_component(_jdk "${_jdk}" DIRECTORY)
  endif()
  set(JVMPROF_JDK_HOME "${_jdk}" CACHE PATH "JDK to build against" FORCE)
endif()
if(NOT EXISTS "${JVMPROF_JDK_HOME}/include/jni.h" OR NOT EXISTS "${JVMPROF_JDK_HOME}/include/jvmti.h")
  message(FATAL_ERROR "No jni.h and jvmti.h under ${JVMPROF_JDK_HOME}/include: set JVMPROF_JDK_HOME to a JDK")
endif()
set(JVMPROF_JNI_INCLUDE_DIRS "${JVMPROF_JDK_HOME}/include" "${JVMPROF_JDK_HOME}/include/linux")
message(STATUS "JDK headers: ${JVMPROF_JDK_HOME}")

# An imported target, so that the JDK's headers are system headers to the project's warnings.
add_library(jvmprof::jni INTERFACE IMPORTED)
set_target_properties(jvmprof::jni PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${JVMPROF_JNI_INCLUDE_DIRS}")
