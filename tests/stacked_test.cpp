// SPDX-License-Identifier: MIT
//
// Black-box tests of the shared-storage check through btrfs at any depth
// and over several devices: an image copied into a file of a btrfs that
// lies on it, however deep and by whichever of its devices, is refused,
// and the image keeps every byte.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// The bytes a copy holds before the run where it is made beforehand.
std::string oldCopy()
{
	return pattern(20000, 22);
}

// A sparse file of the given size in MiB.
void sparse(Stage &s, const std::string &name, off_t mibs)
{
	writeFile(s / name, "");
	ASSERT_EQ(truncate((s / name).c_str(), mibs << 20), 0);
}

// Writes f, and the copy where `copy` is set, into the file system
// mounted at `at`, and syncs it.
void fill(Stage &s, const std::string &at, bool copy)
{
	writeFile(s / (at + "/f"), fBytes());
	if (copy) {
		writeFile(s / (at + "/copy"), oldCopy());
	}
	const int fd = open((s / at).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(syncfs(fd), 0);
	close(fd);
}

// A row whose copy into AT/copy is refused with err. A copy made
// beforehand keeps its bytes, and then `image` keeps every byte; a copy
// the run made is gone again, and AT/f keeps its bytes (making and removing
// the copy writes the file system's own records into the image).
Case refusedRow(std::string name, std::vector<std::string> args,
                std::string err, const std::string &image,
                const std::string &at, bool copy,
                std::function<void(Stage &)> setup)
{
	Case c {.name = std::move(name),
	        .args = std::move(args),
	        .err = std::move(err),
	        .status = 1,
	        .setup = std::move(setup),
	        .ownMounts = true};
	if (copy) {
		c.dstAfter = oldCopy();
		c.patched = {{.path = image}};
	} else {
		c.patched = {{.path = at + "/f"}};
	}
	return c;
}

// F2.img, 320 MiB, sparse, on a loop device linked as "outer", with a
// btrfs mounted at "o"; on it o/in.img, 128 MiB, sparse, on a loop device
// linked as "in", with a btrfs of its own mounted at "inner". Below the
// first level a btrfs is followed through its own ioctls, as at the first:
// either image copied into a file of the inner btrfs is refused, the outer
// one found under the inner image's btrfs.
// F2.img on a loop device linked as "outer", with a btrfs mounted at "o";
// false where it cannot be made.
bool outerBtrfs(Stage &s)
{
	sparse(s, "F2.img", 320);
	if (!s.loop("outer", s / "F2.img")) {
		return false;
	}
	btrfsOver(s, {"outer"}, "o");
	return s.skip.empty();
}

std::function<void(Stage &)> btrfsInBtrfs(bool copy)
{
	return [copy](Stage &s) {
		if (!outerBtrfs(s)) {
			return;
		}
		sparse(s, "o/in.img", 128);
		if (!s.loop("in", s / "o/in.img")) {
			return;
		}
		btrfsOver(s, {"in"}, "inner");
		if (s.skip.empty()) {
			fill(s, "inner", copy);
		}
	};
}

// The same stack beside an unrelated btrfs mounted before it (U.img on a
// loop device linked as "unrelated", at "u"), which mountinfo lists first:
// the outer btrfs is looked at through its own mount all the same.
std::function<void(Stage &)> besideAnUnrelatedBtrfs(bool copy)
{
	return [copy](Stage &s) {
		sparse(s, "U.img", 128);
		if (!s.loop("unrelated", s / "U.img")) {
			return;
		}
		btrfsOver(s, {"unrelated"}, "u");
		if (s.skip.empty()) {
			btrfsInBtrfs(copy)(s);
		}
	};
}

std::vector<Case> nestedRows()
{
	std::vector<Case> cases;
	for (const bool unrelated : {false, true}) {
		for (const char *image : {"F2.img", "o/in.img"}) {
			const std::string which = image == std::string("F2.img")
			                              ? "the outer image"
			                              : "the inner image";
			for (const bool copy : {false, true}) {
				cases.push_back(refusedRow(
				    which +
				        (copy ? " into a file of the inner "
				                "btrfs that holds bytes"
				              : " into a new file of the inner "
				                "btrfs") +
				        (unrelated ? ", an unrelated btrfs "
				                     "mounted first"
				                   : ""),
				    {image, "inner/copy"},
				    overwrites("inner/copy", image), image,
				    "inner", copy,
				    unrelated ? besideAnUnrelatedBtrfs(copy)
				              : btrfsInBtrfs(copy)));
			}
		}
	}
	return cases;
}
CASE_TABLE(Stacked, ABtrfsBelowTheFirstLevel, nestedRows());

// R.img, 258 MiB, sparse, on a loop device linked as "disk", with p1 (1 to
// 129 MiB) and p2 (129 to 257 MiB) added as partx -a adds them, a btrfs
// mirrored over both (data and metadata RAID1) mounted at "m", and t/W, a
// node of a loop device over R.img that shows exactly the bytes of one of
// them. The btrfs lies on W's bytes by that partition and beside them by
// the other: a pair of paths that do not meet settles only that pair, so
// the copy of W into a file of the btrfs is refused, whichever member the
// walk meets first.
constexpr std::size_t memberSize = 128 * mib;

std::function<void(Stage &)> mirrorOverTwoPartitions(std::size_t window,
                                                     bool copy)
{
	return [window, copy](Stage &s) {
		sparse(s, "R.img", 258);
		if (!s.loop("disk", s / "R.img")) {
			return;
		}
		const LoopDevice &disk = s.loops.back();
		const auto size = static_cast<off_t>(memberSize);
		s.link("p1", addPartition(disk, 1, off_t {1} << 20, size));
		s.link("p2",
		       addPartition(disk, 2, (off_t {1} << 20) + size, size));
		btrfsOver(s, {"p1", "p2"}, "m", {"-d", "raid1", "-m", "raid1"});
		if (!s.skip.empty() ||
		    !s.loop("win", s / "R.img", window, memberSize)) {
			return;
		}
		nodeIn(s, "W", deviceOf(s, "win"));
		fill(s, "m", copy);
	};
}

std::vector<Case> mirrorRows()
{
	const std::string err = overwrites("m/copy", "t/W");
	std::vector<Case> cases;
	for (const int member : {1, 2}) {
		const std::size_t window =
		    mib + static_cast<std::size_t>(member - 1) * memberSize;
		const std::string which =
		    "a window of member " + std::to_string(member);
		for (const bool copy : {false, true}) {
			cases.push_back(refusedRow(
			    which + (copy ? " into a file that holds bytes"
			                  : " into a new file"),
			    {"t/W", "m/copy"}, err, "t/W", "m", copy,
			    mirrorOverTwoPartitions(window, copy)));
		}
	}
	return cases;
}
CASE_TABLE(Stacked, ABtrfsOverTwoPartitionsOfOneImage, mirrorRows());

// F2.img on a loop device with a btrfs mounted at "o", a subvolume o/sv
// that is no mount point of its own (its files have a number no mount
// shows), and on a loop device linked as "in" its image o/sv/img, written
// through t/n: the btrfs under the image is looked at through the image
// itself, so a source elsewhere is copied, and the outer image is refused.
void imageInASubvolume(Stage &s)
{
	if (!outerBtrfs(s)) {
		return;
	}
	DIR *o = opendir((s / "o").c_str());
	ASSERT_NE(o, nullptr);
	btrfs_ioctl_vol_args args {};
	std::strncpy(args.name, "sv", sizeof args.name - 1);
	const int made = ioctl(dirfd(o), BTRFS_IOC_SUBVOL_CREATE, &args);
	closedir(o);
	ASSERT_EQ(made, 0);
	sparse(s, "o/sv/img", 16);
	if (s.loop("in", s / "o/sv/img")) {
		nodeIn(s, "n", deviceOf(s, "in"));
	}
}

std::vector<Case> subvolumeRows()
{
	// clang-format off
	return {
	    {.name = "a file elsewhere into the image", .args = {"src", "t/n", "4096"},
	     .src = "hello", .setup = imageInASubvolume,
	     .patched = {{.path = "o/sv/img", .at = 4096, .bytes = "hello"}}, .ownMounts = true},
	    {.name = "the outer image into the image", .args = {"F2.img", "t/n"},
	     .err = overwrites("t/n", "F2.img"), .status = 1, .setup = imageInASubvolume,
	     .patched = {{.path = "o/sv/img"}}, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Stacked, AnImageInABtrfsSubvolume, subvolumeRows());

} // namespace
