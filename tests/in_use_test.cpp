// SPDX-License-Identifier: MIT
//
// Black-box tests of the guard against writing over a device in use, on real
// loop devices, partitions, swap areas and mounted file systems: a write over
// what is mounted, swapped on or a member of a btrfs, through whatever
// device or image shows its bytes, is refused with every byte kept; the
// copies beside it land exactly.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// A device in use is never written over, wherever the destination shows
// its bytes: a partition that is mounted or swapped on, through its disk, a
// window of the disk, or the image under the disk. The bytes beside them,
// and a free partition, are copied; so is a partition once it is free. The
// whole image is compared, so a refusal that wrote anything shows, and so
// would a file system or a swap signature that a copy spoilt.
std::vector<Case> busyDiskRows()
{
	const std::string ld = pattern(3000, 10);
	const std::vector<Patch> kept = {{.path = "b.img"}};
	const auto landed = [&ld](std::size_t at) {
		return std::vector<Patch> {
		    {.path = "b.img", .at = at, .bytes = ld}};
	};
	const auto offset = [](std::size_t at) { return std::to_string(at); };
	const auto unmounted = [](Stage &s) {
		busyDisk(s);
		ASSERT_EQ(umount2((s / "m").c_str(), 0), 0);
	};
	const auto swappedOff = [](Stage &s) {
		busyDisk(s);
		ASSERT_EQ(swapoff((s / "p2").c_str()), 0);
		s.swaps.clear();
	};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "the disk over its mounted partition", .args = {"ld", "disk", offset(2 * mib)},
	     .src = ld, .status = 1, .patched = kept,
	     .errTest = overwritesInUse("disk", "p1", mountedOn("m"))},
	    {.name = "the disk over its swap partition", .args = {"ld", "disk", offset(7 * mib)},
	     .src = ld, .status = 1, .patched = kept,
	     .errTest = overwritesInUse("disk", "p2", swapArea())},
	    {.name = "from the gap into the mounted partition",
	     .args = {"ld", "disk", offset(q1 - 1000)}, .src = ld, .status = 1, .patched = kept,
	     .errTest = overwritesInUse("disk", "p1", mountedOn("m"))},
	    {.name = "the mounted partition", .args = {"ld", "p1"}, .src = ld, .status = 1,
	     .patched = kept, .errTest = inUse("p1", mountedOn("m"))},
	    {.name = "the swap partition", .args = {"ld", "p2"}, .src = ld, .status = 1,
	     .patched = kept, .errTest = inUse("p2", swapArea())},
	    {.name = "a window of the disk over its mounted partition", .args = {"ld", "win"},
	     .src = ld, .status = 1, .setup = windowOfBusyDisk(2 * mib), .patched = kept,
	     .errTest = overwritesInUse("win", "p1", mountedOn("m"))},
	    {.name = "the image under the disk", .args = {"ld", "b.img"}, .src = ld, .status = 1,
	     .patched = kept, .errTest = overwritesInUse("b.img", "p1", mountedOn("m"))},
	    {.name = "a file of the mounted partition onto the disk over it: shared storage first",
	     .args = {"m/f", "disk", offset(2 * mib)}, .err = overwrites("disk", "m/f"),
	     .status = 1, .patched = kept},
	    {.name = "an empty source onto the mounted partition", .args = {"ld", "p1"}, .src = "",
	     .patched = kept},
	    {.name = "ending where the mounted partition starts",
	     .args = {"ld", "disk", offset(q1 - ld.size())}, .src = ld,
	     .patched = landed(q1 - ld.size())},
	    {.name = "starting where the mounted partition ends",
	     .args = {"ld", "disk", offset(q1 + qSize)}, .src = ld, .patched = landed(q1 + qSize)},
	    {.name = "the disk over its free partition", .args = {"ld", "disk", offset(12 * mib)},
	     .src = ld, .patched = landed(12 * mib)},
	    {.name = "after the last partition", .args = {"ld", "disk", offset(q3 + qSize + 512)},
	     .src = ld, .patched = landed(q3 + qSize + 512)},
	    {.name = "a window of the disk over its free partition", .args = {"ld", "win", "4096"},
	     .src = ld, .setup = windowOfBusyDisk(q3), .patched = landed(q3 + 4096)},
	    {.name = "the free partition", .args = {"ld", "p3"}, .src = ld, .patched = landed(q3)},
	    {.name = "the partition once unmounted", .args = {"ld", "p1"}, .src = ld,
	     .setup = unmounted, .patched = landed(q1)},
	    {.name = "the partition once swapped off", .args = {"ld", "p2"}, .src = ld,
	     .setup = swappedOff, .patched = landed(q2)},
	};
	// clang-format on
	for (Case &c : cases) {
		if (!c.setup) {
			c.setup = busyDisk;
		}
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(InUse, PartitionsOfABusyDisk, busyDiskRows());

// A file or device that a loop device shows is in use when the loop device
// is; one that a free loop device shows is not.
std::vector<Case> loopRows()
{
	const std::string ld = pattern(3000, 10);
	const auto freeLoop = [](Stage &s) {
		writeFile(s / "e.img", zeros(mib));
		static_cast<void>(s.loop("dev", s / "e.img"));
	};
	// clang-format off
	return {
	    {.name = "a file that a mounted loop device shows", .args = {"ld", "e.img"}, .src = ld,
	     .status = 1, .setup = ext4OnLoopDevice, .patched = {{.path = "e.img"}},
	     .errTest = overwritesInUse("e.img", "dev", mountedOn("m")), .ownMounts = true},
	    {.name = "a file that a loop device with an active swap area shows",
	     .args = {"ld", "s.img"}, .src = ld, .status = 1, .setup = swapImage,
	     .patched = {{.path = "s.img"}},
	     .errTest = overwritesInUse("s.img", "dev", swapArea())},
	    {.name = "a device under a mounted loop device", .args = {"ld", "under"}, .src = ld,
	     .status = 1, .setup = underAMountedLoop, .patched = {{.path = "u.img"}},
	     .errTest = overwritesInUse("under", "dev", mountedOn("m")), .ownMounts = true},
	    {.name = "a file that a free loop device shows", .args = {"ld", "e.img"}, .src = ld,
	     .dstAfter = ld, .setup = freeLoop},
	    {.name = "an endless source at an offset into a mounted device",
	     .args = {"/dev/zero", "dev", "4096"}, .status = 1, .setup = ext4OnLoopDevice,
	     .patched = {{.path = "e.img"}}, .errTest = inUse("dev", mountedOn("m")),
	     .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(InUse, WhatALoopDeviceShows, loopRows());

// A swap area turned on through a node outside /dev (t/sw, of the case's
// folder, which /proc/swaps then names) is found by the device that node
// is: writing it, through that node or another, or through the disk or
// the image that shows it, is refused as an active swap area.
std::vector<Case> swapNodeRows()
{
	const std::string ld = pattern(3000, 10);
	const auto swapLoop = [](Stage &s) {
		writeFile(s / "s.img", zeros(mib));
		if (!s.loop("dev", s / "s.img")) {
			return;
		}
		const dev_t dev = deviceOf(s, "dev");
		swapAt(s, nodeIn(s, "sw", dev));
		nodeIn(s, "n", dev);
	};
	const auto swapPartition = [](Stage &s) {
		partitionedDisk(s);
		if (!s.skip.empty()) {
			return;
		}
		swapAt(s, nodeIn(s, "sw", deviceOf(s, "p2")));
		nodeIn(s, "n", deviceOf(s, "disk"));
	};
	const std::vector<Patch> imageKept = {{.path = "s.img"}};
	const std::vector<Patch> diskKept = {{.path = "d.img"}};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a loop device, through another node", .args = {"ld", "t/n"},
	     .setup = swapLoop, .patched = imageKept, .errTest = inUse("t/n", swapArea())},
	    {.name = "a loop device, through the node it was turned on by", .args = {"ld", "t/sw"},
	     .setup = swapLoop, .patched = imageKept, .errTest = inUse("t/sw", swapArea())},
	    {.name = "the image under the loop device", .args = {"ld", "s.img"},
	     .setup = swapLoop, .patched = imageKept,
	     .errTest = overwritesInUse("s.img", "dev", swapArea())},
	    {.name = "a partition, through a node of its disk",
	     .args = {"ld", "t/n", std::to_string(p2Start + 4096)}, .setup = swapPartition,
	     .patched = diskKept, .errTest = overwritesInUse("t/n", "p2", swapArea())},
	};
	// clang-format on
	for (Case &c : cases) {
		c.src = ld;
		c.status = 1;
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(InUse, SwapTurnedOnThroughANodeOutsideDev, swapNodeRows());

// A mount point is named as this process sees it, with the escapes that
// mountinfo writes (a space, a tab, a backslash) undone.
std::vector<Case> escapedRows()
{
	const std::string ld = pattern(3000, 10);
	const std::string at = "my card\\\tone";
	const auto moved = [at](Stage &s) {
		ext4OnLoopDevice(s);
		if (!s.skip.empty()) {
			return;
		}
		ASSERT_EQ(mkdir((s / at).c_str(), 0755), 0);
		ASSERT_EQ(mount((s / "m").c_str(), (s / at).c_str(), nullptr,
		                MS_MOVE, nullptr),
		          0);
		// The folder's own clean-up cannot read this name back from
		// the mount table.
		s.mounts.push_back(s / at);
	};
	// clang-format off
	return {
	    {.name = "a device mounted on a folder whose name mountinfo escapes",
	     .args = {"ld", "dev"}, .src = ld, .status = 1, .setup = moved,
	     .patched = {{.path = "e.img"}}, .errTest = inUse("dev", mountedOn(at)),
	     .ownMounts = true},
	    {.name = "a file that a loop device mounted on such a folder shows",
	     .args = {"ld", "e.img"}, .src = ld, .status = 1, .setup = moved,
	     .patched = {{.path = "e.img"}},
	     .errTest = overwritesInUse("e.img", "dev", mountedOn(at)), .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(InUse, AMountPointWithEscapes, escapedRows());

// A btrfs has no device of its own under its files, but lies on each of its
// members: a member or a member's image written from a file of it would
// overwrite that file, as with ext4; from elsewhere, a member is found
// claimed, and so is a member's image. A listing of the members that
// comes out short (the second member's BTRFS_IOC_DEV_INFO says ENODEV,
// as for an id a removed device left) leaves the btrfs's storage untold.
std::vector<Case> btrfsRows()
{
	const std::vector<Patch> kept = {{.path = "b1.img"},
	                                 {.path = "b2.img"}};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a member from a file of the btrfs", .args = {"m/f", "b1"},
	     .err = overwrites("b1", "m/f"), .status = 1, .patched = kept},
	    {.name = "a member from elsewhere", .args = {"ld", "b2"}, .src = pattern(3000, 10),
	     .status = 1, .patched = kept, .errTest = inUse("b2", btrfsMember())},
	    {.name = "a member's image from a file of the btrfs", .args = {"m/f", "b2.img"},
	     .err = overwrites("b2.img", "m/f"), .status = 1, .patched = kept},
	    {.name = "a member's image from elsewhere", .args = {"ld", "b2.img"},
	     .src = pattern(3000, 10), .status = 1, .patched = kept,
	     .errTest = overwritesInUse("b2.img", "b2", btrfsMember())},
	    // The source's ioctls: BTRFS_IOC_FS_INFO, then one
	    // BTRFS_IOC_DEV_INFO for each member.
	    {.name = "a member from a file of the btrfs, the second member not listed",
	     .args = {"m/f", "b2"},
	     .err = "vastrel: cannot tell whether writing 'b2' would overwrite 'm/f'\n",
	     .status = 1, .child = inject("m/f", "ioctl", "error=ENODEV:when=3"),
	     .patched = kept},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = btrfsMirror;
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(InUse, MembersOfABtrfs, btrfsRows());

// A user who owns an image that root attached and mounted cannot open the
// loop device's node: what it shows is read from sysfs, and whether it is
// in use cannot be told, so the image is not written. Without sysfs, a
// device named cannot be placed (is it a partition, and of which disk), so
// whether it shares storage cannot be told; a loop device over a file is
// still found, through /proc/partitions and its node.
std::vector<Case> unseenRows()
{
	const std::string ld = pattern(3000, 10);
	constexpr uid_t nobody = 65534;
	const auto owned = [](Stage &s) {
		ext4OnLoopDevice(s);
		ASSERT_EQ(chmod(s.dir.path.c_str(), 0755), 0);
		ASSERT_EQ(chown((s / "e.img").c_str(), nobody, nobody), 0);
	};
	const auto noSysfs = [](Stage &s) {
		ext4OnLoopDevice(s);
		if (s.skip.empty()) {
			s.hide("/sys");
		}
	};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "as a user, an image in use written from elsewhere", .args = {"ld", "e.img"},
	     .src = ld, .status = 1, .child = {.user = nobody}, .setup = owned,
	     .patched = {{.path = "e.img"}}, .errTest = cannotTellWhy(
	         [](const Stage &s) {
		         return "vastrel: cannot tell whether '" + s.target("dev") + "' is in use";
	         },
	         onlyRoot("dev"))},
	    {.name = "as a user, an image written from a file of its file system",
	     .args = {"m/f", "e.img"}, .err = overwrites("e.img", "m/f"), .status = 1,
	     .child = {.user = nobody}, .setup = owned, .patched = {{.path = "e.img"}}},
	    {.name = "without sysfs, a loop device named is placed by its ioctl",
	     .args = {"ld", "dev"}, .src = ld, .status = 1, .setup = noSysfs,
	     .patched = {{.path = "e.img"}}, .errTest = inUse("dev", mountedOn("m"))},
	    {.name = "without sysfs, a loop device over the file is found all the same",
	     .args = {"ld", "e.img"}, .src = ld, .status = 1, .setup = noSysfs,
	     .patched = {{.path = "e.img"}},
	     .errTest = overwritesInUse("e.img", "dev", mountedOn("m"))},
	};
	// clang-format on
	for (Case &c : cases) {
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(InUse, WhereItCannotBeSeen, unseenRows());

// A device under a mapping or an array (dm-7, md0) lists it in its sysfs
// holders folder; a device busy to an exclusive open whose holders folder
// names one is in use, held by that one. This kernel has neither, and a
// folder that is not sysfs's is not read, so the loop device's own "mq"
// folder, whose one entry is "0", is bound over the holders folder of the
// case's own loop device, which the test holds open exclusively, in the
// case's own mount namespace: written itself or through the image under
// it, the device is in use, held by "0".
void heldByAMapping(Stage &s)
{
	writeFile(s / "e.img", pattern(mib, 15));
	if (!s.loop("dev", s / "e.img")) {
		return;
	}
	s.hold("dev", O_RDONLY | O_EXCL);
	const dev_t dev = deviceOf(s, "dev");
	std::error_code ec;
	const std::string folder =
	    std::filesystem::canonical("/sys/dev/block/" +
	                                   std::to_string(major(dev)) + ":" +
	                                   std::to_string(minor(dev)),
	                               ec)
	        .string();
	ASSERT_FALSE(ec) << "sysfs folder of " << s.target("dev") << ": "
	                 << ec.message();
	const std::string holders = folder + "/holders";
	if (mount((folder + "/mq").c_str(), holders.c_str(), nullptr, MS_BIND,
	          nullptr) != 0) {
		s.skip = "a folder bound over " + holders + ": " +
		         std::strerror(errno);
		return;
	}
	s.mounts.push_back(holders);
}

std::vector<Case> holderRows()
{
	const std::string ld = pattern(3000, 10);
	const Why dm7 = [](const Stage & /*stage*/) { return "held by '0'"; };
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "the device held", .args = {"ld", "dev"},
	     .errTest = inUse("dev", dm7)},
	    {.name = "the image under the device held", .args = {"ld", "e.img"},
	     .errTest = overwritesInUse("e.img", "dev", dm7)},
	};
	// clang-format on
	for (Case &c : cases) {
		c.src = ld;
		c.status = 1;
		c.setup = heldByAMapping;
		c.patched = {{.path = "e.img"}};
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(InUse, AHolderInSysfs, holderRows());

// A disk mounted whole makes every exclusive open of its partitions fail,
// so it is in use as a whole, gaps and all. A mount whose source text names
// a partition (a tmpfs may be called anything) is no claim of that
// partition, and does not explain its busy state.
std::vector<Case> wholeDiskRows()
{
	const auto mountedWhole = [](Stage &s) {
		partitionedDisk(s);
		if (!s.skip.empty()) {
			return;
		}
		ext4At(s, "disk");
		if (!s.skip.empty()) {
			return;
		}
		for (const char *p : {"p1", "p2"}) {
			const std::string at = s / (std::string("t") + p);
			ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
			ASSERT_EQ(mount(s.target(p).c_str(), at.c_str(),
			                "tmpfs", 0, "size=64k"),
			          0);
		}
	};
	// clang-format off
	return {
	    {.name = "the gap of a disk mounted whole, beside tmpfs named after its partitions",
	     .args = {"ld", "disk", "512"}, .src = pattern(3000, 10), .status = 1,
	     .setup = mountedWhole, .patched = {{.path = "d.img"}},
	     .errTest = inUse("disk", mountedOn("m")), .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(InUse, ADiskMountedWhole, wholeDiskRows());

} // namespace
