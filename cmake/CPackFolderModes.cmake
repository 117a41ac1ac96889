# SPDX-License-Identifier: MIT
#
# Run by cpack before it packs: every folder of the staged tree gets the
# permissions folders are installed with (0755). cpack makes the top of the
# tree, the installation prefix, itself, with mkdir, which the builder's
# umask trims.
file(GLOB_RECURSE entries LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
         ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()
