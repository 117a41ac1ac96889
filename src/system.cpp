// SPDX-License-Identifier: MIT
//
// Storage as the running system shows it: sysfs for partitions, loop
// devices and btrfs members, /proc for mounts, swap areas and the devices
// that have a capacity, the device nodes for what only they tell (a loop
// device's backing, whether a device is claimed), and a write lease for
// whether anything else holds a file open.

#include "system.hpp"

#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t sectorSize = 512;
constexpr std::size_t sysPathSize = 256;
constexpr std::size_t uuidSize = 37;
constexpr const char *mountinfo = "/proc/self/mountinfo";
constexpr const char *swaps = "/proc/swaps";
constexpr const char *partitions = "/proc/partitions";
constexpr std::string_view loopPrefix = "loop";
constexpr std::string_view deleted = " (deleted)";

using SysPath = std::array<char, sysPathSize>;

// The one table of /proc read at a time, kept out of the stack.
Table table;

// Whether snprintf's result says that all of it fit.
template <std::size_t size>
bool fits(int len, const std::array<char, size> & /*into*/)
{
	return len >= 0 && static_cast<std::size_t>(len) < size;
}

// /sys/dev/block/MAJ:MIN/name, the device's own folder where name is "".
bool sysfsPath(dev_t dev, const char *name, SysPath &path)
{
	return fits(std::snprintf(path.data(), path.size(),
	                          "/sys/dev/block/%u:%u/%s", major(dev),
	                          minor(dev), name),
	            path);
}

bool sysfsText(dev_t dev, const char *name, Attr &text)
{
	SysPath path;
	return sysfsPath(dev, name, path) && readAttr(path.data(), text);
}

bool sysfsNumber(dev_t dev, const char *name, std::uint64_t &value)
{
	Attr text;
	return sysfsText(dev, name, text) && decimal(text.data(), value);
}

// A count of 512-byte sectors as bytes.
std::uint64_t sectors(std::uint64_t n)
{
	return n > toEnd / sectorSize ? toEnd : n * sectorSize;
}

Object blockDevice(dev_t dev)
{
	return {Kind::block, dev, 0};
}

// Whether an open descriptor is the node of the device.
bool isNodeOf(int fd, dev_t dev)
{
	struct stat st {};
	return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
}

// Opens a block device by a path or by its node, and makes sure it is that
// device; -1 when it cannot, with errno saying why.
int openDevice(const Object &o, const char *path, int flags)
{
	Node node;
	if (path == nullptr) {
		if (!nodeOf(o, node)) {
			errno = ENOENT;
			return -1;
		}
		path = node.data();
	}
	const int fd = open(path, flags | O_CLOEXEC);
	if (fd != -1 && !isNodeOf(fd, o.dev)) {
		static_cast<void>(close(fd));
		errno = ENODEV;
		return -1;
	}
	return fd;
}

// The kernel's name of a device, as its sysfs folder is called: "sdb".
bool kernelName(dev_t dev, SysPath &name)
{
	SysPath path;
	SysPath target;
	if (!sysfsPath(dev, "", path)) {
		return false;
	}
	path[std::string_view(path.data()).size() - 1] = '\0';
	const ssize_t n = readlink(path.data(), target.data(), target.size());
	if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
		return false;
	}
	const std::string_view t(target.data(), static_cast<std::size_t>(n));
	const std::string_view base = slice(t, t.rfind('/') + 1);
	std::copy_n(base.data(), base.size(), name.data());
	name[base.size()] = '\0';
	return !base.empty();
}

// The disk a partition lies on, and where: sysfs gives the partition's
// start and size in 512-byte sectors. Without sysfs it cannot be told
// whether a device is a partition.
Look partition(dev_t dev, Neighbours &list)
{
	Attr text;
	if (!sysfsText(dev, "partition", text)) {
		return sysfsText(dev, "dev", text) ? Look::none : Look::unknown;
	}
	std::uint64_t start = 0;
	std::uint64_t size = 0;
	dev_t disk = 0;
	if (!sysfsNumber(dev, "start", start) ||
	    !sysfsNumber(dev, "size", size) ||
	    !sysfsText(dev, "../dev", text) ||
	    !deviceNumber(chomp(text.data()), disk)) {
		return Look::unknown;
	}
	return append(list, {blockDevice(disk),
	                     Step::partition,
	                     {sectors(start), sectors(size)}})
	           ? Look::found
	           : Look::incomplete;
}

// A loop device's backing as sysfs names it, for a caller that may not
// open the node: the path is looked up, and offset and size read there. A
// backing whose name is gone, or that this caller cannot reach, cannot be
// told.
Look loopFromSysfs(dev_t dev, Neighbour &backing)
{
	static Path text;
	SysPath path;
	std::uint64_t size = 0;
	if (!sysfsPath(dev, "loop/backing_file", path) ||
	    !readPath(path.data(), text)) {
		// No loop folder: detached, when the device has no size.
		return sysfsNumber(dev, "size", size) && size == 0
		           ? Look::none
		           : Look::unknown;
	}
	const std::string_view name = chomp(text.data());
	if (name.ends_with(deleted) || name.size() + 1 >= text.size()) {
		return Look::unknown;
	}
	text[name.size()] = '\0';
	struct stat st {};
	std::uint64_t offset = 0;
	const int fd = open(text.data(), O_PATH | O_CLOEXEC);
	const bool seen = fd != -1 && fstat(fd, &st) == 0;
	if (fd != -1) {
		static_cast<void>(close(fd));
	}
	if (!seen || !sysfsNumber(dev, "loop/offset", offset) ||
	    !sysfsNumber(dev, "size", size)) {
		return Look::unknown;
	}
	backing = {S_ISBLK(st.st_mode)
	               ? blockDevice(st.st_rdev)
	               : Object {Kind::file, st.st_dev, st.st_ino},
	           Step::loop,
	           {offset, sectors(size)}};
	return Look::found;
}

// What a loop device shows: its backing file or device, from lo_offset on,
// as many bytes as the device has (the kernel rounds a size limit down to
// whole sectors). fd is the device's open node, or -1.
Look loopBacking(const Object &o, int fd, const char *node, Neighbour &b)
{
	const int nodeFd =
	    fd != -1 ? fd : openDevice(o, node, O_RDONLY | O_NONBLOCK);
	if (nodeFd == -1) {
		return loopFromSysfs(o.dev, b);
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
		return err == ENXIO ? Look::none : Look::failed;
	}
	// lo_rdevice is the backing's own device number, 0 for a file.
	b = {info.lo_rdevice != 0
	         ? blockDevice(static_cast<dev_t>(info.lo_rdevice))
	         : Object {Kind::file, static_cast<dev_t>(info.lo_device),
	                   static_cast<ino_t>(info.lo_inode)},
	     Step::loop,
	     {info.lo_offset, size}};
	return Look::found;
}

// A btrfs's fsid as /sys/fs/btrfs names it: 8-4-4-4-12 hex digits.
std::array<char, uuidSize> uuidText(const unsigned char *fsid)
{
	constexpr std::string_view hex = "0123456789abcdef";
	constexpr std::array<std::size_t, 4> dashBefore {4, 6, 8, 10};
	constexpr unsigned nibble = 4;
	constexpr unsigned lowNibble = 0xf;
	std::array<char, uuidSize> text {};
	std::size_t at = 0;
	for (std::size_t i = 0; i < BTRFS_FSID_SIZE; ++i) {
		if (std::find(dashBefore.begin(), dashBefore.end(), i) !=
		    dashBefore.end()) {
			text[at++] = '-';
		}
		text[at++] = hex[fsid[i] >> nibble];
		text[at++] = hex[fsid[i] & lowNibble];
	}
	return text;
}

// The btrfs a descriptor is on, opened from its mount point when the
// caller has none; -1 when o is not a btrfs mounted here.
int btrfsFd(const Object &o, int fd, Look &look)
{
	look = Look::none;
	if (fd != -1) {
		struct statfs fs {};
		if (fstatfs(fd, &fs) == -1) {
			look = Look::unknown;
			return -1;
		}
		// f_type is a signed int on 32-bit machines, the magic above
		// its range.
		return static_cast<std::uint32_t>(fs.f_type) ==
		               BTRFS_SUPER_MAGIC
		           ? fd
		           : -1;
	}
	if (!readTable(mountinfo, table)) {
		look = Look::unknown;
		return -1;
	}
	std::string_view at = table.data();
	std::string_view line;
	Mount m {};
	while (nextLine(at, line)) {
		if (!parseMount(line, m) || m.dev != o.dev) {
			continue;
		}
		static Path dir;
		if (m.type != "btrfs") {
			return -1;
		}
		const int dirFd =
		    unescape(m.mountPoint, dir)
		        ? open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
		        : -1;
		look = dirFd == -1 ? Look::unknown : Look::none;
		return dirFd;
	}
	look = Look::unknown; // not mounted here: what it is cannot be told
	return -1;
}

// The devices of a btrfs, as /sys/fs/btrfs/FSID/devices/ lists them.
Look btrfsMembers(const Object &o, int fd, Neighbours &list)
{
	Look look = Look::none;
	const int fsFd = btrfsFd(o, fd, look);
	if (fsFd == -1) {
		return look;
	}
	btrfs_ioctl_fs_info_args info {};
	const int got = ioctl(fsFd, BTRFS_IOC_FS_INFO, &info);
	const int err = errno;
	if (fsFd != fd) {
		static_cast<void>(close(fsFd));
	}
	if (got == -1) {
		errno = err;
		return Look::failed;
	}
	SysPath dir;
	if (!fits(std::snprintf(dir.data(), dir.size(),
	                        "/sys/fs/btrfs/%s/devices",
	                        uuidText(info.fsid).data()),
	          dir)) {
		return Look::unknown;
	}
	const int dirFd = open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirFd == -1) {
		return Look::unknown;
	}
	static Dirents d;
	d = {};
	look = Look::none;
	while (const dirent64 *e = nextEntry(dirFd, d)) {
		SysPath attr;
		Attr text;
		dev_t dev = 0;
		if (!fits(std::snprintf(attr.data(), attr.size(), "%s/%s/dev",
		                        dir.data(),
		                        static_cast<const char *>(e->d_name)),
		          attr) ||
		    !readAttr(attr.data(), text) ||
		    !deviceNumber(chomp(text.data()), dev) ||
		    !append(list,
		            {blockDevice(dev), Step::fileSystem, {0, toEnd}})) {
			look = Look::incomplete;
			break;
		}
		look = look == Look::none ? Look::found : look;
	}
	look = d.n < 0 ? Look::incomplete : look;
	static_cast<void>(close(dirFd));
	return look;
}

// Whether a path names this block device.
bool isDevice(std::string_view field, dev_t dev)
{
	static Path path;
	struct stat st {};
	return field.starts_with("/dev/") && unescape(field, path) &&
	       stat(path.data(), &st) == 0 && S_ISBLK(st.st_mode) &&
	       st.st_rdev == dev;
}

// What a path names: this file, something else, or nothing that can be
// told (a relative path, one that leads nowhere from here).
enum class Names { file, other, unknown };

Names names(std::string_view field, const Object &o)
{
	static Path path;
	struct stat st {};
	if (!field.starts_with('/') || !unescape(field, path) ||
	    stat(path.data(), &st) == -1) {
		return Names::unknown;
	}
	return S_ISREG(st.st_mode) && st.st_dev == o.dev && st.st_ino == o.ino
	           ? Names::file
	           : Names::other;
}

// The path a table names a file by, for the report.
void nameIn(std::string_view field, Node &name)
{
	static Path path;
	name = {};
	if (unescape(field, path)) {
		std::copy_n(path.begin(), name.size() - 1, name.begin());
	}
}

// Held by a mapping or an array: its holders folder in sysfs lists them.
bool hasHolders(dev_t dev)
{
	SysPath path;
	return sysfsPath(dev, "holders", path) && hasEntries(path.data());
}

bool mountedHere(dev_t dev)
{
	if (!readTable(mountinfo, table)) {
		return false;
	}
	std::string_view at = table.data();
	std::string_view line;
	Mount m {};
	while (nextLine(at, line)) {
		// Only the number: a source is any text the mounter chose.
		if (parseMount(line, m) && m.dev == dev) {
			return true;
		}
	}
	return false;
}

bool swappedOnHere(dev_t dev)
{
	if (!readTable(swaps, table)) {
		return false;
	}
	std::string_view at = table.data();
	std::string_view line;
	Swap s {};
	while (nextLine(at, line)) {
		if (parseSwap(line, s) && s.type == "partition" &&
		    isDevice(s.path, dev)) {
			return true;
		}
	}
	return false;
}

// A member of a mounted btrfs is listed in /sys/fs/btrfs/FSID/devices/.
bool btrfsMember(dev_t dev)
{
	SysPath name;
	const int dirFd =
	    open("/sys/fs/btrfs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirFd == -1 || !kernelName(dev, name)) {
		if (dirFd != -1) {
			static_cast<void>(close(dirFd));
		}
		return false;
	}
	static Dirents d;
	d = {};
	bool member = false;
	while (const dirent64 *e = nextEntry(dirFd, d)) {
		SysPath link;
		member =
		    fits(std::snprintf(
		             link.data(), link.size(), "%s/devices/%s",
		             static_cast<const char *>(e->d_name), name.data()),
		         link) &&
		    faccessat(dirFd, link.data(), F_OK, AT_SYMLINK_NOFOLLOW) ==
		        0;
		if (member) {
			break;
		}
	}
	static_cast<void>(close(dirFd));
	return member;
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

Look under(const Object &o, int fd, Neighbours &list)
{
	switch (o.kind) {
	case Kind::file: {
		// Somewhere in its file system: where, only the file system
		// knows.
		const Object fs = major(o.dev) != 0
		                      ? blockDevice(o.dev)
		                      : Object {Kind::fileSystem, o.dev, 0};
		return append(list, {fs, Step::fileSystem, {0, toEnd}})
		           ? Look::found
		           : Look::incomplete;
	}
	case Kind::fileSystem:
		return btrfsMembers(o, fd, list);
	case Kind::block:
		break;
	case Kind::character:
	case Kind::other:
		return Look::none;
	}
	const Look part = partition(o.dev, list);
	if (part != Look::none || major(o.dev) != LOOP_MAJOR) {
		return part;
	}
	Neighbour b {};
	const Look loop = loopBacking(o, fd, nullptr, b);
	if (loop != Look::found) {
		return loop;
	}
	return append(list, b) ? Look::found : Look::incomplete;
}

Look partitionsOf(const Object &o, Neighbours &list)
{
	if (o.kind != Kind::block) {
		return Look::none;
	}
	// The partitions are folders named after the disk: sdb1, loop0p1.
	SysPath dir;
	SysPath name;
	if (!sysfsPath(o.dev, "", dir) || !kernelName(o.dev, name)) {
		return Look::unknown;
	}
	const int dirFd = open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirFd == -1) {
		return Look::unknown;
	}
	const std::string_view disk = name.data();
	Look look = Look::none;
	static Dirents d;
	d = {};
	while (const dirent64 *e = nextEntry(dirFd, d)) {
		const std::string_view entry =
		    static_cast<const char *>(e->d_name);
		if (!entry.starts_with(disk) || entry.size() == disk.size()) {
			continue;
		}
		SysPath attr;
		Attr text;
		dev_t dev = 0;
		std::uint64_t start = 0;
		std::uint64_t size = 0;
		if (!fits(std::snprintf(attr.data(), attr.size(), "%s%s/dev",
		                        dir.data(), entry.data()),
		          attr) ||
		    !readAttr(attr.data(), text) ||
		    !deviceNumber(chomp(text.data()), dev) ||
		    !sysfsNumber(dev, "start", start) ||
		    !sysfsNumber(dev, "size", size) ||
		    !append(list, {blockDevice(dev),
		                   Step::partition,
		                   {sectors(start), sectors(size)}})) {
			look = Look::incomplete;
			break;
		}
		look = Look::found;
	}
	look = d.n < 0 ? Look::incomplete : look;
	static_cast<void>(close(dirFd));
	return look;
}

Look loopDevices(const Loops *&loops)
{
	static Loops all;
	static Look listed = Look::none;
	static bool done = false;
	loops = &all;
	if (done) {
		return listed;
	}
	done = true;
	if (!readTable(partitions, table)) {
		listed = Look::unknown;
		return listed;
	}
	std::string_view at = table.data();
	std::string_view line;
	Partition p {};
	listed = Look::none;
	while (nextLine(at, line)) {
		if (!parsePartition(line, p) || major(p.dev) != LOOP_MAJOR ||
		    !p.name.starts_with(loopPrefix) ||
		    p.name.size() == loopPrefix.size() ||
		    slice(p.name, loopPrefix.size())
		            .find_first_not_of("0123456789") !=
		        std::string_view::npos) {
			continue;
		}
		if (all.count == all.item.size()) {
			listed = Look::incomplete;
			break;
		}
		Node node;
		Loop &l = all.item[all.count];
		l.device = blockDevice(p.dev);
		l.look =
		    fits(std::snprintf(node.data(), node.size(), "/dev/%.*s",
		                       static_cast<int>(p.name.size()),
		                       p.name.data()),
		         node)
		        ? loopBacking(l.device, -1, node.data(), l.backing)
		        : Look::unknown;
		if (l.look == Look::failed) {
			listed = Look::failed;
			break;
		}
		// Detached since /proc/partitions listed it.
		if (l.look != Look::none) {
			++all.count;
			listed = Look::found;
		}
	}
	return listed;
}

Look othersHold(int fd)
{
	// A lease broken in the moment it is held raises SIGWINCH, which is
	// ignored, not SIGIO, which would end the run.
	if (fcntl(fd, F_SETSIG, SIGWINCH) == -1) {
		return Look::unknown;
	}
	if (fcntl(fd, F_SETLEASE, F_WRLCK) == -1) {
		return errno == EAGAIN || errno == EBUSY ? Look::found
		                                         : Look::unknown;
	}
	static_cast<void>(fcntl(fd, F_SETLEASE, F_UNLCK));
	return Look::none;
}

Claim claimOf(const Object &o, const char *path)
{
	if (o.kind != Kind::block) {
		return Claim::free;
	}
	// O_EXCL without O_CREAT claims a block device, as mount, swapon,
	// md, device-mapper and mkfs do, and fails with EBUSY while another
	// holds it.
	const int fd = openDevice(o, path, O_RDONLY | O_EXCL | O_NONBLOCK);
	if (fd == -1) {
		return errno == EBUSY ? Claim::busy : Claim::unknown;
	}
	static_cast<void>(close(fd));
	return Claim::free;
}

Claim hold(const Object &o, const char *path, bool write, int &fd)
{
	// Read-only, a claim can be held on a read-only device too.
	fd = openDevice(o, path, (write ? O_WRONLY : O_RDONLY) | O_EXCL);
	if (fd == -1) {
		return errno == EBUSY ? Claim::busy : Claim::unknown;
	}
	return Claim::free;
}

bool seenClaimed(const Object &o)
{
	return hasHolders(o.dev) || mountedHere(o.dev) ||
	       swappedOnHere(o.dev) || btrfsMember(o.dev);
}

Claim fileClaim(const Object &o, Node &name)
{
	if (!readTable(swaps, table)) {
		return Claim::unknown;
	}
	std::string_view at = table.data();
	std::string_view line;
	Swap s {};
	while (nextLine(at, line)) {
		if (parseSwap(line, s) && s.type == "file" &&
		    names(s.path, o) == Names::file) {
			nameIn(s.path, name);
			return Claim::busy;
		}
	}
	if (!readTable(mountinfo, table)) {
		return Claim::unknown;
	}
	at = table.data();
	Mount m {};
	Claim c = Claim::free;
	while (nextLine(at, line)) {
		if (!parseMount(line, m)) {
			continue;
		}
		const Names n = names(m.source, o);
		if (n == Names::file) {
			nameIn(m.source, name);
			return Claim::busy;
		}
		// erofs mounts straight from a file, by the path it was given:
		// one that no longer leads to a file may be this one.
		if (n == Names::unknown && m.type == "erofs") {
			c = Claim::unknown;
		}
	}
	return c;
}

bool nodeOf(const Object &o, Node &node)
{
	Attr text;
	if (o.kind != Kind::block) {
		return false;
	}
	if (sysfsText(o.dev, "uevent", text)) {
		const std::string_view name = devName(text.data());
		return !name.empty() &&
		       fits(std::snprintf(node.data(), node.size(), "/dev/%.*s",
		                          static_cast<int>(name.size()),
		                          name.data()),
		            node);
	}
	// Without sysfs, a device that has a capacity is named in
	// /proc/partitions.
	if (!readTable(partitions, table)) {
		return false;
	}
	std::string_view at = table.data();
	std::string_view line;
	Partition p {};
	while (nextLine(at, line)) {
		if (parsePartition(line, p) && p.dev == o.dev) {
			return fits(
			    std::snprintf(node.data(), node.size(), "/dev/%.*s",
			                  static_cast<int>(p.name.size()),
			                  p.name.data()),
			    node);
		}
	}
	return false;
}
