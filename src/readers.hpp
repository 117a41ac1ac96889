// SPDX-License-Identifier: MIT
//
// The text that sysfs and /proc write, read whole and taken apart: an
// attribute, a device's "MAJ:MIN", a uevent's DEVNAME, and the lines of
// /proc/self/mountinfo, /proc/swaps and /proc/partitions; each read only
// from the file system it must be on. Nothing here decides anything; every
// reader takes the path it reads.

#ifndef VASTREL_READERS_HPP
#define VASTREL_READERS_HPP

#include "objects.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <dirent.h>
#include <sys/types.h>

// The attributes read here (numbers, a uevent) are short; a loop device's
// backing file is a path, at most PATH_MAX, and read into a Path.
constexpr std::size_t attrSize = 512;
using Attr = std::array<char, attrSize>;
using Path = Name;

// A table in /proc lists every mount, swap area or device: large, so kept
// in static storage by whoever reads one.
constexpr std::size_t tableSize = std::size_t {1} << 20;
using Table = std::array<char, tableSize>;

// Opens a path (close-on-exec); one of /proc or /sys only where it lies on
// procfs or sysfs, else -1 with errno EMEDIUMTYPE, and ENOENT only where
// the nearest folder above that is there does. Any other path as it is.
int openKernel(const char *path, int flags);

// The last look since forgetBlind() that could not tell, and why: noted
// by the readers here where they fail, and by the looks of looks.cpp.
void noteBlind(Blind blind, int err, const char *name);
// As noteBlind, for a failed call on a path, blind by errno: no descriptor
// left, a file system of /proc or /sys that is not the kernel's, a failure.
void noteFailure(int err, const char *path);
void forgetBlind();
const Blindness &lastBlind();

// Reads a file whole, ending it with a NUL; false when it cannot be read
// (errno says why: ENOENT when it is not there), is empty (ENODATA), or does
// not fit (EFBIG).
bool readAttr(const char *path, Attr &text);
bool readPath(const char *path, Path &text);
bool readTable(const char *path, Table &text);

// A decimal number, and "MAJ:MIN", as sysfs writes them (with or without
// the line end).
bool decimal(std::string_view text, std::uint64_t &value);
bool deviceNumber(std::string_view text, dev_t &dev);

// Part of a text, as string_view::substr gives it but without the
// exception (and the C++ runtime library that comes with it) for a start
// past the end.
inline std::string_view slice(std::string_view text, std::size_t from,
                              std::size_t n = std::string_view::npos)
{
	from = from < text.size() ? from : text.size();
	const std::size_t left = text.size() - from;
	return {text.data() + from, n < left ? n : left};
}

// The text without its one line end, as sysfs ends an attribute.
std::string_view chomp(std::string_view text);

// The value of a uevent's DEVNAME line, such as "sdb1"; empty when none.
std::string_view devName(std::string_view uevent);

// A field as /proc writes a path, its blanks, tabs, line ends and
// backslashes as octal escapes ("\040"), undone into path; false when it
// does not fit.
bool unescape(std::string_view field, Path &path);

// The next line of a table from `at` on, moving `at` past it; false at
// the end.
bool nextLine(std::string_view &at, std::string_view &line);
// The next blank-separated field of a line, moving `line` past it.
std::string_view nextField(std::string_view &line);

// The entries of a folder, a buffer of them at a time, "." and ".." left
// out: nextEntry gives the next one, or nullptr at the end or on a failure
// (then n is -1). Start with a Dirents of {}.
constexpr std::size_t direntsSize = 4096;
struct Dirents {
	alignas(dirent64) std::array<char, direntsSize> buf;
	ssize_t n;
	ssize_t at;
};
const dirent64 *nextEntry(int dirFd, Dirents &d);

// The first entry of a folder (such as a device's holders in sysfs): found,
// none when it is empty, cannotTell when it cannot be read.
Look firstEntry(const char *dir, Path &name);

// A line of mountinfo: the mounted device's number, the folder of its file
// system that is mounted, where it is mounted, its type, its source and its
// file system's options ("rw,logdev=/dev/sdc"), all but the number as
// written (escaped).
struct Mount {
	dev_t dev;
	std::string_view root;
	std::string_view mountPoint;
	std::string_view type;
	std::string_view source;
	std::string_view options;
};
bool parseMount(std::string_view line, Mount &m);

// A line of /proc/swaps after its heading: the area's path and its type
// ("partition" or "file").
struct Swap {
	std::string_view path;
	std::string_view type;
};
bool parseSwap(std::string_view line, Swap &s);

// A line of /proc/partitions after its heading: the device's number and
// its kernel name.
struct Partition {
	dev_t dev;
	std::string_view name;
};
bool parsePartition(std::string_view line, Partition &p);

// The next option of a list such as "rw,lowerdir=/l,upperdir=/u", moving
// at past it.
std::string_view nextOption(std::string_view &at);

// fd opened again read-only through /proc/self/fd (close-on-exec, and
// O_NONBLOCK and O_NOCTTY, so that no open waits or takes a terminal), as
// for one opened O_PATH or for writing only: found, open in readFd; none
// where it cannot be opened (errno says why); cannotTell where it leads to
// another file than o.
Look reopenToRead(int fd, const Object &o, int &readFd);

#endif
