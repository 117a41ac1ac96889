// SPDX-License-Identifier: MIT
//
// Black-box tests of the guard against writing over what is in use, at its
// edges: sources whose size does not bound what they read, claims held while
// the copy writes, tables and listings at and past their limits, devices the
// tool cannot identify, other holders of a file, and a small stack.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// What the rows write where a source's bytes do not matter.
std::string loader()
{
	return pattern(3000, 10);
}

std::string at(std::size_t offset)
{
	return std::to_string(offset);
}

// Adds a partition as addPartition does; false, with skip set, where the
// kernel refuses it.
bool partitionAt(Stage &s, const std::string &name, int number, off_t start,
                 off_t length)
{
	try {
		s.link(name,
		       addPartition(s.loops.back(), number, start, length));
	} catch (const std::exception &e) {
		s.skip = e.what();
		return false;
	}
	return true;
}

// A sparse file of the given size.
void sparse(Stage &s, const std::string &name, std::size_t size)
{
	writeFile(s / name, "");
	ASSERT_EQ(truncate((s / name).c_str(), static_cast<off_t>(size)), 0);
}

// Makes a btrfs on the device linked as `name` and mounts it at `at`.
void btrfsAt(Stage &s, const std::string &name, const std::string &at)
{
	if (std::string(MKFS_BTRFS_BIN).empty()) {
		s.skip = "no mkfs.btrfs (btrfs-progs) at build time";
		return;
	}
	const Result mkfs = finish(startProgram(
	    s.dir.path, {MKFS_BTRFS_BIN, "-q", "-f", s.target(name)}));
	if (mkfs.how != exited(0)) {
		s.skip = "mkfs.btrfs: " + mkfs.how + ": " + mkfs.err;
		return;
	}
	ASSERT_EQ(mkdir((s / at).c_str(), 0755), 0);
	if (mount(s.target(name).c_str(), (s / at).c_str(), "btrfs", MS_NOATIME,
	          nullptr) != 0) {
		s.skip = std::string("mount -t btrfs: ") + std::strerror(errno);
		return;
	}
	// What the mount itself writes goes out now, not during the run.
	sync();
}

// A source whose size reads 0 but which holds bytes (a file of /proc) is
// checked as far as it may reach: to the end of the destination. Into a
// device that shows a mounted image, or into a disk inside its mounted
// partition, it is refused with every byte kept; into a free device it is
// copied.
std::vector<Case> sizeZeroRows()
{
	const auto secondLoop = [](Stage &s) {
		ext4OnLoopDevice(s);
		if (s.skip.empty()) {
			static_cast<void>(s.loop("dev2", s / "e.img"));
		}
	};
	const auto freeDevice = [](Stage &s) {
		writeFile(s / "e.img", zeros(mib));
		static_cast<void>(s.loop("dev", s / "e.img"));
	};
	// clang-format off
	return {
	    {.name = "mountinfo into a second loop device over a mounted image",
	     .args = {"/proc/self/mountinfo", "dev2"}, .status = 1, .setup = secondLoop,
	     .patched = {{.path = "e.img"}},
	     .errTest = overwritesInUse("dev2", "dev", mountedOn("m")), .ownMounts = true},
	    {.name = "mountinfo into a disk inside its mounted partition",
	     .args = {"/proc/self/mountinfo", "disk", at(q1 + mib)}, .status = 1,
	     .setup = busyDisk, .patched = {{.path = "b.img"}},
	     .errTest = overwritesInUse("disk", "p1", mountedOn("m")), .ownMounts = true},
	    {.name = "a size-0 file of /proc into a free device",
	     .args = {"/proc/sys/kernel/ostype", "dev"}, .setup = freeDevice,
	     .patched = {{.path = "e.img", .bytes = "Linux\n"}}},
	};
	// clang-format on
}
CASE_TABLE(Guard, SizeZeroSourcesAreCheckedToTheEnd, sizeZeroRows());

// d.img, 96 MiB, sparse, on a loop device linked as "disk", with 70
// partitions of 1 MiB from 1 MiB on (added as partx -a adds them: no table
// holds them), the last linked as "p70"; and "win", a loop device over the
// disk from 72 MiB on, 16 MiB of it, with ext4 on it, mounted.
constexpr int partCount = 70;
constexpr std::size_t winStart = 72 * mib;

void seventyPartitions(Stage &s)
{
	sparse(s, "d.img", 96 * mib);
	if (!s.loop("disk", s / "d.img")) {
		return;
	}
	for (int i = 1; i <= partCount; ++i) {
		const auto start = static_cast<off_t>(mib) * i;
		if (!partitionAt(s, "p" + std::to_string(i), i, start,
		                 static_cast<off_t>(mib))) {
			s.skip = "70 partitions: " + s.skip;
			return;
		}
	}
	if (s.loop("win", s.target("disk"), winStart, 16 * mib)) {
		ext4At(s, "win");
	}
}

// A disk with more partitions than any table of the tool held: what lies
// past them is still found, and what is free on it is still copied.
std::vector<Case> manyPartitionRows()
{
	const std::string ld = loader();
	const std::vector<Patch> kept = {{.path = "d.img"}};
	const auto landed = [&ld](std::size_t where) {
		return std::vector<Patch> {
		    {.path = "d.img", .at = where, .bytes = ld}};
	};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "the disk over a mounted window past 70 partitions",
	     .args = {"ld", "disk", at(winStart + 4096)}, .src = ld, .status = 1,
	     .patched = kept, .errTest = overwritesInUse("disk", "win", mountedOn("m"))},
	    {.name = "the 70th partition", .args = {"ld", "p70"}, .src = ld,
	     .patched = landed(70 * mib)},
	    {.name = "the gap before the first partition", .args = {"ld", "disk", "512"},
	     .src = ld, .patched = landed(512)},
	    {.name = "the gap after the 70th partition",
	     .args = {"ld", "disk", at(71 * mib + 512)}, .src = ld,
	     .patched = landed(71 * mib + 512)},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = seventyPartitions;
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Guard, MoreThan64Partitions, manyPartitionRows());

// The kernel's names in /sys/block in the order a reader of the folder gets
// them (the order of their hashes, not of their numbers).
std::vector<std::string> sysBlockOrder()
{
	std::vector<std::string> names;
	DIR *d = opendir("/sys/block");
	if (d == nullptr) {
		return names;
	}
	while (const dirent *e = readdir(d)) {
		names.emplace_back(static_cast<const char *>(e->d_name));
	}
	closedir(d);
	return names;
}

// e.img, 16 MiB, under 66 free loop devices and a 67th, linked as "dev",
// with ext4 on it, mounted: the 67th is the one that a reader of /sys/block
// meets last, so that a listing that stops at 64 misses it.
void sixtySevenLoops(Stage &s)
{
	writeFile(s / "e.img", zeros(16 * mib));
	std::vector<std::string> ours;
	for (int i = 0; i < 67; ++i) {
		if (!s.loop("l" + std::to_string(i), s / "e.img")) {
			return;
		}
		ours.push_back(s.loops.back().path.substr(5));
	}
	std::string last;
	for (const std::string &name : sysBlockOrder()) {
		if (std::ranges::find(ours, name) != ours.end()) {
			last = name;
		}
	}
	ASSERT_FALSE(last.empty()) << "no loop device of ours in /sys/block";
	s.link("dev", "/dev/" + last);
	ext4At(s, "dev");
}

// More loop devices over one file than any table of the tool held: the one
// that is mounted is still found.
std::vector<Case> manyLoopRows()
{
	const std::string ld = loader();
	// clang-format off
	return {
	    {.name = "a file under 66 free loop devices and a mounted one", .args = {"ld", "e.img"},
	     .src = ld, .status = 1, .setup = sixtySevenLoops, .patched = {{.path = "e.img"}},
	     .errTest = overwritesInUse("e.img", "dev", mountedOn("m")), .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Guard, MoreThan64LoopDevicesOverAFile, manyLoopRows());

// The most loop devices the tool lists.
constexpr std::size_t loopListing = 4096;

// e.img with ext4 on a loop device "dev", mounted, and a free loop device
// "free" over o.img; /proc/partitions, in the case's own mount namespace,
// a table that lists the free one `others` times and then the mounted one,
// as a machine with that many loop devices would.
std::function<void(Stage &)> listedAfter(std::size_t others)
{
	return [others](Stage &s) {
		ext4OnLoopDevice(s);
		if (!s.skip.empty()) {
			return;
		}
		writeFile(s / "o.img", zeros(mib));
		if (!s.loop("free", s / "o.img")) {
			return;
		}
		const auto line = [&s](const std::string &name) {
			const dev_t dev = deviceOf(s, name);
			return std::to_string(major(dev)) + " " +
			       std::to_string(minor(dev)) + " 1024 " +
			       s.target(name).substr(5) + "\n";
		};
		std::string table = "major minor  #blocks  name\n\n";
		for (std::size_t i = 0; i < others; ++i) {
			table += line("free");
		}
		table += line("dev");
		writeFile(s / "partitions", table);
		ASSERT_EQ(mount((s / "partitions").c_str(), "/proc/partitions",
		                nullptr, MS_BIND, nullptr),
		          0)
		    << std::strerror(errno);
		s.mounts.emplace_back("/proc/partitions");
	};
}

// A file that a mounted loop device shows, where the loop devices fill a
// made-up listing bound over /proc/partitions: a table that is not procfs's
// is not read, so whether a device in use shows the file cannot be told,
// where the mounted one is the last that fits as one past it.
std::vector<Case> fullListingRows()
{
	// clang-format off
	return {
	    {.name = "the mounted loop device the last that fits", .args = {"ld", "e.img"},
	     .src = loader(),
	     .err = "vastrel: cannot tell whether writing 'e.img' would overwrite a device "
	            "in use: /proc is not mounted\n",
	     .status = 1, .setup = listedAfter(loopListing - 1),
	     .patched = {{.path = "e.img"}}, .ownMounts = true},
	    {.name = "the mounted loop device one past the listing", .args = {"ld", "e.img"},
	     .src = loader(),
	     .err = "vastrel: cannot tell whether writing 'e.img' would overwrite a device "
	            "in use: /proc is not mounted\n",
	     .status = 1, .setup = listedAfter(loopListing), .patched = {{.path = "e.img"}},
	     .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Guard, AFullListingOfLoopDevices, fullListingRows());

// Loop names added with LOOP_CTL_ADD, nothing attached, until /sys/block
// holds more than `over` loop names; each is removed again when the object
// goes. Its numbers start from a random high base, so that they are free
// and two runs at once rarely meet. why says why none could be added.
struct LoopNames {
	std::vector<int> added;
	std::string why;
	int control = -1;
	explicit LoopNames(std::size_t over);
	~LoopNames();
	LoopNames(const LoopNames &) = delete;
	LoopNames &operator=(const LoopNames &) = delete;
	LoopNames(LoopNames &&) = delete;
	LoopNames &operator=(LoopNames &&) = delete;
};

std::size_t loopNames()
{
	return static_cast<std::size_t>(
	    std::ranges::count_if(sysBlockOrder(), [](const std::string &name) {
		    return name.starts_with("loop");
	    }));
}

LoopNames::LoopNames(std::size_t over)
{
	if (geteuid() != 0) {
		why = "adding loop names needs root";
		return;
	}
	control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (control == -1) {
		why = std::string("/dev/loop-control: ") + std::strerror(errno);
		return;
	}
	// Others add and remove names meanwhile, so the names are counted
	// again after each round, a bounded number of rounds.
	std::random_device seed;
	int next = 300000 + static_cast<int>(seed() % 500000);
	const int last = next + 4 * 2 * 1200;
	for (std::size_t n = 0; (n = loopNames()) <= over && next < last;) {
		for (std::size_t more = over + 1 - n; more > 0 && next < last;
		     ++next) {
			if (ioctl(control, LOOP_CTL_ADD, next) >= 0) {
				added.push_back(next);
				--more;
			} else if (errno != EEXIST) {
				why = "LOOP_CTL_ADD: " +
				      std::string(std::strerror(errno));
				return;
			}
		}
	}
	if (loopNames() <= over) {
		why = "/sys/block holds no more than " + std::to_string(over) +
		      " loop names after adding " +
		      std::to_string(added.size());
	}
}

// Removing a name waits for the kernel to let go of its disk, a long while
// for each, so that many are removed at once, each on its own thread. A name
// that another test attached a device to in the meantime is busy until it
// detaches, and is tried again for a few seconds.
constexpr int removers = 16;

LoopNames::~LoopNames()
{
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::atomic<std::size_t> next {0};
	const auto remove = [this, &next, deadline] {
		for (std::size_t i = 0; (i = next++) < added.size();) {
			waitFor(
			    [this, i] {
				    return ioctl(control, LOOP_CTL_REMOVE,
				                 added[i]) >= 0 ||
				           errno != EBUSY;
			    },
			    deadline);
		}
	};
	std::vector<std::thread> threads;
	threads.reserve(removers);
	for (int t = 0; t < removers; ++t) {
		threads.emplace_back(remove);
	}
	for (std::thread &t : threads) {
		t.join();
	}
	if (control != -1) {
		close(control);
	}
}

// More than 1,024 loop names in /sys/block, as on systems with many snaps:
// a file that a mounted loop device shows is still found in use.
std::vector<Case> manyNameRows()
{
	// clang-format off
	return {
	    {.name = "a file that a mounted loop device shows", .args = {"ld", "e.img"},
	     .src = loader(), .status = 1, .setup = ext4OnLoopDevice,
	     .patched = {{.path = "e.img"}},
	     .errTest = overwritesInUse("e.img", "dev", mountedOn("m")), .ownMounts = true},
	};
	// clang-format on
}
class MoreThan1024LoopNames : public CaseTable {};
TEST_P(MoreThan1024LoopNames, row)
{
	const LoopNames names(1100);
	SKIP_IF_REASON(names.why);
	check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Guard, MoreThan1024LoopNames,
                         testing::ValuesIn(manyNameRows()), rowName<Case>);

// With a tmpfs over /sys, where a block device lies (is it a partition, and
// of which disk) cannot be told: a disk and its partition, either way, and a
// disk into a file of its mounted partition are refused; two files, which
// need no such answer, are still copied.
std::vector<Case> noSysfsRows()
{
	const std::string ld = loader();
	const auto tooDeep = [](const std::string &dst,
	                        const std::string &src) {
		return "vastrel: cannot tell whether writing '" + dst +
		       "' would overwrite '" + src +
		       "': sysfs is not mounted\n";
	};
	const auto disk = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			s.hide("/sys");
		}
	};
	const auto mounted = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			ext4At(s, "p2");
		}
		if (s.skip.empty()) {
			s.hide("/sys");
		}
	};
	const auto hidden = [](Stage &s) { s.hide("/sys"); };
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a disk into its partition", .args = {"disk", "p1"},
	     .err = tooDeep("p1", "disk"), .status = 1, .setup = disk,
	     .patched = {{.path = "d.img"}}},
	    {.name = "a partition into its disk", .args = {"p1", "disk"},
	     .err = tooDeep("disk", "p1"), .status = 1, .setup = disk,
	     .patched = {{.path = "d.img"}}},
	    // The file system writes its own records when the file is made and
	    // removed, so only what lies outside it is compared.
	    {.name = "a disk into a file of its mounted partition", .args = {"disk", "m/backup.img"},
	     .err = tooDeep("m/backup.img", "disk"), .status = 1, .setup = mounted,
	     .patched = {{.path = "p1"}, {.path = "m/f"}}},
	    {.name = "two files of a mounted partition", .args = {"m/f", "m/g"},
	     .dstAfter = fBytes(), .setup = mounted},
	    {.name = "two files of one folder", .args = {"ld", "out"}, .src = ld, .dstAfter = ld,
	     .setup = hidden},
	};
	// clang-format on
	for (Case &c : cases) {
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Guard, WithoutSysfs, noSysfsRows());

// A file held by another than a loop device: an active swap file, and the
// image of a file system mounted straight from the file, also once the path
// it was mounted by leads nowhere (it was renamed): the image is known by
// its uuid. A loop device over a swap file is refused naming the file, not
// itself.
std::vector<Case> holderRows()
{
	const std::string ld = loader();
	const auto swapFile = [](Stage &s) {
		writeFile(s / "sw", zeros(mib));
		ASSERT_EQ(chmod((s / "sw").c_str(), 0600), 0);
		swapAt(s, "sw");
	};
	const auto renamed = [](Stage &s) {
		erofsFromFile(s);
		ASSERT_EQ(
		    rename((s / "e.erofs").c_str(), (s / "r.erofs").c_str()),
		    0);
	};
	const auto loopOverSwapFile = [swapFile](Stage &s) {
		swapFile(s);
		if (s.skip.empty()) {
			static_cast<void>(s.loop("dev", s / "sw"));
		}
	};
	// clang-format off
	return {
	    {.name = "an active swap file", .args = {"ld", "sw"}, .src = ld, .status = 1,
	     .setup = swapFile, .patched = {{.path = "sw"}},
	     .errTest = inUse("sw", swapArea())},
	    {.name = "an erofs image mounted from the file", .args = {"ld", "e.erofs"}, .src = ld,
	     .status = 1, .setup = erofsFromFile, .patched = {{.path = "e.erofs"}},
	     .errTest = inUse("e.erofs", mountedOn("m")), .ownMounts = true},
	    {.name = "an erofs image mounted from the file, renamed since",
	     .args = {"ld", "r.erofs"}, .src = ld, .status = 1, .setup = renamed,
	     .patched = {{.path = "r.erofs"}}, .errTest = inUse("r.erofs", mountedOn("m")),
	     .ownMounts = true},
	    {.name = "a loop device over an active swap file", .args = {"ld", "dev", "8192"},
	     .src = ld, .status = 1, .setup = loopOverSwapFile, .patched = {{.path = "sw"}},
	     .errTest = [](const std::string &err, const Stage &s) {
		     return err == "vastrel: writing 'dev' would overwrite '" + (s / "sw") +
		                       "', which is in use: an active swap area\n";
	     }},
	};
	// clang-format on
}
CASE_TABLE(Guard, OtherHoldersOfAFile, holderRows());

// b1.img, 128 MiB, sparse, on a loop device linked as "b1", with a btrfs of
// that one device on it, mounted at "m" and holding f.
void singleBtrfs(Stage &s)
{
	s.skip = btrfsFilesMissing();
	if (!s.skip.empty()) {
		return;
	}
	sparse(s, "b1.img", 128 * mib);
	if (!s.loop("b1", s / "b1.img")) {
		return;
	}
	btrfsAt(s, "b1", "m");
	if (s.skip.empty()) {
		holdF(s);
	}
}

// t.img, 160 MiB, sparse, on a loop device linked as "disk": p1 from 1 MiB,
// 16 MiB, with ext4 mounted at "m"; p2 from 18 MiB, 128 MiB, with a btrfs
// mounted at "n"; a gap of 1 MiB between them.
constexpr std::size_t btrfsGap = 17 * mib;

void ext4AndBtrfsDisk(Stage &s)
{
	sparse(s, "t.img", 160 * mib);
	if (!s.loop("disk", s / "t.img") ||
	    !partitionAt(s, "p1", 1, static_cast<off_t>(mib),
	                 static_cast<off_t>(16 * mib)) ||
	    !partitionAt(s, "p2", 2, static_cast<off_t>(18 * mib),
	                 static_cast<off_t>(128 * mib))) {
		return;
	}
	ext4At(s, "p1");
	if (s.skip.empty()) {
		btrfsAt(s, "p2", "n");
	}
}

// A btrfs lies on its member devices, which no device number of its files
// names: a member copied into a file of it is refused, and nothing is left
// behind; a mounted btrfs partition is seen to be claimed, so the gap
// before it is free. Where its members cannot be listed (its ioctl fails),
// whether a file of it lies on a device cannot be told.
std::vector<Case> btrfsRows()
{
	const std::string ld = loader();
	const auto andFreeDevice = [](Stage &s) {
		singleBtrfs(s);
		if (s.skip.empty()) {
			writeFile(s / "o.img", zeros(mib));
			static_cast<void>(s.loop("dev", s / "o.img"));
		}
	};
	// clang-format off
	std::vector<Case> cases = {
	    // btrfs writes its own records when the file is made and removed,
	    // so the image is not compared; f still holds its bytes.
	    {.name = "a member into a file of its btrfs", .args = {"b1", "m/x"},
	     .err = overwrites("m/x", "b1"), .status = 1, .setup = singleBtrfs,
	     .patched = {{.path = "m/f"}}},
	    {.name = "the gap before a mounted btrfs partition", .args = {"ld", "disk", at(btrfsGap)},
	     .src = ld, .setup = ext4AndBtrfsDisk,
	     .patched = {{.path = "t.img", .at = btrfsGap, .bytes = ld}}},
	    {.name = "a file of a btrfs whose members cannot be listed into a device",
	     .args = {"m/f", "dev"},
	     .err = "vastrel: cannot tell whether writing 'dev' would overwrite 'm/f'\n",
	     .status = 1, .child = inject("m/f", "ioctl", "error=EIO"), .setup = andFreeDevice,
	     .patched = {{.path = "o.img"}}},
	};
	// clang-format on
	for (Case &c : cases) {
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Guard, BtrfsMembersAndPartitions, btrfsRows());

// Standard error is empty, and the trace that the run wrote to "trace" in
// the folder shows no open of a path under /sys or /proc from the source's
// open on (before it, a sanitizer's runtime reads /proc for itself).
ErrTest opensNoSysOrProc()
{
	return [](const std::string &err, const Stage &s) {
		bool clean = err.empty();
		bool started = false;
		for (const std::string &line :
		     splitLines(contents(s / "trace").value_or(""))) {
			started =
			    started || line.find("\"ld\"") != std::string::npos;
			if (started &&
			    (line.find("\"/sys") != std::string::npos ||
			     line.find("\"/proc") != std::string::npos)) {
				ADD_FAILURE() << "opened: " << line;
				clean = false;
			}
		}
		return clean;
	};
}

// A plain copy between two files of one folder, which no other process holds
// open, asks nothing of sysfs or /proc.
std::vector<Case> costRows()
{
	const std::string ld = loader();
	const Child opens =
	    traced({"-o", "{dir}/trace", "-e", "trace=open,openat,openat2"});
	// clang-format off
	return {
	    {.name = "to a new file", .args = {"ld", "out"}, .src = ld, .dstAfter = ld,
	     .child = opens, .errTest = opensNoSysOrProc()},
	    {.name = "over an existing file", .args = {"ld", "out"}, .src = ld,
	     .dst = pattern(20000, 3), .dstAfter = ld, .child = opens,
	     .errTest = opensNoSysOrProc()},
	};
	// clang-format on
}
CASE_TABLE(Guard, APlainCopyOpensNothingOfTheSystem, costRows());

// The tool runs in 32 KiB of stack, also where it scans what lies over and
// under the destination (a device, a file that a loop device shows).
std::vector<Case> stackRows()
{
	const std::string ld = loader();
	const auto freeLoop = [](Stage &s) {
		writeFile(s / "e.img", zeros(mib));
		static_cast<void>(s.loop("dev", s / "e.img"));
	};
	const Child small {.stackLimit = rlim_t {32} * 1024};
	// clang-format off
	return {
	    {.name = "a plain file copy", .args = {"ld", "out"}, .src = ld, .dstAfter = ld,
	     .child = small},
	    {.name = "onto a loop device", .args = {"ld", "dev"}, .src = ld, .child = small,
	     .setup = freeLoop, .patched = {{.path = "e.img", .bytes = ld}}},
	    {.name = "onto a file that a loop device shows", .args = {"ld", "e.img"}, .src = ld,
	     .dstAfter = ld, .child = small, .setup = freeLoop},
	};
	// clang-format on
}
CASE_TABLE(Guard, InASmallStack, stackRows());

// The one ioctl that the in-use walk makes on a loop device fails, or says
// the device is detached: on
// the mounted one over the destination file, and on a free one over another
// file, which the walk must read to know what it shows (beside a free one
// over the destination, so that nothing else refuses the copy). Whether the
// device is in use cannot be told, and nothing is written.
std::vector<Case> walkIoctlRows()
{
	const auto withOther = [](const std::function<void(Stage &)> &dst) {
		return [dst](Stage &s) {
			dst(s);
			if (s.skip.empty()) {
				writeFile(s / "o.img", zeros(mib));
				static_cast<void>(s.loop("other", s / "o.img"));
			}
		};
	};
	const auto freeLoop = [](Stage &s) {
		writeFile(s / "e.img", zeros(16 * mib));
		static_cast<void>(s.loop("dev", s / "e.img"));
	};
	std::vector<Case> cases;
	for (const char *device : {"dev", "other"}) {
		const bool mounted = std::string(device) == "dev";
		// ENXIO says detached, which a device that has bytes is not.
		for (const char *error : {"EIO", "ENXIO"}) {
			cases.push_back(
			    {.name = std::string("LOOP_GET_STATUS64 on ") +
			             device + " " + error,
			     .args = {"ld", "e.img"},
			     .src = loader(),
			     .status = 1,
			     .child = inject(device, "ioctl",
			                     std::string("error=") + error +
			                         ":when=1"),
			     .setup = withOther(mounted ? ext4OnLoopDevice
			                                : freeLoop),
			     .patched = {{.path = "e.img"}, {.path = "o.img"}},
			     .errTest = cannotTell(device),
			     .ownMounts = true});
		}
	}
	return cases;
}
CASE_TABLE(Guard, FailedIoctlInTheWalk, walkIoctlRows());

// The size ioctl of a device destination fails at the room check, after
// the guard let the copy go on: the run reports the ioctl, and the device
// keeps every byte.
std::vector<Case> roomIoctlRows()
{
	const auto freeLoop = [](Stage &s) {
		writeFile(s / "e.img", pattern(mib, 18));
		static_cast<void>(s.loop("dev", s / "e.img"));
	};
	// The ioctls on the device: LOOP_GET_STATUS64 in the walk (which the
	// listing of the loop devices does not ask again), BLKSSZGET for the
	// unit it is written in, then BLKGETSIZE64.
	// clang-format off
	return {
	    {.name = "BLKGETSIZE64 failing with EIO", .args = {"ld", "dev"}, .src = loader(),
	     .err = "ioctl: Input/output error\n", .status = 1,
	     .child = inject("dev", "ioctl", "error=EIO:when=3"), .setup = freeLoop,
	     .patched = {{.path = "e.img"}}},
	};
	// clang-format on
}
CASE_TABLE(Guard, ASizeThatCannotBeToldAtTheRoomCheck, roomIoctlRows());

} // namespace
