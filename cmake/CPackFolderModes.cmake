# SPDX-License-Identifier: MIT
#
# Run by cpack before it packs: folders in the package are 0755, whatever
# umask the packager builds under (mkdir trims their modes by it).
file(GLOB_RECURSE folders LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" LISTS folders)
  if(IS_DIRECTORY "${f}" AND NOT IS_SYMLINK "${f}")
    file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
