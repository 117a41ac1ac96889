// SPDX-License-Identifier: MIT
//
// Whether a file is the image of an erofs mounted straight from it
// (erofs.cpp).

#ifndef VASTREL_EROFS_HPP
#define VASTREL_EROFS_HPP

#include "objects.hpp"

// Whether any erofs is mounted straight from a file, here or in another
// mount namespace: none only where none is, costing no read of a file.
Look fileBackedMounts();

// Whether the file open to be read as readFd (-1 where it cannot be) is
// the image an erofs is mounted from, whatever path it was mounted by:
// where (why) and by what path.
Look erofsImage(int readFd, Reason &why, Name &path);

#endif
