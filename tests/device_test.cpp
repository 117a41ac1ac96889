// SPDX-License-Identifier: MIT
//
// Black-box tests of block devices as destinations: what they keep, a
// source too long for them refused before it writes, how a copy of unknown
// length ends at their end, the sync, and one device under two names.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// Makes nodes/copy, a node of the given type and device number, on a tmpfs
// of the case's own (which allows device nodes wherever the temporary
// folder is); returns its path within the case's folder.
std::string nodeCopy(const TempDir &d, mode_t type, dev_t rdev)
{
	mountTmpfs(d / "nodes", "size=64k");
	if (mknod((d / "nodes/copy").c_str(), type | 0600, rdev) != 0) {
		ADD_FAILURE() << "mknod: " << std::strerror(errno);
	}
	return "nodes/copy";
}

constexpr std::size_t devSize = 2 << 20;

// "backing", 2 MiB of known bytes, and "dev", a loop device over it.
void loopDevice(Stage &s)
{
	writeFile(s / "backing", pattern(devSize, 99));
	static_cast<void>(s.loop("dev", s / "backing"));
}

// A case on a loop device: the source is `src`; afterwards the backing
// file holds its old bytes with the source's first `landed` bytes at `at`,
// and the device its size.
Case onDevice(Case c, std::size_t at = 0, std::size_t landed = 0)
{
	if (!c.setup) {
		c.setup = loopDevice;
	}
	c.patched = {{.path = "backing",
	              .at = at,
	              .bytes = c.src.value_or("").substr(0, landed)}};
	return c;
}

// A block device is neither emptied nor grown: the source lands at the
// offset, and every other byte and the size stay as they were. An offset at
// or past the end is one report and changes nothing; so is a copy that would
// run over the end (ADeviceTooSmallIsRefusedFirst). With standard descriptors
// closed, no report lands on the device: without a standard error of its
// own, the device would take the number 2 and the report with it.
std::vector<Case> outsideTheCopy()
{
	const std::string end = std::to_string(devSize);
	const std::string pastEnd = std::to_string(devSize + 1);
	std::vector<Case> cases = {
	    onDevice({.name = "offset 512",
	              .args = {"src", "dev", "512"},
	              .src = pattern(1000)},
	             512, 1000),
	    onDevice({.name = "offset 1 MiB + 3",
	              .args = {"src", "dev", "1048579"},
	              .src = pattern(3 * block + 5)},
	             1048579, 3 * block + 5),
	    onDevice({.name = "offset 0, no offset text",
	              .args = {"src", "dev"},
	              .src = pattern(block)},
	             0, block),
	    onDevice({.name = "runs over the end",
	              .args = {"src", "dev", std::to_string(devSize - 2)},
	              .src = ten,
	              .err = "write: No space left on device\n",
	              .status = 1}),
	    onDevice({.name = "offset at the end",
	              .args = {"src", "dev", end},
	              .src = ten,
	              .err = "write: No space left on device\n",
	              .status = 1}),
	    onDevice({.name = "offset at the end, empty source",
	              .args = {"src", "dev", end},
	              .src = ""}),
	    onDevice({.name = "offset past the end",
	              .args = {"src", "dev", pastEnd},
	              .src = ten,
	              .err = "lseek: Invalid argument\n",
	              .status = 1}),
	    onDevice({.name = "offset far past the end",
	              .args = {"src", "dev", "4294967296"},
	              .src = ten,
	              .err = "lseek: Invalid argument\n",
	              .status = 1}),
	};
	for (const auto &[closed, which] : closedStandardDescriptors()) {
		cases.push_back(onDevice({.name = "offset past the end" + which,
		                          .args = {"src", "dev", pastEnd},
		                          .src = ten,
		                          .status = 1,
		                          .child = closing(closed)}));
		cases.push_back(
		    onDevice({.name = "a copy that succeeds" + which,
		              .args = {"src", "dev", "512"},
		              .src = pattern(1000),
		              .child = closing(closed)},
		             512, 1000));
	}
	return cases;
}
CASE_TABLE(Device, LoopDeviceKeepsEverythingOutsideTheCopy, outsideTheCopy());

// "backing", 1 MiB of known bytes, and "dev", a loop device over it.
constexpr std::size_t smallSize = 1 << 20;
void smallDevice(Stage &s)
{
	writeFile(s / "backing", pattern(smallSize, 98));
	static_cast<void>(s.loop("dev", s / "backing"));
}

// The small device, and "sdev", a loop device over s.img (1 MiB of other
// known bytes) that shows `size` bytes of it (0: all), as a source.
constexpr std::uint32_t sSeed = 97;
std::function<void(Stage &)> sourceDevice(std::size_t size)
{
	return [size](Stage &s) {
		smallDevice(s);
		writeFile(s / "s.img", pattern(smallSize, sSeed));
		static_cast<void>(s.skip.empty() &&
		                  s.loop("sdev", s / "s.img", 0, size));
	};
}

// The small device, and "in", a fifo that holds `bytes`, its writing end
// held open by the test, so that the tool reads no end of it.
std::function<void(Stage &)> fifoHolding(const std::string &bytes)
{
	return [bytes](Stage &s) {
		smallDevice(s);
		if (!s.skip.empty()) {
			return;
		}
		ASSERT_EQ(mkfifo((s / "in").c_str(), 0644), 0);
		const int fd = s.hold("in", O_RDWR | O_NONBLOCK);
		ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
		          static_cast<ssize_t>(bytes.size()));
	};
}

// A case on the small device, its set-up smallDevice unless it has its
// own: afterwards the backing holds its old bytes with `landed` at `at`
// (besides what else the case names in patched).
Case onSmall(Case c, std::size_t at = 0, const std::string &landed = "")
{
	if (!c.setup) {
		c.setup = smallDevice;
	}
	c.patched.push_back({.path = "backing", .at = at, .bytes = landed});
	return c;
}

// A device that cannot hold what is written, the offset and the source's
// known length (a file's size, a device's size) together, is refused before
// the first write, and keeps every byte, whatever standard descriptors are
// closed; a source that fits exactly is copied. A source of unknown length
// (a fifo, /dev/zero, a file of /proc whose size reads 0) is written until
// the device's end, as before.
std::vector<Case> tooSmall()
{
	const std::string full = "write: No space left on device\n";
	const auto offset = [](std::size_t at) { return std::to_string(at); };
	const std::string big = pattern(2 * smallSize);
	const std::string piped = threeBlocks();
	const std::size_t pipeAt = smallSize - block - 100;
	const std::vector<Patch> sKept = {{.path = "s.img"}};
	std::vector<Case> cases = {
	    onSmall({.name = "2 MiB into a 1 MiB device",
	             .args = {"src", "dev"},
	             .src = big,
	             .err = full,
	             .status = 1}),
	    onSmall({.name = "1 MiB at offset 1",
	             .args = {"src", "dev", "1"},
	             .src = pattern(smallSize),
	             .err = full,
	             .status = 1}),
	    onSmall({.name = "one byte more than the rest from 512",
	             .args = {"src", "dev", "512"},
	             .src = pattern(smallSize - 511),
	             .err = full,
	             .status = 1}),
	    onSmall({.name = "exactly the device",
	             .args = {"src", "dev"},
	             .src = pattern(smallSize)},
	            0, pattern(smallSize)),
	    onSmall({.name = "exactly the rest from 512",
	             .args = {"src", "dev", "512"},
	             .src = pattern(smallSize - 512)},
	            512, pattern(smallSize - 512)),
	    onSmall({.name = "a device larger than the rest",
	             .args = {"sdev", "dev", "4096"},
	             .err = full,
	             .status = 1,
	             .setup = sourceDevice(0),
	             .patched = sKept}),
	    onSmall({.name = "a device as long as the rest",
	             .args = {"sdev", "dev", "4096"},
	             .setup = sourceDevice(smallSize - 4096),
	             .patched = sKept},
	            4096, slice(smallSize, sSeed, 0, smallSize - 4096)),
	    {.name = "past the end of a partition, within its disk",
	     .args = {"src", "p1"},
	     .src = pattern(p1Size + 1),
	     .err = full,
	     .status = 1,
	     .setup = partitionedDisk,
	     .patched = {{.path = "d.img"}}},
	    onSmall({.name = "a fifo longer than the rest",
	             .args = {"in", "dev", offset(pipeAt)},
	             .err = full,
	             .status = 1,
	             .setup = fifoHolding(piped)},
	            pipeAt, piped.substr(0, block + 100)),
	    onSmall({.name = "/dev/zero from an offset",
	             .args = {"/dev/zero", "dev", offset(smallSize - 5000)},
	             .err = full,
	             .status = 1},
	            smallSize - 5000, zeros(5000)),
	    onSmall({.name = "a file of /proc whose size reads 0, longer than "
	                     "the rest",
	             .args = {"/proc/sys/kernel/ostype", "dev",
	                      offset(smallSize - 3)},
	             .err = full,
	             .status = 1},
	            smallSize - 3, "Lin"),
	};
	for (const auto &[closed, which] : closedStandardDescriptors()) {
		cases.push_back(
		    onSmall({.name = "2 MiB into a 1 MiB device" + which,
		             .args = {"src", "dev"},
		             .src = big,
		             .status = 1,
		             .child = closing(closed)}));
	}
	return cases;
}
CASE_TABLE(Device, ADeviceTooSmallIsRefusedFirst, tooSmall());

// Failures on a device that only strace's fault injection gives: a read of
// the source that fails in the middle, with standard descriptors closed
// (what was copied stays, and the report lands nowhere), and a failed sync.
std::vector<Case> injected()
{
	const std::string big = threeBlocks();
	const Child readFails = inject("src", "read", "error=EIO:when=2");
	std::vector<Case> cases = {
	    onDevice({.name = "read fails in the middle",
	              .args = {"src", "dev", "512"},
	              .src = big,
	              .err = "read: Input/output error\n",
	              .status = 1,
	              .child = readFails},
	             512, block),
	    onDevice({.name = "sync fails",
	              .args = {"src", "dev", "512"},
	              .src = big,
	              .err = "fsync: Input/output error\n",
	              .status = 1,
	              .child = traced({"-e", "trace=fsync", "-e",
	                               "inject=fsync:error=EIO"})},
	             512, big.size()),
	};
	for (const auto &[closed, which] : closedStandardDescriptors()) {
		cases.push_back(
		    onDevice({.name = "read fails in the middle" + which,
		              .args = {"src", "dev", "512"},
		              .src = big,
		              .status = 1,
		              .child = closing(closed, readFails)},
		             512, block));
	}
	return cases;
}
CASE_TABLE(Device, InjectedFaultsOnADevice, injected());

// A device and a file are one when the device is a loop device over the
// file, two loop devices over one file are one, and so are two nodes of one
// device. Each pair is refused before anything is written, in either
// direction. (The nodes are made on a tmpfs of the test's own, which allows
// device nodes wherever the temporary folder is.)
std::vector<Case> oneFile()
{
	const auto twoLoops = [](Stage &s) {
		loopDevice(s);
		static_cast<void>(s.skip.empty() &&
		                  s.loop("dev2", s / "backing"));
	};
	const auto nodeOfDev = [](Stage &s) {
		loopDevice(s);
		struct stat st {};
		if (s.skip.empty() && stat((s / "dev").c_str(), &st) == 0) {
			static_cast<void>(nodeCopy(s.dir, S_IFBLK, st.st_rdev));
		}
	};
	std::vector<Case> cases = {
	    onDevice({.name = "a loop device onto its file",
	              .args = {"dev", "backing"},
	              .err = sameFile("dev", "backing"),
	              .status = 1}),
	    onDevice({.name = "a file into its loop device",
	              .args = {"backing", "dev", "4096"},
	              .err = sameFile("backing", "dev"),
	              .status = 1}),
	    onDevice({.name = "two loop devices over one file",
	              .args = {"dev", "dev2", "4096"},
	              .err = sameFile("dev", "dev2"),
	              .status = 1,
	              .setup = twoLoops}),
	    onDevice({.name = "a device onto a copy of its node",
	              .args = {"dev", "nodes/copy", "4096"},
	              .err = sameFile("dev", "nodes/copy"),
	              .status = 1,
	              .setup = nodeOfDev,
	              .ownMounts = true}),
	    onDevice({.name = "a copy of a device's node onto the device",
	              .args = {"nodes/copy", "dev"},
	              .err = sameFile("nodes/copy", "dev"),
	              .status = 1,
	              .setup = nodeOfDev,
	              .ownMounts = true}),
	};
	// Not only loop devices: any two nodes of one device.
	const auto nullCopy = [](Stage &d) {
		static_cast<void>(nodeCopy(d.dir, S_IFCHR, makedev(1, 3)));
	};
	cases.push_back({.name = "/dev/null onto a copy of its node",
	                 .args = {"/dev/null", "nodes/copy"},
	                 .err = sameFile("/dev/null", "nodes/copy"),
	                 .status = 1,
	                 .setup = nullCopy,
	                 .ownMounts = true});
	return cases;
}
CASE_TABLE(Device, OneFileUnderTwoNamesIsRefused, oneFile());

// On a device, status 0 means the bytes are on it, not in the system's
// cache: the copy is synced once, after the last write and before the
// close (a file is not synced: Copy.OneReadAndOneWritePerBlock). A
// write-back that fails is reported and fails the run: a loop device over a
// file on a full tmpfs takes every write into the cache, and the bytes
// beyond the first MiB can then never reach the file.
std::vector<Case> synced()
{
	const std::string src = pattern(2 * block + 1);
	const auto smallDisk = [](Stage &s) {
		mountTmpfs(s / "small", "size=1m");
		const int fd = open((s / "small/disk").c_str(),
		                    O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		ASSERT_NE(fd, -1) << std::strerror(errno);
		ASSERT_EQ(ftruncate(fd, off_t {8} << 20), 0);
		close(fd);
		static_cast<void>(s.loop("dev", s / "small/disk"));
	};
	return {
	    onDevice(
	        {.name = "synced after the last write",
	         .args = {"src", "dev", "512"},
	         .src = src,
	         .child = traced({"-o", "{dir}/trace", "-s", "0", "-P",
	                          "{dir}/dev", "-e",
	                          std::string("trace=write,fsync,fdatasync,") +
	                              "sync_file_range,close"}),
	         .calls = {"write", "write", "write", "fsync", "close"}},
	        512, src.size()),
	    {.name = "a failed write-back is reported",
	     .args = {"src", "dev"},
	     .src = pattern(3'000'000),
	     .err = "fsync: Input/output error\n",
	     .status = 1,
	     .setup = smallDisk,
	     .ownMounts = true},
	};
}
CASE_TABLE(Device, SyncedBeforeStatusZero, synced());

} // namespace
