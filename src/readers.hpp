// SPDX-License-Identifier: MIT
//
// The text that sysfs and /proc write, read whole and taken apart: an
// attribute, a device's "MAJ:MIN", a uevent's DEVNAME, a folder's entries
// and the rows of mountinfo, /proc/swaps and /proc/partitions; each read
// only from the file system it must be on. Nothing here decides anything.

#ifndef VASTREL_READERS_HPP
#define VASTREL_READERS_HPP

#include "objects.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// An attribute (a number, a uevent) is short; a path (a loop device's
// backing file) is read into a Path, a table of /proc into a Table.
constexpr std::size_t attrSize = 512;
using Attr = std::array<char, attrSize>;
using Path = Name;
constexpr std::size_t tableSize = std::size_t {1} << 20;
using Table = std::array<char, tableSize>;

// Whether snprintf's result says that all of it fit.
template <std::size_t size>
bool fits(int len, const std::array<char, size> & /*into*/)
{
	return len >= 0 && static_cast<std::size_t>(len) < size;
}

// Opens a path (close-on-exec); one of /proc or /sys only where it lies on
// procfs or sysfs, else -1 with errno EMEDIUMTYPE, and ENOENT only where
// the nearest folder above that is there does. Any other path as it is.
int openKernel(const char *path, int flags);

// Notes a look that could not tell, for blindness() (objects.hpp); a call
// that failed on a path is blind by errno: no descriptor left, a /proc or
// /sys that is not the kernel's, or a failure.
void noteBlind(Blind blind, int err, const char *name);
void noteFailure(int err, const char *path);

// Reads a file whole, ending it with a NUL; false when it cannot be read
// (errno says why: ENOENT when it is not there), is empty (ENODATA), or does
// not fit (EFBIG).
bool readWhole(const char *path, char *buf, std::size_t size);
template <std::size_t size>
bool readText(const char *path, std::array<char, size> &text)
{
	return readWhole(path, text.data(), size);
}

// A table of /proc, read once a run into a buffer of its own, so that a
// run sees one view of it; false when it cannot be read.
enum class Proc { mounts, swaps, partitions, filesystems };
bool procTable(Proc table, std::string_view &at);

// A decimal number, and "MAJ:MIN", as sysfs writes them (with or without
// the line end).
bool decimal(std::string_view text, std::uint64_t &value);
bool deviceNumber(std::string_view text, dev_t &dev);

// Part of a text, as string_view::substr gives it but without throwing
// (and the C++ runtime library that comes with it) past the end.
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

// The next line from `at` on, and the next blank-separated field of a
// line, each moving past it; no line at the end.
bool nextLine(std::string_view &at, std::string_view &line);
std::string_view nextField(std::string_view &line);

// A folder's entries, a buffer at a time, "." and ".." left out: nullptr
// at the end or where it cannot be read. closeFolder closes it: look, or
// cannotTell where a read failed.
constexpr std::size_t direntsSize = 4096;
struct Folder {
	int fd;
	alignas(dirent64) std::array<char, direntsSize> buf;
	ssize_t n;
	ssize_t at;
};
bool openFolder(const char *dir, Folder &f);
const char *nextEntry(Folder &f);
Look closeFolder(Folder &f, Look look);

// The first entry of a folder (a device's holders in sysfs): none when it
// is empty.
Look firstEntry(const char *dir, Path &name);

// A line of mountinfo: the device's number, the folder of its file system
// that is mounted, where, its type, its source and its file system's
// options ("rw,logdev=/dev/sdc"), all but the number escaped as written.
struct Mount {
	dev_t dev;
	std::string_view root;
	std::string_view mountPoint;
	std::string_view type;
	std::string_view source;
	std::string_view options;
};
bool parseMount(std::string_view line, Mount &m);

// A line of /proc/swaps: the area's path and type ("partition", "file").
struct Swap {
	std::string_view path;
	std::string_view type;
};
bool parseSwap(std::string_view line, Swap &s);

// A line of /proc/partitions: the device's number and kernel name.
struct Partition {
	dev_t dev;
	std::string_view name;
};
bool parsePartition(std::string_view line, Partition &p);

// The next line from `at` on that is a row (a heading is not).
bool nextRow(std::string_view &at, Mount &m);
bool nextRow(std::string_view &at, Swap &s);
bool nextRow(std::string_view &at, Partition &p);

// Whether a status is o's: a block device by its number, a file system by
// its files' st_dev, a file by its inode. openAs opens path (close-on-exec)
// where it leads to o, else -1, with errno ENODEV where it leads elsewhere;
// reopen opens what fd is open on again, through /proc/self/fd, as openAs.
bool shows(const struct stat &st, const Object &o);
int openAs(const char *path, int flags, const Object &o);
int reopen(int fd, const Object &o, int flags);

// The next option of a list such as "rw,lowerdir=/l,upperdir=/u", moving
// at past it.
std::string_view nextOption(std::string_view &at);

#endif
