// SPDX-License-Identifier: MIT
//
// Black-box tests of set-ups an adversary builds to make the tool act where
// it must not: a name outside /dev whose symbolic link leads into a
// devtmpfs, where no file is ever made.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using namespace harness;

// A link in the case's folder, and what it leads to: a name in /dev that
// is not there, reached directly or through a second link.
struct IntoDev {
	const char *name;
	bool twoLinks;
};

class ALinkIntoDev : public testing::TestWithParam<IntoDev> {};

TEST_P(ALinkIntoDev, makesNoFileInDev)
{
	const IntoDev &row = GetParam();
	const TempDir dir;
	struct statfs fs {};
	if (statfs("/dev", &fs) != 0) {
		GTEST_SKIP() << "no /dev to look at";
	}
	const std::string target =
	    "/dev/vastrel-attack-" + std::to_string(getpid());
	writeFile(dir / "src", pattern(block));
	const std::string first = row.twoLinks ? dir / "hop" : target;
	ASSERT_EQ(symlink(first.c_str(), (dir / "link").c_str()), 0);
	if (row.twoLinks) {
		ASSERT_EQ(symlink(target.c_str(), first.c_str()), 0);
	}
	const Result r = run(dir.path, {"src", "link"});
	struct stat st {};
	const bool made = lstat(target.c_str(), &st) == 0;
	if (made && S_ISREG(st.st_mode)) {
		static_cast<void>(unlink(target.c_str()));
	}
	EXPECT_FALSE(made) << target << " was made";
	EXPECT_EQ(r.err,
	          "vastrel: 'link' is not there; no file is made in /dev\n");
	EXPECT_EQ(r.how, "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Attack, ALinkIntoDev,
                         testing::Values(IntoDev {"one_link", false},
                                         IntoDev {"two_links", true}),
                         [](const testing::TestParamInfo<IntoDev> &i) {
	                         return std::string(i.param.name);
                         });

} // namespace
