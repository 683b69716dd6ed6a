# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# The Java compiler and its flags, for every jar the project builds (the directories below
# inherit them). Compiled by the JDK whose headers the library uses, for Java 17 and later.
# Lint warnings are errors only where the C++ compiler's are (the project's presets and CI), so
# that a newer JDK's new lint does not break a packager's build (JVMPROF_JAVA_WARNING_AS_ERROR,
# beside the other options in CMakeLists.txt).
set(ENV{JAVA_HOME} "${JVMPROF_JDK_HOME}")
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -encoding UTF-8)
if(JVMPROF_JAVA_WARNING_AS_ERROR)
  list(APPEND CMAKE_JAVA_COMPILE_FLAGS -Werror)
endif()
set(JVMPROF_JAVA_EXECUTABLE "${Java_JAVA_EXECUTABLE}")
