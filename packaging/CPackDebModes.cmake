# Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0
#
# Run by cpack after it has written the packages: each .deb's ar members (debian-binary and the
# two tarballs) carry the modes of the files cpack made, that is of the umask. dpkg ignores
# them; they are set to 0644, as dpkg-deb writes them, so that the bytes do not follow the umask.
# An ar member's header is 60 bytes: name 16, date 12, uid 6, gid 6, mode 8, size 10, "`\n".
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" end)
  set(at 8)  # after "!<arch>\n"
  while(at LESS end)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND sh -c "printf '100644  ' | dd of='${package}' bs=1 seek=${mode_at} count=8 conv=notrunc status=none"
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
