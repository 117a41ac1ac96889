// SPDX-License-Identifier: MIT
//
// What the running system says about storage: what lies under an object,
// what lies on it, whether a device is claimed and why, who else holds a
// file. sysfs, /proc, the device nodes and their ioctls are read here and
// nowhere else; each look answers found, none or cannotTell, and decides
// nothing. The decisions' tests put made-up facts behind these same
// declarations.

#ifndef VASTREL_LOOKS_HPP
#define VASTREL_LOOKS_HPP

#include "objects.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/stat.h>

// What the looks found next to the objects looked at: the partitions of a
// disk (at most 256 each), the members of a btrfs, each backing. Each look
// adds to the one list of the run.
constexpr std::size_t maxLinks = 8192;
using Links = Bounded<Link, maxLinks>;

// An attached loop device, and what it shows (look says whether that could
// be told, and blind why not).
struct Loop {
	Object device;
	Look look;
	Link backing;
	Blind blind;
	int err;
};
constexpr std::size_t maxLoops = 4096;
using Loops = Bounded<Loop, maxLoops>;

// Adds what lies directly under o: a partition's disk, a loop device's
// backing, a file's file system; under a file system, its device and the
// devices it writes beside (an XFS's log, an ext4's external journal), or
// the members of a btrfs. fd is o's own descriptor, or that of a file on
// the file system o, or -1.
Look under(const Object &o, int fd, Links &list);

// Adds the partitions of a block device.
Look partitionsOf(const Object &o, Links &list);

// Every attached loop device and what each shows, listed once a run.
Look loopDevices(const Loops *&loops);

// Whether another open file description than fd's holds the file.
Look othersHold(int fd);

// Whether another holds a block device's claim (mounted, swapped on, under
// a mapping, open exclusively), tested by an exclusive open of `path`, or
// of its node when path is null.
Look claimOf(const Object &o, const char *path);

// Takes o's claim for the rest of the run, read-only, through the
// descriptor fd looked at (opened again through /proc/self/fd), or o's node
// where fd is -1: none when it is now held (held is then that descriptor),
// found when another holds it.
Look hold(const Object &o, int fd, int &held);

// What shows a block device to be claimed besides the exclusive open: a
// mount here, a swap area, a mounted btrfs, a holder in sysfs.
Look seenClaimed(const Object &o, Reason &why);

// Whether a file is an active swap file or what a file system is mounted
// from, and by what path the table names it; fd is the file's descriptor,
// or -1.
Look fileInUse(const Object &o, int fd, Reason &why, Name &path);

// Whether the folder dirFd is on a devtmpfs, where a missing device node
// must not be made a file.
Look onDevtmpfs(int dirFd);

// The unit in which the kernel writes a block device through its page
// cache: the larger of the page size and its logical block size, asked
// through fd, or o's node where fd is -1.
Look cacheUnit(const Object &o, int fd, std::uint64_t &unit);

// The device's node, such as "/dev/sdb1"; /dev/block/MAJ:MIN where its
// name cannot be found.
void nodeOf(const Object &o, Name &node);

// For the looks of overlay.cpp: the lines of /proc/self/mountinfo as this
// run read them, false when it cannot be read; and a descriptor, opened
// here, of a file a loop device shows, by the backing path sysfs names,
// where it still leads to the file (-1 when there is none).
bool mountLines(std::string_view &at);
int backingFile(const Object &o);

#endif
