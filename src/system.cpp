// SPDX-License-Identifier: MIT
//
// Storage as the running system shows it: sysfs for partitions and loop
// devices, the device nodes for what only they tell (a loop device's
// backing, whether a device is claimed), and a write lease for whether
// anything else holds a file open.
//
// The text is handled with the few small loops below rather than libc's
// string functions: the tool is bound at start-up, and each function more
// costs every run the loader's look-up of it, more than the loops ever do.

#include "system.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t sectorSize = 512;
constexpr std::size_t pathSize = 192;
constexpr std::size_t textSize = 256;
constexpr std::size_t bufSize = 4096;
constexpr int decimal = 10;
constexpr const char *sysBlock = "/sys/block";
constexpr const char *devName = "DEVNAME=";

using Path = std::array<char, pathSize>;
using Text = std::array<char, textSize>;

// Whether snprintf's result says that all of it fit.
template <std::size_t size>
bool fits(int len, const std::array<char, size> & /*into*/)
{
	return len >= 0 && static_cast<std::size_t>(len) < size;
}

// What follows prefix at the start of text; nullptr when text does not
// start so.
const char *after(const char *text, const char *prefix)
{
	for (; *prefix != '\0'; ++text, ++prefix) {
		if (*text != *prefix) {
			return nullptr;
		}
	}
	return text;
}

bool allDigits(const char *text)
{
	for (; *text != '\0'; ++text) {
		if (*text < '0' || *text > '9') {
			return false;
		}
	}
	return true;
}

// Makes each line of a text read by readText a string of its own, and
// returns where the last one ends.
const char *lines(Text &text)
{
	char *c = text.data();
	for (; *c != '\0'; ++c) {
		if (*c == '\n') {
			*c = '\0';
		}
	}
	return c;
}

// Reads a small file (a sysfs attribute) whole, ending it with a NUL.
bool readText(const char *path, Text &text)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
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

// Reads /sys/dev/block/MAJ:MIN/name.
bool sysfs(dev_t dev, const char *name, Text &text)
{
	Path path;
	return fits(std::snprintf(path.data(), path.size(),
	                          "/sys/dev/block/%u:%u/%s", major(dev),
	                          minor(dev), name),
	            path) &&
	       readText(path.data(), text);
}

// A decimal number that ends where `end` says, or at the end of the text.
bool number(const char *text, std::uint64_t &value, char end = '\n')
{
	char *stop = nullptr;
	errno = 0;
	value = std::strtoull(text, &stop, decimal);
	return errno == 0 && stop != text && (*stop == end || *stop == '\0');
}

bool sysfsNumber(dev_t dev, const char *name, std::uint64_t &value)
{
	Text text;
	return sysfs(dev, name, text) && number(text.data(), value);
}

// A count of 512-byte sectors as bytes.
std::uint64_t sectors(std::uint64_t n)
{
	return n > toEnd / sectorSize ? toEnd : n * sectorSize;
}

// "MAJ:MIN" as sysfs writes a device's numbers.
bool deviceNumber(const Text &text, dev_t &dev)
{
	std::uint64_t maj = 0;
	std::uint64_t min = 0;
	const char *colon = text.data();
	while (*colon != ':' && *colon != '\0') {
		++colon;
	}
	if (*colon != ':' || !number(text.data(), maj, ':') ||
	    !number(colon + 1, min)) {
		return false;
	}
	dev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
	return true;
}

Object blockDevice(dev_t dev)
{
	return {Kind::block, dev, 0};
}

// The kernel's name of a device, as its node has it: "loop0", "sdb1".
const char *kernelName(const Node &node)
{
	const char *name = after(node.data(), "/dev/");
	return name != nullptr ? name : node.data();
}

// Whether an open descriptor is the node of the device.
bool isNodeOf(int fd, dev_t dev)
{
	struct stat st {};
	return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
}

// Opens a block device's node by the name sysfs gives it, read-only, and
// makes sure the node is that device; -1 when it cannot, with errno saying
// why. Opened exclusively, it claims the device while it is open.
int openNode(dev_t dev, bool exclusive)
{
	Node node;
	if (!nodeOf(blockDevice(dev), node)) {
		errno = ENOENT;
		return -1;
	}
	const int fd =
	    exclusive
	        ? open(node.data(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC)
	        : open(node.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd != -1 && !isNodeOf(fd, dev)) {
		static_cast<void>(close(fd));
		errno = ENODEV;
		return -1;
	}
	return fd;
}

// The disk a partition lies on, and where: sysfs gives the partition's
// start and size in 512-byte sectors.
Look partition(dev_t dev, Beneath &b)
{
	Text text;
	if (!sysfs(dev, "partition", text)) {
		return Look::nothing;
	}
	std::uint64_t start = 0;
	std::uint64_t size = 0;
	dev_t disk = 0;
	if (!sysfsNumber(dev, "start", start) ||
	    !sysfsNumber(dev, "size", size) || !sysfs(dev, "../dev", text) ||
	    !deviceNumber(text, disk)) {
		return Look::unseen;
	}
	b = {blockDevice(disk),
	     Step::partition,
	     {sectors(start), sectors(size)}};
	return Look::found;
}

// A loop device's backing as sysfs names it, for a caller that may not
// open the node: the path is looked up, and offset and size read there.
Look loopFromSysfs(dev_t dev, Beneath &b)
{
	Text text;
	std::uint64_t size = 0;
	if (!sysfs(dev, "loop/backing_file", text)) {
		// No loop folder: detached, when the device has no size.
		return sysfsNumber(dev, "size", size) && size == 0
		           ? Look::nothing
		           : Look::unseen;
	}
	static_cast<void>(lines(text));
	struct stat st {};
	std::uint64_t offset = 0;
	const int fd = open(text.data(), O_PATH | O_CLOEXEC);
	const bool seen = fd != -1 && fstat(fd, &st) == 0;
	if (fd != -1) {
		static_cast<void>(close(fd));
	}
	if (!seen || !sysfsNumber(dev, "loop/offset", offset) ||
	    !sysfsNumber(dev, "size", size)) {
		return Look::unseen;
	}
	b.object = S_ISBLK(st.st_mode)
	               ? blockDevice(st.st_rdev)
	               : Object {Kind::file, st.st_dev, st.st_ino};
	b.via = Step::loop;
	b.window = {offset, sectors(size)};
	return Look::found;
}

// What a loop device shows: its backing file or device, from lo_offset on,
// as many bytes as the device has (the kernel rounds a size limit down to
// whole sectors). A loop device with nothing attached shows nothing.
Look loopBacking(dev_t dev, int fd, Beneath &b)
{
	const int nodeFd = fd != -1 ? fd : openNode(dev, false);
	if (nodeFd == -1) {
		return loopFromSysfs(dev, b);
	}
	loop_info64 info {};
	std::uint64_t size = 0;
	int got = ioctl(nodeFd, LOOP_GET_STATUS64, &info);
	if (got == 0) {
		got = ioctl(nodeFd, BLKGETSIZE64, &size);
	}
	const int err = errno;
	if (nodeFd != fd) {
		static_cast<void>(close(nodeFd));
	}
	if (got == -1) {
		errno = err;
		return err == ENXIO ? Look::nothing : Look::failed;
	}
	// lo_rdevice is the backing's own device number, 0 for a file.
	b.object = info.lo_rdevice != 0
	               ? blockDevice(static_cast<dev_t>(info.lo_rdevice))
	               : Object {Kind::file, static_cast<dev_t>(info.lo_device),
	                         static_cast<ino_t>(info.lo_inode)};
	b.via = Step::loop;
	b.window = {info.lo_offset, size};
	return Look::found;
}

constexpr std::size_t nameSize = 32;
constexpr std::size_t maxNames = 1024;

// The names in a folder that start with a prefix and go on after it.
struct Names {
	std::array<std::array<char, nameSize>, maxNames> name;
	std::size_t count;
};

// False when the folder cannot be read or holds more such names than fit.
bool namesIn(const char *dir, Names &names, const char *prefix)
{
	const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirFd == -1) {
		return false;
	}
	alignas(dirent64) std::array<char, bufSize> buf;
	names.count = 0;
	ssize_t n = 0;
	bool fits = true;
	while (fits && (n = getdents64(dirFd, buf.data(), buf.size())) > 0) {
		for (ssize_t at = 0; fits && at < n;) {
			const auto *d =
			    reinterpret_cast<const dirent64 *>(buf.data() + at);
			at += d->d_reclen;
			const char *rest =
			    after(static_cast<const char *>(d->d_name), prefix);
			if (rest == nullptr || *rest == '\0' ||
			    d->d_name[0] == '.') {
				continue;
			}
			if (names.count == names.name.size()) {
				fits = false;
				break;
			}
			std::array<char, nameSize> &to =
			    names.name[names.count];
			std::size_t i = 0;
			for (; i + 1 < to.size() && d->d_name[i] != '\0'; ++i) {
				to[i] = d->d_name[i];
			}
			to[i] = '\0';
			fits = d->d_name[i] == '\0';
			names.count += fits ? 1 : 0;
		}
	}
	static_cast<void>(close(dirFd));
	return fits && n == 0;
}

bool append(AboveList &list, const Above &a)
{
	if (list.count == list.item.size()) {
		return false;
	}
	list.item[list.count] = a;
	++list.count;
	return true;
}

// Sorts what was appended from `from` on by where it lies, then by device
// number, so that a report names the first device along the way whatever
// order sysfs lists them in.
void sortFrom(AboveList &list, std::size_t from)
{
	const auto before = [](const Above &a, const Above &b) {
		return a.window.start != b.window.start
		           ? a.window.start < b.window.start
		           : a.object.dev < b.object.dev;
	};
	for (std::size_t i = from + 1; i < list.count; ++i) {
		for (std::size_t j = i;
		     j > from && before(list.item[j], list.item[j - 1]); --j) {
			std::swap(list.item[j], list.item[j - 1]);
		}
	}
}

// Whether anything but this descriptor holds the file open. A write lease
// is granted only then, and an attached loop device holds its backing
// open. The lease is let go at once; one broken in that moment raises
// SIGWINCH, which is ignored, not SIGIO, which would end the run.
bool aloneWith(int fd)
{
	if (fcntl(fd, F_SETSIG, SIGWINCH) == -1 ||
	    fcntl(fd, F_SETLEASE, F_WRLCK) == -1) {
		return false;
	}
	static_cast<void>(fcntl(fd, F_SETLEASE, F_UNLCK));
	return true;
}

// Whether a file (in /proc) holds the pattern, read a block at a time and
// matched as it streams by. The pattern's first character must occur in it
// nowhere else but at its end, so that a match that fails can start again
// only at that character.
bool fileHas(const char *path, const Path &pattern)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	std::array<char, bufSize> buf;
	std::size_t matched = 0;
	ssize_t n = 0;
	while (pattern[matched] != '\0' &&
	       (n = read(fd, buf.data(), buf.size())) > 0) {
		for (ssize_t i = 0; i < n && pattern[matched] != '\0'; ++i) {
			const char c = buf[static_cast<std::size_t>(i)];
			matched = c == pattern[matched] ? matched + 1
			          : c == pattern[0]     ? 1
			                                : 0;
		}
	}
	static_cast<void>(close(fd));
	return pattern[matched] == '\0';
}

} // namespace

bool sourceLength(int fd, const struct stat &st, std::uint64_t &length)
{
	length = toEnd;
	if (S_ISREG(st.st_mode)) {
		length = static_cast<std::uint64_t>(st.st_size);
	} else if (S_ISBLK(st.st_mode)) {
		return ioctl(fd, BLKGETSIZE64, &length) != -1;
	}
	return true;
}

Look below(const Object &o, int fd, Beneath &b)
{
	if (o.kind == Kind::file) {
		if (major(o.dev) == 0) {
			return Look::nothing; // tmpfs, btrfs, overlay, NFS
		}
		b = {blockDevice(o.dev), Step::fileSystem, {0, toEnd}};
		return Look::found;
	}
	if (o.kind != Kind::block) {
		return Look::nothing;
	}
	const Look part = partition(o.dev, b);
	if (part != Look::nothing || major(o.dev) != LOOP_MAJOR) {
		return part;
	}
	return loopBacking(o.dev, fd, b);
}

Look partitionsOf(const Object &o, AboveList &list)
{
	if (o.kind != Kind::block) {
		return Look::nothing;
	}
	// The partitions are folders named after the disk: sdb1, loop0p1.
	Path dir;
	Node node;
	Names names;
	if (!fits(std::snprintf(dir.data(), dir.size(), "/sys/dev/block/%u:%u",
	                        major(o.dev), minor(o.dev)),
	          dir) ||
	    !nodeOf(o, node) || !namesIn(dir.data(), names, kernelName(node))) {
		return Look::unseen;
	}
	const std::size_t before = list.count;
	for (std::size_t i = 0; i < names.count; ++i) {
		Path attr;
		Text text;
		dev_t dev = 0;
		std::uint64_t start = 0;
		std::uint64_t size = 0;
		if (!fits(std::snprintf(attr.data(), attr.size(), "%s/%s/dev",
		                        dir.data(), names.name[i].data()),
		          attr) ||
		    !readText(attr.data(), text) || !deviceNumber(text, dev) ||
		    !sysfsNumber(dev, "start", start) ||
		    !sysfsNumber(dev, "size", size)) {
			continue;
		}
		if (!append(list, {blockDevice(dev),
		                   Step::partition,
		                   {sectors(start), sectors(size)}})) {
			return Look::unseen;
		}
	}
	sortFrom(list, before);
	return list.count > before ? Look::found : Look::nothing;
}

Look loopsOver(const Object &o, int fd, AboveList &list)
{
	if ((o.kind != Kind::file && o.kind != Kind::block) ||
	    (o.kind == Kind::file && fd != -1 && aloneWith(fd))) {
		return Look::nothing;
	}
	Names names;
	if (!namesIn(sysBlock, names, "loop")) {
		return Look::unseen;
	}
	const std::size_t before = list.count;
	for (std::size_t i = 0; i < names.count; ++i) {
		const char *name = names.name[i].data();
		Path path;
		Text text;
		dev_t dev = 0;
		Beneath b {};
		// Only an attached loop device has a loop folder.
		if (!allDigits(name + 4) ||
		    !fits(std::snprintf(path.data(), path.size(),
		                        "%s/%s/loop/offset", sysBlock, name),
		          path) ||
		    !readText(path.data(), text) ||
		    !fits(std::snprintf(path.data(), path.size(), "%s/%s/dev",
		                        sysBlock, name),
		          path) ||
		    !readText(path.data(), text) || !deviceNumber(text, dev)) {
			continue;
		}
		const Look look = loopBacking(dev, -1, b);
		if (look == Look::failed) {
			return look;
		}
		if (look == Look::found && same(b.object, o) &&
		    !append(list, {blockDevice(dev), Step::loop, b.window})) {
			return Look::unseen;
		}
	}
	sortFrom(list, before);
	return list.count > before ? Look::found : Look::nothing;
}

Claim claimOf(const Object &o, const char *path)
{
	if (o.kind != Kind::block) {
		return Claim::free;
	}
	// O_EXCL without O_CREAT claims a block device, as mount, swapon,
	// md, device-mapper and mkfs do, and fails with EBUSY while another
	// holds it.
	int fd = -1;
	if (path == nullptr) {
		fd = openNode(o.dev, true);
	} else {
		fd = open(path, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
		if (fd != -1 && !isNodeOf(fd, o.dev)) {
			static_cast<void>(close(fd));
			return Claim::unknown;
		}
	}
	if (fd == -1) {
		return errno == EBUSY ? Claim::held : Claim::unknown;
	}
	static_cast<void>(close(fd));
	return Claim::free;
}

bool seenClaimed(const Object &o)
{
	Path path;
	Names holders;
	Node node;
	Path pattern;
	// mountinfo's third field is the mounted device's number.
	return (fits(std::snprintf(path.data(), path.size(),
	                           "/sys/dev/block/%u:%u/holders", major(o.dev),
	                           minor(o.dev)),
	             path) &&
	        namesIn(path.data(), holders, "") && holders.count > 0) ||
	       (fits(std::snprintf(pattern.data(), pattern.size(), " %u:%u ",
	                           major(o.dev), minor(o.dev)),
	             pattern) &&
	        fileHas("/proc/self/mountinfo", pattern)) ||
	       (nodeOf(o, node) &&
	        fits(std::snprintf(pattern.data(), pattern.size(), "\n%s ",
	                           node.data()),
	             pattern) &&
	        fileHas("/proc/swaps", pattern));
}

bool nodeOf(const Object &o, Node &node)
{
	Text text;
	if (o.kind != Kind::block || !sysfs(o.dev, "uevent", text)) {
		return false;
	}
	const char *end = lines(text);
	const char *name = nullptr;
	for (const char *line = text.data(); name == nullptr && line < end;) {
		name = after(line, devName);
		while (*line != '\0') {
			++line;
		}
		++line;
	}
	return name != nullptr &&
	       fits(std::snprintf(node.data(), node.size(), "/dev/%s", name),
	            node);
}
