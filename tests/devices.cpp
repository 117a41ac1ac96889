// SPDX-License-Identifier: MIT

#include "devices.hpp"

#include "skips.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

namespace harness {

using detail::fail;

// Makes the devices and mounts of a test's set-up through direct system calls, and undoes them
// again. A LoopDevice claims a free loop node and stays attached through the one descriptor it
// keeps; a Stage gathers such devices with its swap areas, mounts and open descriptors, and its
// destructor releases them. Where the machine may refuse a loop device, a swap area or a mount
// namespace, the reason comes back as text, so that a case can be skipped; other set-up errors go
// to fail.
std::string privateMounts()
{
	if (unshare(CLONE_NEWNS) != 0) {
		return std::string("no mount namespace of its own: unshare: ") +
		       std::strerror(errno);
	}
	// The new namespace starts with copies of the old mounts that keep their sharing, so without
	// this recursive change a later mount could still spread outside it.
	if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		return std::string("mount --make-rprivate /: ") +
		       std::strerror(errno);
	}
	return "";
}

void mountTmpfs(const std::string &path, const std::string &options)
{
	if (mkdir(path.c_str(), 0755) != 0 ||
	    mount("vastrel-test", path.c_str(), "tmpfs", 0, options.c_str()) !=
	        0) {
		fail("tmpfs on " + path);
	}
}

LoopDevice::LoopDevice(const std::string &backing, std::uint64_t offset,
                       std::uint64_t sizeLimit)
{
	if (geteuid() != 0) {
		why = "attaching a loop device needs root";
		return;
	}
	const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (file == -1 || control == -1) {
		why = std::string(file == -1 ? backing : "/dev/loop-control") +
		      ": " + std::strerror(errno);
	}
	// A test running beside this one may take the same free device
	// first; then the next free one is asked for.
	for (int tries = 0; why.empty() && tries < 100; ++tries) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		if (n < 0) {
			why = std::string("LOOP_CTL_GET_FREE: ") +
			      std::strerror(errno);
			break;
		}
		const std::string dev = "/dev/loop" + std::to_string(n);
		const int devFd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
		if (devFd == -1) {
			why = dev + ": " + std::strerror(errno);
			break;
		}
		loop_config config {};
		config.fd = static_cast<__u32>(file);
		config.info.lo_offset = offset;
		config.info.lo_sizelimit = sizeLimit;
		// With partition scanning on, the kernel removes the
		// partitions when it detaches the device (it finds none of
		// its own: this kernel reads no partition tables).
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN;
		if (ioctl(devFd, LOOP_CONFIGURE, &config) == 0) {
			fd = devFd;
			path = dev;
			break;
		}
		const int err = errno;
		close(devFd);
		if (err != EBUSY) {
			why = std::string("LOOP_CONFIGURE: ") +
			      std::strerror(err);
		}
	}
	if (path.empty() && why.empty()) {
		why = std::string(sharedMachine) +
		      "every free loop device was taken by another";
	}
	if (file != -1) {
		close(file);
	}
	if (control != -1) {
		close(control);
	}
}

LoopDevice::~LoopDevice()
{
	if (fd != -1) {
		close(fd);
	}
}

std::string loopMissing(const LoopDevice &dev)
{
	return dev.path.empty() ? "no loop device: " + dev.why : "";
}

// Partition 1 of /dev/loop3 gives "/dev/loop3p1": the name is put together here, not looked up.
std::string addPartition(const LoopDevice &dev, int number, off_t start,
                         off_t length)
{
	blkpg_partition part {};
	part.start = start;
	part.length = length;
	part.pno = number;
	blkpg_ioctl_arg arg {BLKPG_ADD_PARTITION, 0, sizeof part, &part};
	if (ioctl(dev.fd, BLKPG, &arg) != 0) {
		fail("BLKPG_ADD_PARTITION on " + dev.path);
	}
	return dev.path + "p" + std::to_string(number);
}

bool Stage::loop(const std::string &name, const std::string &backing,
                 std::uint64_t offset, std::uint64_t sizeLimit)
{
	// Built in place because a LoopDevice can be neither copied nor moved. A failed one stays in
	// the list with fd -1, so its destructor has nothing to close.
	const LoopDevice &dev = loops.emplace_back(backing, offset, sizeLimit);
	skip = loopMissing(dev);
	if (!skip.empty()) {
		return false;
	}
	link(name, dev.path);
	return true;
}

// The loop devices are members, so they are closed only after this body has run: swap on them is
// off by then. Results are ignored so that one failure does not keep the rest from being undone.
Stage::~Stage()
{
	for (const int fd : held) {
		static_cast<void>(close(fd));
	}
	for (const std::string &s : swaps) {
		static_cast<void>(swapoff(s.c_str()));
	}
	// Innermost (latest) first.
	for (std::size_t i = mounts.size(); i > 0; --i) {
		static_cast<void>(umount2(mounts[i - 1].c_str(), MNT_DETACH));
	}
}

std::string Stage::target(const std::string &name) const
{
	std::error_code ec;
	// With the error code, a missing name or one that is no link gives an empty string instead of
	// an exception.
	return std::filesystem::read_symlink(dir / name, ec).string();
}

bool Stage::swapOn(const std::string &device)
{
	// A user's run must be able to look at a swap file by the path
	// /proc/swaps names, as at /swapfile, or it cannot tell whether a file
	// it meets is that one: so another test's users can.
	if (chmod(dir.path.c_str(), 0755) != 0) {
		fail("chmod " + dir.path);
	}
	if (::swapon(device.c_str(), 0) != 0) {
		skip = "swapon " + device + ": " + std::strerror(errno);
		return false;
	}
	swaps.push_back(device);
	return true;
}

void Stage::hide(const std::string &path)
{
	if (mount("vastrel-test", path.c_str(), "tmpfs", 0, "size=64k") != 0) {
		fail("tmpfs over " + path);
	}
	mounts.push_back(path);
}

int Stage::hold(const std::string &name, int flags)
{
	const int fd = open((dir / name).c_str(), flags | O_CLOEXEC);
	if (fd == -1) {
		fail("open " + name);
	}
	held.push_back(fd);
	return fd;
}

void Stage::link(const std::string &name, const std::string &target) const
{
	if (symlink(target.c_str(), (dir / name).c_str()) != 0) {
		fail("symlink " + name);
	}
}

// False also when the node cannot be opened, so it does not prove that the device is free.
bool loopAttached(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	loop_info64 info {};
	const bool attached = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
	close(fd);
	return attached;
}

namespace detail {

std::string deviceBytes(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return "open " + path + ": " + std::strerror(errno);
	}
	// A device's own cache may hold what an earlier read found, where
	// its bytes changed since through another device over the same
	// file: it is dropped, so that what lies under it is read.
	struct stat st {};
	if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
		static_cast<void>(ioctl(fd, BLKFLSBUF, 0));
	}
	// Seeking to the end gives a block device's size, where st_size would be 0. A failed seek
	// returns -1, which is raised to 0 below before it could become a huge unsigned length.
	const off_t size = lseek(fd, 0, SEEK_END);
	std::string bytes(static_cast<std::size_t>(std::max(size, off_t {0})),
	                  '\0');
	// Reads from offset 0 whatever the position, which the seek left at the end. One call must
	// deliver everything; less is reported as text in place of the bytes.
	const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
	close(fd);
	if (n != static_cast<ssize_t>(bytes.size())) {
		return "short read of " + path;
	}
	return bytes;
}

} // namespace detail

} // namespace harness
