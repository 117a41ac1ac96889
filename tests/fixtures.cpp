// SPDX-License-Identifier: MIT

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fixtures {

using harness::finish;
using harness::pattern;
using harness::startProgram;
using harness::writeFile;
using harness::zeros;

std::string threeBlocks()
{
	return pattern(2 * harness::block + 3616);
}

std::string sameFile(const std::string &src, const std::string &dst)
{
	return "vastrel: '" + src + "' and '" + dst + "' are the same file\n";
}

std::string overwrites(const std::string &dst, const std::string &src)
{
	return "vastrel: writing '" + dst + "' would overwrite '" + src + "'\n";
}

std::string inUse(const std::string &dst)
{
	return "vastrel: '" + dst + "' is in use\n";
}

harness::ErrTest overwritesInUse(const std::string &dst,
                                 const std::string &link)
{
	return [dst, link](const std::string &err, const Stage &s) {
		return err == "vastrel: writing '" + dst +
		                  "' would overwrite '" + s.target(link) +
		                  "', which is in use\n";
	};
}

harness::ErrTest cannotTell(const std::string &link)
{
	return [link](const std::string &err, const Stage &s) {
		return err == "vastrel: cannot tell whether '" +
		                  s.target(link) + "' is in use\n";
	};
}

std::vector<std::pair<std::vector<int>, std::string>>
closedStandardDescriptors()
{
	return {{{0, 2}, " (0 and 2 closed)"},
	        {{1, 2}, " (1 and 2 closed)"},
	        {{0, 1, 2}, " (all three closed)"}};
}

Child traced(std::vector<std::string> args)
{
	Child child;
	child.strace = std::move(args);
	return child;
}

Child inject(const std::string &path, const std::string &calls,
             const std::string &fault)
{
	return traced({"-P", "{dir}/" + path, "-e", "trace=" + calls, "-e",
	               "inject=" + calls + ":" + fault});
}

Child closing(std::vector<int> fds, Child child)
{
	child.closed = std::move(fds);
	return child;
}

std::string fBytes()
{
	return pattern(fSize, 11);
}

void ext4At(Stage &s, const std::string &name)
{
	if (std::string(MKFS_EXT4_BIN).empty()) {
		s.skip = "no mkfs.ext4 (e2fsprogs) at build time";
		return;
	}
	const harness::Result mkfs = finish(startProgram(
	    s.dir.path, {MKFS_EXT4_BIN, "-q", "-F", "-b", "4096", "-E",
	                 "lazy_itable_init=0,lazy_journal_init=0", name}));
	if (mkfs.how != harness::exited(0)) {
		s.skip = "mkfs.ext4: " + mkfs.how + ": " + mkfs.err;
		return;
	}
	ASSERT_EQ(mkdir((s / "m").c_str(), 0755), 0);
	if (mount((s / name).c_str(), (s / "m").c_str(), "ext4", MS_NOATIME,
	          nullptr) != 0) {
		s.skip = std::string("mount -t ext4: ") + std::strerror(errno);
		return;
	}
	holdF(s);
}

void holdF(Stage &s)
{
	writeFile(s / "m/f", fBytes());
	const int fd = open((s / "m").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(syncfs(fd), 0);
	close(fd);
}

void ext4OnLoopDevice(Stage &s)
{
	writeFile(s / "e.img", zeros(16 * mib));
	if (s.loop("dev", s / "e.img")) {
		ext4At(s, "dev");
	}
}

} // namespace fixtures
