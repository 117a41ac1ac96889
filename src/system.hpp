// SPDX-License-Identifier: MIT
//
// What the running system says about storage: what lies under an object,
// what lies on it, whether a device is claimed, who else holds a file.
// sysfs, /proc, the device nodes and their ioctls are read here and
// nowhere else; the decisions' tests put made-up facts behind these same
// declarations.

#ifndef VASTREL_SYSTEM_HPP
#define VASTREL_SYSTEM_HPP

#include "objects.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

// Objects next to one: the partitions of a disk, the loop devices over a
// file, the members of a btrfs. A disk has at most 256 partitions.
constexpr std::size_t maxNeighbours = 512;
struct Neighbours {
	std::array<Neighbour, maxNeighbours> item;
	std::size_t count;
};

// False when the list has no room left.
inline bool append(Neighbours &list, const Neighbour &n)
{
	if (list.count == list.item.size()) {
		return false;
	}
	list.item[list.count] = n;
	++list.count;
	return true;
}

// An attached loop device, and what it shows: its backing and the window
// of it (look says whether that could be told).
struct Loop {
	Object device;
	Look look;
	Neighbour backing;
};

constexpr std::size_t maxLoops = 4096;
struct Loops {
	std::array<Loop, maxLoops> item;
	std::size_t count;
};

enum class Claim { free, busy, unknown };

constexpr std::size_t nodeSize = 96;
using Node = std::array<char, nodeSize>;

// A source's length: a file's size, a block device's size, toEnd for
// anything else. False when the device cannot say (errno is set).
bool sourceLength(int fd, const struct stat &st, std::uint64_t &length);

// Appends what lies directly under o: a partition's disk, a loop device's
// backing, a file's file system (its device, or the file system itself
// where it has no device), the members of a btrfs. fd is o's own
// descriptor, or that of a file on the file system o, or -1. unknown when
// it cannot be told (no sysfs); incomplete when not all of it was listed.
Look under(const Object &o, int fd, Neighbours &list);

// Appends the partitions of a device; incomplete when not all of them
// could be listed or read.
Look partitionsOf(const Object &o, Neighbours &list);

// Every attached loop device and what each shows, listed once a run (from
// /proc/partitions, which lists only devices with a capacity); unknown when
// they cannot be listed, incomplete when they do not all fit.
Look loopDevices(const Loops *&loops);

// Whether another open file description than fd's holds the file: found,
// none, or unknown (the file is not the caller's to lease).
Look othersHold(int fd);

// Whether a block device is claimed (mounted, swapped on, under a mapping,
// open exclusively), tested by an exclusive open of `path`, or of its node
// when path is null.
Claim claimOf(const Object &o, const char *path);

// Takes o's exclusive claim for the rest of the run, through a descriptor
// opened onto `path` or its node, for writing where asked; free when it is
// held (fd is then that descriptor), busy when another holds it.
Claim hold(const Object &o, const char *path, bool write, int &fd);

// Whether a block device is seen to be claimed itself, besides the
// exclusive open, which also fails for every partition of a claimed disk:
// mounted or swapped on here, a member of a mounted btrfs, or held by a
// mapping or an array (its holders in sysfs).
bool seenClaimed(const Object &o);

// Whether a file is an active swap file or the source of a mount here, and
// by what path; unknown when the tables cannot be read, or a mount from a
// file names one that cannot be found.
Claim fileClaim(const Object &o, Node &name);

// The device's node, such as "/dev/sdb1".
bool nodeOf(const Object &o, Node &node);

#endif
