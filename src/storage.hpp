// SPDX-License-Identifier: MIT
//
// The two questions asked of storage before anything is written: do the
// source and the destination share it, and is anything that shows the
// written bytes in use? Both are decided here over what system.hpp reports;
// the claims the run holds while it writes are taken here too.

#ifndef VASTREL_STORAGE_HPP
#define VASTREL_STORAGE_HPP

#include "objects.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

// An object and the bytes of it that one side covers: [from, to).
struct Level {
	Object object;
	std::uint64_t from;
	std::uint64_t to;
	Step via;
	bool layered;      // a partition or a file system lies on the way here
	bool held;         // this run holds its claim, or its disk's
	bool throughParts; // busy only through its partitions, which are
	                   // claimed one by one
};

enum class Overlap {
	none,       // no storage in common: the copy may go ahead
	sameFile,   // one file, device or window of a file under two names
	overwrites, // a partition or a file system lies between the two
	unknown,    // stacked deeper than is followed, or not to be placed
	failed,     // an ioctl failed; errno says why
};

enum class Use {
	free,     // nothing under the written bytes is in use
	itself,   // the destination itself is in use
	other,    // another device that shows the written bytes is in use
	unknown,  // a device that shows them cannot be tested or identified
	unlisted, // not all that shows them could be listed
	failed,   // an ioctl failed; errno says why
};

constexpr std::size_t reportNameSize = 96;

// The verdict, and the node of the device it names ("" for the
// destination as given).
struct InUse {
	Use use;
	std::array<char, reportNameSize> name;
};

// The claims this run holds until it ends, and the descriptor to write
// through: the destination's own, or one that holds its claim.
constexpr std::size_t maxHeld = 1024;
struct Claims {
	int fd;
	bool tried; // the destination's claim was asked for
	std::array<Object, maxHeld> held;
	std::size_t count;
};

constexpr std::size_t maxDepth = 16;

Level opened(const struct stat &st, std::uint64_t from, std::uint64_t to);
bool meets(const Level &a, const Level &b);
// The level under `above`, where `above` lies within `w` of `under`.
Level carry(const Level &above, Object under, Step via, Window w);
// The bytes of `under` that `above`, which shows `w` of it, covers.
Level lift(const Level &under, Object above, Step via, Window w);

// The bytes the copy writes: a file that holds bytes is emptied first, so
// all of it; otherwise the source's length from the offset on. A source
// whose first read already holds more than its size says (as files in /proc
// do) has no known length. False when a device cannot say its size.
bool written(int srcFd, const struct stat &srcSt, std::size_t firstRead,
             const struct stat &dstSt, off_t dstOffset, Level &dst);
// What follows the checked bytes, to the end.
Level restOf(const Level &checked);

// Whether what `src` covers and what `dst` covers share storage; the
// descriptors are those of the objects opened.
Overlap overlap(int srcFd, const Level &src, int dstFd, const Level &dst);

// Whether a device that shows the written bytes is claimed (mounted,
// swapped on, under a mapping, held exclusively) or a file that does is
// swapped on or mounted. A block-device destination's claim is taken first
// and held; where its disk cannot be claimed, those of the free partitions
// written over are. dstFile is the destination as named.
InUse inUse(int dstFd, const Level &dst, const char *dstFile, Claims &claims);

#endif
