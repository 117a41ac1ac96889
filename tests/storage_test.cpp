// SPDX-License-Identifier: MIT
//
// Black-box tests of the shared-storage check on real loop devices,
// partitions and mounted file systems: a copy that would overwrite its own
// source, at any depth of devices, is refused with every byte kept; the
// copies beside it land exactly.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace harness;
using namespace fixtures;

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

// A partition and its disk share the partition's bytes: either onto the
// other, or onto the image behind the disk, is refused. Two partitions of one
// disk, and the gap before the first, share nothing, and are copied; a copy
// that would run over the end of its partition is refused before it writes.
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
	    {.name = "a larger partition onto a smaller one is refused before it writes",
	     .args = {"p2", "p1"}, .err = "write: No space left on device\n", .status = 1,
	     .patched = kept},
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
	     .err = overwrites("m/backup.img", "p2"), .status = 1},
	    {.name = "a disk onto a file of a file system on it", .args = {"disk", "m/backup.img"},
	     .err = overwrites("m/backup.img", "disk"), .status = 1},
	    {.name = "the image onto a file of a file system in it", .args = {"d.img", "m/backup.img"},
	     .err = overwrites("m/backup.img", "d.img"), .status = 1},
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
	     .err = overwrites("m/backup.img", "dev"), .status = 1,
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

// A source device that cannot say its size is reported under "ioctl"; a
// loop device that cannot say what it shows, at any depth, cannot be told
// apart from the destination. Either way nothing is written: the one ioctl
// named fails, counted from the first (the source's size), then each loop
// device's status.
std::vector<Case> failedIoctls()
{
	std::vector<Case> cases;
	for (const char *when : {"1", "2", "3"}) {
		cases.push_back(
		    {.name = std::string("ioctl number ") + when,
		     .args = {"b", "out"},
		     .err = std::string(when) == "1"
		                ? "ioctl: Input/output error\n"
		                : "vastrel: cannot tell whether writing 'out' "
		                  "would overwrite 'b'\n",
		     .status = 1,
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

} // namespace
