// SPDX-License-Identifier: MIT
//
// Storage as the running system shows it: the device nodes and their
// ioctls first (a loop device's backing, a btrfs's devices, whether a device
// is claimed), sysfs for partitions and what else only it tells, /proc for
// mounts, swap areas and the devices that have a capacity, and a write
// lease for whether anything else holds a file open. A look answers none
// only where the system says there is nothing.

#include "looks.hpp"

#include "readers.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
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
constexpr const char *mountinfo = "/proc/self/mountinfo";
constexpr const char *swaps = "/proc/swaps";
constexpr const char *filesystems = "/proc/filesystems";
constexpr const char *partitions = "/proc/partitions";
constexpr const char *erofsDir = "/sys/fs/erofs";
constexpr const char *jbd2Dir = "/proc/fs/jbd2";
constexpr std::string_view jbd2Prefix = "jbd2/";
// A thread's name as the kernel keeps it where it keeps no longer one.
constexpr std::size_t commCut = 15;
// A file system with a device is an object of its own; one with this
// inode stands for the devices it keeps beside that one, where they cannot
// be told.
constexpr ino_t besideIno = 1;
// Where an ext4's superblock keeps its magic, its compatible features (one
// of them a journal) and its journal's inode, 0 for an external journal.
constexpr off_t ext4SuperAt = 1024;
constexpr std::size_t ext4MagicAt = 0x38;
constexpr std::uint32_t ext4Magic = 0xEF53;
constexpr std::size_t ext4CompatAt = 0x5C;
constexpr std::uint32_t ext4HasJournal = 0x4;
constexpr std::size_t ext4InodeAt = 0xE0;
constexpr std::string_view loopPrefix = "loop";
constexpr std::string_view deleted = " (deleted)";
// Where an erofs image keeps its magic and its uuid.
constexpr off_t erofsSuper = 1024;
constexpr std::uint32_t erofsMagic = 0xE0F5E1E2;
constexpr std::size_t erofsUuidAt = 48;
constexpr std::size_t uuidSize = 16;
constexpr std::size_t maxSeen = 512;

using SysPath = std::array<char, sysPathSize>;

// Whether snprintf's result says that all of it fit.
template <std::size_t size>
bool fits(int len, const std::array<char, size> & /*into*/)
{
	return len >= 0 && static_cast<std::size_t>(len) < size;
}

Look absentOr(int err)
{
	return err == ENOENT ? Look::none : Look::cannotTell;
}

// A table of /proc, read once a run into a buffer of its own: what one
// run sees of it is one view. Zero-initialised, so that it takes no room
// in the binary.
struct ProcTable {
	bool read;
	bool readable;
	Table text;
};

// What the looks told of the loop devices and the nodes met, kept for the
// run, so that none is asked twice: a loop device's status, and the name a
// device's uevent gives it.
struct KnownLoop {
	dev_t dev;
	Link backing;
	std::uint64_t number;
};
constexpr std::size_t maxKnown = 64;
constexpr std::size_t shortName = 64;
struct KnownNode {
	dev_t dev;
	std::array<char, shortName> node;
};

// The tables the looks read and the buffers they fill, in one place, each
// its own, none shared by two looks: zero-initialised, in .bss, off a stack
// that may be 32 KiB.
struct Tables {
	ProcTable mountTable;
	ProcTable swapTable;
	ProcTable partitionTable;
	ProcTable fsTable;
	Bounded<KnownLoop, maxLoops> knownLoops; // asked once a run
	Bounded<KnownNode, maxKnown> knownNodes; // named once a run
	Name deviceNode;                         // a device opened by its node
	Name unopenedNode;    // a device that could not be opened
	Path backingName;     // a loop device's backing as sysfs names it
	Name unreachedNode;   // a loop device whose backing is out of reach
	Path mountDir;        // a mount point looked at for a file system
	Path tablePath;       // a path a table names
	Path readableBacking; // a backing opened to be read
	Path besidePath;      // a device a file system writes beside
	Name listedNode;      // a listed loop device's node
	Name claimSource;     // the source of a mount that claims a device
	btrfs_ioctl_fs_info_args btrfsFs;     // a btrfs's devices, as its
	btrfs_ioctl_dev_info_args btrfsDev;   // ioctls tell them
	Dirents btrfsFolders;                 // the folders of /sys/fs/btrfs
	Dirents erofsFolders;                 // the folders of /sys/fs/erofs
	Dirents journals;                     // the folders of /proc/fs/jbd2
	Dirents partitionFolders;             // the folders of a disk
	std::array<dev_t, maxSeen> erofsSeen; // erofs mounted from files here
	Loops loops; // every attached loop device, listed once a run
	Look loopsListed;
	bool loopsDone;
};
Tables tables;

// The table at path, or false when it cannot be read. Each has a heading,
// so that even an empty one reads.
bool lines(ProcTable &t, const char *path, std::string_view &at)
{
	if (!t.read) {
		t.read = true;
		t.readable = readTable(path, t.text);
	}
	at = t.readable ? std::string_view(t.text.data()) : std::string_view();
	return t.readable;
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
	if (!sysfsPath(dev, name, path)) {
		errno = ENAMETOOLONG;
		return false;
	}
	return readAttr(path.data(), text);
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

// Opens a block device by a path or by its node, and makes sure it is that
// device; -1 when it cannot, with errno saying why.
int openDevice(const Object &o, const char *path, int flags)
{
	Name &node = tables.deviceNode;
	if (path == nullptr) {
		nodeOf(o, node);
		path = node.data();
	}
	const int fd = open(path, flags | O_CLOEXEC);
	struct stat st {};
	if (fd != -1 && (fstat(fd, &st) == -1 || !S_ISBLK(st.st_mode) ||
	                 st.st_rdev != o.dev)) {
		static_cast<void>(close(fd));
		errno = ENODEV;
		return -1;
	}
	return fd;
}

// A device that could not be opened cannot be told, and why is noted:
// a node only root may open, no descriptor left, or another failure.
Look unopened(const Object &o, const char *path)
{
	const int err = errno;
	Name &node = tables.unopenedNode;
	if (path == nullptr) {
		nodeOf(o, node);
		path = node.data();
	}
	if (err == EACCES || err == EPERM) {
		noteBlind(Blind::notRoot, err, path);
	} else {
		noteFailure(err, path);
	}
	return Look::cannotTell;
}

// The link /sys/dev/block/MAJ:MIN, read in that folder of sysfs: where the
// device's own folder is, such as "../../devices/virtual/block/loop0".
bool deviceLink(dev_t dev, SysPath &target)
{
	SysPath name;
	if (!fits(std::snprintf(name.data(), name.size(), "%u:%u", major(dev),
	                        minor(dev)),
	          name)) {
		return false;
	}
	const int dirFd = openKernel("/sys/dev/block", O_RDONLY | O_DIRECTORY);
	if (dirFd == -1) {
		return false;
	}
	const ssize_t n =
	    readlinkat(dirFd, name.data(), target.data(), target.size());
	static_cast<void>(close(dirFd));
	if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
		return false;
	}
	target[static_cast<std::size_t>(n)] = '\0';
	return true;
}

// The kernel's name of a device, as its sysfs folder is called: "sdb".
bool kernelName(dev_t dev, SysPath &name)
{
	SysPath target;
	if (!deviceLink(dev, target)) {
		return false;
	}
	const char *base = std::strrchr(target.data(), '/');
	base = base != nullptr ? base + 1 : target.data();
	std::copy_n(base, std::strlen(base) + 1, name.data());
	return base[0] != '\0';
}

// Whether a device's folder lies in a disk's folder, as a partition's
// does, not straight in a folder "block": found when it does.
Look insideADisk(dev_t dev)
{
	SysPath target;
	if (!deviceLink(dev, target)) {
		return Look::cannotTell;
	}
	const std::string_view t = target.data();
	const std::size_t last = t.rfind('/');
	if (last == std::string_view::npos) {
		return Look::cannotTell;
	}
	const std::string_view parent = slice(t, 0, last);
	return parent.ends_with("/block") ? Look::none : Look::found;
}

// The disk a partition lies on, and where: sysfs gives the partition's
// start and size in 512-byte sectors. A device whose folder has no
// partition attribute is none.
// Whether the sysfs folder of dev is that device's, as its "dev"
// attribute says: another folder bound over it would tell another's.
bool ownFolder(dev_t dev)
{
	Attr text;
	dev_t told = 0;
	return sysfsText(dev, "dev", text) &&
	       deviceNumber(chomp(text.data()), told) && told == dev;
}

Look partition(dev_t dev, Links &list)
{
	Attr text;
	if (!ownFolder(dev)) {
		return Look::cannotTell;
	}
	if (!sysfsText(dev, "partition", text)) {
		// A whole disk only where two looks agree: no partition
		// attribute, and a folder of its own in a folder "block".
		if (errno != ENOENT) {
			return Look::cannotTell;
		}
		return insideADisk(dev) == Look::none ? Look::none
		                                      : Look::cannotTell;
	}
	std::uint64_t start = 0;
	std::uint64_t size = 0;
	dev_t disk = 0;
	if (!sysfsNumber(dev, "start", start) ||
	    !sysfsNumber(dev, "size", size) ||
	    !sysfsText(dev, "../dev", text) ||
	    !deviceNumber(chomp(text.data()), disk)) {
		return Look::cannotTell;
	}
	const std::uint64_t from = sectors(start);
	return list.push({blockDevice(disk),
	                  Step::partition,
	                  {from, addCapped(from, sectors(size))}})
	           ? Look::found
	           : Look::cannotTell;
}

// A loop device's backing as sysfs names it, for a caller that may not
// open the node: the path is looked up, and offset and size read there. A
// backing whose name is gone, or that this caller cannot reach, cannot be
// told.
Look loopFromSysfs(dev_t dev, Link &backing)
{
	Path &text = tables.backingName;
	SysPath path;
	std::uint64_t size = 0;
	if (!sysfsPath(dev, "loop/backing_file", path) ||
	    !readPath(path.data(), text)) {
		// No loop folder: detached, when the device has no size.
		return errno == ENOENT && sysfsNumber(dev, "size", size) &&
		               size == 0
		           ? Look::none
		           : Look::cannotTell;
	}
	const std::string_view name = chomp(text.data());
	text[name.size()] = '\0';
	struct stat st {};
	const bool gone = name.ends_with(deleted);
	if (gone || stat(text.data(), &st) == -1) {
		const int err = errno;
		Name &node = tables.unreachedNode;
		nodeOf(blockDevice(dev), node);
		if (gone || err == ENOENT || err == EACCES || err == ENOTDIR) {
			noteBlind(Blind::outOfReach, err, node.data());
		} else {
			noteFailure(err, text.data());
		}
		return Look::cannotTell;
	}
	std::uint64_t offset = 0;
	if (!sysfsNumber(dev, "loop/offset", offset) ||
	    !sysfsNumber(dev, "size", size)) {
		return Look::cannotTell;
	}
	backing = {S_ISBLK(st.st_mode)
	               ? blockDevice(st.st_rdev)
	               : Object {Kind::file, st.st_dev, st.st_ino},
	           Step::loop,
	           {offset, addCapped(offset, sectors(size))}};
	return Look::found;
}

// What a loop device shows, through its open node: its backing file or
// device, from lo_offset on, to its size limit rounded down to whole
// sectors, as the kernel rounds it, or to the backing's end; and its loop
// number. The ioctl needs no sysfs.
Look loopStatus(int fd, Link &b, std::uint64_t &number)
{
	loop_info64 info {};
	if (ioctl(fd, LOOP_GET_STATUS64, &info) == -1) {
		// Detached, if it also has no bytes.
		std::uint64_t size = 0;
		return errno == ENXIO && ioctl(fd, BLKGETSIZE64, &size) == 0 &&
		               size == 0
		           ? Look::none
		           : Look::cannotTell;
	}
	const std::uint64_t limit = info.lo_sizelimit / sectorSize * sectorSize;
	// lo_rdevice is the backing's own device number, 0 for a file.
	b = {info.lo_rdevice != 0
	         ? blockDevice(static_cast<dev_t>(info.lo_rdevice))
	         : Object {Kind::file, static_cast<dev_t>(info.lo_device),
	                   static_cast<ino_t>(info.lo_inode)},
	     Step::loop,
	     {info.lo_offset,
	      limit == 0 ? toEnd : addCapped(info.lo_offset, limit)}};
	number = info.lo_number;
	return Look::found;
}

const KnownLoop *knownLoop(dev_t dev)
{
	for (const KnownLoop &k : tables.knownLoops) {
		if (k.dev == dev) {
			return &k;
		}
	}
	return nullptr;
}

// What the loop device o shows, through fd, or else its node; a node this
// caller may not open, or none, leaves it to sysfs, which knows only whole
// loop devices as such.
Look loopBacking(const Object &o, int fd, Link &b, std::uint64_t &number)
{
	if (const KnownLoop *k = knownLoop(o.dev)) {
		b = k->backing;
		number = k->number;
		return Look::found;
	}
	const int nodeFd =
	    fd != -1 ? fd : openDevice(o, nullptr, O_RDONLY | O_NONBLOCK);
	if (nodeFd == -1) {
		number = minor(o.dev);
		return errno == EACCES || errno == ENOENT || errno == EPERM
		           ? loopFromSysfs(o.dev, b)
		           : unopened(o, nullptr);
	}
	const Look look = loopStatus(nodeFd, b, number);
	if (nodeFd != fd) {
		static_cast<void>(close(nodeFd));
	}
	if (look == Look::found) {
		static_cast<void>(tables.knownLoops.push({o.dev, b, number}));
	}
	return look;
}

// A folder on the file system whose files have st_dev dev, found among the
// mount points here; -1 when none is (errno ENOENT), or a table cannot be
// read. A btrfs's subvolumes have numbers of their own, which mountinfo
// does not show, so each mount point is asked.
int folderOn(dev_t dev)
{
	Path &dir = tables.mountDir;
	std::string_view at;
	std::string_view line;
	if (!lines(tables.mountTable, mountinfo, at)) {
		errno = EIO;
		return -1;
	}
	Mount m {};
	while (nextLine(at, line)) {
		if (!parseMount(line, m) ||
		    (m.dev != dev && m.type != "btrfs") ||
		    !unescape(m.mountPoint, dir)) {
			continue;
		}
		const int fd =
		    open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		struct stat st {};
		if (fd != -1 && fstat(fd, &st) == 0 && st.st_dev == dev) {
			return fd;
		}
		if (fd != -1) {
			static_cast<void>(close(fd));
		}
	}
	errno = ENOENT;
	return -1;
}

// The devices of a btrfs, as its ioctls name them on any file of it.
Look btrfsMembers(int fsFd, Links &list)
{
	btrfs_ioctl_fs_info_args &fs = tables.btrfsFs;
	btrfs_ioctl_dev_info_args &dev = tables.btrfsDev;
	fs = {};
	if (ioctl(fsFd, BTRFS_IOC_FS_INFO, &fs) == -1) {
		return Look::cannotTell;
	}
	// Every id up to max_id: a device sprouted from a seed is not counted
	// in num_devices, and ids have gaps where devices were removed.
	std::uint64_t found = 0;
	for (std::uint64_t id = 1; id <= fs.max_id; ++id) {
		dev = {};
		dev.devid = id;
		if (ioctl(fsFd, BTRFS_IOC_DEV_INFO, &dev) == -1) {
			if (errno == ENODEV) {
				continue; // a device removed: ids have gaps
			}
			return Look::cannotTell;
		}
		dev.path[sizeof dev.path - 1] = '\0';
		struct stat st {};
		if (stat(reinterpret_cast<const char *>(dev.path), &st) == -1 ||
		    !S_ISBLK(st.st_mode) ||
		    !list.push({blockDevice(st.st_rdev),
		                Step::fileSystem,
		                {0, toEnd}})) {
			return Look::cannotTell;
		}
		++found;
	}
	return found >= fs.num_devices && found > 0 ? Look::found
	                                            : Look::cannotTell;
}

// What lies under a file system without a device: a btrfs's devices, or
// nothing. fd is that of a file on it, or -1.
int readable(const Object &o, int fd);

// A file on the file system dev that a loop device shows, opened by the
// backing path sysfs names: a btrfs subvolume need not be mounted itself.
// -1 when there is none.
int backingOn(dev_t dev)
{
	const Loops *loops = nullptr;
	if (loopDevices(loops) == Look::cannotTell) {
		return -1;
	}
	for (const Loop &l : *loops) {
		const Object &b = l.backing.object;
		const int fd = l.look == Look::found && b.kind == Kind::file &&
		                       b.dev == dev
		                   ? readable(b, -1)
		                   : -1;
		if (fd != -1) {
			return fd;
		}
	}
	return -1;
}

Look fileSystemUnder(const Object &o, int fd, Links &list)
{
	int fsFd = fd != -1 ? fd : folderOn(o.dev);
	fsFd = fsFd != -1 ? fsFd : backingOn(o.dev);
	if (fsFd == -1) {
		return Look::cannotTell;
	}
	struct statfs fs {};
	const bool known = fstatfs(fsFd, &fs) == 0;
	const Look look =
	    !known ? Look::cannotTell
	    : static_cast<std::uint32_t>(fs.f_type) == BTRFS_SUPER_MAGIC
	        ? btrfsMembers(fsFd, list)
	        : Look::none;
	if (fsFd != fd) {
		static_cast<void>(close(fsFd));
	}
	return look;
}

// Whether a path of a table names this block device, or this file: none
// where it names nothing or something else, cannotTell where it cannot be
// looked at.
Look names(std::string_view field, const Object &o)
{
	Path &path = tables.tablePath;
	struct stat st {};
	if (!field.starts_with('/')) {
		return Look::none;
	}
	if (!unescape(field, path)) {
		return Look::cannotTell;
	}
	if (stat(path.data(), &st) == -1) {
		if (errno == ENOENT || errno == ENOTDIR) {
			return Look::none;
		}
		noteFailure(errno, path.data());
		return Look::cannotTell;
	}
	const bool is = o.kind == Kind::block
	                    ? S_ISBLK(st.st_mode) && st.st_rdev == o.dev
	                    : S_ISREG(st.st_mode) && st.st_dev == o.dev &&
	                          st.st_ino == o.ino;
	return is ? Look::found : Look::none;
}

// Whether the mount m is from o. A device only by its number: a source is
// any text the mounter chose. A file only where the kernel reads the file
// the source names (erofs), or a FUSE daemon may (its text is the
// mounter's: one that cannot be looked at names nothing).
Look mountedFrom(const Mount &m, const Object &o)
{
	if (o.kind == Kind::block) {
		return m.dev == o.dev ? Look::found : Look::none;
	}
	if (m.type == "erofs") {
		return names(m.source, o);
	}
	return m.type.starts_with("fuse") && names(m.source, o) == Look::found
	           ? Look::found
	           : Look::none;
}

// Whether a device or a file is mounted from here, where, and by what
// path.
Look mounted(const Object &o, Reason &why, Name &path)
{
	std::string_view at;
	std::string_view line;
	if (!lines(tables.mountTable, mountinfo, at)) {
		return Look::cannotTell;
	}
	Mount m {};
	Look look = Look::none;
	while (nextLine(at, line)) {
		if (!parseMount(line, m)) {
			continue;
		}
		const Look is = mountedFrom(m, o);
		if (is == Look::found) {
			why.why = Why::mounted;
			return unescape(m.mountPoint, why.text) &&
			               unescape(m.source, path)
			           ? Look::found
			           : Look::cannotTell;
		}
		look = is == Look::cannotTell ? is : look;
	}
	return look;
}

Look swappedOn(const Object &o, Reason &why, Name &path)
{
	std::string_view at;
	std::string_view line;
	if (!lines(tables.swapTable, swaps, at)) {
		return Look::cannotTell;
	}
	Swap s {};
	Look look = Look::none;
	while (nextLine(at, line)) {
		const bool kind =
		    parseSwap(line, s) &&
		    s.type == (o.kind == Kind::block ? "partition" : "file");
		const Look is = kind ? names(s.path, o) : Look::none;
		if (is == Look::found) {
			why.why = Why::swap;
			return unescape(s.path, path) ? Look::found
			                              : Look::cannotTell;
		}
		look = is == Look::cannotTell ? is : look;
	}
	return look;
}

// A member of a mounted btrfs is listed in /sys/fs/btrfs/FSID/devices/ by
// its kernel name, which its sysfs folder's link gives.
Look btrfsMember(dev_t dev, Reason &why)
{
	SysPath name;
	if (!kernelName(dev, name)) {
		return Look::cannotTell;
	}
	const int dirFd = openKernel("/sys/fs/btrfs", O_RDONLY | O_DIRECTORY);
	if (dirFd == -1) {
		return absentOr(errno);
	}
	Dirents &d = tables.btrfsFolders;
	d = {};
	Look look = Look::none;
	while (const dirent64 *e = nextEntry(dirFd, d)) {
		SysPath link;
		if (fits(std::snprintf(
		             link.data(), link.size(), "%s/devices/%s",
		             static_cast<const char *>(e->d_name), name.data()),
		         link) &&
		    faccessat(dirFd, link.data(), F_OK, AT_SYMLINK_NOFOLLOW) ==
		        0) {
			why.why = Why::btrfsMember;
			look = Look::found;
			break;
		}
	}
	look = d.n < 0 ? Look::cannotTell : look;
	static_cast<void>(close(dirFd));
	return look;
}

// Held by a mapping or an array: its holders folder in sysfs lists them.
Look heldBy(dev_t dev, Reason &why)
{
	SysPath path;
	if (!sysfsPath(dev, "holders", path)) {
		return Look::cannotTell;
	}
	const Look look = firstEntry(path.data(), why.text);
	why.why = Why::holder;
	return look;
}

// Whether the kernel has erofs, as /proc/filesystems lists it.
Look erofsKnown()
{
	std::string_view at;
	std::string_view line;
	if (!lines(tables.fsTable, filesystems, at)) {
		return Look::cannotTell;
	}
	while (nextLine(at, line)) {
		std::string_view field;
		std::string_view last;
		while (!(field = nextField(line)).empty()) {
			last = field;
		}
		if (last == "erofs") {
			return Look::found;
		}
	}
	return Look::none;
}

// How many erofs instances of the machine are mounted straight from a file:
// each has a folder in /sys/fs/erofs, named after its device where it has
// one. -1 when it cannot be told.
int fileBackedErofs()
{
	const int dirFd = openKernel(erofsDir, O_RDONLY | O_DIRECTORY);
	if (dirFd == -1) {
		// Not there: none only while the kernel has no erofs at all.
		return errno == ENOENT && erofsKnown() == Look::none ? 0 : -1;
	}
	Dirents &d = tables.erofsFolders;
	d = {};
	int n = 0;
	while (const dirent64 *e = nextEntry(dirFd, d)) {
		SysPath dev;
		const char *name = static_cast<const char *>(e->d_name);
		if (std::strcmp(name, "features") == 0 ||
		    (fits(std::snprintf(dev.data(), dev.size(),
		                        "/sys/class/block/%s", name),
		          dev) &&
		     access(dev.data(), F_OK) == 0)) {
			continue;
		}
		++n;
	}
	n = d.n < 0 ? -1 : n;
	static_cast<void>(close(dirFd));
	return n;
}

// The fsid statfs gives an erofs that has no device: its uuid, folded as
// the kernel folds it. none when the file is no erofs image.
Look erofsFsid(int fd, fsid_t &fsid)
{
	std::array<unsigned char, erofsUuidAt + uuidSize> sb {};
	const ssize_t n = pread(fd, sb.data(), sb.size(), erofsSuper);
	if (n == -1) {
		return Look::cannotTell;
	}
	std::uint32_t magic = 0;
	std::memcpy(&magic, sb.data(), sizeof magic);
	if (n != static_cast<ssize_t>(sb.size()) || magic != erofsMagic) {
		return Look::none;
	}
	std::array<std::uint32_t, 4> u {};
	std::memcpy(u.data(), sb.data() + erofsUuidAt, uuidSize);
	fsid.__val[0] = static_cast<int>(u[0] ^ u[2]);
	fsid.__val[1] = static_cast<int>(u[1] ^ u[3]);
	return Look::found;
}

// A descriptor to read a file by: the destination's, open for writing
// only, opened again, or one of a loop device's backing by the path sysfs
// names, where it still leads to the file; -1 when there is none.
int readable(const Object &o, int fd)
{
	Path &backing = tables.readableBacking;
	if (fd != -1) {
		std::array<char, sysPathSize> self {};
		static_cast<void>(std::snprintf(self.data(), self.size(),
		                                "/proc/self/fd/%d", fd));
		const int readFd = open(self.data(), O_RDONLY | O_CLOEXEC);
		struct stat st {};
		if (readFd != -1 &&
		    (fstat(readFd, &st) == -1 || st.st_dev != o.dev ||
		     st.st_ino != o.ino)) {
			static_cast<void>(close(readFd));
			return -1;
		}
		return readFd;
	}
	const Loops *loops = nullptr;
	if (loopDevices(loops) == Look::cannotTell) {
		return -1;
	}
	for (const Loop &l : *loops) {
		SysPath attr;
		struct stat st {};
		if (l.look != Look::found || !same(l.backing.object, o) ||
		    !sysfsPath(l.device.dev, "loop/backing_file", attr) ||
		    !readPath(attr.data(), backing)) {
			continue;
		}
		backing[chomp(backing.data()).size()] = '\0';
		const int readFd = open(backing.data(), O_RDONLY | O_CLOEXEC);
		if (readFd != -1 && fstat(readFd, &st) == 0 &&
		    st.st_dev == o.dev && st.st_ino == o.ino) {
			return readFd;
		}
		if (readFd != -1) {
			static_cast<void>(close(readFd));
		}
	}
	return -1;
}

// Whether an erofs mounted from a file here has this fsid (none given:
// just count them): where, and by what path; seen counts those mounted
// here.
Look erofsMountedHere(const fsid_t *image, Reason &why, Name &path,
                      std::size_t &nSeen)
{
	std::array<dev_t, maxSeen> &seen = tables.erofsSeen;
	std::string_view at;
	std::string_view line;
	nSeen = 0;
	if (!lines(tables.mountTable, mountinfo, at)) {
		return Look::cannotTell;
	}
	Mount m {};
	while (nextLine(at, line)) {
		if (!parseMount(line, m) || m.type != "erofs" ||
		    major(m.dev) != 0) {
			continue;
		}
		dev_t *end = seen.data() + nSeen;
		if (std::find(seen.data(), end, m.dev) == end) {
			if (nSeen == seen.size()) {
				return Look::cannotTell;
			}
			seen[nSeen++] = m.dev;
		}
		if (image == nullptr) {
			continue;
		}
		// The mount point may be covered by another mount since.
		struct statfs fs {};
		struct stat st {};
		const int point =
		    unescape(m.mountPoint, why.text)
		        ? open(why.text.data(), O_PATH | O_CLOEXEC)
		        : -1;
		const bool visible = point != -1 && fstat(point, &st) == 0 &&
		                     st.st_dev == m.dev &&
		                     fstatfs(point, &fs) == 0;
		if (point != -1) {
			static_cast<void>(close(point));
		}
		if (!visible) {
			return Look::cannotTell;
		}
		if (fs.f_fsid.__val[0] == image->__val[0] &&
		    fs.f_fsid.__val[1] == image->__val[1]) {
			why.why = Why::mounted;
			return unescape(m.source, path) ? Look::found
			                                : Look::cannotTell;
		}
	}
	return Look::none;
}

// Whether a file is the image an erofs is mounted from, whatever path it
// was mounted by: the file's uuid is that erofs's fsid. cannotTell when an
// erofs mounted from a file cannot be looked at, here or in another mount
// namespace, or when /sys/fs/erofs and the mounts here do not agree. fd is
// the file's, or -1.
Look erofsImage(const Object &o, int fd, Reason &why, Name &path)
{
	std::size_t seen = 0;
	const Look listed = erofsMountedHere(nullptr, why, path, seen);
	const int instances = fileBackedErofs();
	if (listed == Look::none && seen == 0 && instances == 0) {
		return Look::none;
	}
	const int readFd = readable(o, fd);
	fsid_t image {};
	const Look isImage =
	    readFd == -1 ? Look::cannotTell : erofsFsid(readFd, image);
	if (readFd != -1) {
		static_cast<void>(close(readFd));
	}
	if (isImage != Look::found) {
		return isImage;
	}
	const Look here = erofsMountedHere(&image, why, path, seen);
	// One mounted elsewhere may be this one.
	if (here == Look::none && instances >= 0 &&
	    static_cast<std::size_t>(instances) != seen) {
		noteBlind(Blind::hiddenErofs, 0, "");
		return Look::cannotTell;
	}
	return here == Look::none && instances < 0 ? Look::cannotTell : here;
}

// The kernel's name of a device from /proc/partitions.
bool listedName(dev_t dev, Name &node)
{
	std::string_view at;
	std::string_view line;
	if (!lines(tables.partitionTable, partitions, at)) {
		return false;
	}
	Partition p {};
	while (nextLine(at, line)) {
		if (parsePartition(line, p) && p.dev == dev) {
			return fits(
			    std::snprintf(node.data(), node.size(), "/dev/%.*s",
			                  static_cast<int>(p.name.size()),
			                  p.name.data()),
			    node);
		}
	}
	return false;
}

// ---- What a file system keeps beside its own device: an XFS's log and
// realtime devices, an ext4's external journal, written as its files are.

// The block device a path of a mount's options names ("/dev/sdc"), added
// as storage of the file system; any other path cannot tell.
Look besideAt(std::string_view field, Links &list)
{
	Path &path = tables.besidePath;
	struct stat st {};
	return field.starts_with('/') && unescape(field, path) &&
	               stat(path.data(), &st) == 0 && S_ISBLK(st.st_mode) &&
	               list.push({blockDevice(st.st_rdev),
	                          Step::fileSystem,
	                          {0, toEnd}})
	           ? Look::found
	           : Look::cannotTell;
}

// The mount here of the file system whose files have st_dev dev.
Look mountOf(dev_t dev, Mount &m)
{
	std::string_view at;
	std::string_view line;
	if (!lines(tables.mountTable, mountinfo, at)) {
		return Look::cannotTell;
	}
	while (nextLine(at, line)) {
		if (parseMount(line, m) && m.dev == dev) {
			return Look::found;
		}
	}
	return Look::none;
}

// An XFS's log and realtime devices, as the options of its mount name them
// ("logdev=/dev/sdc,rtdev=/dev/sdd"). One mounted only where its options
// cannot be seen cannot tell.
Look xfsDevices(dev_t dev, Links &list)
{
	constexpr std::array<std::string_view, 2> keys {"logdev=", "rtdev="};
	Mount m {};
	if (mountOf(dev, m) != Look::found) {
		return Look::cannotTell;
	}
	// The kernel escapes a comma of a path.
	Look look = Look::none;
	std::string_view rest = m.options;
	while (!rest.empty() && look != Look::cannotTell) {
		const std::size_t comma = rest.find(',');
		const std::string_view option = slice(rest, 0, comma);
		rest = comma == std::string_view::npos ? std::string_view()
		                                       : slice(rest, comma + 1);
		for (const std::string_view key : keys) {
			look = option.starts_with(key)
			           ? besideAt(slice(option, key.size()), list)
			           : look;
		}
	}
	return look;
}

// Whether a journal that jbd2 lists is one inside the file system on the
// device `fs`: named after that device and the journal's inode, "sdb1-8".
// An external journal is named after its own device.
bool inside(std::string_view journal, std::string_view fs)
{
	return journal.starts_with(fs) && journal.size() > fs.size() + 1 &&
	       journal[fs.size()] == '-' &&
	       slice(journal, fs.size() + 1).find_first_not_of("0123456789") ==
	           std::string_view::npos;
}

// The name of the thread whose pid `task` gives, as /proc names it; empty
// where it cannot be read, as where the pid is 0 (the thread is outside
// this pid namespace).
std::string_view threadName(const Attr &task, Attr &comm)
{
	SysPath path;
	std::uint64_t pid = 0;
	return decimal(task.data(), pid) && pid != 0 &&
	               fits(std::snprintf(path.data(), path.size(),
	                                  "/proc/%llu/comm",
	                                  static_cast<unsigned long long>(pid)),
	                    path) &&
	               readAttr(path.data(), comm)
	           ? chomp(comm.data())
	           : std::string_view();
}

// The journal that the jbd2 thread whose pid `task` gives writes, as
// /proc/fs/jbd2 lists it: none when it lies inside the file system on the
// device `fs`, found with its name in journal when it is an external one.
// The thread is "jbd2/" and that name, which may be cut to 15 characters:
// one that long is that of the one journal whose name starts so. Without
// the thread, only the file system's own journal listed there tells.
Look jbd2Journal(const Attr &task, std::string_view fs, SysPath &journal)
{
	Attr comm;
	const std::string_view thread = threadName(task, comm);
	const bool named = thread.starts_with(jbd2Prefix);
	const std::string_view name = slice(thread, jbd2Prefix.size());
	const bool cut = thread.size() == commCut;
	const int dirFd = open(jbd2Dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirFd == -1) {
		return Look::cannotTell;
	}
	Dirents &d = tables.journals;
	d = {};
	std::size_t matches = 0;
	bool own = false;
	while (const dirent64 *e = nextEntry(dirFd, d)) {
		const std::string_view entry =
		    static_cast<const char *>(e->d_name);
		own = own || inside(entry, fs);
		if (named && !name.empty() &&
		    (entry == name || (cut && entry.starts_with(name)))) {
			++matches;
			std::copy_n(entry.data(), entry.size() + 1,
			            journal.data());
		}
	}
	const bool listed = d.n >= 0;
	static_cast<void>(close(dirFd));
	if (!listed || (named ? matches != 1 : !own)) {
		return Look::cannotTell;
	}
	return !named || inside(journal.data(), fs) ? Look::none : Look::found;
}

// The external journal of an ext4 (or ext3) on the device named `fs`:
// /sys/fs/ext4/NAME/journal_task is "<none>" without a journal, else the
// pid of the jbd2 thread that writes it. The journal's device is the one
// of its name.
Look ext4Journal(const char *fs, Links &list)
{
	SysPath path;
	Attr text;
	if (!fits(std::snprintf(path.data(), path.size(),
	                        "/sys/fs/ext4/%s/journal_task", fs),
	          path) ||
	    !readAttr(path.data(), text)) {
		return Look::cannotTell;
	}
	if (chomp(text.data()) == "<none>") {
		return Look::none;
	}
	SysPath journal;
	const Look look = jbd2Journal(text, fs, journal);
	dev_t dev = 0;
	if (look != Look::found) {
		return look;
	}
	return fits(std::snprintf(path.data(), path.size(),
	                          "/sys/class/block/%s/dev", journal.data()),
	            path) &&
	               readAttr(path.data(), text) &&
	               deviceNumber(chomp(text.data()), dev) &&
	               list.push(
	                   {blockDevice(dev), Step::fileSystem, {0, toEnd}})
	           ? Look::found
	           : Look::cannotTell;
}

// A little-endian number of n bytes.
std::uint32_t littleEndian(const unsigned char *at, std::size_t n)
{
	std::uint32_t value = 0;
	for (std::size_t i = n; i > 0; --i) {
		value = value << unsigned {CHAR_BIT} | at[i - 1];
	}
	return value;
}

// Without sysfs, root reads an ext4's superblock: none when it has no
// journal or one inside it (a journal inode). The device number it keeps
// of an external journal's device may be older than the one mounted.
Look ext4Journaled(dev_t dev)
{
	std::array<unsigned char, ext4InodeAt + 4> sb {};
	const int fd = openDevice(blockDevice(dev), nullptr, O_RDONLY);
	if (fd == -1) {
		return Look::cannotTell;
	}
	const ssize_t n = pread(fd, sb.data(), sb.size(), ext4SuperAt);
	static_cast<void>(close(fd));
	if (n != static_cast<ssize_t>(sb.size()) ||
	    littleEndian(sb.data() + ext4MagicAt, 2) != ext4Magic) {
		return Look::cannotTell;
	}
	const bool journal =
	    (littleEndian(sb.data() + ext4CompatAt, 4) & ext4HasJournal) != 0;
	return !journal || littleEndian(sb.data() + ext4InodeAt, 4) != 0
	           ? Look::none
	           : Look::cannotTell;
}

// What the file system on the device dev keeps beside it. An XFS or an
// ext4 mounted from a device has a folder of its name in /sys/fs/TYPE;
// without sysfs, its mount here tells its type.
Look besideDevice(dev_t dev, Links &list)
{
	SysPath fs;
	SysPath dir;
	if (!kernelName(dev, fs)) {
		Mount m {};
		if (mountOf(dev, m) != Look::found) {
			return Look::cannotTell;
		}
		return m.type == "xfs" ? xfsDevices(dev, list)
		       : m.type == "ext4" || m.type == "ext3" ||
		               m.type == "ext2"
		           ? ext4Journaled(dev)
		           : Look::none;
	}
	for (const char *type : {"xfs", "ext4"}) {
		if (!fits(std::snprintf(dir.data(), dir.size(), "/sys/fs/%s/%s",
		                        type, fs.data()),
		          dir)) {
			return Look::cannotTell;
		}
		if (access(dir.data(), F_OK) == 0) {
			return type[0] == 'x' ? xfsDevices(dev, list)
			                      : ext4Journal(fs.data(), list);
		}
		if (errno != ENOENT) {
			return Look::cannotTell;
		}
	}
	return Look::none;
}

// A loop device /proc/partitions lists as loopN: what it shows, asked
// through the node its name gives, which is the device if its ioctl tells
// the number of that name; one asked already is not asked again. As a
// user, sysfs tells. A look that fails says why.
Loop listedLoop(const Partition &p)
{
	Name &node = tables.listedNode;
	Loop l {blockDevice(p.dev), Look::cannotTell, {}, Blind::none, 0};
	std::uint64_t named = 0;
	std::uint64_t number = 0;
	const bool numbered = decimal(slice(p.name, loopPrefix.size()), named);
	const KnownLoop *k = knownLoop(p.dev);
	if (numbered && k != nullptr && k->number == named) {
		l.look = Look::found;
		l.backing = k->backing;
		return l;
	}
	const int fd =
	    numbered &&
	            fits(std::snprintf(node.data(), node.size(), "/dev/%.*s",
	                               static_cast<int>(p.name.size()),
	                               p.name.data()),
	                 node)
	        ? open(node.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
	        : -1;
	if (fd != -1) {
		l.look = loopStatus(fd, l.backing, number);
		static_cast<void>(close(fd));
		l.look = l.look == Look::found && number != named
		             ? Look::cannotTell
		             : l.look;
		if (l.look == Look::found) {
			static_cast<void>(
			    tables.knownLoops.push({p.dev, l.backing, number}));
		}
	} else if (errno == EACCES || errno == ENOENT || errno == EPERM) {
		l.look = loopFromSysfs(p.dev, l.backing);
	} else {
		noteFailure(errno, node.data());
	}
	if (l.look == Look::cannotTell) {
		l.blind = lastBlind().blind;
		l.err = lastBlind().err;
	}
	return l;
}

} // namespace

Look under(const Object &o, int fd, Links &list)
{
	switch (o.kind) {
	case Kind::file:
		// Somewhere in its file system: where, only the file system
		// knows.
		return list.push({{Kind::fileSystem, o.dev, 0},
		                  Step::fileSystem,
		                  {0, toEnd}})
		           ? Look::found
		           : Look::cannotTell;
	case Kind::fileSystem:
		if (major(o.dev) == 0) {
			return fileSystemUnder(o, fd, list);
		}
		// Its device, and what it keeps beside; where that cannot be
		// told, an object that cannot be looked under stands for it, so
		// that the device stays in sight.
		if (o.ino == besideIno ||
		    !list.push(
		        {blockDevice(o.dev), Step::fileSystem, {0, toEnd}})) {
			return Look::cannotTell;
		}
		return besideDevice(o.dev, list) != Look::cannotTell ||
		               list.push({{Kind::fileSystem, o.dev, besideIno},
		                          Step::fileSystem,
		                          {0, toEnd}})
		           ? Look::found
		           : Look::cannotTell;
	case Kind::block:
		break;
	case Kind::character:
	case Kind::other:
		return Look::none;
	}
	// A loop device whose minor is its loop number is a whole one: its
	// partitions, where loop devices have some, take other minors. Any
	// other is placed by sysfs.
	Link b {};
	std::uint64_t number = 0;
	const Look loop = major(o.dev) == LOOP_MAJOR
	                      ? loopBacking(o, fd, b, number)
	                      : Look::none;
	const Look part = loop == Look::found && number == minor(o.dev)
	                      ? Look::none
	                      : partition(o.dev, list);
	if (part != Look::none || loop != Look::found) {
		return part != Look::none ? part : loop;
	}
	return list.push(b) ? Look::found : Look::cannotTell;
}

Look partitionsOf(const Object &o, Links &list)
{
	if (o.kind != Kind::block) {
		return Look::none;
	}
	// The partitions are folders named after the disk: sdb1, loop0p1.
	SysPath dir;
	SysPath name;
	if (!sysfsPath(o.dev, "", dir) || !kernelName(o.dev, name)) {
		return Look::cannotTell;
	}
	const char *disk = name.data();
	if (!ownFolder(o.dev)) {
		return Look::cannotTell;
	}
	const int dirFd = openKernel(dir.data(), O_RDONLY | O_DIRECTORY);
	if (dirFd == -1) {
		return Look::cannotTell;
	}
	Look look = Look::none;
	Dirents &d = tables.partitionFolders;
	d = {};
	while (const dirent64 *e = nextEntry(dirFd, d)) {
		const std::string_view entry =
		    static_cast<const char *>(e->d_name);
		if (!entry.starts_with(disk) ||
		    entry.size() == std::strlen(disk)) {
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
		    !list.push({blockDevice(dev),
		                Step::partition,
		                {sectors(start),
		                 addCapped(sectors(start), sectors(size))}})) {
			look = Look::cannotTell;
			break;
		}
		look = Look::found;
	}
	look = d.n < 0 ? Look::cannotTell : look;
	static_cast<void>(close(dirFd));
	return look;
}

Look loopDevices(const Loops *&loops)
{
	Loops &all = tables.loops;
	Look &listed = tables.loopsListed;
	loops = &all;
	if (tables.loopsDone) {
		return listed;
	}
	tables.loopsDone = true;
	std::string_view at;
	std::string_view line;
	if (!lines(tables.partitionTable, partitions, at)) {
		listed = Look::cannotTell;
		return listed;
	}
	Partition p {};
	listed = Look::none;
	while (nextLine(at, line)) {
		if (!parsePartition(line, p) || major(p.dev) != LOOP_MAJOR ||
		    !p.name.starts_with(loopPrefix) ||
		    slice(p.name, loopPrefix.size())
		            .find_first_not_of("0123456789") !=
		        std::string_view::npos) {
			continue;
		}
		const Loop l = listedLoop(p);
		// Detached since /proc/partitions listed it.
		if (l.look == Look::none) {
			continue;
		}
		if (!all.push(l)) {
			listed = Look::cannotTell;
			break;
		}
		listed = Look::found;
	}
	return listed;
}

Look othersHold(int fd)
{
	// A lease broken in the moment it is held raises SIGWINCH, which is
	// ignored, not SIGIO, which would end the run.
	if (fcntl(fd, F_SETSIG, SIGWINCH) == -1) {
		return Look::cannotTell;
	}
	if (fcntl(fd, F_SETLEASE, F_WRLCK) == -1) {
		return errno == EAGAIN || errno == EBUSY ? Look::found
		                                         : Look::cannotTell;
	}
	static_cast<void>(fcntl(fd, F_SETLEASE, F_UNLCK));
	return Look::none;
}

Look claimOf(const Object &o, const char *path)
{
	if (o.kind != Kind::block) {
		return Look::none;
	}
	// O_EXCL without O_CREAT claims a block device, as mount, swapon,
	// md, device-mapper and mkfs do, and fails with EBUSY while another
	// holds it.
	const int fd = openDevice(o, path, O_RDONLY | O_EXCL | O_NONBLOCK);
	if (fd == -1) {
		return errno == EBUSY ? Look::found : unopened(o, path);
	}
	static_cast<void>(close(fd));
	return Look::none;
}

Look hold(const Object &o, int fd, int &held)
{
	SysPath self;
	if (fd != -1 && !fits(std::snprintf(self.data(), self.size(),
	                                    "/proc/self/fd/%d", fd),
	                      self)) {
		return Look::cannotTell;
	}
	// Read-only, a claim can be held on a read-only device too.
	held =
	    openDevice(o, fd != -1 ? self.data() : nullptr, O_RDONLY | O_EXCL);
	if (held == -1) {
		return errno == EBUSY ? Look::found : unopened(o, nullptr);
	}
	return Look::none;
}

Look seenClaimed(const Object &o, Reason &why)
{
	Name &source = tables.claimSource;
	const Look m = mounted(o, why, source);
	if (m == Look::found) {
		return m;
	}
	const Look s = swappedOn(o, why, source);
	if (s == Look::found) {
		return s;
	}
	const Look b = btrfsMember(o.dev, why);
	if (b == Look::found) {
		return b;
	}
	const Look h = heldBy(o.dev, why);
	if (h == Look::found) {
		return h;
	}
	why.why = Why::exclusive;
	const std::array<Look, 4> looks {m, s, b, h};
	return std::find(looks.begin(), looks.end(), Look::cannotTell) !=
	               looks.end()
	           ? Look::cannotTell
	           : Look::none;
}

Look fileInUse(const Object &o, int fd, Reason &why, Name &path)
{
	const Look swap = swappedOn(o, why, path);
	if (swap != Look::none) {
		return swap;
	}
	const Look mount = mounted(o, why, path);
	return mount != Look::none ? mount : erofsImage(o, fd, why, path);
}

Look onDevtmpfs(int dirFd)
{
	struct statfs fs {};
	struct stat st {};
	if (fstatfs(dirFd, &fs) == -1) {
		return Look::cannotTell;
	}
	// devtmpfs is a tmpfs, or a ramfs where the kernel has no tmpfs; only
	// the mount table tells it from another.
	const auto type = static_cast<std::uint32_t>(fs.f_type);
	if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) {
		return Look::none;
	}
	if (fstat(dirFd, &st) == -1) {
		return Look::cannotTell;
	}
	std::string_view at;
	std::string_view line;
	if (!lines(tables.mountTable, mountinfo, at)) {
		return Look::cannotTell;
	}
	// A folder of a file system no mount here shows (unmounted, lazily,
	// while still open) may be a devtmpfs all the same.
	Mount m {};
	Look look = Look::cannotTell;
	while (nextLine(at, line)) {
		if (parseMount(line, m) && m.dev == st.st_dev) {
			if (m.type == "devtmpfs") {
				return Look::found;
			}
			look = Look::none;
		}
	}
	return look;
}

Look cacheUnit(const Object &o, int fd, std::uint64_t &unit)
{
	const long page = sysconf(_SC_PAGESIZE);
	int size = 0;
	const int nodeFd =
	    fd != -1 ? fd : openDevice(o, nullptr, O_RDONLY | O_NONBLOCK);
	bool known = nodeFd != -1 && ioctl(nodeFd, BLKSSZGET, &size) == 0;
	if (nodeFd != -1 && nodeFd != fd) {
		static_cast<void>(close(nodeFd));
	}
	// A node this caller may not open: sysfs tells, the disk's queue for
	// a partition.
	std::uint64_t n = 0;
	if (!known && (sysfsNumber(o.dev, "queue/logical_block_size", n) ||
	               sysfsNumber(o.dev, "../queue/logical_block_size", n))) {
		size = static_cast<int>(std::min<std::uint64_t>(n, INT32_MAX));
		known = true;
	}
	// Both are powers of two, which the writes' rounding counts on.
	const auto isPower = [](long v) { return v > 0 && (v & (v - 1)) == 0; };
	if (!known || !isPower(page) || !isPower(size)) {
		return unopened(o, nullptr);
	}
	unit = std::max(static_cast<std::uint64_t>(page),
	                static_cast<std::uint64_t>(size));
	return Look::found;
}

void forgetBlindness()
{
	forgetBlind();
}

const Blindness &blindness()
{
	return lastBlind();
}

void nodeOf(const Object &o, Name &node)
{
	for (const KnownNode &k : tables.knownNodes) {
		if (o.kind == Kind::block && k.dev == o.dev) {
			std::copy_n(k.node.data(), k.node.size(), node.data());
			return;
		}
	}
	Attr text;
	if (o.kind == Kind::block && sysfsText(o.dev, "uevent", text)) {
		const std::string_view name = devName(text.data());
		KnownNode k {o.dev, {}};
		if (!name.empty() &&
		    fits(std::snprintf(node.data(), node.size(), "/dev/%.*s",
		                       static_cast<int>(name.size()),
		                       name.data()),
		         node)) {
			if (fits(std::snprintf(k.node.data(), k.node.size(),
			                       "%s", node.data()),
			         k.node)) {
				static_cast<void>(tables.knownNodes.push(k));
			}
			return;
		}
	}
	// Without sysfs, a device that has a capacity is named in
	// /proc/partitions; udev links every device by its number.
	if (!listedName(o.dev, node)) {
		static_cast<void>(std::snprintf(node.data(), node.size(),
		                                "/dev/block/%u:%u",
		                                major(o.dev), minor(o.dev)));
	}
}

Look fileBackedMounts()
{
	const int n = fileBackedErofs();
	return n < 0 ? Look::cannotTell : n > 0 ? Look::found : Look::none;
}

bool mountLines(std::string_view &at)
{
	return lines(tables.mountTable, mountinfo, at);
}

int backingFile(const Object &o)
{
	return readable(o, -1);
}
