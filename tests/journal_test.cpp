// SPDX-License-Identifier: MIT
//
// Black-box tests of the shared-storage check through the devices a file
// system keeps beside its own: an ext4's external journal, an XFS's log or
// realtime device. Each is written as the file system's files are, so
// copying it into one of them is refused and it keeps every byte; a file
// from elsewhere is copied in.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// The bytes a copy holds before the run where it is made beforehand.
std::string oldCopy()
{
	return pattern(20000, 23);
}

// A sparse file of the given size in MiB.
void sparse(Stage &s, const std::string &name, off_t mibs)
{
	writeFile(s / name, "");
	ASSERT_EQ(truncate((s / name).c_str(), mibs << 20), 0);
}

// Runs a program of the set-up; false, with skip set, when it fails.
bool made(Stage &s, const std::vector<std::string> &argv)
{
	const Result r = finish(startProgram(s.dir.path, argv));
	if (r.how != exited(0)) {
		s.skip = argv.at(0) + ": " + r.how + ": " + r.err;
		return false;
	}
	return true;
}

// Mounts the device linked as "dev" at "m" without access times, with the
// file system's own options; false, with skip set, when it cannot.
bool mounted(Stage &s, const char *type, const std::string &options)
{
	EXPECT_EQ(mkdir((s / "m").c_str(), 0755), 0);
	if (mount((s / "dev").c_str(), (s / "m").c_str(), type, MS_NOATIME,
	          options.c_str()) != 0) {
		// ENOSYS: the kernel's XFS has no realtime support.
		s.skip = std::string(errno == ENOSYS ? notInKernel : "") +
		         "mount -t " + type + " -o " + options + ": " +
		         std::strerror(errno);
		return false;
	}
	return true;
}

// Writes m/f, and m/copy where `copy` is set; then freezes and thaws the
// file system, so that its journal or log holds nothing left to write (an
// XFS otherwise covers its log a while after its last change).
void fill(Stage &s, bool copy)
{
	writeFile(s / "m/f", fBytes());
	if (copy) {
		writeFile(s / "m/copy", oldCopy());
	}
	const int fd = open((s / "m").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(syncfs(fd), 0);
	ASSERT_EQ(ioctl(fd, FIFREEZE, 0), 0);
	ASSERT_EQ(ioctl(fd, FITHAW, 0), 0);
	close(fd);
}

// j.img, 8 MiB, on a loop device linked as "J", made an ext4 journal, and
// e.img, 32 MiB, on one linked as "dev", with an ext4 that keeps its
// journal on J, mounted at "m".
std::function<void(Stage &)> ext4WithJournal(bool copy)
{
	return [copy](Stage &s) {
		if (std::string(MKFS_EXT4_BIN).empty()) {
			s.skip = "no mkfs.ext4 (e2fsprogs) at build time";
			return;
		}
		sparse(s, "j.img", 8);
		sparse(s, "e.img", 32);
		if (!s.loop("J", s / "j.img") || !s.loop("dev", s / "e.img") ||
		    !made(s, {MKFS_EXT4_BIN, "-q", "-F", "-b", "4096", "-O",
		              "journal_dev", "J"}) ||
		    !made(s, {MKFS_EXT4_BIN, "-q", "-F", "-b", "4096", "-E",
		              "lazy_itable_init=0", "-J",
		              "device=" + s.target("J"), "dev"}) ||
		    !mounted(s, "ext4", "")) {
			return;
		}
		fill(s, copy);
	};
}

// x.img, 320 MiB, sparse, on a loop device linked as "dev", with an XFS
// that keeps its log (64 MiB, the least it takes) or its realtime section
// on the device linked as `name`, over a sparse image of its own, mounted
// at "m" with logdev= or rtdev= naming that device's node.
std::function<void(Stage &)> xfsWith(const std::string &name, bool copy)
{
	return [name, copy](Stage &s) {
		if (std::string(MKFS_XFS_BIN).empty()) {
			s.skip = "no mkfs.xfs (xfsprogs) at build time";
			return;
		}
		const std::string option = name == "L" ? "logdev=" : "rtdev=";
		sparse(s, "x.img", 320);
		sparse(s, name + ".img", 64);
		if (!s.loop("dev", s / "x.img") ||
		    !s.loop(name, s / (name + ".img"))) {
			return;
		}
		const std::string device = option + s.target(name);
		if (!made(s, {MKFS_XFS_BIN, "-q", "-f",
		              name == "L" ? "-l" : "-r", device, "dev"}) ||
		    !mounted(s, "xfs", device)) {
			return;
		}
		fill(s, copy);
	};
}

// A row whose copy of `device` into m/copy is refused. A copy made
// beforehand keeps its bytes, and then the device keeps every byte; a copy
// the run made is gone again, and m/f keeps its bytes (making and removing
// the copy writes the file system's journal).
Case refused(std::string name, const std::string &device, bool copy,
             std::function<void(Stage &)> setup)
{
	Case c {.name = std::move(name),
	        .args = {device, "m/copy"},
	        .err = overwrites("m/copy", device),
	        .status = 1,
	        .setup = std::move(setup),
	        .ownMounts = true};
	if (copy) {
		c.dstAfter = oldCopy();
		c.patched = {{.path = device}};
	} else {
		c.patched = {{.path = "m/f"}};
	}
	return c;
}

// A file from elsewhere copied into a new m/copy.
Case copied(std::string name, std::function<void(Stage &)> setup)
{
	const std::string bytes = pattern(20000, 24);
	return {.name = std::move(name),
	        .args = {"src", "m/copy"},
	        .src = bytes,
	        .dstAfter = bytes,
	        .setup = std::move(setup),
	        .ownMounts = true};
}

std::vector<Case> ext4Rows()
{
	return {
	    refused("the journal into a new file", "J", false,
	            ext4WithJournal(false)),
	    refused("the journal into a file that holds bytes", "J", true,
	            ext4WithJournal(true)),
	    copied("a file from elsewhere into a new file",
	           ext4WithJournal(false)),
	};
}
CASE_TABLE(Journal, AnExt4WithAnExternalJournal, ext4Rows());

std::vector<Case> xfsRows()
{
	return {
	    refused("the log into a new file", "L", false, xfsWith("L", false)),
	    refused("the log into a file that holds bytes", "L", true,
	            xfsWith("L", true)),
	    refused("the realtime device into a file that holds bytes", "R",
	            true, xfsWith("R", true)),
	    copied("a file from elsewhere into a new file",
	           xfsWith("L", false)),
	};
}
CASE_TABLE(Journal, AnXfsWithItsOwnLogOrRealtimeDevice, xfsRows());

// The set-up, and then /sys hidden from the tool.
std::function<void(Stage &)> withoutSysfs(std::function<void(Stage &)> setup)
{
	return [setup = std::move(setup)](Stage &s) {
		setup(s);
		if (s.skip.empty()) {
			s.hide("/sys");
		}
	};
}

// Without sysfs, an XFS's log is still named by its mount, and root reads
// from an ext4's superblock whether its journal is inside it; an external
// journal's device cannot be told from there.
std::vector<Case> noSysfsRows()
{
	Case unseen = refused("an ext4's journal into a file that holds bytes",
	                      "J", true, withoutSysfs(ext4WithJournal(true)));
	unseen.err = "vastrel: cannot tell whether writing 'm/copy' would "
	             "overwrite 'J': sysfs is not mounted\n";
	return {
	    std::move(unseen),
	    refused("an XFS's log into a file that holds bytes", "L", true,
	            withoutSysfs(xfsWith("L", true))),
	    copied("a file from elsewhere into an ext4 with its journal inside",
	           withoutSysfs(ext4OnLoopDevice)),
	};
}
CASE_TABLE(Journal, WhereSysfsIsHidden, noSysfsRows());

} // namespace
