// SPDX-License-Identifier: MIT
//
// Black-box tests of copies that succeed: where the bytes land, what the
// destination keeps of itself, and the calls that a copy makes.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// Copies that succeed: the destination is the offset's zeros, then the
// source, and nothing of what it held before; nothing is printed.
std::vector<Case> placed()
{
	const std::string mib = pattern(1 << 20);
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "empty source", .args = {"src", "dst"}, .src = "", .dstAfter = ""},
	    {.name = "one byte", .args = {"src", "dst"}, .src = "x", .dstAfter = "x"},
	    {.name = "a block less one", .args = {"src", "dst"}, .src = pattern(block - 1),
	     .dstAfter = pattern(block - 1)},
	    {.name = "one block", .args = {"src", "dst"}, .src = pattern(block),
	     .dstAfter = pattern(block)},
	    {.name = "a block and one byte", .args = {"src", "dst"}, .src = pattern(block + 1),
	     .dstAfter = pattern(block + 1)},
	    {.name = "several blocks", .args = {"src", "dst"}, .src = pattern(5 * block + 7),
	     .dstAfter = pattern(5 * block + 7)},
	    {.name = "a megabyte at an odd offset", .args = {"src", "dst", "4097"}, .src = mib,
	     .dstAfter = zeros(4097) + mib},
	    {.name = "offset 0", .args = {"src", "dst", "0"}, .src = ten, .dstAfter = ten},
	    {.name = "offset 100", .args = {"src", "dst", "100"}, .src = ten,
	     .dstAfter = zeros(100) + ten},
	    {.name = "several blocks at offset 100", .args = {"src", "dst", "100"},
	     .src = pattern(3 * block + 1), .dstAfter = zeros(100) + pattern(3 * block + 1)},
	    {.name = "empty source at offset 100", .args = {"src", "dst", "100"}, .src = "",
	     .dstAfter = ""},
	    {.name = "blank and plus sign", .args = {"src", "dst", " +7"}, .src = ten,
	     .dstAfter = zeros(7) + ten},
	    {.name = "tab and leading zeros", .args = {"src", "dst", "\t007"}, .src = ten,
	     .dstAfter = zeros(7) + ten},
	    {.name = "minus zero", .args = {"src", "dst", "-0"}, .src = ten, .dstAfter = ten},
	    {.name = "plus zero", .args = {"src", "dst", "+0"}, .src = ten, .dstAfter = ten},
	    {.name = "arguments after the offset are ignored",
	     .args = {"src", "dst", "3", "9", "--help"}, .src = ten, .dstAfter = zeros(3) + ten},
	    {.name = "longer destination fully replaced", .args = {"src", "dst", "5"}, .src = ten,
	     .dst = std::string(50000, 'x'), .dstAfter = zeros(5) + ten},
	    {.name = "longer destination, no offset", .args = {"src", "dst"}, .src = ten,
	     .dst = pattern(3 * block), .dstAfter = ten},
	    {.name = "longer destination, empty source", .args = {"src", "dst", "9"}, .src = "",
	     .dst = pattern(block), .dstAfter = ""},
	    {.name = "a lone dash is a file name", .args = {"-", "--"}, .src = ten, .dstAfter = ten},
	    {.name = "an option-like name is a file name", .args = {"--help", "-v", "2"},
	     .src = ten, .dstAfter = zeros(2) + ten},
	    {.name = "/dev/null at offset 0 takes it all", .args = {"src", "/dev/null", "0"},
	     .src = pattern(3 * block)},
	    {.name = "/dev/zero at offset 0 takes it all", .args = {"src", "/dev/zero"},
	     .src = pattern(3 * block)},
	    {.name = "a one-byte destination, empty source", .args = {"src", "dst"}, .src = "",
	     .dst = "x", .dstAfter = ""},
	};
	// clang-format on
	// A new destination gets 0644 less the umask; an existing one keeps
	// its mode.
	struct Mode {
		std::string name;
		mode_t umask;
		std::optional<mode_t> existing;
		mode_t expected;
	};
	// clang-format off
	const std::vector<Mode> modes = {
	    {"new, umask 022",                     022, std::nullopt, 0644},
	    {"new, umask 077",                     077, std::nullopt, 0600},
	    {"new, umask 0",                       0,   std::nullopt, 0644},
	    {"existing 0600 kept",                 022, 0600,         0600},
	    {"existing 0755 kept under umask 077", 077, 0755,         0755},
	};
	// clang-format on
	for (const Mode &m : modes) {
		Case c {.name = "mode: " + m.name,
		        .args = {"src", "dst"},
		        .src = "abc",
		        .dstAfter = "abc",
		        .child = {.umask = m.umask},
		        .dstMode = m.expected};
		if (m.existing) {
			c.dst = "old bytes";
			c.setup = [mode = *m.existing](Stage &s) {
				ASSERT_EQ(chmod((s / "dst").c_str(), mode), 0);
			};
		}
		cases.push_back(c);
	}
	// Two files on different file systems can have the same inode number
	// and still be two files: the same-file refusal compares the device as
	// well. Two fresh tmpfs mounts give their first files the same number.
	cases.push_back(
	    {.name = "same inode number, two tmpfs mounts",
	     .args = {"a/f", "b/f", "3"},
	     .dstAfter = zeros(3) + ten,
	     .setup =
	         [](Stage &d) {
		         mountTmpfs(d / "a", "size=1m");
		         mountTmpfs(d / "b", "size=1m");
		         writeFile(d / "a/f", ten);
		         writeFile(d / "b/f", "old");
		         struct stat a {};
		         struct stat b {};
		         ASSERT_EQ(stat((d / "a/f").c_str(), &a), 0);
		         ASSERT_EQ(stat((d / "b/f").c_str(), &b), 0);
		         ASSERT_EQ(a.st_ino, b.st_ino)
		             << "the fixture needs one number";
		         ASSERT_NE(a.st_dev, b.st_dev);
	         },
	     .ownMounts = true});
	return cases;
}
CASE_TABLE(Copy, PlacesTheSourceAtTheOffset, placed());

// Offsets past 2 and 4 GiB: the length is exact, the source sits at the
// offset, and the zeros before it are a hole that takes almost no space.
// Everything before the first data block is proven zero by being a hole, so
// only the data block and the source are read back.
TEST(Copy, LargeOffsetsLeaveAHole)
{
	struct Row {
		std::string offsetText;
		off_t offset;
		std::size_t size;
	};
	const std::vector<Row> rows = {
	    {"2147483648", 2 * gib, 10},
	    {"2147483647", 2 * gib - 1, block + 1},
	    {"4294967296", 4 * gib, 3 * block},
	    {"4294967297", 4 * gib + 1, 7},
	    {"5368709123", 5 * gib + 3, 100},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.offsetText);
		const TempDir dir;
		const std::string src = pattern(row.size);
		writeFile(dir / "src", src);
		const Result r = run(dir.path, {"src", "dst", row.offsetText});
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.how, exited(0));

		const int fd =
		    open((dir / "dst").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_NE(fd, -1);
		struct stat st {};
		ASSERT_EQ(fstat(fd, &st), 0);
		EXPECT_EQ(st.st_size,
		          row.offset + static_cast<off_t>(row.size));
		EXPECT_LT(st.st_blocks * 512,
		          static_cast<blkcnt_t>(row.size) + (1 << 20))
		    << "the offset's zeros take space";
		const off_t data = lseek(fd, 0, SEEK_DATA);
		ASSERT_GE(data, 0);
		ASSERT_LE(data, row.offset);
		const auto span = static_cast<std::size_t>(st.st_size - data);
		ASSERT_LT(span, std::size_t {1} << 24);
		std::string tail(span, '\1');
		ASSERT_EQ(pread(fd, tail.data(), span, data),
		          static_cast<ssize_t>(span));
		close(fd);
		EXPECT_TRUE(tail ==
		            zeros(static_cast<std::size_t>(row.offset - data)) +
		                src)
		    << "bytes from the first data block on differ";
	}
}

// When nothing goes wrong, each block is one read of 8192 bytes and one
// write of exactly what the read gave, the source is read to its end, and
// the seek is made once, also at offset 0. The first read comes before the
// destination is opened, and a file that holds bytes is emptied only once
// it is positioned (here "old" holds bytes; "new" does not exist). A file
// is not synced: that is left to the system.
TEST(Copy, OneReadAndOneWritePerBlock)
{
	SKIP_IF_REASON(straceMissing());
	struct Row {
		std::size_t size;
		std::string dst;
		std::string offset;
		std::vector<std::string> calls;
	};
	// clang-format off
	const std::vector<Row> rows = {
	    {0, "new", "0", {"read 8192 = 0", "lseek 0 SEEK_SET = 0"}},
	    {1, "new", "0", {"read 8192 = 1", "lseek 0 SEEK_SET = 0", "write 1 = 1",
	                     "read 8192 = 0"}},
	    {block, "new", "0", {"read 8192 = 8192", "lseek 0 SEEK_SET = 0",
	                         "write 8192 = 8192", "read 8192 = 0"}},
	    {block + 1, "new", "0", {"read 8192 = 8192", "lseek 0 SEEK_SET = 0",
	                             "write 8192 = 8192", "read 8192 = 1", "write 1 = 1",
	                             "read 8192 = 0"}},
	    {3 * block + 5, "new", "0", {"read 8192 = 8192", "lseek 0 SEEK_SET = 0",
	                                 "write 8192 = 8192", "read 8192 = 8192",
	                                 "write 8192 = 8192", "read 8192 = 8192",
	                                 "write 8192 = 8192", "read 8192 = 5", "write 5 = 5",
	                                 "read 8192 = 0"}},
	    {0, "old", "9", {"read 8192 = 0", "lseek 9 SEEK_SET = 9", "ftruncate 0 = 0"}},
	    {1, "old", "9", {"read 8192 = 1", "lseek 9 SEEK_SET = 9", "ftruncate 0 = 0",
	                     "write 1 = 1", "read 8192 = 0"}},
	    {block, "old", "9", {"read 8192 = 8192", "lseek 9 SEEK_SET = 9", "ftruncate 0 = 0",
	                         "write 8192 = 8192", "read 8192 = 0"}},
	    {3 * block + 5, "old", "9", {"read 8192 = 8192", "lseek 9 SEEK_SET = 9",
	                                 "ftruncate 0 = 0", "write 8192 = 8192",
	                                 "read 8192 = 8192", "write 8192 = 8192",
	                                 "read 8192 = 8192", "write 8192 = 8192",
	                                 "read 8192 = 5", "write 5 = 5", "read 8192 = 0"}},
	    {block + 1, "old", "9", {"read 8192 = 8192", "lseek 9 SEEK_SET = 9",
	                             "ftruncate 0 = 0", "write 8192 = 8192",
	                             "read 8192 = 1", "write 1 = 1", "read 8192 = 0"}},
	};
	// clang-format on
	const std::string calls = "trace=read,write,lseek,_llseek,ftruncate,"
	                          "ftruncate64,fsync,fdatasync,sync_file_range";
	for (const Row &row : rows) {
		SCOPED_TRACE(row.dst + " " + row.offset + " " +
		             std::to_string(row.size));
		const TempDir dir;
		writeFile(dir / "src", pattern(row.size));
		writeFile(dir / "old", pattern(3 * block, 7));
		const Result r = run(
		    dir.path, {"src", row.dst, row.offset},
		    traced({"-o", "{dir}/trace", "-s", "0", "-P", "{dir}/src",
		            "-P", "{dir}/" + row.dst, "-e", calls}));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.how, exited(0));
		const std::size_t pad =
		    row.size == 0 ? 0 : std::stoul(row.offset);
		EXPECT_EQ(contents(dir / row.dst),
		          zeros(pad) + pattern(row.size));
		EXPECT_EQ(traceSummary(contents(dir / "trace").value_or("")),
		          row.calls);
	}
}

} // namespace
