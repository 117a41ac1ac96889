// SPDX-License-Identifier: MIT
//
// Black-box tests of the guard where a look fails or must go another way:
// without sysfs, with too few descriptors, as a user who cannot reach a
// loop device's backing or open its node, with one read of sysfs or /proc
// failing. A look that fails is "cannot tell", at any depth, never a copy;
// where the system offers a second way to see (a loop device's ioctl), the
// guard sees through it.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

constexpr uid_t nobody = 65534;

std::string loader()
{
	return pattern(3000, 10);
}

std::string at(std::size_t offset)
{
	return std::to_string(offset);
}

// why is the reason the report gives, as ": too many files open".
std::string cannotTellOverlap(const std::string &dst, const std::string &src,
                              const std::string &why = "")
{
	return "vastrel: cannot tell whether writing '" + dst +
	       "' would overwrite '" + src + "'" + why + "\n";
}

// The reason given where a loop device's backing cannot be reached.
std::string outOfReach(const Stage &s, const std::string &link)
{
	return ": the backing file of '" + s.target(link) + "' is out of reach";
}

// The bytes m/copy holds before the run where it is made beforehand.
std::string oldCopy()
{
	return pattern(20000, 21);
}

// F.img under a file system of its own: how it is made, and what the run
// finds there.
struct Image {
	std::string fs;                // "ext4" (24 MiB) or "btrfs" (128 MiB)
	bool copyExists = false;       // m/copy holds oldCopy() before the run
	bool noSysfs = false;          // a tmpfs over /sys
	std::optional<uid_t> owner {}; // of F.img, m and m/copy; attached
	                               // through a hard link in a folder only
	                               // root may enter
};

// F.img on a loop device linked as "dev", with the file system on it
// mounted at "m" and holding f.
void imageUnderItsFileSystem(Stage &s, const Image &img)
{
	std::string backing = s / "F.img";
	if (img.fs == "ext4") {
		writeFile(backing, zeros(24 * mib));
	} else {
		writeFile(backing, "");
		ASSERT_EQ(truncate(backing.c_str(), off_t {128} << 20), 0);
	}
	if (img.owner) {
		ASSERT_EQ(chmod(s.dir.path.c_str(), 0755), 0);
		ASSERT_EQ(chown(backing.c_str(), *img.owner, *img.owner), 0);
		ASSERT_EQ(mkdir((s / "hidden").c_str(), 0700), 0);
		ASSERT_EQ(link(backing.c_str(), (s / "hidden/F.img").c_str()),
		          0);
		backing = s / "hidden/F.img";
	}
	if (!s.loop("dev", backing)) {
		return;
	}
	if (img.fs == "ext4") {
		ext4At(s, "dev");
	} else {
		btrfsOver(s, {"dev"}, "m");
	}
	if (!s.skip.empty()) {
		return;
	}
	if (img.owner) {
		ASSERT_EQ(chown((s / "m").c_str(), *img.owner, *img.owner), 0);
	}
	if (img.copyExists) {
		writeFile(s / "m/copy", oldCopy());
		if (img.owner) {
			ASSERT_EQ(chown((s / "m/copy").c_str(), *img.owner,
			                *img.owner),
			          0);
		}
	}
	holdF(s);
	if (img.noSysfs) {
		s.hide("/sys");
	}
}

// `vastrel F.img m/copy`, refused with err. A copy made beforehand keeps
// its bytes, and then the image keeps every byte; a copy the run made is
// gone again, and f keeps its bytes (making and removing the copy writes
// the file system's own records into the image).
Case imageRow(std::string name, const Image &img, std::string err,
              Child child = {})
{
	Case c {.name = std::move(name),
	        .args = {"F.img", "m/copy"},
	        .err = std::move(err),
	        .status = 1,
	        .child = std::move(child),
	        .setup = [img](Stage &s) { imageUnderItsFileSystem(s, img); },
	        .ownMounts = true};
	if (img.copyExists) {
		c.dstAfter = oldCopy();
		c.patched = {{.path = "F.img"}};
	} else {
		c.patched = {{.path = "m/f"}};
	}
	if (img.owner) {
		c.child.user = img.owner;
	}
	return c;
}

// Without sysfs, root follows the loop device under a file system through
// its ioctl, and a btrfs's devices through the btrfs ioctls: an image
// copied into a file of the file system mounted from it is refused.
std::vector<Case> noSysfsRows()
{
	const std::string err = overwrites("m/copy", "F.img");
	std::vector<Case> cases;
	for (const char *fs : {"ext4", "btrfs"}) {
		const std::string on = std::string(" on ") + fs;
		cases.push_back(imageRow("a new file" + on,
		                         {.fs = fs, .noSysfs = true}, err));
		cases.push_back(imageRow(
		    "a file that holds bytes" + on,
		    {.fs = fs, .copyExists = true, .noSysfs = true}, err));
	}
	return cases;
}
CASE_TABLE(Blind, WithoutSysfsAnImageIntoAFileOfItsFileSystem, noSysfsRows());

// With its descriptors limited (ulimit -n), the tool has its source, its
// destination and the destination's folder open and few or none left for
// its looks: with none left,
// whether the copy reaches the image cannot be told; with one or two, the
// loop device's ioctl may have one and show that it does. Never a copy.
std::vector<Case> fewDescriptorRows()
{
	const Image held {.fs = "ext4", .copyExists = true};
	const Image made {.fs = "ext4"};
	const std::string cannot =
	    cannotTellOverlap("m/copy", "F.img", ": too many files open");
	const std::string would = overwrites("m/copy", "F.img");
	const auto limit = [](rlim_t n) { return Child {.openLimit = n}; };
	std::vector<Case> cases = {
	    imageRow("6 descriptors, into a file that holds bytes", held,
	             cannot, limit(6)),
	    imageRow("6 descriptors, into a new file", made, cannot, limit(6)),
	};
	for (const rlim_t n : {rlim_t {7}, rlim_t {8}}) {
		Case c =
		    imageRow(std::to_string(n) +
		                 " descriptors, into a file that holds bytes",
		             held, "", limit(n));
		c.errTest = oneOf({cannot, would});
		cases.push_back(std::move(c));
	}
	return cases;
}
CASE_TABLE(Blind, TooFewDescriptors, fewDescriptorRows());

// A user who owns an image that root attached through a folder only root
// may enter: the loop device under the file system cannot be opened, and
// the backing that sysfs names cannot be reached, so whether the image
// copied into a file of that file system overwrites itself cannot be
// told.
std::vector<Case> unreachableBackingRows()
{
	std::vector<Case> cases = {
	    imageRow("as a user, into a new file",
	             {.fs = "ext4", .owner = nobody}, ""),
	    imageRow("as a user, into a file that holds bytes",
	             {.fs = "ext4", .copyExists = true, .owner = nobody}, ""),
	};
	for (Case &c : cases) {
		c.errTest = [](const std::string &err, const Stage &s) {
			return err == cannotTellOverlap("m/copy", "F.img",
			                                outOfReach(s, "dev"));
		};
	}
	return cases;
}
CASE_TABLE(Blind, ALoopBackingOutOfReachOfAUser, unreachableBackingRows());

// x.img, owned by the user, on a loop device "dev" that root attached by
// that name and then removed, the file living on as h.img, a hard link
// made before; and a decoy file at "x.img (deleted)", the name sysfs now
// gives the backing. The user cannot open the node, and the name sysfs
// gives leads to the decoy, not to what the device shows: writing h.img,
// which it shows, or o.img, a file that another program holds open, which
// it may show for all the user can tell, is refused naming the device.
// Where others' devices stand in the way, the run is tried again as
// runPastOthers() tries it.
struct DeletedRow {
	std::string name;
	std::string dst;
};

void PrintTo(const DeletedRow &d, std::ostream *os)
{
	*os << d.name;
}

void deletedBackingWithADecoy(Stage &s)
{
	ASSERT_EQ(chmod(s.dir.path.c_str(), 0755), 0);
	for (const char *f : {"x.img", "o.img"}) {
		writeFile(s / f, pattern(mib, 19));
		ASSERT_EQ(chown((s / f).c_str(), nobody, nobody), 0);
	}
	ASSERT_EQ(link((s / "x.img").c_str(), (s / "h.img").c_str()), 0);
	if (!s.loop("dev", s / "x.img")) {
		return;
	}
	ASSERT_EQ(unlink((s / "x.img").c_str()), 0);
	writeFile(s / "x.img (deleted)", pattern(mib, 20));
	s.hold("o.img", O_RDONLY);
}

class ADeletedLoopBackingAsAUser : public testing::TestWithParam<DeletedRow> {};

TEST_P(ADeletedLoopBackingAsAUser, row)
{
	const DeletedRow &d = GetParam();
	const TempDir dir;
	writeFile(dir / "ld", loader());
	Stage s {dir};
	ASSERT_NO_FATAL_FAILURE(deletedBackingWithADecoy(s));
	SKIP_IF_REASON(s.skip);
	SKIP_IF_REASON(detail::unreachable(nobody, toolPath()));
	SKIP_IF_REASON(detail::unreachable(nobody, dir.path));
	const std::string before = contents(s / d.dst).value_or("");
	const std::string err = "vastrel: cannot tell whether '" +
	                        s.target("dev") + "' is in use" +
	                        outOfReach(s, "dev") + "\n";
	const auto [r, held] = runPastOthers(
	    s, {"ld", d.dst}, {.user = nobody},
	    [&](const Result &run) {
		    return run.how == exited(1) && run.err == err;
	    },
	    [&] { return contents(s / d.dst) == before; });
	SKIP_IF_REASON(held.empty()
	                   ? ""
	                   : std::string(sharedMachine) + held + ": " + r.err);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.how, exited(1));
	EXPECT_TRUE(contents(s / d.dst) == before) << d.dst << ": bytes differ";
}
INSTANTIATE_TEST_SUITE_P(
    Blind, ADeletedLoopBackingAsAUser,
    testing::Values(DeletedRow {"the backing, by another name", "h.img"},
                    DeletedRow {"a file another program holds open", "o.img"}),
    rowName<DeletedRow>);

// In a child that keeps its mount namespace (HeldElsewhere): a tmpfs at
// `at`, the file `image` on it and a loop device over that, detached when
// the child ends (LO_FLAGS_AUTOCLEAR); the device's number, or -errno.
int attachElsewhere(const std::string &at, const std::string &image)
{
	if (unshare(CLONE_NEWNS) != 0 ||
	    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("vastrel-test", at.c_str(), "tmpfs", 0, "size=2m") != 0) {
		return -errno;
	}
	const int file =
	    open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (file == -1 || control == -1 ||
	    ftruncate(file, static_cast<off_t>(mib)) != 0) {
		return -errno;
	}
	// Another test may take the same free device first.
	for (int tries = 0; tries < 100; ++tries) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		std::array<char, 32> node {};
		if (n < 0 || std::snprintf(node.data(), node.size(),
		                           "/dev/loop%d", n) < 0) {
			return -errno;
		}
		const int dev = open(node.data(), O_RDWR | O_CLOEXEC);
		if (dev == -1) {
			return -errno;
		}
		loop_config config {};
		config.fd = static_cast<__u32>(file);
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
		if (ioctl(dev, LOOP_CONFIGURE, &config) == 0) {
			return n;
		}
		const int err = errno;
		close(dev);
		if (err != EBUSY) {
			return -err;
		}
	}
	return -EBUSY;
}

// "L", a loop device over t/img, a file of a tmpfs mounted at t only in
// another mount namespace, and "D", a free loop device over D.img of the
// case's folder. What lies under t/img's file system cannot be looked at
// from here (its mount is not seen, and the name sysfs gives the backing
// leads nowhere): it may be a btrfs on any device. So whether L, copied
// into D, overwrites itself, or a copy into L overwrites its source,
// cannot be told; D keeps every byte.
class AFileSystemInAnotherMountNamespace : public CaseTable {};

TEST_P(AFileSystemInAnotherMountNamespace, row)
{
	const auto elsewhere = std::make_shared<HeldElsewhere>();
	Case c = GetParam();
	c.setup = [elsewhere](Stage &s) {
		ASSERT_EQ(mkdir((s / "t").c_str(), 0755), 0);
		const std::string at = s / "t";
		const std::string image = s / "t/img";
		const int n = elsewhere->start(
		    [&at, &image] { return attachElsewhere(at, image); });
		if (n < 0) {
			s.skip =
			    "a loop device over a file of a tmpfs in another "
			    "mount namespace: " +
			    std::string(std::strerror(-n));
			return;
		}
		s.link("L", "/dev/loop" + std::to_string(n));
		writeFile(s / "D.img", pattern(mib, 23));
		static_cast<void>(s.loop("D", s / "D.img"));
	};
	check(c);
}

std::vector<Case> elsewhereRows()
{
	// clang-format off
	return {
	    {.name = "the loop device into another", .args = {"L", "D"},
	     .err = cannotTellOverlap("D", "L"), .status = 1,
	     .patched = {{.path = "D.img"}, {.path = "L"}}},
	    {.name = "a file into the loop device", .args = {"ld", "L"}, .src = loader(),
	     .err = cannotTellOverlap("L", "ld"), .status = 1,
	     .patched = {{.path = "D.img"}, {.path = "L"}}},
	};
	// clang-format on
}
INSTANTIATE_TEST_SUITE_P(Blind, AFileSystemInAnotherMountNamespace,
                         testing::ValuesIn(elsewhereRows()), rowName<Case>);

// One failed read of the "partition" attribute of the source (a partition
// of the test's own loop disk, both named by nodes of the case's folder):
// whether the source is a partition, and of which disk, cannot be told,
// so its copy into the disk across its own bytes is refused, and the disk
// keeps every byte. Each errno that is not "no such attribute" is a look
// that failed; and a read that fails says nothing of whether the
// attribute is there, whatever its errno.
class AFailedReadOfAPartitionAttribute
    : public testing::TestWithParam<std::string> {};

TEST_P(AFailedReadOfAPartitionAttribute, row)
{
	SKIP_IF_REASON(straceMissing());
	const TempDir outside;
	writeFile(outside / "d.img", diskImage());
	const LoopDevice disk(outside / "d.img");
	SKIP_IF_REASON(loopMissing(disk));
	const std::string p1 = addPartition(disk, 1, p1Start, p1Size);
	struct stat p1St {};
	struct stat diskSt {};
	ASSERT_EQ(stat(p1.c_str(), &p1St), 0);
	ASSERT_EQ(stat(disk.path.c_str(), &diskSt), 0);
	// The attribute by the device's number, as the tool reads it; strace
	// also matches the path that this one resolves to.
	const std::string attr =
	    "/sys/dev/block/" + std::to_string(major(p1St.st_rdev)) + ":" +
	    std::to_string(minor(p1St.st_rdev)) + "/partition";
	const dev_t p1Dev = p1St.st_rdev;
	const dev_t diskDev = diskSt.st_rdev;
	const std::string readPrefix = "read_";
	const bool onRead = GetParam().starts_with(readPrefix);
	const std::string error =
	    onRead ? GetParam().substr(readPrefix.size()) : GetParam();
	// A read that fails is no proof that the attribute is not there: it
	// is told as EIO.
	const int err = error == "EACCES" ? EACCES : EIO;
	const std::string why = error == "EMFILE"
	                            ? ": too many files open"
	                            : ": '" + attr + "': " + std::strerror(err);
	check({.name = GetParam(),
	       .args = {"t/p1", "t/disk", at(p1Start + 4096)},
	       .status = 1,
	       .child = injectNamed(attr, onRead ? "read" : "openat",
	                            "error=" + error),
	       .setup =
	           [p1Dev, diskDev](Stage &s) {
		           nodeIn(s, "p1", p1Dev);
		           nodeIn(s, "disk", diskDev);
	           },
	       .patched = {{.path = "t/disk"}},
	       .errTest =
	           afterStraceNotes(cannotTellOverlap("t/disk", "t/p1", why)),
	       .ownMounts = true});
}
INSTANTIATE_TEST_SUITE_P(Blind, AFailedReadOfAPartitionAttribute,
                         testing::Values("EIO", "EACCES", "EMFILE",
                                         "read_ENOENT"),
                         [](const testing::TestParamInfo<std::string> &i) {
	                         return i.param;
                         });

// A write-only attribute of sysfs, which not even root may read; empty
// when there is none.
std::string unreadableFile()
{
	DIR *d = opendir("/sys/bus");
	if (d == nullptr) {
		return "";
	}
	std::string found;
	while (const dirent *e = readdir(d)) {
		const std::string path = std::string("/sys/bus/") +
		                         static_cast<const char *>(e->d_name) +
		                         "/uevent";
		const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd != -1) {
			close(fd);
		} else if (errno == EACCES) {
			found = path;
			break;
		}
	}
	closedir(d);
	return found;
}

// e.img, with ext4 mounted from a loop device over it (held, then, by the
// loop device), and /proc/partitions, which lists the loop devices, not
// to be read: in a mount namespace of the case's own with a file that
// cannot be read bound over it, or with its open or its read failing. The
// loop devices over e.img cannot be listed, so whether writing it
// overwrites one in use cannot be told.
std::vector<Case> unreadablePartitionRows()
{
	const auto bound = [](Stage &s) {
		ext4OnLoopDevice(s);
		if (!s.skip.empty()) {
			return;
		}
		const std::string file = unreadableFile();
		if (file.empty()) {
			s.skip =
			    "no attribute in /sys/bus that root may not read";
			return;
		}
		ASSERT_EQ(mount(file.c_str(), "/proc/partitions", nullptr,
		                MS_BIND, nullptr),
		          0)
		    << std::strerror(errno);
		s.mounts.emplace_back("/proc/partitions");
	};
	const Case base {.name = "",
	                 .args = {"ld", "e.img"},
	                 .src = loader(),
	                 .err = "vastrel: cannot tell whether writing 'e.img' "
	                        "would overwrite a device in use\n",
	                 .status = 1,
	                 .setup = ext4OnLoopDevice,
	                 .patched = {{.path = "e.img"}},
	                 .ownMounts = true};
	std::vector<Case> cases(3, base);
	cases[0].name = "a file that root may not read bound over it";
	cases[0].setup = bound;
	cases[1].name = "its open failing with EACCES";
	cases[1].child =
	    injectNamed("/proc/partitions", "openat", "error=EACCES");
	cases[2].name = "its read failing with EIO";
	cases[2].child = injectNamed("/proc/partitions", "read", "error=EIO");
	const std::string unlisted = "vastrel: cannot tell whether writing "
	                             "'e.img' would overwrite a device in use: "
	                             "'/proc/partitions': ";
	cases[0].err = unlisted + "Permission denied\n";
	cases[1].err = unlisted + "Permission denied\n";
	cases[2].err = unlisted + "Input/output error\n";
	return cases;
}
CASE_TABLE(Blind, AnUnreadableTableOfPartitions, unreadablePartitionRows());

// d.img on a loop disk with ext4 on its first partition, mounted, written
// through t/n, a node of the disk in the case's folder.
void diskWithAMountedPartition(Stage &s)
{
	partitionedDisk(s);
	if (s.skip.empty()) {
		ext4At(s, "p1");
	}
	if (s.skip.empty()) {
		nodeIn(s, "n", deviceOf(s, "disk"));
	}
}

// The disk's partitions cannot be listed: without sysfs, or with 6
// descriptors (ulimit -n), too few to read them. The disk is busy, but not
// claimed whole, so whether a write reaches a partition in use cannot be
// told, in the gap before the mounted partition as in it; with sysfs and
// descriptors enough, the gap is copied.
std::vector<Case> unlistedPartitionRows()
{
	const std::string ld = loader();
	const auto noSysfs = [](Stage &s) {
		diskWithAMountedPartition(s);
		if (s.skip.empty()) {
			s.hide("/sys");
		}
	};
	const std::string unlisted =
	    "vastrel: cannot tell whether writing 't/n' "
	    "would overwrite a device in use";
	const std::string err = unlisted + ": too many files open\n";
	const std::string noSys = unlisted + ": sysfs is not mounted\n";
	const Child seven {.openLimit = 7};
	const std::vector<Patch> kept = {{.path = "d.img"}};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "the gap before the mounted partition, 7 descriptors",
	     .args = {"ld", "t/n", "512"}, .err = err, .status = 1, .child = seven,
	     .setup = diskWithAMountedPartition, .patched = kept},
	    {.name = "the mounted partition through the disk, 7 descriptors",
	     .args = {"ld", "t/n", at(p1Start + 2 * mib)}, .err = err, .status = 1,
	     .child = seven, .setup = diskWithAMountedPartition, .patched = kept},
	    {.name = "the gap before the mounted partition, without sysfs",
	     .args = {"ld", "t/n", "512"}, .err = noSys, .status = 1, .setup = noSysfs,
	     .patched = kept},
	    {.name = "the mounted partition through the disk, without sysfs",
	     .args = {"ld", "t/n", at(p1Start + 2 * mib)}, .err = noSys, .status = 1,
	     .setup = noSysfs, .patched = kept},
	    {.name = "the gap before the mounted partition, with sysfs and descriptors enough",
	     .args = {"ld", "t/n", "512"}, .setup = diskWithAMountedPartition,
	     .patched = {{.path = "d.img", .at = 512, .bytes = ld}}},
	};
	// clang-format on
	for (Case &c : cases) {
		c.src = ld;
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Blind, PartitionsThatCannotBeListed, unlistedPartitionRows());

// Whether a report names one of the case's own loop devices.
ErrTest cannotTellOneOfOurs()
{
	return [](const std::string &err, const Stage &s) {
		const std::string node = untestable(err);
		return std::ranges::any_of(
		    s.loops, [&node](const LoopDevice &d) {
			    return !node.empty() && node == d.path;
		    });
	};
}

// f.img, 1 MiB, under six loop devices, with the tool's descriptors
// limited to 9 (ulimit -n): its source, its destination and its folder and
// three standard descriptors leave too few to claim all six while it
// writes, so that one cannot be tested, and the report names that device,
// not the file. With 6, a loop disk written through a node of the case's
// folder, busy when opened, cannot be claimed again, and is named as
// given, not by a node of /dev; a free one is claimed by its open, and what
// shows it cannot be listed.
std::vector<Case> unclaimedRows()
{
	const auto six = [](Stage &s) {
		writeFile(s / "f.img", zeros(mib));
		for (int i = 0; i < 6; ++i) {
			if (!s.loop("l" + std::to_string(i), s / "f.img")) {
				return;
			}
		}
	};
	const auto freeLoop = [](Stage &s) {
		writeFile(s / "f.img", zeros(mib));
		if (s.loop("dev", s / "f.img")) {
			nodeIn(s, "n", deviceOf(s, "dev"));
		}
	};
	const std::string asGiven = "vastrel: cannot tell whether 't/n' is in "
	                            "use: too many files open\n";
	const std::string unlisted =
	    "vastrel: cannot tell whether writing 't/n' "
	    "would overwrite a device in use: too many files open\n";
	const Child sixFds {.openLimit = 6};
	// clang-format off
	return {
	    {.name = "six loop devices over the file, 9 descriptors", .args = {"ld", "f.img"},
	     .src = loader(), .status = 1, .child = {.openLimit = 9}, .setup = six,
	     .patched = {{.path = "f.img"}}, .errTest = cannotTellOneOfOurs()},
	    {.name = "a free loop device through a node, claimed by its open, 6 descriptors",
	     .args = {"ld", "t/n"}, .src = loader(), .err = unlisted, .status = 1,
	     .child = sixFds, .setup = freeLoop,
	     .patched = {{.path = "f.img"}}, .ownMounts = true},
	    {.name = "a loop disk through a node, the gap before its mounted partition, 6 descriptors",
	     .args = {"ld", "t/n", "512"}, .src = loader(), .err = asGiven, .status = 1,
	     .child = sixFds, .setup = diskWithAMountedPartition,
	     .patched = {{.path = "d.img"}}, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Blind, ADeviceThatCannotBeClaimedIsNamed, unclaimedRows());

// D.img (4 MiB) on a loop device "D", and "W", a free loop device over D's
// second MiB (offset 1 MiB, 1 MiB long). The user may write D through a
// node of its own, t/D, but may not open W's node: W's offset is read
// from sysfs.
constexpr std::uint32_t dSeed = 16;

void freeWindowOverALoop(Stage &s)
{
	if (loopWithAWindow(s, dSeed)) {
		userNodeOfD(s, nobody);
	}
}

// A copy into D as a user at `offset`: under W, whose use the user cannot
// test, it is refused naming exactly W; before W, it lands. Where another's
// device that the user cannot look at (a loop device whose backing is out
// of its reach, which may show D as well) holds it up, with every byte
// kept, the run is tried again once that device is gone, until a deadline,
// and the row skips if it lasts.
struct WindowRow {
	std::string name;
	std::size_t offset;
	bool refused;
};

void PrintTo(const WindowRow &w, std::ostream *os)
{
	*os << w.name;
}

class AWindowAtAnOffsetAsAUser : public testing::TestWithParam<WindowRow> {};

TEST_P(AWindowAtAnOffsetAsAUser, row)
{
	const WindowRow &w = GetParam();
	SKIP_IF_REASON(privateMounts());
	const TempDir dir;
	const std::string ld = loader();
	writeFile(dir / "ld", ld);
	Stage s {dir};
	ASSERT_NO_FATAL_FAILURE(freeWindowOverALoop(s));
	SKIP_IF_REASON(s.skip);
	SKIP_IF_REASON(detail::unreachable(nobody, toolPath()));
	SKIP_IF_REASON(detail::unreachable(nobody, dir.path));
	sync();
	const std::string before = contents(s / "D.img").value_or("");
	const std::string err =
	    w.refused ? "vastrel: cannot tell whether '" + s.target("W") +
	                    "' is in use: only root can open '" +
	                    s.target("W") + "'\n"
	              : "";
	const auto [r, held] = runPastOthers(
	    s, {"ld", "t/D", at(w.offset)}, {.user = nobody},
	    [&](const Result &run) {
		    return run.how == exited(w.refused ? 1 : 0) &&
		           run.err == err;
	    },
	    [&] {
		    sync();
		    return contents(s / "D.img") == before;
	    });
	SKIP_IF_REASON(held.empty()
	                   ? ""
	                   : std::string(sharedMachine) + held + ": " + r.err);
	sync();
	const std::string after = contents(s / "D.img").value_or("");
	std::string expected = before;
	if (!w.refused) {
		expected.replace(w.offset, ld.size(), ld);
	}
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.how, exited(w.refused ? 1 : 0));
	EXPECT_EQ(after.size(), expected.size());
	EXPECT_TRUE(after == expected) << "D.img: bytes differ";
}
INSTANTIATE_TEST_SUITE_P(
    Blind, AWindowAtAnOffsetAsAUser,
    testing::Values(WindowRow {"under the window", mib + 4096, true},
                    WindowRow {"before the window", 4096, false}),
    rowName<WindowRow>);

} // namespace
