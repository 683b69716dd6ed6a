# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# The project's warnings, linked PRIVATE into every C++ target it builds. They stay warnings
# here; the project's presets and CI make them errors (CMAKE_COMPILE_WARNING_AS_ERROR), so a
# packager's build with another compiler is not broken by a new warning.
add_library(jvmprof_warnings INTERFACE)
add_library(jvmprof::warnings ALIAS jvmprof_warnings)
target_compile_options(jvmprof_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
