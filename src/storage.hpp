// SPDX-License-Identifier: MIT
//
// The two questions asked of storage before anything is written: do the
// source and the destination share it, and is anything under the written
// bytes in use? Both are decided here over what system.hpp reports.

#ifndef VASTREL_STORAGE_HPP
#define VASTREL_STORAGE_HPP

#include <cstdint>
#include <limits>

#include <sys/stat.h>
#include <sys/types.h>

constexpr std::uint64_t toEnd = std::numeric_limits<std::uint64_t>::max();

enum class Kind { file, block, character, other };
// How a level was reached from the one above it.
enum class Step { named, loop, partition, fileSystem };

// A file (its file system's device and its inode) or a device (its own
// number, inode 0).
struct Object {
	Kind kind;
	dev_t dev;
	ino_t ino;
};

// An object and the bytes of it that one side covers: [from, to).
struct Level {
	Object object;
	std::uint64_t from;
	std::uint64_t to;
	Step via;
	bool layered; // a partition or a file system lies on the way here
};

// Where one object shows another: `length` bytes from `start` on (toEnd:
// all of it from there).
struct Window {
	std::uint64_t start;
	std::uint64_t length;
};

enum class Overlap {
	none,       // no storage in common: the copy may go ahead
	sameFile,   // one file, device or window of a file under two names
	overwrites, // a partition or a file system lies between the two
	tooDeep,    // stacked deeper than is followed, so it cannot be told
	failed,     // an ioctl failed; errno says why
};

enum class Busy {
	free,    // nothing under the written bytes is in use
	named,   // the destination device itself is in use
	other,   // another device that shows the written bytes is in use
	unknown, // a device that shows them cannot be tested
	failed,  // an ioctl failed; errno says why
};

struct InUse {
	Busy busy;
	Object object; // the device in use, or the one that cannot be tested
};

constexpr std::size_t maxDepth = 16;

std::uint64_t plus(std::uint64_t a, std::uint64_t b);
Level named(const struct stat &st, std::uint64_t from, std::uint64_t to);
bool same(const Object &a, const Object &b);
bool meets(const Level &a, const Level &b);
// The level under `above`, where `above` lies within `w` of `under`.
Level carry(const Level &above, Object under, Step via, Window w);
// The bytes of `under` that `above`, which shows `w` of it, covers.
Level lift(const Level &under, Object above, Step via, Window w);

// The bytes the copy writes: a file that holds bytes is emptied first, so
// all of it; otherwise `length` bytes from the offset.
Level written(std::uint64_t length, const struct stat &dstSt, off_t dstOffset);

// Whether what `src` covers and what `dst` covers share storage; the
// descriptors are those of their level 0.
Overlap overlap(int srcFd, const Level &src, int dstFd, const Level &dst);

// Whether a device that would show the written bytes is claimed: mounted,
// swapped on, a member of an array or under a mapping, or held
// exclusively. dstFile is the destination as named.
InUse inUse(int dstFd, const Level &dst, const char *dstFile);

#endif
