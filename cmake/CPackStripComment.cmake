# SPDX-License-Identifier: MIT
#
# Run by cpack before it packs: removes the ".comment" section from the
# staged binary, as Debian's dh_strip does. The source tarball has none.
file(GLOB_RECURSE tools "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/vastrel")
foreach(tool IN LISTS tools)
  execute_process(COMMAND "${CPACK_VASTREL_OBJCOPY}" --remove-section=.comment
                  "${tool}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
