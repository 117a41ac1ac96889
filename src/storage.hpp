// SPDX-License-Identifier: MIT
//
// Whether what a copy reads and what it writes share storage: each side is
// followed down through loop devices, partitions and the block device under
// its file system, and the byte ranges the two cover there are compared.

#ifndef VASTREL_STORAGE_HPP
#define VASTREL_STORAGE_HPP

#include <sys/stat.h>
#include <sys/types.h>

enum class Overlap {
	none,       // no storage in common: the copy may go ahead
	sameFile,   // one file, device or window of a file under two names
	overwrites, // a partition or a file system lies between the two
	tooDeep,    // stacked deeper than is followed, so it cannot be told
	failed,     // an ioctl failed; errno says why
};

// The source is read whole; the destination is written from dstOffset on,
// for as many bytes as the source holds, and a regular file that holds
// bytes is emptied first.
Overlap overlap(int srcFd, const struct stat &srcSt, int dstFd,
                const struct stat &dstSt, off_t dstOffset);

#endif
