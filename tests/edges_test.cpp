// SPDX-License-Identifier: MIT
//
// Black-box tests where what the kernel does differs from what a look at
// bytes shows: a disk is written in whole pages, so a write that shares a
// page with a mounted partition's first sector is refused; a missing
// device in a devtmpfs is no file to make; a file the run made whose status
// cannot be had goes again; a btrfs sprouted from a seed lies on every
// device it was given.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// A DOS disk whose one partition starts at sector 63, as old tables and
// boot loaders have it: the page [28672, 32768) holds the gap's last
// sectors and the partition's first.
constexpr std::size_t oldStart = std::size_t {63} * 512;
constexpr std::size_t pageEnd = 28672;

// o.img on a loop device linked as "disk", its partition as "p1", with
// ext4 mounted at "m".
void oldStyleDisk(Stage &s)
{
	writeFile(s / "o.img", mbrImage({{oldStart, 4 * mib}}, 31));
	if (!s.loop("disk", s / "o.img")) {
		return;
	}
	s.link("p1", addPartition(s.loops.back(), 1, oldStart, 4 * mib));
	ext4At(s, "p1");
}

// A boot loader written into the gap before the mounted partition: up to
// the page that holds the partition's first sector it lands; into that
// page it is refused, also where it stops short of the partition's first
// byte, since the disk's page goes back to the disk whole.
std::vector<Case> pageRows()
{
	const auto loader = [](std::size_t n) { return pattern(n, 5); };
	const auto lands = [&loader](std::size_t n) {
		return std::vector<Patch> {
		    {.path = "o.img", .at = 512, .bytes = loader(n)}};
	};
	const std::vector<Patch> kept = {{.path = "o.img"}};
	const auto refused = overwritesInUse("disk", "p1", mountedOn("m"));
	// clang-format off
	return {
	    {.name = "a loader that ends where the partition's page starts", .args = {"ld", "disk", "512"},
	     .src = loader(pageEnd - 512), .status = 0, .setup = oldStyleDisk,
	     .patched = lands(pageEnd - 512), .ownMounts = true},
	    {.name = "a loader one byte into the partition's page", .args = {"ld", "disk", "512"},
	     .src = loader(pageEnd - 511), .status = 1, .setup = oldStyleDisk,
	     .patched = kept, .errTest = refused, .ownMounts = true},
	    {.name = "a loader that ends where the partition starts", .args = {"ld", "disk", "512"},
	     .src = loader(oldStart - 512), .status = 1, .setup = oldStyleDisk,
	     .patched = kept, .errTest = refused, .ownMounts = true},
	    {.name = "a loader over the partition's first sector", .args = {"ld", "disk", "512"},
	     .src = loader(oldStart), .status = 1, .setup = oldStyleDisk,
	     .patched = kept, .errTest = refused, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Edges, AGapBeforeAPartitionOffItsPage, pageRows());

// "dev", a devtmpfs mounted in the case's folder, in its own mount
// namespace: a name that is not there is no device, and nothing is made
// for it, named or through a dangling symbolic link. devtmpfs is one file
// system wherever it is mounted, so the name is the case's own, and a file made
// by a faulty run is taken away.
std::vector<Case> devtmpfsRows()
{
	const std::string name =
	    "dev/vastrel-test-missing-" + std::to_string(getpid());
	const auto devtmpfs = [name](Stage &s) {
		ASSERT_EQ(mkdir((s / "dev").c_str(), 0755), 0);
		if (mount("vastrel-test", (s / "dev").c_str(), "devtmpfs", 0,
		          nullptr) != 0) {
			s.skip = "no devtmpfs can be mounted here";
			return;
		}
		s.mounts.push_back(s / "dev");
		static_cast<void>(unlink((s / name).c_str()));
	};
	const auto gone = [name](const std::string &want) -> ErrTest {
		return [name, want](const std::string &err, const Stage &s) {
			struct stat st {};
			const bool made = lstat((s / name).c_str(), &st) == 0;
			if (made) {
				static_cast<void>(unlink((s / name).c_str()));
				ADD_FAILURE() << "a file was made in devtmpfs";
			}
			return !made && err == want;
		};
	};
	// clang-format off
	return {
	    {.name = "a device that is not there", .args = {"ld", name}, .src = ten,
	     .status = 1, .setup = devtmpfs,
	     .errTest = gone("vastrel: '" + name + "' is not there; no file is made in /dev\n"),
	     .ownMounts = true},
	    {.name = "a device that is not there, at an offset", .args = {"ld", name, "512"},
	     .src = ten, .status = 1, .setup = devtmpfs,
	     .errTest = gone("vastrel: '" + name + "' is not there; no file is made in /dev\n"),
	     .ownMounts = true},
	    {.name = "a dangling link to a device that is not there", .args = {"ld", "link"},
	     .src = ten, .status = 1,
	     .setup = [devtmpfs, name](Stage &s) {
		     devtmpfs(s);
		     ASSERT_TRUE(!s.skip.empty() ||
		                 symlink(name.c_str(), (s / "link").c_str()) == 0);
	     },
	     .errTest = gone("vastrel: 'link' is not there; no file is made in /dev\n"),
	     .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Edges, AMissingDeviceInDevtmpfs, devtmpfsRows());

// Which status call asks for that of the file a run makes, and which of
// the calls of its name it is, counted from the first: the first on the
// descriptor the making open returned, in a run traced as the tool runs
// here (its loader and runtime stat files too; the call is newfstatat,
// fstat64 or statx by the machine); an empty name where none is seen.
struct StatCall {
	std::string name;
	int nth;
};

StatCall statOfTheNewFile()
{
	const std::vector<std::string> names = {"newfstatat", "statx",
	                                        "fstat64", "fstat"};
	const TempDir dir;
	writeFile(dir / "ld", ten);
	const Result r =
	    run(dir.path, {"ld", "new"},
	        traced({"-o", "{dir}/trace", "-e", "trace=openat,%fstat"}));
	if (r.how != exited(0)) {
		return {};
	}
	std::string fd;
	std::map<std::string, int> seen;
	for (const std::string &line :
	     splitLines(contents(dir / "trace").value_or(""))) {
		const std::string name = line.substr(0, line.find('('));
		if (name == "openat") {
			if (line.find("\"new\", O_WRONLY|O_CREAT|O_EXCL") !=
			    std::string::npos) {
				fd = line.substr(line.rfind("= ") + 2);
			}
			continue;
		}
		const int nth = ++seen[name];
		if (!fd.empty() &&
		    line.starts_with(
		        std::string(name).append("(").append(fd).append(","))) {
			return {name, nth};
		}
	}
	return {};
}

// The status of the file the run has just made cannot be had: the run
// ends, and the file goes, as the name shows it empty and the run's.
TEST(Edges, AFileJustMadeWhoseStatusCannotBeHadGoes)
{
	SKIP_IF_REASON(straceMissing());
	const StatCall call = statOfTheNewFile();
	ASSERT_FALSE(call.name.empty())
	    << "no status call of the new file in the trace";
	check({.name = "a new file whose status cannot be had",
	       .args = {"ld", "new"},
	       .src = ten,
	       .err = "fstat: Input/output error\n",
	       .status = 1,
	       .child = traced({"-e", "trace=" + call.name, "-e",
	                        "inject=" + call.name + ":error=EIO:when=" +
	                            std::to_string(call.nth)})});
}

// A tmpfs mounted in the case's own namespace with a source that names a
// link to itself: the kernel reads no file for a tmpfs, so its source,
// which any mounter chooses, says nothing of a file held open, which is
// copied.
std::vector<Case> mountSourceRows()
{
	const auto loopingSource = [](Stage &s) {
		ASSERT_EQ(symlink((s / "l").c_str(), (s / "l").c_str()), 0);
		ASSERT_EQ(mkdir((s / "m").c_str(), 0755), 0);
		ASSERT_EQ(mount((s / "l").c_str(), (s / "m").c_str(), "tmpfs",
		                0, "size=64k"),
		          0);
		s.mounts.push_back(s / "m");
		s.hold("out", O_RDONLY);
	};
	// clang-format off
	return {
	    {.name = "a file held open beside a tmpfs whose source cannot be looked at",
	     .args = {"ld", "out"}, .src = ten, .dst = "old bytes", .dstAfter = ten,
	     .setup = loopingSource, .ownMounts = true, .leaves = {"l", "m"}},
	};
	// clang-format on
}
CASE_TABLE(Edges, AMountSourceOfFreeText, mountSourceRows());

// A btrfs made on "A", made a seed, mounted, and sprouted onto "B": the
// kernel counts B apart from num_devices, but B is where new files go.
void sprouted(Stage &s)
{
	const std::string mkfs = MKFS_BTRFS_BIN;
	if (mkfs.empty()) {
		s.skip = "no mkfs.btrfs (btrfs-progs) at build time";
		return;
	}
	if (!btrfsFilesMissing().empty()) {
		s.skip = btrfsFilesMissing();
		return;
	}
	const std::string bin = "/usr/bin/";
	writeFile(s / "a.img", "");
	writeFile(s / "b.img", "");
	ASSERT_EQ(truncate((s / "a.img").c_str(), 256 * mib), 0);
	ASSERT_EQ(truncate((s / "b.img").c_str(), 256 * mib), 0);
	if (!s.loop("A", s / "a.img") || !s.loop("B", s / "b.img")) {
		return;
	}
	ASSERT_EQ(mkdir((s / "m").c_str(), 0755), 0);
	const std::vector<std::vector<std::string>> steps = {
	    {mkfs, "-q", "-f", s.target("A")},
	    {bin + "btrfstune", "-S", "1", s.target("A")},
	    {"/bin/mount", "-t", "btrfs", s.target("A"), s / "m"},
	    {bin + "btrfs", "-q", "device", "add", s.target("B"), s / "m"},
	    {"/bin/mount", "-o", "remount,rw", s / "m"},
	};
	for (const auto &step : steps) {
		const Result r = finish(startProgram(s.dir.path, step));
		if (r.how != exited(0)) {
			s.skip = step[0] + ": " + r.how + ": " + r.err;
			return;
		}
	}
	s.mounts.push_back(s / "m");
}

// The mounted btrfs writes b.img on its own; the seed, a.img, it only
// reads.
std::vector<Case> seedRows()
{
	// clang-format off
	return {
	    {.name = "the sprouted device into a new file", .args = {"B", "m/x"},
	     .err = overwrites("m/x", "B"), .status = 1, .setup = sprouted,
	     .patched = {{.path = "a.img"}}, .ownMounts = true},
	    {.name = "the seed into a new file", .args = {"A", "m/x"},
	     .err = overwrites("m/x", "A"), .status = 1, .setup = sprouted,
	     .patched = {{.path = "a.img"}}, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Edges, ABtrfsSproutedFromASeed, seedRows());

} // namespace
