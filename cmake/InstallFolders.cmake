# SPDX-License-Identifier: MIT
#
# Run first by "cmake --install": writes install_folders.txt in the build
# folder, the folders the install is about to make, deepest first, so that
# they can be removed again with the files of install_manifest.txt. An
# install under DESTDIR (packaging) is not recorded.
cmake_policy(VERSION 3.20)
if("$ENV{DESTDIR}" STREQUAL "")
  set(made "")
  foreach(dir IN LISTS VASTREL_INSTALL_FOLDERS)
    set(path "${CMAKE_INSTALL_PREFIX}/${dir}")
    while(NOT EXISTS "${path}" AND NOT path IN_LIST made)
      list(APPEND made "${path}")
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
  list(SORT made)
  list(REVERSE made)
  list(JOIN made "\n" text)
  file(WRITE "${VASTREL_BINARY_DIR}/install_folders.txt" "${text}")
endif()
