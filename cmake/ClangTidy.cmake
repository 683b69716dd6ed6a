# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# clang-tidy over the library's sources with the checks in .clang-tidy, as the test tidy.src:
# added when clang-tidy is there and the build writes compile_commands.json (the project's
# presets do). The compile commands are the compiler's, so flags that only GCC knows are let be.
find_program(JVMPROF_CLANG_TIDY NAMES clang-tidy clang-tidy-14)
if(NOT JVMPROF_CLANG_TIDY OR NOT CMAKE_EXPORT_COMPILE_COMMANDS OR CMAKE_CROSSCOMPILING OR JVMPROF_SANITIZE)
  return()
endif()
file(GLOB _tidy_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*.cpp")
add_test(NAME tidy.src
  COMMAND "${JVMPROF_CLANG_TIDY}" -p "${PROJECT_BINARY_DIR}" --quiet --warnings-as-errors=*
          --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-ignored-optimization-argument
          ${_tidy_sources})
set_tests_properties(tidy.src PROPERTIES LABELS tidy TIMEOUT 300)
