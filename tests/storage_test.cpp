// SPDX-License-Identifier: MIT
//
// Black-box tests of the storage checks on real loop devices, partitions and
// mounted file systems: a copy that would overwrite its own source, and a
// write over a device in use, are refused with every byte kept; the copies
// beside them land exactly.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// The bytes from..from+n of a pattern of the given size and seed.
std::string slice(std::size_t size, std::uint32_t seed, std::size_t from,
                  std::size_t n)
{
	return pattern(size, seed).substr(from, n);
}

// K.img (4 MiB) and N.img (8 MiB) of known bytes, and loop devices over
// them, linked into the case's folder: "a" over K.img, "b" over a, "c" over
// the second MiB of a, "d" over K.img from 1 MiB on with no size limit; and
// windows of N.img, "w1" its first MiB, "w2" its fifth, "w3" the MiB from
// 512 KiB on, which overlaps w1, "w4" the 1000 bytes from 1000 on, which
// the kernel cuts to one sector (bytes 1000 to 1511), and "n" all of it.
constexpr std::size_t kSize = 4 * mib;
constexpr std::size_t nSize = 8 * mib;
constexpr std::uint32_t kSeed = 5;
constexpr std::uint32_t nSeed = 6;

void stackedLoops(Stage &s)
{
	writeFile(s / "K.img", pattern(kSize, kSeed));
	writeFile(s / "N.img", pattern(nSize, nSeed));
	static_cast<void>(
	    s.loop("a", s / "K.img") && s.loop("b", s.loops.back().path) &&
	    s.loop("c", s.loops.front().path, mib, mib) &&
	    s.loop("w1", s / "N.img", 0, mib) &&
	    s.loop("w2", s / "N.img", 4 * mib, mib) &&
	    s.loop("w3", s / "N.img", mib / 2, mib) &&
	    s.loop("d", s / "K.img", mib) &&
	    s.loop("w4", s / "N.img", 1000, 1000) && s.loop("n", s / "N.img"));
}

// A loop device over a loop device, and windows of one file: what is read
// and what is written are followed down to the file, and the copy is refused
// exactly when their ranges meet there. Every refusal leaves every byte as
// it was; every copy lands exactly.
std::vector<Case> anyDepth()
{
	const std::vector<Patch> kept = {{.path = "K.img"}, {.path = "N.img"}};
	const std::string in = pattern(3000, 8);
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a loop over a loop onto the file", .args = {"b", "K.img"},
	     .err = sameFile("b", "K.img"), .status = 1, .dstAfter = pattern(kSize, kSeed),
	     .patched = kept},
	    {.name = "the file into a loop over a loop", .args = {"K.img", "b", "4096"},
	     .err = sameFile("K.img", "b"), .status = 1, .patched = kept},
	    {.name = "a loop onto the loop over it", .args = {"a", "b"}, .err = sameFile("a", "b"),
	     .status = 1, .patched = kept},
	    {.name = "a loop over a loop onto the loop under it", .args = {"b", "a", "512"},
	     .err = sameFile("b", "a"), .status = 1, .patched = kept},
	    {.name = "a window of a loop onto the file", .args = {"c", "K.img"},
	     .err = sameFile("c", "K.img"), .status = 1, .dstAfter = pattern(kSize, kSeed),
	     .patched = kept},
	    {.name = "a window of a loop onto the loop over its bytes", .args = {"c", "b", "1048576"},
	     .err = sameFile("c", "b"), .status = 1, .patched = kept},
	    {.name = "a window of a loop onto bytes outside it", .args = {"c", "b", "3145728"},
	     .patched = {{.path = "K.img", .at = 3 * mib, .bytes = slice(kSize, kSeed, mib, mib)},
	                 {.path = "N.img"}}},
	    {.name = "a file into a window of a loop", .args = {"in", "c"}, .src = in,
	     .patched = {{.path = "K.img", .at = mib, .bytes = in}, {.path = "N.img"}}},
	    {.name = "two windows that overlap", .args = {"w1", "w3"}, .err = sameFile("w1", "w3"),
	     .status = 1, .patched = kept},
	    {.name = "two disjoint windows", .args = {"w1", "w2"},
	     .patched = {{.path = "K.img"},
	                 {.path = "N.img", .at = 4 * mib, .bytes = slice(nSize, nSeed, 0, mib)}}},
	    {.name = "two disjoint windows, the other way", .args = {"w2", "w3"},
	     .patched = {{.path = "K.img"},
	                 {.path = "N.img", .at = mib / 2,
	                  .bytes = slice(nSize, nSeed, 4 * mib, mib)}}},
	    {.name = "a window with an offset and no size limit onto its file",
	     .args = {"d", "K.img"}, .err = sameFile("d", "K.img"), .status = 1,
	     .dstAfter = pattern(kSize, kSeed), .patched = kept},
	    {.name = "a window cut to whole sectors, onto the byte after it",
	     .args = {"w4", "n", "1512"},
	     .patched = {{.path = "K.img"},
	                 {.path = "N.img", .at = 1512, .bytes = slice(nSize, nSeed, 1000, 512)}}},
	    {.name = "a window cut to whole sectors, onto its last byte",
	     .args = {"w4", "n", "1511"}, .err = sameFile("w4", "n"), .status = 1,
	     .patched = kept},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = stackedLoops;
	}
	return cases;
}
CASE_TABLE(Storage, LoopDevicesAtAnyDepth, anyDepth());

// A stack deeper than the check follows cannot be told apart from the
// source, and is refused, never copied; one just within it is copied. The
// stack stands on a file of a tmpfs of the case's own, which has no device
// under it, so that the count of levels is the same wherever the temporary
// folder is: 15 loop devices and the file are 16 levels.
std::vector<Case> depths()
{
	const std::string in = pattern(3000, 8);
	const auto stacked = [](std::size_t depth) {
		return [depth](Stage &s) {
			mountTmpfs(s / "t", "size=2m");
			writeFile(s / "t/S.img", pattern(mib, 9));
			std::string under = s / "t/S.img";
			for (std::size_t i = 0; i < depth; ++i) {
				if (!s.loop("top" + std::to_string(i), under)) {
					return;
				}
				under = s.loops.back().path;
			}
			s.link("top", under);
		};
	};
	// clang-format off
	return {
	    {.name = "16 levels", .args = {"in", "top"}, .src = in,
	     .setup = stacked(15), .patched = {{.path = "t/S.img", .bytes = in}},
	     .ownMounts = true},
	    {.name = "17 levels", .args = {"in", "top"}, .src = in,
	     .err = "vastrel: cannot tell whether writing 'top' would overwrite 'in'\n",
	     .status = 1, .setup = stacked(16), .patched = {{.path = "t/S.img"}},
	     .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Storage, DeeperThanFollowedIsRefused, depths());

// d.img, a disk image of 16 MiB of known bytes with a DOS partition table:
// partition 1 from 1 MiB to 5 MiB, partition 2 from 5 MiB to 15 MiB.
constexpr std::size_t diskSize = 16 * mib;
constexpr std::uint32_t diskSeed = 7;
constexpr std::size_t p1Start = mib;
constexpr std::size_t p1Size = 4 * mib;
constexpr std::size_t p2Start = 5 * mib;
constexpr std::size_t p2Size = 10 * mib;

// Where a partition lies: its start and size in bytes.
struct Extent {
	std::size_t start;
	std::size_t size;
};

// A disk image of 16 MiB of known bytes with a DOS partition table.
std::string mbrImage(const std::vector<Extent> &parts, std::uint32_t seed)
{
	std::string img = pattern(diskSize, seed);
	std::fill_n(img.begin() + 446, 64, '\0');
	for (std::size_t n = 0; n < parts.size(); ++n) {
		const std::size_t at = 446 + 16 * n;
		img[at + 4] = '\x83';
		for (std::size_t i = 0; i < 4; ++i) {
			img[at + 8 + i] = static_cast<char>(
			    (parts[n].start / 512) >> (8 * i));
			img[at + 12 + i] =
			    static_cast<char>((parts[n].size / 512) >> (8 * i));
		}
	}
	img[510] = '\x55';
	img[511] = '\xaa';
	return img;
}

std::string diskImage()
{
	return mbrImage({{p1Start, p1Size}, {p2Start, p2Size}}, diskSeed);
}

// d.img on a loop device linked as "disk", its partitions added as partx -a
// adds them, linked as "p1" and "p2".
void partitionedDisk(Stage &s)
{
	writeFile(s / "d.img", diskImage());
	if (!s.loop("disk", s / "d.img")) {
		return;
	}
	const LoopDevice &disk = s.loops.back();
	s.link("p1", addPartition(disk, 1, p1Start, p1Size));
	s.link("p2", addPartition(disk, 2, p2Start, p2Size));
}

// A partition and its disk share the partition's bytes: either onto the
// other, or onto the image behind the disk, is refused. Two partitions of one
// disk, and the gap before the first, share nothing, and are copied; a copy
// that runs over the end of its partition stops there.
std::vector<Case> partitions()
{
	const std::string loader = pattern(3000, 10);
	const std::string disk = diskImage();
	const std::vector<Patch> kept = {{.path = "d.img"}};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a partition onto its disk", .args = {"p1", "disk"},
	     .err = overwrites("disk", "p1"), .status = 1, .patched = kept},
	    {.name = "a partition onto its disk, within the partition", .args = {"p1", "disk", "3145728"},
	     .err = overwrites("disk", "p1"), .status = 1, .patched = kept},
	    {.name = "a partition onto the image behind its disk", .args = {"p1", "d.img"},
	     .err = overwrites("d.img", "p1"), .status = 1, .dstAfter = disk, .patched = kept},
	    {.name = "a disk onto its partition", .args = {"disk", "p1"},
	     .err = overwrites("p1", "disk"), .status = 1, .patched = kept},
	    {.name = "the image onto a partition of its disk", .args = {"d.img", "p1"},
	     .err = overwrites("p1", "d.img"), .status = 1, .patched = kept},
	    {.name = "a partition onto the other", .args = {"p1", "p2"},
	     .patched = {{.path = "d.img", .at = p2Start, .bytes = disk.substr(p1Start, p1Size)}}},
	    {.name = "a larger partition onto a smaller one stops at its end", .args = {"p2", "p1"},
	     .err = "write: No space left on device\n", .status = 1,
	     .patched = {{.path = "d.img", .at = p1Start, .bytes = disk.substr(p2Start, p1Size)}}},
	    {.name = "a loader into the gap before the first partition", .args = {"loader", "disk", "512"},
	     .src = loader, .patched = {{.path = "d.img", .at = 512, .bytes = loader}}},
	    {.name = "a partition onto the disk beyond it", .args = {"p1", "disk", "5242880"},
	     .patched = {{.path = "d.img", .at = p2Start, .bytes = disk.substr(p1Start, p1Size)}}},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = partitionedDisk;
	}
	return cases;
}
CASE_TABLE(Storage, PartitionsAndTheirDisk, partitions());

// A file system and the device it lives on share storage: a file of it onto
// the device, the partition, or the image under them, and the device onto a
// file of its own file system, are refused, as the costliest slips with dd
// are. A file onto another partition, a loader into the gap before the
// mounted partition, and two files of one file system are copied. The file
// system's bytes are compared whole, so a refusal that wrote anything shows.
std::vector<Case> fileSystems()
{
	const std::string f = fBytes();
	const std::string loader = pattern(3000, 10);
	const std::vector<Patch> kept = {{.path = "d.img"}};
	const auto onPartition = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			ext4At(s, "p2");
		}
	};
	const std::string p2At = std::to_string(p2Start);
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a file onto its partition", .args = {"m/f", "p2"},
	     .err = overwrites("p2", "m/f"), .status = 1, .patched = kept},
	    {.name = "a file onto its disk, at its partition", .args = {"m/f", "disk", p2At},
	     .err = overwrites("disk", "m/f"), .status = 1, .patched = kept},
	    {.name = "a file onto the image under its disk", .args = {"m/f", "d.img"},
	     .err = overwrites("d.img", "m/f"), .status = 1, .patched = kept},
	    {.name = "a partition onto a file of its own file system", .args = {"p2", "m/backup.img"},
	     .err = overwrites("m/backup.img", "p2"), .status = 1, .dstAfter = ""},
	    {.name = "a disk onto a file of a file system on it", .args = {"disk", "m/backup.img"},
	     .err = overwrites("m/backup.img", "disk"), .status = 1, .dstAfter = ""},
	    {.name = "the image onto a file of a file system in it", .args = {"d.img", "m/backup.img"},
	     .err = overwrites("m/backup.img", "d.img"), .status = 1, .dstAfter = ""},
	    {.name = "a file onto another partition of its disk", .args = {"m/f", "p1"},
	     .patched = {{.path = "d.img", .at = p1Start, .bytes = f}}},
	    {.name = "a loader into the gap before the mounted partition",
	     .args = {"loader", "disk", "512"}, .src = loader,
	     .patched = {{.path = "d.img", .at = 512, .bytes = loader}}},
	    {.name = "two files of one file system", .args = {"m/f", "m/g", "3"},
	     .dstAfter = zeros(3) + f},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = onPartition;
	}
	// The same on a whole loop device, with no partition between.
	const std::vector<Patch> imageKept = {{.path = "e.img"}};
	// clang-format off
	const std::vector<Case> onLoop = {
	    {.name = "a file onto its device", .args = {"m/f", "dev"},
	     .err = overwrites("dev", "m/f"), .status = 1, .setup = ext4OnLoopDevice, .patched = imageKept},
	    {.name = "a file onto the image under its device", .args = {"m/f", "e.img"},
	     .err = overwrites("e.img", "m/f"), .status = 1, .setup = ext4OnLoopDevice,
	     .patched = imageKept},
	    {.name = "a device onto a file of its own file system", .args = {"dev", "m/backup.img"},
	     .err = overwrites("m/backup.img", "dev"), .status = 1, .dstAfter = "",
	     .setup = ext4OnLoopDevice},
	};
	// clang-format on
	cases.insert(cases.end(), onLoop.begin(), onLoop.end());
	for (Case &c : cases) {
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Storage, FileSystemsAndTheirDevice, fileSystems());

// A loop device that cannot say what it shows, at any depth, and a source
// device that cannot say its size, are reported under "ioctl", and nothing is
// written: the one ioctl named fails, counted from the first.
std::vector<Case> failedIoctls()
{
	std::vector<Case> cases;
	for (const char *when : {"1", "2", "3", "4", "5"}) {
		cases.push_back(
		    {.name = std::string("ioctl number ") + when,
		     .args = {"b", "out"},
		     .err = "ioctl: Input/output error\n",
		     .status = 1,
		     .dstAfter = "",
		     .child = traced({"-e", "trace=ioctl", "-e",
		                      std::string("inject=ioctl:"
		                                  "error=EIO:when=") +
		                          when}),
		     .setup = stackedLoops,
		     .patched = {{.path = "K.img"}}});
	}
	return cases;
}
CASE_TABLE(Storage, FailedIoctlIsReported, failedIoctls());

// b.img, a disk image like d.img with three partitions and gaps between
// them: p1 from 1 to 5 MiB, p2 from 6 to 10 MiB, p3 from 11 to 15 MiB.
constexpr std::size_t q1 = mib;
constexpr std::size_t q2 = 6 * mib;
constexpr std::size_t q3 = 11 * mib;
constexpr std::size_t qSize = 4 * mib;
constexpr std::uint32_t busySeed = 12;

std::string busyImage()
{
	return mbrImage({{q1, qSize}, {q2, qSize}, {q3, qSize}}, busySeed);
}

// Makes a swap area on the device linked as `name` and turns it on.
void swapAt(Stage &s, const std::string &name)
{
	if (std::string(MKSWAP_BIN).empty()) {
		s.skip = "no mkswap (util-linux) at build time";
		return;
	}
	const Result r =
	    finish(startProgram(s.dir.path, {MKSWAP_BIN, "-q", name}));
	if (r.how != exited(0)) {
		s.skip = "mkswap: " + r.how + ": " + r.err;
		return;
	}
	static_cast<void>(s.swapOn(s / name));
}

// b.img on a loop device linked as "disk", its partitions as "p1" to "p3":
// ext4 on p1 mounted at "m", swap on p2, p3 free.
void busyDisk(Stage &s)
{
	writeFile(s / "b.img", busyImage());
	if (!s.loop("disk", s / "b.img")) {
		return;
	}
	const LoopDevice &disk = s.loops.back();
	s.link("p1", addPartition(disk, 1, q1, qSize));
	s.link("p2", addPartition(disk, 2, q2, qSize));
	s.link("p3", addPartition(disk, 3, q3, qSize));
	ext4At(s, "p1");
	if (s.skip.empty()) {
		swapAt(s, "p2");
	}
}

// The busy disk and "win", a loop device over the disk from `offset` on.
std::function<void(Stage &)> windowOfBusyDisk(std::size_t offset)
{
	return [offset](Stage &s) {
		busyDisk(s);
		if (s.skip.empty()) {
			static_cast<void>(
			    s.loop("win", s.target("disk"), offset));
		}
	};
}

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
	     .src = ld, .status = 1, .patched = kept, .errTest = overwritesInUse("disk", "p1")},
	    {.name = "the disk over its swap partition", .args = {"ld", "disk", offset(7 * mib)},
	     .src = ld, .status = 1, .patched = kept, .errTest = overwritesInUse("disk", "p2")},
	    {.name = "from the gap into the mounted partition",
	     .args = {"ld", "disk", offset(q1 - 1000)}, .src = ld, .status = 1, .patched = kept,
	     .errTest = overwritesInUse("disk", "p1")},
	    {.name = "the mounted partition", .args = {"ld", "p1"}, .src = ld, .err = inUse("p1"),
	     .status = 1, .patched = kept},
	    {.name = "the swap partition", .args = {"ld", "p2"}, .src = ld, .err = inUse("p2"),
	     .status = 1, .patched = kept},
	    {.name = "a window of the disk over its mounted partition", .args = {"ld", "win"},
	     .src = ld, .status = 1, .setup = windowOfBusyDisk(2 * mib), .patched = kept,
	     .errTest = overwritesInUse("win", "p1")},
	    {.name = "the image under the disk", .args = {"ld", "b.img"}, .src = ld, .status = 1,
	     .patched = kept, .errTest = overwritesInUse("b.img", "p1")},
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

// s.img, 1 MiB, on a loop device linked as "dev", swapped on.
void swapImage(Stage &s)
{
	writeFile(s / "s.img", zeros(mib));
	if (s.loop("dev", s / "s.img")) {
		swapAt(s, "dev");
	}
}

// u.img, 16 MiB, on a loop device linked as "under", and a loop device over
// that one linked as "dev", with ext4 on it, mounted.
void underAMountedLoop(Stage &s)
{
	writeFile(s / "u.img", zeros(16 * mib));
	if (s.loop("under", s / "u.img") && s.loop("dev", s.target("under"))) {
		ext4At(s, "dev");
	}
}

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
	     .errTest = overwritesInUse("e.img", "dev"), .ownMounts = true},
	    {.name = "a file that a loop device with an active swap area shows",
	     .args = {"ld", "s.img"}, .src = ld, .status = 1, .setup = swapImage,
	     .patched = {{.path = "s.img"}}, .errTest = overwritesInUse("s.img", "dev")},
	    {.name = "a device under a mounted loop device", .args = {"ld", "under"}, .src = ld,
	     .status = 1, .setup = underAMountedLoop, .patched = {{.path = "u.img"}},
	     .errTest = overwritesInUse("under", "dev"), .ownMounts = true},
	    {.name = "a file that a free loop device shows", .args = {"ld", "e.img"}, .src = ld,
	     .dstAfter = ld, .setup = freeLoop},
	    {.name = "an endless source at an offset into a mounted device",
	     .args = {"/dev/zero", "dev", "4096"}, .err = inUse("dev"), .status = 1,
	     .setup = ext4OnLoopDevice, .patched = {{.path = "e.img"}}, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(InUse, WhatALoopDeviceShows, loopRows());

// b1.img and b2.img, sparse, on loop devices linked as "b1" and "b2", with
// a btrfs mirrored over both (data and metadata RAID1), mounted at "m" and
// holding f.
void btrfsMirror(Stage &s)
{
	if (std::string(MKFS_BTRFS_BIN).empty()) {
		s.skip = "no mkfs.btrfs (btrfs-progs) at build time";
		return;
	}
	for (const char *img : {"b1.img", "b2.img"}) {
		writeFile(s / img, "");
		ASSERT_EQ(truncate((s / img).c_str(), 128 * mib), 0);
	}
	if (!s.loop("b1", s / "b1.img") || !s.loop("b2", s / "b2.img")) {
		return;
	}
	const Result mkfs = finish(startProgram(
	    s.dir.path, {MKFS_BTRFS_BIN, "-q", "-f", "-d", "raid1", "-m",
	                 "raid1", s.target("b1"), s.target("b2")}));
	if (mkfs.how != exited(0)) {
		s.skip = "mkfs.btrfs: " + mkfs.how + ": " + mkfs.err;
		return;
	}
	ASSERT_EQ(mkdir((s / "m").c_str(), 0755), 0);
	const std::string options = "device=" + s.target("b2");
	if (mount(s.target("b1").c_str(), (s / "m").c_str(), "btrfs",
	          MS_NOATIME, options.c_str()) != 0) {
		s.skip = std::string("mount -t btrfs: ") + std::strerror(errno);
		return;
	}
	holdF(s);
}

// A btrfs has no device of its own under its files: its members are found
// claimed, from a file of it or from elsewhere, and so is a member's image.
std::vector<Case> btrfsRows()
{
	const std::vector<Patch> kept = {{.path = "b1.img"},
	                                 {.path = "b2.img"}};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a member from a file of the btrfs", .args = {"m/f", "b1"},
	     .err = inUse("b1"), .status = 1, .patched = kept},
	    {.name = "a member from elsewhere", .args = {"ld", "b2"}, .src = pattern(3000, 10),
	     .err = inUse("b2"), .status = 1, .patched = kept},
	    {.name = "a member's image from a file of the btrfs", .args = {"m/f", "b2.img"},
	     .status = 1, .patched = kept, .errTest = overwritesInUse("b2.img", "b2")},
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
// in use cannot be told, so the image is not written. Without sysfs, the
// destination's own exclusive open still decides, and a loop device over a
// file is not found (as the manual says).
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
	     .patched = {{.path = "e.img"}}, .errTest = cannotTell("dev")},
	    {.name = "as a user, an image written from a file of its file system",
	     .args = {"m/f", "e.img"}, .err = overwrites("e.img", "m/f"), .status = 1,
	     .child = {.user = nobody}, .setup = owned, .patched = {{.path = "e.img"}}},
	    {.name = "without sysfs, a device in use is refused", .args = {"ld", "dev"}, .src = ld,
	     .err = inUse("dev"), .status = 1, .setup = noSysfs, .patched = {{.path = "e.img"}}},
	    {.name = "without sysfs, a loop device over the file is not found",
	     .args = {"ld", "e.img"}, .src = ld, .dstAfter = ld, .setup = noSysfs},
	};
	// clang-format on
	for (Case &c : cases) {
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(InUse, WhereItCannotBeSeen, unseenRows());

} // namespace
