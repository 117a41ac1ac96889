// SPDX-License-Identifier: MIT
//
// The words both the storage decisions and the looks at the system speak:
// the objects storage is made of, how one lies on another, and where.

#ifndef VASTREL_OBJECTS_HPP
#define VASTREL_OBJECTS_HPP

#include <cstdint>
#include <limits>

#include <sys/types.h>

constexpr std::uint64_t toEnd = std::numeric_limits<std::uint64_t>::max();

// A file system with no device of its own (tmpfs, btrfs, NFS) is known by
// the anonymous number its files have as st_dev.
enum class Kind { file, block, character, fileSystem, other };

// How an object was reached from the one above it.
enum class Step { opened, loop, partition, fileSystem };

// A file (its file system's number and its inode), or a device or file
// system (its own number, inode 0).
struct Object {
	Kind kind;
	dev_t dev;
	ino_t ino;
};

// Where one object shows another: `length` bytes from `start` on (toEnd:
// all of it from there).
struct Window {
	std::uint64_t start;
	std::uint64_t length;
};

// An object next to another, above or below it, and the window of the
// lower one that the upper one shows.
struct Neighbour {
	Object object;
	Step via;
	Window window;
};

// What a look found.
enum class Look {
	found,      // something is there
	none,       // nothing is there
	unknown,    // it could not be told: no sysfs, a node not allowed
	incomplete, // not all of it could be listed: a table full, an
	            // entry that could not be read
	failed,     // an ioctl failed; errno says why
};

inline bool same(const Object &a, const Object &b)
{
	return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

// a + b, or toEnd where the sum would not fit.
inline std::uint64_t addCapped(std::uint64_t a, std::uint64_t b)
{
	return a > toEnd - b ? toEnd : a + b;
}

#endif
