// SPDX-License-Identifier: MIT
//
// Whether a file is the image of an erofs mounted straight from it
// (erofs.cpp).

#ifndef VASTREL_EROFS_HPP
#define VASTREL_EROFS_HPP

#include "objects.hpp"

// Whether a file is the image an erofs is mounted from, whatever path it
// was mounted by, where (why) and by what path; fd is the file's, or -1.
Look erofsImage(const Object &o, int fd, Reason &why, Name &path);

#endif
