// SPDX-License-Identifier: MIT
//
// Each side of the copy is a chain of levels, from the file or device that
// was opened down to the storage under it, each level with the byte range
// the side covers there. The chains are followed one level at a time, on
// both sides, until they meet; where they first meet decides.

#include "storage.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t toEnd = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t sectorSize = 512;
constexpr std::size_t maxDepth = 16;
constexpr std::size_t pathSize = 96;
constexpr std::size_t textSize = 256;
constexpr int decimal = 10;

enum class Kind { file, block, character, other };
// How a level was reached from the one above it.
enum class Step { named, loop, partition, fileSystem };

struct Level {
	Kind kind;
	dev_t dev;          // a file's file system, or a device's own number
	ino_t ino;          // a file's inode; 0 for a device
	std::uint64_t from; // the bytes covered: [from, to)
	std::uint64_t to;
	Step via;
	bool layered; // a partition or a file system lies on the way here
};

struct Chain {
	std::array<Level, maxDepth> level;
	std::size_t depth;
	bool ended;
	int fd; // the open descriptor of level 0
};

enum class Next { found, end, failed };

std::uint64_t plus(std::uint64_t a, std::uint64_t b)
{
	return a > toEnd - b ? toEnd : a + b;
}

Level named(const struct stat &st, std::uint64_t from, std::uint64_t to)
{
	if (S_ISBLK(st.st_mode)) {
		return {Kind::block, st.st_rdev,  0,    from,
		        to,          Step::named, false};
	}
	if (S_ISCHR(st.st_mode)) {
		return {Kind::character, st.st_rdev, 0, from, to,
		        Step::named,     false};
	}
	const Kind kind = S_ISREG(st.st_mode) ? Kind::file : Kind::other;
	return {kind, st.st_dev, st.st_ino, from, to, Step::named, false};
}

bool same(const Level &a, const Level &b)
{
	return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

bool empty(const Level &l)
{
	return l.from >= l.to;
}

bool intersect(const Level &a, const Level &b)
{
	return !empty(a) && !empty(b) && a.from < b.to && b.from < a.to;
}

// Where one object shows another: `length` bytes (0: all) from `start` on.
struct Window {
	std::uint64_t start;
	std::uint64_t length;
};

// `next`, the object under `above`, with the range that above covers
// carried through the window.
Level through(const Level &above, Level next, Window w)
{
	const std::uint64_t limit = w.length == 0 ? toEnd : w.length;
	next.from = plus(w.start, above.from < limit ? above.from : limit);
	next.to = plus(w.start, above.to < limit ? above.to : limit);
	next.layered = above.layered || next.via == Step::partition ||
	               next.via == Step::fileSystem;
	return next;
}

Level device(dev_t dev, Step via)
{
	return {Kind::block, dev, 0, 0, 0, via, false};
}

// Reads /sys/dev/block/MAJ:MIN/name into text, ending it with a NUL.
bool sysfs(dev_t dev, const char *name, std::array<char, textSize> &text)
{
	std::array<char, pathSize> path {};
	const int len =
	    std::snprintf(path.data(), path.size(), "/sys/dev/block/%u:%u/%s",
	                  major(dev), minor(dev), name);
	if (len < 0 || static_cast<std::size_t>(len) >= path.size()) {
		return false;
	}
	const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	const ssize_t n = read(fd, text.data(), text.size() - 1);
	static_cast<void>(close(fd));
	if (n <= 0) {
		return false;
	}
	text[static_cast<std::size_t>(n)] = '\0';
	return true;
}

bool sysfsNumber(dev_t dev, const char *name, std::uint64_t &value)
{
	std::array<char, textSize> text {};
	if (!sysfs(dev, name, text)) {
		return false;
	}
	char *end = nullptr;
	errno = 0;
	value = std::strtoull(text.data(), &end, decimal);
	return errno == 0 && end != text.data() &&
	       (*end == '\n' || *end == '\0');
}

// "MAJ:MIN" as sysfs writes a device's numbers.
bool deviceNumber(const char *text, dev_t &dev)
{
	char *end = nullptr;
	const unsigned long maj = std::strtoul(text, &end, decimal);
	if (end == text || *end != ':') {
		return false;
	}
	const char *minText = end + 1;
	const unsigned long min = std::strtoul(minText, &end, decimal);
	if (end == minText || (*end != '\n' && *end != '\0')) {
		return false;
	}
	dev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
	return true;
}

// The disk a partition lies on, and where: from sysfs, which gives the
// partition's start and size in 512-byte sectors.
bool partition(dev_t dev, Level &disk, Window &w)
{
	std::array<char, textSize> text {};
	dev_t diskDev = 0;
	if (!sysfs(dev, "partition", text) ||
	    !sysfsNumber(dev, "start", w.start) ||
	    !sysfsNumber(dev, "size", w.length) ||
	    !sysfs(dev, "../dev", text) ||
	    !deviceNumber(text.data(), diskDev) || w.length == 0) {
		return false;
	}
	w.start *= sectorSize;
	w.length *= sectorSize;
	disk = device(diskDev, Step::partition);
	return true;
}

// Opens the node of a block device read-only, by the name sysfs gives it,
// and makes sure the node is that device; -1 when it cannot.
int openNode(dev_t dev)
{
	std::array<char, textSize> text {};
	if (!sysfs(dev, "uevent", text)) {
		return -1;
	}
	const char *name = std::strstr(text.data(), "DEVNAME=");
	if (name == nullptr) {
		return -1;
	}
	name += std::strlen("DEVNAME=");
	std::array<char, pathSize> path {};
	const int len =
	    std::snprintf(path.data(), path.size(), "/dev/%.*s",
	                  static_cast<int>(std::strcspn(name, "\n")), name);
	if (len < 0 || static_cast<std::size_t>(len) >= path.size()) {
		return -1;
	}
	const int fd = open(path.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st {};
	if (fd != -1 && (fstat(fd, &st) == -1 || !S_ISBLK(st.st_mode) ||
	                 st.st_rdev != dev)) {
		static_cast<void>(close(fd));
		return -1;
	}
	return fd;
}

// What a loop device shows: its backing file or device, from lo_offset on,
// lo_sizelimit bytes of it (0: to its end). A loop device with nothing
// attached ends the chain.
Next loopBacking(const Level &l, int fd, Level &next)
{
	const int nodeFd = fd != -1 ? fd : openNode(l.dev);
	if (nodeFd == -1) {
		return Next::end;
	}
	loop_info64 info {};
	const int got = ioctl(nodeFd, LOOP_GET_STATUS64, &info);
	const int err = errno;
	if (nodeFd != fd) {
		static_cast<void>(close(nodeFd));
	}
	if (got == -1) {
		errno = err;
		return err == ENXIO ? Next::end : Next::failed;
	}
	// lo_rdevice is the backing's own device number, 0 for a file.
	const Level backing =
	    info.lo_rdevice != 0
	        ? device(static_cast<dev_t>(info.lo_rdevice), Step::loop)
	        : Level {Kind::file,
	                 static_cast<dev_t>(info.lo_device),
	                 static_cast<ino_t>(info.lo_inode),
	                 0,
	                 0,
	                 Step::loop,
	                 false};
	next = through(l, backing, {info.lo_offset, info.lo_sizelimit});
	return Next::found;
}

// The level under l: the device a file's file system lives on, the disk
// of a partition, the backing of a loop device. fd is l's descriptor, or
// -1 when l was not opened.
Next below(const Level &l, int fd, Level &next)
{
	if (l.kind == Kind::file) {
		if (major(l.dev) == 0) {
			return Next::end; // tmpfs, btrfs, overlay, NFS
		}
		// Somewhere in the device: where, only the file system knows.
		next = device(l.dev, Step::fileSystem);
		next.to = empty(l) ? 0 : toEnd;
		next.layered = true;
		return Next::found;
	}
	if (l.kind != Kind::block) {
		return Next::end;
	}
	Level disk {};
	Window w {};
	if (partition(l.dev, disk, w)) {
		next = through(l, disk, w);
		return Next::found;
	}
	if (major(l.dev) == LOOP_MAJOR) {
		return loopBacking(l, fd, next);
	}
	return Next::end;
}

// Adds the next level to the chain; false when a call failed or the chain
// goes deeper than is followed (then tooDeep is set).
bool extend(Chain &c, bool &tooDeep)
{
	Level next {};
	const Level &last = c.level[c.depth - 1];
	switch (below(last, c.depth == 1 ? c.fd : -1, next)) {
	case Next::failed:
		return false;
	case Next::end:
		c.ended = true;
		return true;
	case Next::found:
		break;
	}
	if (c.depth == c.level.size()) {
		tooDeep = true;
		return false;
	}
	c.level[c.depth++] = next;
	return true;
}

// What the first level the two chains share says. Two files of one file
// system share its device first, and are two files there.
Overlap decide(const Level &s, const Level &d)
{
	if (s.via == Step::named && d.via == Step::named) {
		return Overlap::sameFile;
	}
	if ((s.via == Step::fileSystem && d.via == Step::fileSystem) ||
	    !intersect(s, d)) {
		return Overlap::none;
	}
	return s.layered || d.layered ? Overlap::overwrites : Overlap::sameFile;
}

// Below the first level two chains share, they follow the same steps; a
// shared level found anywhere leads back up to the first one.
bool meet(const Chain &src, const Chain &dst, Overlap &verdict)
{
	for (std::size_t i = 0; i < src.depth; ++i) {
		for (std::size_t j = 0; j < dst.depth; ++j) {
			if (!same(src.level[i], dst.level[j])) {
				continue;
			}
			std::size_t back = 0;
			while (back < i && back < j &&
			       same(src.level[i - back - 1],
			            dst.level[j - back - 1])) {
				++back;
			}
			verdict =
			    decide(src.level[i - back], dst.level[j - back]);
			return true;
		}
	}
	return false;
}

} // namespace

Overlap overlap(int srcFd, const struct stat &srcSt, int dstFd,
                const struct stat &dstSt, off_t dstOffset)
{
	std::uint64_t length = toEnd;
	if (S_ISREG(srcSt.st_mode)) {
		length = static_cast<std::uint64_t>(srcSt.st_size);
	} else if (S_ISBLK(srcSt.st_mode) &&
	           ioctl(srcFd, BLKGETSIZE64, &length) == -1) {
		return Overlap::failed;
	}
	// A file that holds bytes is emptied first: all of it is lost.
	const bool emptied = S_ISREG(dstSt.st_mode) && dstSt.st_size > 0;
	const auto offset = static_cast<std::uint64_t>(dstOffset);
	Chain src {{named(srcSt, 0, toEnd)}, 1, false, srcFd};
	Chain dst {{emptied ? named(dstSt, 0, toEnd)
	                    : named(dstSt, offset, plus(offset, length))},
	           1,
	           false,
	           dstFd};
	for (;;) {
		Overlap verdict = Overlap::none;
		if (meet(src, dst, verdict)) {
			return verdict;
		}
		if (src.ended && dst.ended) {
			return Overlap::none;
		}
		bool tooDeep = false;
		for (Chain *c : {&src, &dst}) {
			if (!c->ended && !extend(*c, tooDeep)) {
				return tooDeep ? Overlap::tooDeep
				               : Overlap::failed;
			}
		}
	}
}
