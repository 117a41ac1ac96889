// SPDX-License-Identifier: MIT
//
// Black-box tests of the claims the tool holds while it writes a device, and
// of the devices and disks it must see as in use from where it stands: as a
// user, in a mount namespace of its own, beside mounts it cannot see.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

constexpr uid_t nobody = 65534;

// That report, naming the device linked as `link`, or another test's loop
// device that cannot be told either.
ErrTest cannotTellLoop(const std::string &link)
{
	return [link](const std::string &err, const Stage &s) {
		const std::string node = untestable(err);
		return !node.empty() &&
		       (node == s.target(link) || namesAnotherLoop(node, s));
	};
}

// Makes the folders of a relative path in the case's folder, the last one
// with `mode`, the others open to all.
void folders(const Stage &s, const std::string &path, mode_t mode)
{
	for (std::size_t at = 0; at < path.size();) {
		std::size_t end = path.find('/', at);
		end = end == std::string::npos ? path.size() : end;
		const std::string dir = s / path.substr(0, end);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
		ASSERT_EQ(chmod(dir.c_str(), end == path.size() ? mode : 0755),
		          0);
		at = end + 1;
	}
}

// e.img, 16 MiB, owned by the user, with ext4 on a loop device linked as
// "dev" that root attached through another name of the file: a hard link
// `name` in the folder `dir` (none: the case's folder), made with `mode`;
// removed again once attached when `removed` is set.
std::function<void(Stage &)> attachedThrough(const std::string &dir,
                                             mode_t mode,
                                             const std::string &name,
                                             bool removed)
{
	return [=](Stage &s) {
		ASSERT_EQ(chmod(s.dir.path.c_str(), 0755), 0);
		writeFile(s / "e.img", zeros(16 * mib));
		ASSERT_EQ(chown((s / "e.img").c_str(), nobody, nobody), 0);
		if (!dir.empty()) {
			ASSERT_NO_FATAL_FAILURE(folders(s, dir, mode));
		}
		const std::string other =
		    s / (dir.empty() ? name : dir + "/" + name);
		ASSERT_EQ(link((s / "e.img").c_str(), other.c_str()), 0);
		if (!s.loop("dev", other)) {
			return;
		}
		ext4At(s, "dev");
		if (removed) {
			ASSERT_EQ(unlink(other.c_str()), 0);
		}
	};
}

// A user who owns an image that root attached and mounted cannot open the
// loop device's node, and sees its backing only as sysfs names it. Where
// that name does not lead the user to the image, the loop device cannot be
// told apart from one over another file; where it does (a long path, a
// newline in the name, read whole), it is found over the image but cannot
// be tested. Either way whether it is in use cannot be told, and the image
// is not written.
std::vector<Case> unseenBackings()
{
	const std::string ld = pattern(3000, 10);
	// Two folder names that make the path longer than a file name may
	// be.
	const std::string deep =
	    std::string(200, 'a') + "/" + std::string(60, 'b');
	const auto row = [&ld](std::string name,
	                       std::function<void(Stage &)> setup) {
		return Case {.name = std::move(name),
		             .args = {"ld", "e.img"},
		             .src = ld,
		             .status = 1,
		             .child = {.user = nobody},
		             .setup = std::move(setup),
		             .patched = {{.path = "e.img"}},
		             .errTest = cannotTellLoop("dev"),
		             .ownMounts = true};
	};
	// clang-format off
	return {
	    row("as a user, attached through a hard link in a folder the user cannot enter",
	        attachedThrough("hidden", 0700, "e.img", false)),
	    row("as a user, attached through a hard link removed since",
	        attachedThrough("", 0, "e2.img", true)),
	    row("as a user, attached through a path longer than 255 bytes",
	        attachedThrough(deep, 0755, "e.img", false)),
	    row("as a user, attached through a path longer than 255 bytes, in a folder the user cannot enter",
	        attachedThrough(deep, 0700, "e.img", false)),
	    row("as a user, attached through a name with a newline",
	        attachedThrough("", 0, "e\nimg", false)),
	    row("as a user, attached through a name with a newline, in a folder the user cannot enter",
	        attachedThrough("hidden", 0700, "e\nimg", false)),
	};
	// clang-format on
}
CASE_TABLE(Claim, UnseenBackingsAsAUser, unseenBackings());

// Root in a mount namespace whose /dev is its own (holding only
// /dev/null, which every run needs), with the folder the image was attached
// through hidden as well: the loop device's node cannot be opened and its
// backing's name leads nowhere, so whether it is in use cannot be told. A
// file that nothing holds open is still copied.
std::vector<Case> ownDevRows()
{
	const std::string ld = pattern(3000, 10);
	const auto ownDev = [](Stage &s) {
		writeFile(s / "e.img", zeros(16 * mib));
		ASSERT_NO_FATAL_FAILURE(folders(s, "via", 0755));
		ASSERT_EQ(
		    link((s / "e.img").c_str(), (s / "via/e.img").c_str()), 0);
		if (!s.loop("dev", s / "via/e.img")) {
			return;
		}
		ext4At(s, "dev");
		if (!s.skip.empty()) {
			return;
		}
		s.hide("/dev");
		ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
		s.hide(s / "via");
	};
	// clang-format off
	return {
	    {.name = "as root with a /dev of its own, an image reached by another path",
	     .args = {"ld", "e.img"}, .src = ld, .status = 1, .setup = ownDev,
	     .patched = {{.path = "e.img"}}, .errTest = cannotTellLoop("dev"), .ownMounts = true},
	    {.name = "as root with a /dev of its own, a file nothing holds open",
	     .args = {"ld", "out"}, .src = ld, .dstAfter = ld, .setup = ownDev,
	     .patched = {{.path = "e.img"}}, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Claim, ADevOfItsOwn, ownDevRows());

// D.img (4 MiB) on a loop device "D", and "W", a loop device over D's
// second MiB, with ext4 on W, mounted. The user may write D through a node
// of its own ("t/D", on a tmpfs of the case's, so that /dev is left as it
// was) but may not open W's.
constexpr std::uint32_t dSeed = 14;
void windowOverALoop(Stage &s)
{
	if (!loopWithAWindow(s, dSeed)) {
		return;
	}
	ext4At(s, "W");
	if (s.skip.empty()) {
		userNodeOfD(s, nobody);
	}
}

// As a user, the bytes of D under the window are not written, as the user
// cannot test W; those beside it are copied exactly.
Case overD(std::string name, std::size_t at)
{
	return {.name = std::move(name),
	        .args = {"ld", "t/D", std::to_string(at)},
	        .src = pattern(3000, 10),
	        .child = {.user = nobody},
	        .setup = windowOverALoop,
	        .ownMounts = true};
}

std::vector<Case> underWindowRows()
{
	Case c = overD("as a user, a loop device under a window over it",
	               mib + 4096);
	c.status = 1;
	c.patched = {{.path = "D.img"}};
	c.errTest = cannotTellLoop("W");
	return {c};
}
CASE_TABLE(Claim, AWindowTheUserCannotTest, underWindowRows());

// d.img on a loop disk with ext4 on its first partition, mounted; the user
// may write the disk through t/n, a node of its own, but may not open the
// partitions' nodes to test them. Whether the disk is in use cannot be
// told, and the report names it as given, not by a node of /dev.
std::vector<Case> untestableDestinationRows()
{
	const auto disk = [](Stage &s) {
		ASSERT_EQ(chmod(s.dir.path.c_str(), 0755), 0);
		partitionedDisk(s);
		if (s.skip.empty()) {
			ext4At(s, "p1");
		}
		if (s.skip.empty()) {
			const std::string n =
			    nodeIn(s, "n", deviceOf(s, "disk"));
			ASSERT_EQ(chown((s / n).c_str(), nobody, nobody), 0);
		}
	};
	const Case base {.name = "",
	                 .args = {"ld", "t/n", "512"},
	                 .src = pattern(3000, 10),
	                 .status = 1,
	                 .child = {.user = nobody},
	                 .setup = disk,
	                 .patched = {{.path = "d.img"}},
	                 .ownMounts = true};
	std::vector<Case> cases(2, base);
	cases[0].name = "as a user, the gap before a mounted partition";
	cases[1].name = "as a user, the free partition through the disk";
	cases[1].args[2] = std::to_string(p2Start + 4096);
	// The last partition the disk's test needs opened.
	for (Case &c : cases) {
		c.errTest = cannotTellWhy(
		    [](const Stage & /*stage*/) {
			    return "vastrel: cannot tell whether 't/n' is in "
			           "use";
		    },
		    onlyRoot("p2"));
	}
	return cases;
}
CASE_TABLE(Claim, ADestinationTheUserCannotTest, untestableDestinationRows());

// A copy beside the window lands: it lands only while nothing on the
// machine escapes the user, so where another's loop device holds it up,
// check() runs it again once that device is gone.
std::vector<Case> besideWindowRows()
{
	Case c =
	    overD("as a user, a loop device beside a window over it", 3 * mib);
	c.patched = {{.path = "D.img", .at = 3 * mib, .bytes = *c.src}};
	return {c};
}
CASE_TABLE(Claim, CopiedBesideAWindow, besideWindowRows());

// How a claim of a device is tried while the tool writes: mount(2) of
// ext4, read-only (so that one that goes through writes nothing), an
// exclusive open, or mkfs.ext4.
enum class Claimer { mount, exclusiveOpen, mkfs };

struct Try {
	Claimer by;
	std::string link; // the device, a link in the case's folder
};

// "busy" when the claim is refused as the device is busy; what happened
// otherwise, in words. A mount that goes through is undone at once.
std::string tryClaim(const Stage &s, const Try &t)
{
	const std::string node = s.target(t.link);
	if (t.by == Claimer::mkfs) {
		const Result r = finish(startProgram(
		    s.dir.path, {MKFS_EXT4_BIN, "-q", "-F", node}));
		if (r.how == exited(0)) {
			return "mkfs made a file system";
		}
		return r.err.find("in use") != std::string::npos
		           ? "busy"
		           : "mkfs: " + r.how + ": " + r.err;
	}
	if (t.by == Claimer::exclusiveOpen) {
		const int fd =
		    open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
		if (fd != -1) {
			close(fd);
			return "opened exclusively";
		}
	} else {
		const std::string at = s / "try";
		static_cast<void>(mkdir(at.c_str(), 0755));
		if (mount(node.c_str(), at.c_str(), "ext4", MS_RDONLY,
		          nullptr) == 0) {
			static_cast<void>(umount2(at.c_str(), 0));
			return "mounted";
		}
	}
	return errno == EBUSY ? "busy" : std::strerror(errno);
}

// Whether one of the tool's descriptors of a device stands at `pos` (its
// fdinfo says so): it may hold more than one open on it.
bool standsAt(pid_t pid, const std::string &node, long long pos)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	std::error_code ec;
	for (auto e = std::filesystem::directory_iterator(proc + "/fd", ec);
	     !ec && e != std::filesystem::directory_iterator();
	     e.increment(ec)) {
		std::error_code linkEc;
		if (std::filesystem::read_symlink(e->path(), linkEc) != node) {
			continue;
		}
		const std::string info =
		    contents(proc + "/fdinfo/" + e->path().filename().string())
		        .value_or("");
		const std::size_t at = info.find("pos:");
		if (at != std::string::npos &&
		    std::strtoll(info.c_str() + at + 4, nullptr, 10) == pos) {
			return true;
		}
	}
	return false;
}

// Whether a child has ended, without reaping it.
bool ended(pid_t pid)
{
	siginfo_t info {};
	return waitid(P_PID, static_cast<id_t>(pid), &info,
	              WEXITED | WNOHANG | WNOWAIT) != 0 ||
	       info.si_pid != 0;
}

// Writes all of bytes into a fifo opened non-blocking, waiting for room at
// most until the deadline; false if it could not.
bool feed(int fd, const std::string &bytes,
          std::chrono::steady_clock::time_point deadline)
{
	std::size_t done = 0;
	while (done < bytes.size()) {
		const ssize_t n =
		    write(fd, bytes.data() + done, bytes.size() - done);
		if (n > 0) {
			done += static_cast<std::size_t>(n);
		} else if ((n == -1 && errno != EAGAIN) ||
		           std::chrono::steady_clock::now() >= deadline) {
			return false;
		} else {
			usleep(1000);
		}
	}
	return true;
}

// A copy from a fifo onto a device, held up after its first block: while
// the tool waits for the rest, each claim tried on the device written, on
// its partitions or on its disk is refused as busy. Then the rest is fed,
// and the copy lands exactly.
struct Held {
	std::string name;
	std::function<void(Stage &)> setup;
	std::string dst;   // a link in the case's folder
	std::size_t at;    // the offset given to the tool
	std::string image; // the file under the device
	std::size_t lands; // where the bytes land in it
	std::vector<Try> tries;
};

void PrintTo(const Held &h, std::ostream *os)
{
	*os << h.name;
}

class HeldWhileWritten : public testing::TestWithParam<Held> {};

TEST_P(HeldWhileWritten, row)
{
	using clock = std::chrono::steady_clock;
	const Held &h = GetParam();
	SKIP_IF_REASON(privateMounts());
	const TempDir dir;
	Stage s {dir};
	ASSERT_NO_FATAL_FAILURE(h.setup(s));
	SKIP_IF_REASON(s.skip);
	sync();
	const std::string before = contents(s / h.image).value_or("");
	const std::string in = pattern(2 * block + 1000, 13);
	ASSERT_EQ(mkfifo((s / "in").c_str(), 0644), 0);
	// Read and write, so that the open neither waits for the tool nor
	// fails before it has opened its end.
	const int fifo =
	    open((s / "in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_NE(fifo, -1);
	const Running r =
	    start(dir.path, {"in", h.dst, std::to_string(h.at)}, {});
	const auto deadline = clock::now() + std::chrono::seconds(childSeconds);
	const std::string node = s.target(h.dst);
	const auto written =
	    static_cast<long long>(h.at) + static_cast<long long>(block);
	// The first block is on the device, and the tool waits for more.
	const auto wrote = [&] {
		return ended(r.pid) || standsAt(r.pid, node, written);
	};
	const bool waiting = feed(fifo, in.substr(0, block), deadline) &&
	                     waitFor(wrote, deadline) && !ended(r.pid);
	EXPECT_TRUE(waiting)
	    << "the tool did not write its first block and wait";
	for (std::size_t i = 0; waiting && i < h.tries.size(); ++i) {
		EXPECT_EQ(tryClaim(s, h.tries[i]), "busy")
		    << "claim number " << i + 1 << ", of " << h.tries[i].link;
	}
	EXPECT_TRUE(feed(fifo, in.substr(block), deadline));
	close(fifo);
	const Result res = finish(r);
	EXPECT_EQ(res.out, "");
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(res.how, exited(0));
	sync();
	std::string expected = before;
	expected.replace(h.lands, in.size(), in);
	const std::string after = contents(s / h.image).value_or("");
	EXPECT_EQ(after.size(), expected.size());
	EXPECT_TRUE(after == expected) << h.image << ": bytes differ";
}

// ext4 made on the device linked as `name`, left unmounted.
void mkfsAt(Stage &s, const std::string &name)
{
	if (std::string(MKFS_EXT4_BIN).empty()) {
		s.skip = "no mkfs.ext4 (e2fsprogs) at build time";
		return;
	}
	const Result r = finish(startProgram(
	    s.dir.path, {MKFS_EXT4_BIN, "-q", "-F", "-b", "4096", "-E",
	                 "lazy_itable_init=0,lazy_journal_init=0", name}));
	if (r.how != exited(0)) {
		s.skip = "mkfs.ext4: " + r.how + ": " + r.err;
	}
}

// What setup makes, and "win", a loop device over `under` (a file or a
// link of the case's folder) from `offset` on, `size` bytes long (0: all).
std::function<void(Stage &)>
windowOver(const std::function<void(Stage &)> &setup, const std::string &under,
           std::size_t offset, std::size_t size)
{
	return [=](Stage &s) {
		setup(s);
		if (s.skip.empty()) {
			const std::string backing = under.ends_with(".img")
			                                ? s / under
			                                : s.target(under);
			static_cast<void>(s.loop("win", backing, offset, size));
		}
	};
}

// The copies land in the last MiB of a 4 MiB partition with ext4 on it,
// away from its metadata, so that a mount that should have been refused
// goes through.
std::vector<Held> heldRows()
{
	const auto freeDisk = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			mkfsAt(s, "p1");
		}
	};
	const auto busyDiskWithExt4OnP3 = [](Stage &s) {
		busyDisk(s);
		if (s.skip.empty()) {
			mkfsAt(s, "p3");
		}
	};
	using enum Claimer;
	// clang-format off
	return {
	    {.name = "the disk over its free partition", .setup = freeDisk, .dst = "disk",
	     .at = p1Start + 3 * mib, .image = "d.img", .lands = p1Start + 3 * mib,
	     .tries = {{mount, "p1"}, {mount, "disk"}, {exclusiveOpen, "p1"},
	               {exclusiveOpen, "disk"}, {mkfs, "p1"}}},
	    {.name = "a partition", .setup = freeDisk, .dst = "p1", .at = 3 * mib,
	     .image = "d.img", .lands = p1Start + 3 * mib,
	     .tries = {{exclusiveOpen, "disk"}, {mount, "p1"}, {exclusiveOpen, "p1"}}},
	    {.name = "the free partition of a disk in use, through the disk",
	     .setup = busyDiskWithExt4OnP3, .dst = "disk", .at = q3 + 3 * mib, .image = "b.img",
	     .lands = q3 + 3 * mib,
	     .tries = {{mount, "p3"}, {exclusiveOpen, "p3"}, {mkfs, "p3"}}},
	    {.name = "the disk, beside a loop device over its partition's bytes in the image",
	     .setup = windowOver(freeDisk, "d.img", p1Start, p1Size), .dst = "disk",
	     .at = p1Start + 3 * mib, .image = "d.img", .lands = p1Start + 3 * mib,
	     .tries = {{mount, "win"}, {exclusiveOpen, "win"}}},
	    {.name = "the disk, under a loop device over its partition",
	     .setup = windowOver(freeDisk, "disk", p1Start, p1Size), .dst = "disk",
	     .at = p1Start + 3 * mib, .image = "d.img", .lands = p1Start + 3 * mib,
	     .tries = {{mount, "win"}, {exclusiveOpen, "win"}}},
	    {.name = "a window of a disk in use, over its free partition",
	     .setup = windowOver(busyDiskWithExt4OnP3, "disk", q3, 0), .dst = "win",
	     .at = 3 * mib, .image = "b.img", .lands = q3 + 3 * mib,
	     .tries = {{mount, "p3"}, {exclusiveOpen, "p3"}, {mkfs, "p3"}}},
	};
	// clang-format on
}
INSTANTIATE_TEST_SUITE_P(Claim, HeldWhileWritten, testing::ValuesIn(heldRows()),
                         rowName<Held>);

// Mounts ext4 made on the device linked as `name` at "m", in a mount
// namespace of its own: the device is claimed, but not mounted where the
// tool looks. A descriptor keeps that namespace until the next case that
// makes one, or the end of the test process; the mount goes sooner, when
// the case's folder is removed (removing a mount point in another
// namespace unmounts it there).
void mountedElsewhere(Stage &s, const std::string &name)
{
	static int elsewhere = -1;
	if (elsewhere != -1) {
		close(elsewhere);
		elsewhere = -1;
	}
	const int here = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	ASSERT_NE(here, -1);
	if (unshare(CLONE_NEWNS) != 0) {
		s.skip = std::string("unshare: ") + std::strerror(errno);
		close(here);
		return;
	}
	ext4At(s, name);
	elsewhere = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	const bool back = setns(here, CLONE_NEWNS) == 0;
	const int err = errno;
	close(here);
	ASSERT_TRUE(back) << "setns: " << std::strerror(err);
	ASSERT_NE(elsewhere, -1);
}

// A partition mounted only in another mount namespace is claimed all the
// same: writing over it is refused, and the gap and the free partition
// beside it are copied. Once every partition is busy and one of them is
// not seen to be claimed from here, the disk counts as claimed whole.
std::vector<Case> elsewhereRows()
{
	const std::string ld = pattern(3000, 10);
	const auto landed = [&ld](std::size_t at) {
		return std::vector<Patch> {
		    {.path = "d.img", .at = at, .bytes = ld}};
	};
	const auto offset = [](std::size_t at) { return std::to_string(at); };
	const auto elsewhere = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			mountedElsewhere(s, "p1");
		}
	};
	const auto elsewhereAndSwap = [elsewhere](Stage &s) {
		elsewhere(s);
		if (s.skip.empty()) {
			swapAt(s, "p2");
		}
	};
	const std::vector<Patch> kept = {{.path = "d.img"}};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a loader into the gap before a partition mounted elsewhere",
	     .args = {"ld", "disk", "512"}, .setup = elsewhere, .patched = landed(512)},
	    {.name = "the free partition beside one mounted elsewhere, through the disk",
	     .args = {"ld", "disk", offset(p2Start + 4096)}, .setup = elsewhere,
	     .patched = landed(p2Start + 4096)},
	    {.name = "the disk over a partition mounted elsewhere",
	     .args = {"ld", "disk", offset(p1Start + 2 * mib)}, .status = 1, .setup = elsewhere,
	     .patched = kept, .errTest = overwritesInUse("disk", "p1", heldExclusively())},
	    {.name = "a partition mounted elsewhere", .args = {"ld", "p1"}, .status = 1,
	     .setup = elsewhere, .patched = kept, .errTest = inUse("p1", heldExclusively())},
	    {.name = "the gap, when the partition beside one mounted elsewhere is swapped on",
	     .args = {"ld", "disk", "512"}, .status = 1, .setup = elsewhereAndSwap,
	     .patched = kept, .errTest = inUse("disk", heldExclusively())},
	};
	// clang-format on
	for (Case &c : cases) {
		c.src = ld;
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Claim, PartitionsMountedElsewhere, elsewhereRows());

// f.img, a disk image like b.img with two partitions and no free one:
// ext4 on p1 (1 to 5 MiB) mounted at "m", swap on p2 (6 to 10 MiB).
void fullDisk(Stage &s)
{
	writeFile(s / "f.img", mbrImage({{q1, qSize}, {q2, qSize}}, busySeed));
	if (!s.loop("disk", s / "f.img")) {
		return;
	}
	const LoopDevice &disk = s.loops.back();
	s.link("p1", addPartition(disk, 1, q1, qSize));
	s.link("p2", addPartition(disk, 2, q2, qSize));
	ext4At(s, "p1");
	if (s.skip.empty()) {
		swapAt(s, "p2");
	}
}

// A disk whose every partition is busy, each seen to be claimed here: its
// gaps are copied, and its partitions are not written over.
std::vector<Case> fullDiskRows()
{
	const std::string ld = pattern(3000, 10);
	const auto landed = [&ld](std::size_t at) {
		return std::vector<Patch> {
		    {.path = "f.img", .at = at, .bytes = ld}};
	};
	const auto offset = [](std::size_t at) { return std::to_string(at); };
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "the gap before the first partition", .args = {"ld", "disk", "512"},
	     .patched = landed(512)},
	    {.name = "the gap between the partitions", .args = {"ld", "disk", offset(q1 + qSize + 512)},
	     .patched = landed(q1 + qSize + 512)},
	    {.name = "after the last partition", .args = {"ld", "disk", offset(q2 + qSize + 512)},
	     .patched = landed(q2 + qSize + 512)},
	    {.name = "the disk over its swap partition", .args = {"ld", "disk", offset(q2 + 4096)},
	     .status = 1, .patched = {{.path = "f.img"}},
	     .errTest = overwritesInUse("disk", "p2", swapArea())},
	};
	// clang-format on
	for (Case &c : cases) {
		c.src = ld;
		c.setup = fullDisk;
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Claim, EveryPartitionInUse, fullDiskRows());

// A device that another program holds open exclusively (here the test
// itself, as a program that writes a card would) is claimed, though nothing
// is mounted from it or swapped on: writing it, or what it shows, or a disk
// over it, is refused, and the gap beside it on the disk is copied.
std::vector<Case> exclusiveRows()
{
	const std::string ld = pattern(3000, 10);
	const auto heldLoop = [](Stage &s) {
		writeFile(s / "e.img", pattern(mib, 15));
		if (s.loop("dev", s / "e.img")) {
			s.hold("dev", O_RDONLY | O_EXCL);
		}
	};
	const auto heldPartition = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			s.hold("p1", O_RDONLY | O_EXCL);
		}
	};
	const std::vector<Patch> diskKept = {{.path = "d.img"}};
	// clang-format off
	return {
	    {.name = "a loop device held open exclusively", .args = {"ld", "dev"}, .src = ld,
	     .status = 1, .setup = heldLoop, .patched = {{.path = "e.img"}},
	     .errTest = inUse("dev", heldExclusively())},
	    {.name = "a file that a loop device held open exclusively shows",
	     .args = {"ld", "e.img"}, .src = ld, .status = 1, .setup = heldLoop,
	     .patched = {{.path = "e.img"}},
	     .errTest = overwritesInUse("e.img", "dev", heldExclusively())},
	    {.name = "a partition held open exclusively", .args = {"ld", "p1"}, .src = ld,
	     .status = 1, .setup = heldPartition, .patched = diskKept,
	     .errTest = inUse("p1", heldExclusively())},
	    {.name = "the disk over a partition held open exclusively",
	     .args = {"ld", "disk", std::to_string(p1Start + 4096)}, .src = ld, .status = 1,
	     .setup = heldPartition, .patched = diskKept,
	     .errTest = overwritesInUse("disk", "p1", heldExclusively())},
	    {.name = "the gap before a partition held open exclusively",
	     .args = {"ld", "disk", "512"}, .src = ld, .setup = heldPartition,
	     .patched = {{.path = "d.img", .at = 512, .bytes = ld}}},
	};
	// clang-format on
}
CASE_TABLE(Claim, HeldOpenExclusivelyByAnotherProgram, exclusiveRows());

} // namespace
