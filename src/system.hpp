// SPDX-License-Identifier: MIT
//
// What the system says about storage: what lies under a file or device,
// what lies on a device or file, and whether a device is claimed. sysfs,
// the device nodes and their ioctls are read here and nowhere else; the
// tests put made-up facts behind the same declarations.

#ifndef VASTREL_SYSTEM_HPP
#define VASTREL_SYSTEM_HPP

#include "storage.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

// What a look found.
enum class Look {
	found,   // something is there
	nothing, // nothing is there
	unseen,  // it could not be looked at (no sysfs, a node not allowed)
	failed,  // an ioctl failed; errno says why
};

// The object under another, and where the other lies in it.
struct Beneath {
	Object object;
	Step via;
	Window window;
};

constexpr std::size_t maxAbove = 64;

// An object that lies on another: a partition on its disk, a loop device
// on its backing, showing `window` of it.
struct Above {
	Object object;
	Step via;
	Window window;
};

struct AboveList {
	std::array<Above, maxAbove> item;
	std::size_t count;
};

enum class Claim { free, held, unknown };

constexpr std::size_t nodeSize = 96;
using Node = std::array<char, nodeSize>;

// A source's length: a file's size, a block device's size, toEnd for
// anything else. False when the device cannot say (errno is set).
bool sourceLength(int fd, const struct stat &st, std::uint64_t &length);

// What lies under o: a partition's disk, a loop device's backing, the
// device of a file's file system. fd is o's own descriptor, or -1.
Look below(const Object &o, int fd, Beneath &b);

// The partitions of a device, or the loop devices that show o; fd is o's
// own descriptor, or -1. Appends to list; unseen when they cannot be
// listed.
Look partitionsOf(const Object &o, AboveList &list);
Look loopsOver(const Object &o, int fd, AboveList &list);

// Whether a block device is claimed, tested by an exclusive open of
// `path`, or of its node when path is null.
Claim claimOf(const Object &o, const char *path);

// Whether a block device is seen to be claimed itself, besides the
// exclusive open, which also fails for every partition of a claimed disk:
// mounted in this mount namespace, swapped on, or held by a mapping or an
// array (its holders in sysfs).
bool seenClaimed(const Object &o);

// The device's node as sysfs names it, such as "/dev/sdb1".
bool nodeOf(const Object &o, Node &node);

#endif
