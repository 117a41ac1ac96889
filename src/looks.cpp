// SPDX-License-Identifier: MIT
//
// Storage as the running system shows it: the device nodes and their
// ioctls first (a loop device's backing, a btrfs's devices, whether a device
// is claimed), sysfs for partitions and what else only it tells, /proc for
// mounts, swap areas and the devices that have a capacity, and a write
// lease for whether anything else holds a file open. A look answers none
// only where the system says there is nothing.

#include "looks.hpp"

#include "erofs.hpp"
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
constexpr std::string_view loopPrefix = "loop";
constexpr std::string_view deleted = " (deleted)";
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

using SysPath = std::array<char, sysPathSize>;

// A loop device's status and the node a uevent names, asked once a run.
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

// The buffers the looks fill, each its own: zero-initialised, in .bss,
// off a stack that may be 32 KiB.
struct Tables {
	Bounded<KnownLoop, maxLoops> knownLoops;
	Bounded<KnownNode, maxKnown> knownNodes;
	Name deviceNode;    // a device opened by its node
	Name unopenedNode;  // a device that could not be opened
	Name loopNode;      // a loop device's node, by its kernel name
	Name unreachedNode; // a loop device whose backing is out of reach
	Path backingName;   // a loop device's backing as sysfs names it
	Path openedBacking; // a backing opened by that name
	Path mountDir;      // a mount point looked at for a file system
	Path tablePath;     // a path a table names
	Path besidePath;    // a device a file system writes beside
	Name claimSource;   // the source of a mount that claims a device
	btrfs_ioctl_fs_info_args btrfsFs;
	btrfs_ioctl_dev_info_args btrfsDev;
	Folder btrfsFolders;
	Folder journals;
	Folder partitionFolders;
	Loops loops; // every attached loop device, listed once a run
	Look loopsListed;
	bool loopsDone;
};
constinit Tables tables {};

Look foundIf(bool seen)
{
	return seen ? Look::found : Look::cannotTell;
}

Object blockDevice(dev_t dev)
{
	return {Kind::block, dev, 0};
}

// o as storage that a file system writes: all of it.
bool below(const Object &o, Links &list)
{
	return list.push({o, Step::fileSystem, {0, toEnd}});
}

// The block device at path, as storage that a file system writes.
bool storageAt(const char *path, Links &list)
{
	struct stat st {};
	return stat(path, &st) == 0 && S_ISBLK(st.st_mode) &&
	       below(blockDevice(st.st_rdev), list);
}

Look noneIf(bool absent)
{
	return absent ? Look::none : Look::cannotTell;
}

// A count of 512-byte sectors as bytes.
std::uint64_t sectors(std::uint64_t n)
{
	return n > toEnd / sectorSize ? toEnd : n * sectorSize;
}

// /dev/NAME, the node a kernel name gives.
bool devNode(std::string_view name, Name &node)
{
	return fits(std::snprintf(node.data(), node.size(), "/dev/%.*s",
	                          static_cast<int>(name.size()), name.data()),
	            node);
}

// /sys/dev/block/MAJ:MIN/name; the device's own folder for "".
bool sysfsPath(dev_t dev, const char *name, SysPath &path)
{
	return fits(std::snprintf(path.data(), path.size(),
	                          "/sys/dev/block/%u:%u/%s", major(dev),
	                          minor(dev), name),
	            path);
}

template <std::size_t size>
bool sysfsText(dev_t dev, const char *name, std::array<char, size> &text)
{
	SysPath path;
	if (!sysfsPath(dev, name, path)) {
		errno = ENAMETOOLONG;
		return false;
	}
	return readText(path.data(), text);
}

bool sysfsNumber(dev_t dev, const char *name, std::uint64_t &value)
{
	Attr text;
	return sysfsText(dev, name, text) && decimal(text.data(), value);
}

bool sysfsDevice(dev_t dev, const char *name, dev_t &told)
{
	Attr text;
	return sysfsText(dev, name, text) &&
	       deviceNumber(chomp(text.data()), told);
}

// Opens a block device by a path or by its node, where it is that device;
// -1 when it cannot, errno saying why.
int openDevice(const Object &o, const char *path, int flags)
{
	Name &node = tables.deviceNode;
	if (path == nullptr) {
		nodeOf(o, node);
		path = node.data();
	}
	return openAs(path, flags, o);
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

// The kernel's name of a device ("sdb"), as the link /sys/dev/block/MAJ:MIN
// (read in that folder of sysfs) names its folder, and whether that lies in
// a disk's folder, as a partition's does, not straight in a folder "block".
bool kernelName(dev_t dev, SysPath &name, bool *inDisk = nullptr)
{
	SysPath link;
	SysPath target;
	if (!fits(std::snprintf(link.data(), link.size(), "%u:%u", major(dev),
	                        minor(dev)),
	          link)) {
		return false;
	}
	const int dirFd = openKernel("/sys/dev/block", O_RDONLY | O_DIRECTORY);
	if (dirFd == -1) {
		return false;
	}
	const ssize_t n =
	    readlinkat(dirFd, link.data(), target.data(), target.size());
	static_cast<void>(close(dirFd));
	if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
		return false;
	}
	const std::string_view t(target.data(), static_cast<std::size_t>(n));
	const std::size_t last = t.rfind('/');
	const std::string_view base = slice(t, last + 1);
	std::copy_n(base.data(), base.size(), name.data());
	name[base.size()] = '\0';
	if (inDisk != nullptr) {
		*inDisk = !slice(t, 0, last).ends_with("/block");
	}
	return last != std::string_view::npos && !base.empty();
}

// Whether the sysfs folder of dev is that device's, as its "dev"
// attribute says: another folder bound over it would tell another's.
bool ownFolder(dev_t dev)
{
	dev_t told = 0;
	return sysfsDevice(dev, "dev", told) && told == dev;
}

// Where the partition part lies on its disk, from its start and size in
// 512-byte sectors, added as a link to `to`: its disk, or itself.
Look placed(dev_t part, dev_t to, Links &list)
{
	std::uint64_t start = 0;
	std::uint64_t size = 0;
	return foundIf(sysfsNumber(part, "start", start) &&
	               sysfsNumber(part, "size", size) &&
	               list.push({blockDevice(to),
	                          Step::partition,
	                          {sectors(start),
	                           addCapped(sectors(start), sectors(size))}}));
}

// The disk a partition lies on, and where. A whole disk only where two
// looks agree: no partition attribute, and a folder of its own in a
// folder "block".
Look partition(dev_t dev, Links &list)
{
	Attr text;
	dev_t disk = 0;
	if (!ownFolder(dev)) {
		return Look::cannotTell;
	}
	if (!sysfsText(dev, "partition", text)) {
		SysPath name;
		bool inDisk = true;
		return noneIf(errno == ENOENT &&
		              kernelName(dev, name, &inDisk) && !inDisk);
	}
	return sysfsDevice(dev, "../dev", disk) ? placed(dev, disk, list)
	                                        : Look::cannotTell;
}

// A loop device's backing as sysfs names it, without its line end.
bool backingPath(dev_t dev, Path &path)
{
	if (!sysfsText(dev, "loop/backing_file", path)) {
		return false;
	}
	path[chomp(path.data()).size()] = '\0';
	return true;
}

// For a caller that may not open the node: the backing sysfs names, looked
// up by that path, with offset and size. One gone or out of reach cannot
// be told.
Look loopFromSysfs(dev_t dev, Link &backing)
{
	Path &name = tables.backingName;
	std::uint64_t size = 0;
	if (!backingPath(dev, name)) {
		// No loop folder: detached, when the device has no size.
		return noneIf(errno == ENOENT &&
		              sysfsNumber(dev, "size", size) && size == 0);
	}
	struct stat st {};
	const bool gone = std::string_view(name.data()).ends_with(deleted);
	if (gone || stat(name.data(), &st) == -1) {
		const int err = errno;
		Name &node = tables.unreachedNode;
		nodeOf(blockDevice(dev), node);
		if (gone || err == ENOENT || err == EACCES || err == ENOTDIR) {
			noteBlind(Blind::outOfReach, err, node.data());
		} else {
			noteFailure(err, name.data());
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
		return noneIf(errno == ENXIO &&
		              ioctl(fd, BLKGETSIZE64, &size) == 0 && size == 0);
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

// What the loop device o shows and its loop number, asked once a run:
// through fd, else its node, checked to be the device, or, given its
// kernel name ("loop3"), the node of that name, which is the device only
// where its ioctl tells that number. A node this caller may not open, or
// none, leaves it to sysfs, which knows only whole loop devices as such.
Look loopAt(const Object &o, int fd, std::string_view name, Link &b,
            std::uint64_t &number)
{
	Name &node = tables.loopNode;
	std::uint64_t named = 0;
	const bool byName = !name.empty();
	if (byName && !decimal(slice(name, loopPrefix.size()), named)) {
		return Look::cannotTell;
	}
	for (const KnownLoop &k : tables.knownLoops) {
		if (k.dev == o.dev && (!byName || k.number == named)) {
			b = k.backing;
			number = k.number;
			return Look::found;
		}
	}
	int nodeFd = fd;
	if (fd == -1 && byName) {
		errno = ENAMETOOLONG;
		nodeFd =
		    devNode(name, node)
		        ? open(node.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
		        : -1;
	} else if (fd == -1) {
		nodeFd = openDevice(o, nullptr, O_RDONLY | O_NONBLOCK);
	}
	if (nodeFd == -1) {
		number = minor(o.dev);
		return errno == EACCES || errno == ENOENT || errno == EPERM
		           ? loopFromSysfs(o.dev, b)
		           : unopened(o, byName ? node.data() : nullptr);
	}
	Look look = loopStatus(nodeFd, b, number);
	if (nodeFd != fd) {
		static_cast<void>(close(nodeFd));
	}
	look = look == Look::found && byName && number != named
	           ? Look::cannotTell
	           : look;
	if (look == Look::found) {
		static_cast<void>(tables.knownLoops.push({o.dev, b, number}));
	}
	return look;
}

// A mount point here on the file system whose files have st_dev dev; -1
// when none is (errno ENOENT). A btrfs's subvolumes have numbers of their
// own, which mountinfo does not show, so each of its mount points is asked.
int folderOn(dev_t dev)
{
	Path &dir = tables.mountDir;
	std::string_view at;
	Mount m {};
	if (!procTable(Proc::mounts, at)) {
		errno = EIO;
		return -1;
	}
	while (nextRow(at, m)) {
		const int fd = (m.dev == dev || m.type == "btrfs") &&
		                       unescape(m.mountPoint, dir)
		                   ? openAs(dir.data(), O_RDONLY | O_DIRECTORY,
		                            {Kind::fileSystem, dev, 0})
		                   : -1;
		if (fd != -1) {
			return fd;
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
				continue;
			}
			return Look::cannotTell;
		}
		dev.path[sizeof dev.path - 1] = '\0';
		if (!storageAt(reinterpret_cast<const char *>(dev.path),
		               list)) {
			return Look::cannotTell;
		}
		++found;
	}
	return foundIf(found >= fs.num_devices && found > 0);
}

// A btrfs's devices, or nothing, asked through fd (a file on it), else a
// mount point, else a file on it that a loop device shows (a subvolume
// need not be mounted).
Look fileSystemUnder(const Object &o, int fd, Links &list)
{
	int fsFd = fd != -1 ? fd : folderOn(o.dev);
	fsFd = fsFd != -1 ? fsFd : backingFile(o);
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

// Whether a path of a table names o; cannotTell where it cannot be looked
// at.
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
	return shows(st, o) ? Look::found : Look::none;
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

// Whether o is mounted from here, where, and by what path.
Look mounted(const Object &o, Reason &why, Name &path)
{
	std::string_view at;
	Mount m {};
	Look look = Look::none;
	if (!procTable(Proc::mounts, at)) {
		return Look::cannotTell;
	}
	while (nextRow(at, m)) {
		const Look is = mountedFrom(m, o);
		if (is == Look::found) {
			why.why = Why::mounted;
			return foundIf(unescape(m.mountPoint, why.text) &&
			               unescape(m.source, path));
		}
		look = is == Look::cannotTell ? is : look;
	}
	return look;
}

Look swappedOn(const Object &o, Reason &why, Name &path)
{
	std::string_view at;
	Swap s {};
	Look look = Look::none;
	if (!procTable(Proc::swaps, at)) {
		return Look::cannotTell;
	}
	while (nextRow(at, s)) {
		const Look is =
		    s.type == (o.kind == Kind::block ? "partition" : "file")
		        ? names(s.path, o)
		        : Look::none;
		if (is == Look::found) {
			why.why = Why::swap;
			return foundIf(unescape(s.path, path));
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
	Folder &f = tables.btrfsFolders;
	if (!kernelName(dev, name)) {
		return Look::cannotTell;
	}
	if (!openFolder("/sys/fs/btrfs", f)) {
		return noneIf(errno == ENOENT);
	}
	Look look = Look::none;
	while (const char *fsid = nextEntry(f)) {
		SysPath link;
		if (fits(std::snprintf(link.data(), link.size(),
		                       "%s/devices/%s", fsid, name.data()),
		         link) &&
		    faccessat(f.fd, link.data(), F_OK, AT_SYMLINK_NOFOLLOW) ==
		        0) {
			why.why = Why::btrfsMember;
			look = Look::found;
			break;
		}
	}
	return closeFolder(f, look);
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

// The kernel's name of a device from /proc/partitions, as a node.
bool listedName(dev_t dev, Name &node)
{
	std::string_view at;
	Partition p {};
	if (!procTable(Proc::partitions, at)) {
		return false;
	}
	while (nextRow(at, p)) {
		if (p.dev == dev) {
			return devNode(p.name, node);
		}
	}
	return false;
}

// ---- What a file system keeps beside its own device: an XFS's log and
// realtime devices, an ext4's external journal, written as its files are.

// The mount here of the file system whose files have st_dev dev.
Look mountOf(dev_t dev, Mount &m)
{
	std::string_view at;
	if (!procTable(Proc::mounts, at)) {
		return Look::cannotTell;
	}
	while (nextRow(at, m)) {
		if (m.dev == dev) {
			return Look::found;
		}
	}
	return Look::none;
}

// An XFS's log and realtime devices, as the options of its mount name them
// ("logdev=/dev/sdc,rtdev=/dev/sdd"), each a block device; one mounted only
// where its options cannot be seen cannot tell.
Look xfsDevices(dev_t dev, Links &list)
{
	constexpr std::array<std::string_view, 2> keys {"logdev=", "rtdev="};
	Path &path = tables.besidePath;
	Mount m {};
	if (mountOf(dev, m) != Look::found) {
		return Look::cannotTell;
	}
	// The kernel escapes a comma of a path.
	Look look = Look::none;
	std::string_view rest = m.options;
	while (!rest.empty() && look != Look::cannotTell) {
		const std::string_view option = nextOption(rest);
		for (const std::string_view key : keys) {
			const std::string_view at = slice(option, key.size());
			look = option.starts_with(key)
			           ? foundIf(at.starts_with('/') &&
			                     unescape(at, path) &&
			                     storageAt(path.data(), list))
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
	               readText(path.data(), comm)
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
	Folder &f = tables.journals;
	const std::string_view thread = threadName(task, comm);
	const bool named = thread.starts_with(jbd2Prefix);
	const std::string_view name = slice(thread, jbd2Prefix.size());
	const bool cut = thread.size() == commCut;
	if (!openFolder("/proc/fs/jbd2", f)) {
		return Look::cannotTell;
	}
	std::size_t matches = 0;
	bool own = false;
	while (const char *e = nextEntry(f)) {
		const std::string_view entry = e;
		own = own || inside(entry, fs);
		if (named && !name.empty() &&
		    (entry == name || (cut && entry.starts_with(name)))) {
			++matches;
			std::copy_n(entry.data(), entry.size() + 1,
			            journal.data());
		}
	}
	if (closeFolder(f, Look::none) == Look::cannotTell ||
	    (named ? matches != 1 : !own)) {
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
	    !readText(path.data(), text)) {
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
	return foundIf(
	    fits(std::snprintf(path.data(), path.size(),
	                       "/sys/class/block/%s/dev", journal.data()),
	         path) &&
	    readText(path.data(), text) &&
	    deviceNumber(chomp(text.data()), dev) &&
	    below(blockDevice(dev), list));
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
	return noneIf(!journal ||
	              littleEndian(sb.data() + ext4InodeAt, 4) != 0);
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

} // namespace

Look under(const Object &o, int fd, Links &list)
{
	switch (o.kind) {
	case Kind::file:
		// Where in its file system, only the file system knows.
		return foundIf(below({Kind::fileSystem, o.dev, 0}, list));
	case Kind::fileSystem:
		if (major(o.dev) == 0) {
			return fileSystemUnder(o, fd, list);
		}
		// Its device, and what it keeps beside; where that cannot be
		// told, an object that cannot be looked under stands for it, so
		// that the device stays in sight.
		if (o.ino == besideIno || !below(blockDevice(o.dev), list)) {
			return Look::cannotTell;
		}
		return foundIf(
		    besideDevice(o.dev, list) != Look::cannotTell ||
		    below({Kind::fileSystem, o.dev, besideIno}, list));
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
	                      ? loopAt(o, fd, {}, b, number)
	                      : Look::none;
	const Look part = loop == Look::found && number == minor(o.dev)
	                      ? Look::none
	                      : partition(o.dev, list);
	if (part != Look::none || loop != Look::found) {
		return part != Look::none ? part : loop;
	}
	return foundIf(list.push(b));
}

Look partitionsOf(const Object &o, Links &list)
{
	SysPath dir;
	SysPath disk;
	Folder &f = tables.partitionFolders;
	if (o.kind != Kind::block) {
		return Look::none;
	}
	// The partitions are folders named after the disk: sdb1, loop0p1.
	if (!sysfsPath(o.dev, "", dir) || !kernelName(o.dev, disk) ||
	    !ownFolder(o.dev) || !openFolder(dir.data(), f)) {
		return Look::cannotTell;
	}
	Look look = Look::none;
	while (const char *entry = nextEntry(f)) {
		SysPath attr;
		dev_t dev = 0;
		if (!std::string_view(entry).starts_with(disk.data()) ||
		    std::strcmp(entry, disk.data()) == 0) {
			continue;
		}
		look = fits(std::snprintf(attr.data(), attr.size(), "%s/dev",
		                          entry),
		            attr) &&
		               sysfsDevice(o.dev, attr.data(), dev)
		           ? placed(dev, dev, list)
		           : Look::cannotTell;
		if (look == Look::cannotTell) {
			break;
		}
	}
	return closeFolder(f, look);
}

Look loopDevices(const Loops *&loops)
{
	Loops &all = tables.loops;
	Look &listed = tables.loopsListed;
	std::string_view at;
	Partition p {};
	loops = &all;
	if (tables.loopsDone) {
		return listed;
	}
	tables.loopsDone = true;
	listed = noneIf(procTable(Proc::partitions, at));
	while (listed != Look::cannotTell && nextRow(at, p)) {
		if (major(p.dev) != LOOP_MAJOR ||
		    !p.name.starts_with(loopPrefix) ||
		    slice(p.name, loopPrefix.size())
		            .find_first_not_of("0123456789") !=
		        std::string_view::npos) {
			continue;
		}
		Loop l {
		    blockDevice(p.dev), Look::cannotTell, {}, Blind::none, 0};
		std::uint64_t number = 0;
		l.look = loopAt(l.device, -1, p.name, l.backing, number);
		if (l.look == Look::cannotTell) {
			l.blind = blindness().blind;
			l.err = blindness().err;
		}
		// none: detached since /proc/partitions listed it.
		if (l.look != Look::none) {
			listed = foundIf(all.push(l));
		}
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
	// Read-only, a claim can be held on a read-only device too.
	held = fd != -1 ? reopen(fd, o, O_RDONLY | O_EXCL)
	                : openDevice(o, nullptr, O_RDONLY | O_EXCL);
	if (held == -1) {
		return errno == EBUSY ? Look::found : unopened(o, nullptr);
	}
	return Look::none;
}

Look seenClaimed(const Object &o, Reason &why)
{
	Name &source = tables.claimSource;
	const Look m = mounted(o, why, source);
	const Look s = m == Look::found ? m : swappedOn(o, why, source);
	const Look b = s == Look::found ? s : btrfsMember(o.dev, why);
	const Look h = b == Look::found ? b : heldBy(o.dev, why);
	if (h == Look::found) {
		return h;
	}
	why.why = Why::exclusive;
	return m == Look::cannotTell || s == Look::cannotTell ||
	               b == Look::cannotTell || h == Look::cannotTell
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
	if (mount != Look::none || fileBackedMounts() == Look::none) {
		return mount;
	}
	// The destination, open for writing only, is opened again to be read;
	// another file by the path sysfs names of a loop device's backing.
	const int readFd = fd != -1 ? reopen(fd, o, O_RDONLY) : backingFile(o);
	const Look image = erofsImage(readFd, why, path);
	if (readFd != -1) {
		static_cast<void>(close(readFd));
	}
	return image;
}

Look onDevtmpfs(int dirFd)
{
	struct statfs fs {};
	struct stat st {};
	std::string_view at;
	Mount m {};
	if (fstatfs(dirFd, &fs) == -1) {
		return Look::cannotTell;
	}
	// devtmpfs is a tmpfs, or a ramfs where the kernel has no tmpfs; only
	// the mount table tells it from another.
	const auto type = static_cast<std::uint32_t>(fs.f_type);
	if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) {
		return Look::none;
	}
	if (fstat(dirFd, &st) == -1 || !procTable(Proc::mounts, at)) {
		return Look::cannotTell;
	}
	// A folder of a file system no mount here shows (unmounted, lazily,
	// while still open) may be a devtmpfs all the same.
	Look look = Look::cannotTell;
	while (nextRow(at, m)) {
		if (m.dev == st.st_dev) {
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

void nodeOf(const Object &o, Name &node)
{
	Attr text;
	for (const KnownNode &k : tables.knownNodes) {
		if (o.kind == Kind::block && k.dev == o.dev) {
			std::copy_n(k.node.data(), k.node.size(), node.data());
			return;
		}
	}
	const std::string_view name =
	    o.kind == Kind::block && sysfsText(o.dev, "uevent", text)
	        ? devName(text.data())
	        : std::string_view();
	if (!name.empty() && devNode(name, node)) {
		KnownNode k {o.dev, {}};
		if (std::strlen(node.data()) < k.node.size()) {
			std::copy_n(node.data(), k.node.size(), k.node.data());
			static_cast<void>(tables.knownNodes.push(k));
		}
		return;
	}
	// Without sysfs, a device that has a capacity is named in
	// /proc/partitions; udev links every device by its number.
	if (!listedName(o.dev, node)) {
		static_cast<void>(std::snprintf(node.data(), node.size(),
		                                "/dev/block/%u:%u",
		                                major(o.dev), minor(o.dev)));
	}
}

bool mountLines(std::string_view &at)
{
	return procTable(Proc::mounts, at);
}

int backingFile(const Object &o)
{
	Path &path = tables.openedBacking;
	const Loops *loops = nullptr;
	if (loopDevices(loops) == Look::cannotTell) {
		return -1;
	}
	for (const Loop &l : *loops) {
		// o itself, or for a file system, a file of it.
		const Object &b = l.backing.object;
		const bool on = o.kind == Kind::fileSystem
		                    ? b.kind == Kind::file && b.dev == o.dev
		                    : same(b, o);
		const int fd = l.look == Look::found && on &&
		                       backingPath(l.device.dev, path)
		                   ? openAs(path.data(), O_RDONLY, b)
		                   : -1;
		if (fd != -1) {
			return fd;
		}
	}
	return -1;
}
