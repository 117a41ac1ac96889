// SPDX-License-Identifier: MIT
//
// The devices and mounts that a case's set-up makes: loop devices over files
// or devices, partitions added to them, a mount namespace of the case's own,
// tmpfs, and swap areas; each undone when the case ends, however its checks
// went, so that a shared machine is left as it was.

#ifndef VASTREL_TESTS_DEVICES_HPP
#define VASTREL_TESTS_DEVICES_HPP

#include "files.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

// A loop device over a file or a device, attached with LO_FLAGS_AUTOCLEAR:
// the kernel detaches it when its last descriptor is closed, which is the
// one this object holds, closed by the destructor or by the end of the test
// process, however it ends. It shows `sizeLimit` bytes (0: all) of its
// backing from `offset` on. Partitions added to it go when it does. path is
// empty when none could be attached, and why then says why.
struct LoopDevice {
	std::string path;
	std::string why;
	int fd = -1;
	explicit LoopDevice(const std::string &backing,
	                    std::uint64_t offset = 0,
	                    std::uint64_t sizeLimit = 0);
	~LoopDevice();
	LoopDevice(const LoopDevice &) = delete;
	LoopDevice &operator=(const LoopDevice &) = delete;
	LoopDevice(LoopDevice &&) = delete;
	LoopDevice &operator=(LoopDevice &&) = delete;
};
// Why no loop device could be had; empty when it was attached.
std::string loopMissing(const LoopDevice &dev);
// Adds partition `number` to a loop device, `length` bytes from `start`,
// as partx -a does (the BLKPG ioctl); returns the partition's node.
std::string addPartition(const LoopDevice &dev, int number, off_t start,
                         off_t length);

// What a case's set-up made and holds until the case has been checked: its
// folder, the loop devices it attached, the swap areas it turned on, the
// mounts it made outside its folder and the descriptors it holds open (all
// undone when the case ends, however its checks went), and why it must be
// skipped, if it must.
struct Stage {
	const TempDir &dir;
	std::deque<LoopDevice> loops {};
	std::string skip {};
	std::vector<std::string> swaps {};
	std::vector<std::string> mounts {};
	std::vector<int> held {};
	explicit Stage(const TempDir &d) : dir(d) {}
	~Stage();
	Stage(const Stage &) = delete;
	Stage &operator=(const Stage &) = delete;
	Stage(Stage &&) = delete;
	Stage &operator=(Stage &&) = delete;
	[[nodiscard]] std::string operator/(const std::string &name) const
	{
		return dir / name;
	}
	// Attaches a loop device and links `name` in the folder to it; false,
	// with skip set, when none can be had.
	bool loop(const std::string &name, const std::string &backing,
	          std::uint64_t offset = 0, std::uint64_t sizeLimit = 0);
	// Links `name` in the folder to `target`.
	void link(const std::string &name, const std::string &target) const;
	// Where the link `name` in the folder leads, such as "/dev/loop3p1".
	[[nodiscard]] std::string target(const std::string &name) const;
	// Turns swapping on onto a device, at the lowest priority; false,
	// with skip set, when it cannot be.
	bool swapOn(const std::string &device);
	// Mounts a fresh tmpfs over a folder outside the case's (such as
	// /sys), in the case's own mount namespace.
	void hide(const std::string &path);
	// Opens `name` in the folder with `flags` and holds it open until the
	// case ends, as another program would (an exclusive open of a device,
	// the writing end of a fifo); returns the descriptor, which the tool
	// does not inherit.
	int hold(const std::string &name, int flags);
};

// Makes this process's mounts its own (a private mount namespace), so that
// what a test mounts is seen by it and its children only, and goes away
// with it. Empty on success, else why it could not.
std::string privateMounts();
// Mounts a fresh tmpfs with the given options ("size=1m") on a new folder.
void mountTmpfs(const std::string &path, const std::string &options);

// Whether a loop device (such as "/dev/loop3") has a file attached.
bool loopAttached(const std::string &path);

// For the harness's own parts, not for the tests.
namespace detail {
// All the bytes of a file or a device.
std::string deviceBytes(const std::string &path);
} // namespace detail

} // namespace harness

#endif
