// SPDX-License-Identifier: MIT
//
// Black-box tests of files on an overlay: the overlay's file and the file of
// its upper or lower layer that it shows are one file under two inodes. A
// copy from one face onto the other, or through a loop device over one face
// onto the other, is refused as the same file; a write over a face that a
// mounted loop device shows through the other face is refused as a write
// over that device. Where the layers cannot be found (mountinfo names them
// by paths relative to where the overlay was mounted from), neither can be
// told. A copy into a file on the overlay, with nothing in use, lands
// exactly.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace harness;
using namespace fixtures;

// The lower layer, whose name mountinfo and the overlay's options escape
// (a blank, a colon, a comma).
constexpr const char *lower = "t/L o:w,er";

enum class Layout {
	oneTmpfs,   // every layer on t: the overlay's files keep their inodes
	lowerApart, // the lower layer on a tmpfs of its own: the overlay gives
	            // each layer's files a device number of their own
	relative,   // mounted from t, the layers named by paths from there
};

// A name as an overlay's options take it: a backslash before each colon,
// comma and backslash.
std::string escaped(const std::string &name)
{
	std::string out;
	for (const char c : name) {
		if (c == ':' || c == ',' || c == '\\') {
			out += '\\';
		}
		out += c;
	}
	return out;
}

// An overlay mounted at t/M, on a tmpfs t of the case's folder, over the
// upper layer t/U (its work folder t/W) and the lower layer `lower`, which
// hold `files` (paths from the case's folder) before it is mounted; skip
// says why where it cannot be mounted, or the tool cannot look at it.
void overlayAt(Stage &s, Layout layout,
               const std::vector<std::pair<std::string, std::string>> &files)
{
	// qemu-user 7.2 gives statx's mask but not the mount id it names, and
	// has no openat2.
	if (underEmulator()) {
		s.skip = std::string(emulated) +
		         "it has no openat2 and does not pass statx's mount id "
		         "through";
		return;
	}
	mountTmpfs(s / "t", "size=64m");
	for (const char *d : {"t/U", "t/W", "t/M"}) {
		ASSERT_EQ(mkdir((s / d).c_str(), 0755), 0);
	}
	if (layout == Layout::lowerApart) {
		mountTmpfs(s / lower, "size=32m");
	} else {
		ASSERT_EQ(mkdir((s / lower).c_str(), 0755), 0);
	}
	for (const auto &[path, bytes] : files) {
		std::filesystem::create_directories(
		    std::filesystem::path(s / path).parent_path());
		writeFile(s / path, bytes);
	}
	const std::string from = layout == Layout::relative ? "" : s / "t/";
	const std::string options =
	    "lowerdir=" + escaped(from + std::string(lower).substr(2)) +
	    ",upperdir=" + escaped(from + "U") +
	    ",workdir=" + escaped(from + "W");
	const std::filesystem::path back = std::filesystem::current_path();
	if (layout == Layout::relative) {
		std::filesystem::current_path(s / "t");
	}
	const int r = mount("vastrel-test", (s / "t/M").c_str(), "overlay", 0,
	                    options.c_str());
	const int err = errno;
	std::filesystem::current_path(back);
	if (r != 0) {
		s.skip = std::string("mount -t overlay: ") + std::strerror(err);
	}
}

std::string junk()
{
	return pattern(3000, 10);
}

std::string image()
{
	return pattern(mib, 23);
}

// The overlay, with image() as `file` and, where given, a loop device
// linked as "dev" over `looped`.
std::function<void(Stage &)> withImage(Layout layout, const std::string &file,
                                       const std::string &looped = "")
{
	return [layout, file, looped](Stage &s) {
		overlayAt(s, layout, {{file, image()}});
		if (s.skip.empty() && !looped.empty()) {
			static_cast<void>(s.loop("dev", s / looped));
		}
	};
}

// The overlay, with a 16 MiB image as `file`, and ext4 made and mounted at
// m on a loop device linked as "dev" over `looped`.
std::function<void(Stage &)>
mountedImage(Layout layout, const std::string &file, const std::string &looped)
{
	return [layout, file, looped](Stage &s) {
		overlayAt(s, layout, {{file, zeros(16 * mib)}});
		if (s.skip.empty() && s.loop("dev", s / looped)) {
			ext4At(s, "dev");
		}
	};
}

// One file under two names: the overlay's and its layer's, directly or
// through a loop device over either. A file in the lower layer is copied
// up when the overlay's file is opened for writing, which makes it another
// file: that copy, and one into a new file, land exactly.
std::vector<Case> facesRows()
{
	const std::string c = std::string(lower) + "/c.img";
	const std::vector<Patch> both = {{.path = "t/U/a.img"},
	                                 {.path = "t/M/a.img"}};
	// The overlay shows no file of a folder that it has removed: the upper
	// layer's whiteout hides the lower one, which another holds open.
	const std::string hidden = std::string(lower) + "/d/c.img";
	const auto whitedOut = [hidden](Stage &s) {
		overlayAt(s, Layout::lowerApart, {{hidden, image()}});
		if (s.skip.empty()) {
			std::filesystem::remove_all(s / "t/M/d");
			static_cast<void>(s.hold(hidden, O_RDONLY));
		}
	};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "the upper file onto the overlay's", .args = {"t/U/a.img", "t/M/a.img"},
	     .err = sameFile("t/U/a.img", "t/M/a.img"), .status = 1,
	     .setup = withImage(Layout::oneTmpfs, "t/U/a.img"), .patched = both},
	    {.name = "the overlay's file onto the upper one", .args = {"t/M/a.img", "t/U/a.img"},
	     .err = sameFile("t/M/a.img", "t/U/a.img"), .status = 1,
	     .setup = withImage(Layout::oneTmpfs, "t/U/a.img"),
	     .patched = {{.path = "t/U/a.img"}}},
	    {.name = "the overlay's file onto the upper one, the lower layer apart",
	     .args = {"t/M/a.img", "t/U/a.img"}, .err = sameFile("t/M/a.img", "t/U/a.img"),
	     .status = 1, .setup = withImage(Layout::lowerApart, "t/U/a.img"),
	     .patched = {{.path = "t/U/a.img"}}},
	    {.name = "the overlay's file onto the lower one it shows", .args = {"t/M/c.img", c},
	     .err = sameFile("t/M/c.img", c), .status = 1,
	     .setup = withImage(Layout::lowerApart, c), .patched = {{.path = c}}},
	    {.name = "a loop device over the upper file onto the overlay's",
	     .args = {"dev", "t/M/a.img"}, .err = sameFile("dev", "t/M/a.img"), .status = 1,
	     .setup = withImage(Layout::oneTmpfs, "t/U/a.img", "t/U/a.img"), .patched = both},
	    {.name = "a loop device over the overlay's file onto the upper one",
	     .args = {"dev", "t/U/a.img"}, .err = sameFile("dev", "t/U/a.img"), .status = 1,
	     .setup = withImage(Layout::oneTmpfs, "t/U/a.img", "t/M/a.img"),
	     .patched = {{.path = "t/U/a.img"}}},
	    {.name = "the upper file onto a loop device over the overlay's",
	     .args = {"t/U/a.img", "dev"}, .err = sameFile("t/U/a.img", "dev"), .status = 1,
	     .setup = withImage(Layout::lowerApart, "t/U/a.img", "t/M/a.img"),
	     .patched = {{.path = "t/U/a.img"}}},
	    {.name = "the lower file onto the overlay's, which the open copies up",
	     .args = {c, "t/M/c.img"}, .dstAfter = image(),
	     .setup = withImage(Layout::lowerApart, c), .patched = {{.path = c}}},
	    {.name = "into a lower file held open, its folder removed from the overlay",
	     .args = {"junk", hidden}, .src = junk(), .dstAfter = junk(), .setup = whitedOut},
	    {.name = "into a new file of the overlay", .args = {"junk", "t/M/n.img"},
	     .src = junk(), .dstAfter = junk(), .setup = withImage(Layout::oneTmpfs, "t/U/a.img")},
	    {.name = "into a file of the overlay at an offset", .args = {"junk", "t/M/a.img", "4096"},
	     .src = junk(), .dstAfter = zeros(4096) + junk(),
	     .setup = withImage(Layout::oneTmpfs, "t/U/a.img")},
	};
	// clang-format on
	for (Case &r : cases) {
		r.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Overlay, OneFileTwoFaces, facesRows());

// A write into dst from its second MiB on, where a loop device over
// `looped` is mounted; the image was made as `image`.
Case overMounted(std::string name, const std::string &dst,
                 const std::string &image, const std::string &looped,
                 Layout layout)
{
	Case c {.name = std::move(name),
	        .args = {"junk", dst, std::to_string(mib)},
	        .src = junk(),
	        .status = 1,
	        .patched = {{.path = image}, {.path = dst}},
	        .errTest = overwritesInUse(dst, "dev", mountedOn("m")),
	        .ownMounts = true};
	c.setup = mountedImage(layout, image, looped);
	return c;
}

// overMounted's case over t/U/sub/b.img, the upper layer's folder sub bound
// at x before the loop device is attached.
Case overBound(std::string name, const std::string &dst,
               const std::string &looped)
{
	Case c = overMounted(std::move(name), dst, "t/U/sub/b.img", looped,
	                     Layout::oneTmpfs);
	c.setup = [looped](Stage &s) {
		overlayAt(s, Layout::oneTmpfs,
		          {{"t/U/sub/b.img", zeros(16 * mib)}});
		if (!s.skip.empty()) {
			return;
		}
		ASSERT_EQ(mkdir((s / "x").c_str(), 0755), 0);
		ASSERT_EQ(mount((s / "t/U/sub").c_str(), (s / "x").c_str(),
		                nullptr, MS_BIND, nullptr),
		          0)
		    << std::strerror(errno);
		if (s.loop("dev", s / looped)) {
			ext4At(s, "dev");
		}
	};
	return c;
}

// A face that a mounted loop device shows through the other face is in use
// by that device, whichever face the loop device was attached by, and
// whichever mount names the layer's file: a folder of a layer bound
// elsewhere (x) names its files by paths that do not lie below the layer's
// folder.
std::vector<Case> inUseRows()
{
	const auto row = overMounted;
	// clang-format off
	return {
	    row("the overlay's file of an upper file that a mounted loop device shows",
	        "t/M/a.img", "t/U/a.img", "t/U/a.img", Layout::oneTmpfs),
	    row("the overlay's file of an upper file that a mounted loop device shows, "
	        "the lower layer apart", "t/M/a.img", "t/U/a.img", "t/U/a.img",
	        Layout::lowerApart),
	    row("the upper file of an overlay's file that a mounted loop device shows",
	        "t/U/b.img", "t/U/b.img", "t/M/b.img", Layout::oneTmpfs),
	    row("the upper file of an overlay's file that a mounted loop device shows, "
	        "the lower layer apart", "t/U/b.img", "t/U/b.img", "t/M/b.img",
	        Layout::lowerApart),
	    overBound("the upper file, named through a bound folder of the "
	              "upper layer, of an overlay's file that a mounted loop "
	              "device shows", "x/b.img", "t/M/sub/b.img"),
	    overBound("the overlay's file of an upper file, named through a "
	              "bound folder of the upper layer, that a mounted loop "
	              "device shows", "t/M/sub/b.img", "x/b.img"),
	};
	// clang-format on
}
CASE_TABLE(Overlay, WhatAFaceShows, inUseRows());

// An overlay mounted from t by paths relative to there: mountinfo names its
// layers as they were given, which leads nowhere from here, so the face of
// a file is not found; nor where the upper layer's folder cannot be
// opened. Whether a loop device over the upper file shows the overlay's,
// or whether a file of another file system (the upper one, or any) is the
// source, cannot be told. Two files of the overlay are told apart all the
// same: the source is one beside the destination.
std::vector<Case> unseenRows()
{
	const std::vector<Patch> both = {{.path = "t/U/a.img"},
	                                 {.path = "t/M/a.img"}};
	const auto withJunk = [](Layout layout) {
		return [layout](Stage &s) {
			mountedImage(layout, "t/U/a.img", "t/U/a.img")(s);
			if (s.skip.empty()) {
				writeFile(s / "t/M/junk", junk());
			}
		};
	};
	const std::string inUse =
	    "vastrel: cannot tell whether 't/M/a.img' is in use\n";
	const auto failing = [&](const std::string &error) {
		return Case {
		    .name = "the overlay's file, its upper layer's "
		            "folder failing with " +
		            error,
		    .args = {"t/M/junk", "t/M/a.img", std::to_string(mib)},
		    .err = inUse,
		    .status = 1,
		    .child = inject("t/U", "openat", "error=" + error),
		    .setup = withJunk(Layout::oneTmpfs),
		    .patched = both,
		    .ownMounts = true};
	};
	// The upper file, whose overlay's file a mounted loop device shows,
	// its name in the upper layer looked up in vain: a lookup that fails
	// is no proof that the overlay shows another file there.
	const auto lookupFailing = [](const std::string &error) {
		return Case {
		    .name =
		        "the upper file of an overlay's file that a mounted "
		        "loop device shows, its lookup failing with " +
		        error,
		    .args = {"junk", "t/U/b.img", std::to_string(mib)},
		    .src = junk(),
		    .err =
		        "vastrel: cannot tell whether 't/U/b.img' is in use\n",
		    .status = 1,
		    .child = inject("t/U", "openat2", "error=" + error),
		    .setup = mountedImage(Layout::oneTmpfs, "t/U/b.img",
		                          "t/M/b.img"),
		    .patched = {{.path = "t/U/b.img"}},
		    .ownMounts = true};
	};
	// clang-format off
	return {
	    {.name = "the overlay's file, a mounted loop device over the upper one",
	     .args = {"t/M/junk", "t/M/a.img", std::to_string(mib)}, .err = inUse, .status = 1,
	     .setup = withJunk(Layout::relative), .patched = both, .ownMounts = true},
	    {.name = "the overlay's file from the upper one", .args = {"t/U/a.img", "t/M/a.img"},
	     .err = "vastrel: cannot tell whether writing 't/M/a.img' would overwrite "
	            "'t/U/a.img'\n",
	     .status = 1, .setup = withImage(Layout::relative, "t/U/a.img"), .patched = both,
	     .ownMounts = true},
	    {.name = "the overlay's file from a file of another file system",
	     .args = {"junk", "t/M/a.img"}, .src = junk(),
	     .err = "vastrel: cannot tell whether writing 't/M/a.img' would overwrite "
	            "'junk'\n",
	     .status = 1, .setup = withImage(Layout::relative, "t/U/a.img"), .patched = both,
	     .ownMounts = true},
	    failing("EACCES"),
	    failing("EMFILE"),
	    failing("EIO"),
	    lookupFailing("ENOENT"),
	    lookupFailing("ENOTDIR"),
	    lookupFailing("ELOOP"),
	    // A lower file of the name is not taken for the one the overlay's
	    // file shows where the upper one's name is not found.
	    {.name = "the overlay's file onto the upper one, its name in the upper layer "
	             "failing with ENOENT, a lower file of that name",
	     .args = {"t/M/a.img", "t/U/a.img"},
	     .err = "vastrel: cannot tell whether writing 't/U/a.img' would overwrite "
	            "'t/M/a.img'\n",
	     .status = 1, .child = inject("t/U", "openat2", "error=ENOENT"),
	     .setup = [](Stage &s) {
		     overlayAt(s, Layout::oneTmpfs,
		               {{"t/U/a.img", image()}, {std::string(lower) + "/a.img", junk()}});
	     },
	     .patched = {{.path = "t/U/a.img"}, {.path = "t/M/a.img"}}, .ownMounts = true},
	    // The upper file's own name not found there says it moved since,
	    // not that no overlay's file shows it.
	    {.name = "the upper file of an overlay's file that a mounted loop device "
	             "shows, its name in the upper layer failing with ENOENT",
	     .args = {"junk", "t/U/b.img", std::to_string(mib)}, .src = junk(),
	     .err = "vastrel: cannot tell whether 't/U/b.img' is in use\n", .status = 1,
	     .child = inject("t/U", "openat2", "error=ENOENT"),
	     .setup = mountedImage(Layout::oneTmpfs, "t/U/b.img", "t/M/b.img"),
	     .patched = {{.path = "t/U/b.img"}, {.path = "t/M/b.img"}}, .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Overlay, WhereAFaceCannotBeFound, unseenRows());

} // namespace
