# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# JVMPROF_SANITIZE picks one sanitizer for the library and the fake host's tests. The flags
# are applied beside each target they instrument (src/, test/fake/), from JVMPROF_SANITIZE_FLAGS.
set(JVMPROF_SANITIZE "" CACHE STRING "Sanitizer for the unit and fault tests: address, thread or empty")
set_property(CACHE JVMPROF_SANITIZE PROPERTY STRINGS "" address thread)
if(JVMPROF_SANITIZE STREQUAL "")
  set(JVMPROF_SANITIZE_FLAGS "")
elseif(JVMPROF_SANITIZE STREQUAL "address")
  set(JVMPROF_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(JVMPROF_SANITIZE STREQUAL "thread")
  set(JVMPROF_SANITIZE_FLAGS -fsanitize=thread)
  # GCC cannot instrument atomic_thread_fence and says so; every access the fences order is
  # itself atomic, so ThreadSanitizer still sees each of them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND JVMPROF_SANITIZE_FLAGS -Wno-tsan)
  endif()
else()
  message(FATAL_ERROR "JVMPROF_SANITIZE must be address, thread or empty, not '${JVMPROF_SANITIZE}'")
endif()
