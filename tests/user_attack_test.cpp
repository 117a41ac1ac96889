// SPDX-License-Identifier: MIT
//
// Set-ups in which a device in use shows a file by a name the guard does
// not match (an overlay's two faces of one file), and in which a mount's
// free source text must not stop a copy onto a file that is held open.

#include "fixtures.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

// An overlay over lower and upper folders of a tmpfs of its own; upper/img
// is an ext4 image, attached to a loop device by `attachBy` ("upper/img" or
// "merged/img") and mounted at m.
struct OverlayStage {
	TempDir dir;
	Stage s {dir};
	std::string skip;
};

void overlaySetup(OverlayStage &o, const std::string &attachBy)
{
	Stage &s = o.s;
	if (std::string why = privateMounts(); !why.empty()) {
		o.skip = why;
		return;
	}
	mountTmpfs(s / "t", "size=64m");
	s.mounts.push_back(s / "t");
	for (const char *d : {"t/lower", "t/upper", "t/work", "merged", "m"}) {
		ASSERT_EQ(mkdir((s / d).c_str(), 0755), 0);
	}
	writeFile(s / "t/upper/img", zeros(16 << 20));
	const Result mk = finish(startProgram(
	    s.dir.path, {MKFS_EXT4_BIN, "-q", "-F", s / "t/upper/img"}));
	if (mk.how != "exit 0") {
		o.skip = "mkfs.ext4: " + mk.how;
		return;
	}
	const std::string opts = "lowerdir=" + s / "t/lower" +
	                         ",upperdir=" + s / "t/upper" +
	                         ",workdir=" + s / "t/work";
	if (mount("overlay", (s / "merged").c_str(), "overlay", 0,
	          opts.c_str()) != 0) {
		o.skip = "no overlayfs here";
		return;
	}
	s.mounts.push_back(s / "merged");
	const std::string backing =
	    attachBy == "upper" ? s / "t/upper/img" : s / "merged/img";
	if (!s.loop("dev", backing)) {
		o.skip = s.skip;
		return;
	}
	ASSERT_EQ(mount(s.target("dev").c_str(), (s / "m").c_str(), "ext4", 0,
	                nullptr),
	          0);
	s.mounts.push_back(s / "m");
}

void expectRefusedAndKept(const std::string &attachBy, const std::string &dst)
{
	OverlayStage o;
	overlaySetup(o, attachBy);
	if (!o.skip.empty()) {
		GTEST_SKIP() << o.skip;
	}
	const std::string before = *contents(o.s / "t/upper/img");
	writeFile(o.s / "ld", pattern(4096, 7));
	const Result r = run(o.s.dir.path, {"ld", dst, "1024"});
	EXPECT_EQ(r.how, "exit 1") << r.err;
	EXPECT_TRUE(*contents(o.s / "t/upper/img") == before)
	    << "the mounted ext4's bytes were written";
}

} // namespace

// The loop device shows the upper file; the copy names it through the
// overlay, whose own inode nothing holds open.
TEST(UserAttack, MountedImageWrittenThroughItsOverlayFace)
{
	expectRefusedAndKept("upper", "merged/img");
}

// The loop device was attached through the overlay; the copy names the
// upper file itself.
TEST(UserAttack, MountedOverlayImageWrittenThroughItsUpperFile)
{
	expectRefusedAndKept("merged", "t/upper/img");
}

// A tmpfs whose source text is a path that cannot be looked at (a link to
// itself, as any user's FUSE mount can name with fsname=) is no file a
// file system reads: a copy onto a file another program holds open goes on.
TEST(UserAttack, AMountSourceThatIsNoFileStopsNoCopy)
{
	TempDir dir;
	Stage s {dir};
	if (std::string why = privateMounts(); !why.empty()) {
		GTEST_SKIP() << why;
	}
	ASSERT_EQ(symlink((s / "l").c_str(), (s / "l").c_str()), 0);
	ASSERT_EQ(mkdir((s / "mnt").c_str(), 0755), 0);
	ASSERT_EQ(mount((s / "l").c_str(), (s / "mnt").c_str(), "tmpfs", 0,
	                "size=1m"),
	          0);
	s.mounts.push_back(s / "mnt");
	writeFile(s / "ld", pattern(3000, 3));
	writeFile(s / "out", pattern(100, 4));
	static_cast<void>(s.hold("out", O_RDONLY));
	const Result r = run(s.dir.path, {"ld", "out"});
	EXPECT_EQ(r.how, "exit 0") << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(*contents(s / "out") == pattern(3000, 3));
}
