// SPDX-License-Identifier: MIT
//
// Black-box tests of files that a file system is mounted from (erofs mounts
// straight from a file, with no loop device between): such a file is in use
// wherever the mount was made, and by whatever path. A mount seen here
// names its mount point, also once its path leads to another file (the
// image is known by its uuid); one in another mount namespace only, or one
// whose mount point another mount covers, cannot be told, and the image is
// never written. Such a mount puts no loop device over another file in
// doubt.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

std::string junk()
{
	return pattern(3000, 10);
}

// Checks a row while e.img, an erofs image, is mounted from the file at
// "em" in another mount namespace only, which a child process keeps while
// the tool runs here; the row's own set-up runs after, so that the child's
// namespace holds none of its mounts.
void checkBesideAnErofsElsewhere(Case c)
{
	const auto elsewhere = std::make_shared<HeldElsewhere>();
	c.setup = [elsewhere, own = c.setup](Stage &s) {
		erofsImage(s, "e.img");
		if (s.skip.empty()) {
			ASSERT_EQ(mkdir((s / "em").c_str(), 0755), 0);
			const std::string image = s / "e.img";
			const std::string at = s / "em";
			const int err = elsewhere->start([&image, &at] {
				return unshare(CLONE_NEWNS) != 0 ||
				               mount("none", "/", nullptr,
				                     MS_REC | MS_PRIVATE,
				                     nullptr) != 0 ||
				               mount(image.c_str(), at.c_str(),
				                     "erofs", MS_RDONLY,
				                     nullptr) != 0
				           ? -errno
				           : 0;
			});
			if (err < 0) {
				s.skip =
				    "mount -t erofs from a file in another "
				    "mount namespace: " +
				    std::string(std::strerror(-err));
			}
		}
		if (s.skip.empty() && own) {
			own(s);
		}
	};
	check(c);
}

// e.img itself: the file is held, and the kernel lists a file-backed erofs
// that no mount seen here explains, so whether e.img is in use cannot be
// told.
class InAnotherMountNamespaceOnly : public testing::TestWithParam<Case> {};

TEST_P(InAnotherMountNamespaceOnly, row)
{
	checkBesideAnErofsElsewhere(GetParam());
}

std::vector<Case> elsewhereRows()
{
	const std::string cannotTell =
	    "vastrel: cannot tell whether 'e.img' is in use\n";
	const std::string noSysfs =
	    "vastrel: cannot tell whether 'e.img' is in use: sysfs is not "
	    "mounted\n";
	// clang-format off
	return {
	    {.name = "an erofs image written from elsewhere", .args = {"junk", "e.img"},
	     .src = junk(),
	     .err = "vastrel: cannot tell whether 'e.img' is in use" + std::string(hiddenErofs),
	     .status = 1, .patched = {{.path = "e.img"}}},
	    // Where /sys/fs/erofs cannot be seen, the kernel's erofs may have
	    // instances all the same.
	    {.name = "an erofs image written from elsewhere, without /sys/fs",
	     .args = {"junk", "e.img"}, .src = junk(), .err = noSysfs, .status = 1,
	     .setup = [](Stage &s) { s.hide("/sys/fs"); }, .patched = {{.path = "e.img"}},
	     .ownMounts = true},
	    {.name = "an erofs image written from elsewhere, /sys/fs/erofs not found",
	     .args = {"junk", "e.img"}, .src = junk(), .status = 1,
	     .child = injectNamed("/sys/fs/erofs", "openat", "error=ENOENT"),
	     .patched = {{.path = "e.img"}}, .errTest = afterStraceNotes(cannotTell)},
	    // An empty folder of another file system over /sys/fs/erofs lists
	    // nothing: it is not the kernel's.
	    {.name = "an erofs image written from elsewhere, an empty tmpfs over /sys/fs/erofs",
	     .args = {"junk", "e.img"}, .src = junk(), .err = noSysfs, .status = 1,
	     .setup = [](Stage &s) { s.hide("/sys/fs/erofs"); },
	     .patched = {{.path = "e.img"}}, .ownMounts = true},
	};
	// clang-format on
}
INSTANTIATE_TEST_SUITE_P(FileBacked, InAnotherMountNamespaceOnly,
                         testing::ValuesIn(elsewhereRows()), rowName<Case>);

// A loop device over a file that is no erofs image is not in doubt for an
// erofs mounted from another file elsewhere: a free loop device over a
// plain image, and the gap before a mounted partition of a loop disk, each
// written through a node of the case's folder, are copied exactly.
class BesideAnErofsInAnotherMountNamespace
    : public testing::TestWithParam<Case> {};

TEST_P(BesideAnErofsInAnotherMountNamespace, row)
{
	checkBesideAnErofsElsewhere(GetParam());
}

std::vector<Case> besideElsewhereRows()
{
	const std::string ld = junk();
	const auto freeLoop = [](Stage &s) {
		writeFile(s / "P.img", pattern(8 * mib, 17));
		if (s.loop("dev", s / "P.img")) {
			nodeIn(s, "n", deviceOf(s, "dev"));
		}
	};
	const auto mountedPartition = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			ext4At(s, "p1");
		}
		if (s.skip.empty()) {
			nodeIn(s, "n", deviceOf(s, "disk"));
		}
	};
	// clang-format off
	return {
	    {.name = "a free loop device over a plain image", .args = {"ld", "t/n"}, .src = ld,
	     .setup = freeLoop, .patched = {{.path = "P.img", .at = 0, .bytes = ld}},
	     .ownMounts = true},
	    {.name = "the gap before a mounted partition of a loop disk",
	     .args = {"ld", "t/n", "512"}, .src = ld, .setup = mountedPartition,
	     .patched = {{.path = "d.img", .at = 512, .bytes = ld}}, .ownMounts = true},
	};
	// clang-format on
}
INSTANTIATE_TEST_SUITE_P(FileBacked, BesideAnErofsInAnotherMountNamespace,
                         testing::ValuesIn(besideElsewhereRows()),
                         rowName<Case>);

// erofs mounted from e.img at "m", here: the image is in use, mounted on
// m, named as this process sees it. Once e.img is renamed e2.img and
// another file takes the name, the path the mount names leads to that
// other file, but e2.img is still known by its uuid, which is the mount's
// fsid: in use all the same (and the new e.img is not written either).
// Without /sys/fs, or with /sys/fs/erofs not there to be opened, the kernel
// lists no file-backed erofs, but the mounts here still show this one. Nor
// does another mount over the mount point hide the image while the path
// the mount names still leads to it.
std::vector<Case> mountPathRows()
{
	const auto mounted = [](Stage &s) {
		erofsImage(s, "e.img");
		if (s.skip.empty()) {
			erofsMount(s, "e.img", "m");
		}
	};
	const auto renamed = [mounted](Stage &s) {
		mounted(s);
		if (!s.skip.empty()) {
			return;
		}
		ASSERT_EQ(rename((s / "e.img").c_str(), (s / "e2.img").c_str()),
		          0);
		writeFile(s / "e.img", "other\n");
	};
	const auto noSysFs = [](const std::function<void(Stage &)> &setup) {
		return [setup](Stage &s) {
			setup(s);
			if (s.skip.empty()) {
				s.hide("/sys/fs");
			}
		};
	};
	const auto row = [](std::string name, const std::string &image,
	                    std::function<void(Stage &)> setup,
	                    Child child = {}) {
		Case c {.name = std::move(name),
		        .args = {"junk", image},
		        .src = junk(),
		        .status = 1,
		        .child = std::move(child),
		        .setup = std::move(setup),
		        .patched = {{.path = image}},
		        .ownMounts = true};
		if (image != "e.img") {
			c.patched.push_back({.path = "e.img"});
		}
		const std::string err =
		    "vastrel: '" + image + "' is in use: mounted on '";
		const bool traced = !c.child.strace.empty();
		c.errTest = [err, traced](const std::string &got,
		                          const Stage &s) {
			const std::string want = err + (s / "m") + "'\n";
			return traced ? afterStraceNotes(want)(got, s)
			              : got == want;
		};
		return c;
	};
	const auto covered = [](const std::function<void(Stage &)> &setup) {
		return [setup](Stage &s) {
			setup(s);
			ASSERT_TRUE(!s.skip.empty() ||
			            mount("vastrel-test", (s / "m").c_str(),
			                  "tmpfs", 0, "size=64k") == 0);
		};
	};
	const Child noErofsDir =
	    injectNamed("/sys/fs/erofs", "openat", "error=ENOENT");
	// clang-format off
	return {
	    row("the image it is mounted from", "e.img", mounted),
	    row("the image renamed, its old name another file's", "e2.img", renamed),
	    row("the image it is mounted from, without /sys/fs", "e.img", noSysFs(mounted)),
	    row("the image renamed, its old name another file's, without /sys/fs", "e2.img",
	        noSysFs(renamed)),
	    row("the image renamed, its old name another file's, /sys/fs/erofs not found",
	        "e2.img", renamed, noErofsDir),
	    row("the image it is mounted from, its mount point covered by another mount",
	        "e.img", covered(mounted)),
	    // What the mount point shows now is another file system's.
	    {.name = "the image renamed, its mount point covered by another mount",
	     .args = {"junk", "e2.img"}, .src = junk(),
	     .err = "vastrel: cannot tell whether 'e2.img' is in use\n", .status = 1,
	     .setup = covered(renamed),
	     .patched = {{.path = "e2.img"}, {.path = "e.img"}}, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(FileBacked, WhereTheMountPathLeads, mountPathRows());

} // namespace
