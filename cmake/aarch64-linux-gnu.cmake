# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the tests run under
# Debian's qemu-user with the cross toolchain's libraries as the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(JVMPROF_QEMU_AARCH64 qemu-aarch64)
if(NOT JVMPROF_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install qemu-user (scripts/install-deps.sh does)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${JVMPROF_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
