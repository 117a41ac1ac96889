// SPDX-License-Identifier: MIT
//
// Black-box tests of the vastrel binary. Every case runs the built tool as a
// child process in a fresh folder of real files, then compares its standard
// output, standard error, exit status (a signal is reported as such) and the
// destination's bytes exactly.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;

constexpr const char *ten = "0123456789";

// 20,000 bytes: two whole blocks and a short third, so that a failure at
// the second read or write leaves exactly one block behind, and the last
// block is not a whole one.
std::string threeBlocks()
{
	return pattern(2 * block + 3616);
}

// The two refusals of a copy onto its own source, for the paths as given.
std::string sameFile(const std::string &src, const std::string &dst)
{
	return "vastrel: '" + src + "' and '" + dst + "' are the same file\n";
}

std::string overwrites(const std::string &dst, const std::string &src)
{
	return "vastrel: writing '" + dst + "' would overwrite '" + src + "'\n";
}

// Each way a caller may close standard descriptors, and its words for a
// case's name.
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

// A run under strace that makes the named calls on one path fail as fault
// says ("error=EIO:when=2", "retval=0").
Child inject(const std::string &path, const std::string &calls,
             const std::string &fault)
{
	return traced({"-P", "{dir}/" + path, "-e", "trace=" + calls, "-e",
	               "inject=" + calls + ":" + fault});
}

// A run with the given standard descriptors closed.
Child closing(std::vector<int> fds, Child child = {})
{
	child.closed = std::move(fds);
	return child;
}

// Set-up that makes "link", a hard link to "src".
void linked(Stage &d)
{
	ASSERT_EQ(link((d / "src").c_str(), (d / "link").c_str()), 0);
}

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

std::function<void(Stage &)> mkdirIn(const char *name)
{
	return
	    [name](Stage &d) { ASSERT_EQ(mkdir((d / name).c_str(), 0755), 0); };
}

// Too few arguments: a text on standard output with no line end, the status,
// and no file made or changed. A text that cannot be written is reported,
// status 1: a script must not take a lost usage line for one shown.
TEST(Arguments, TooFewPrintTheirTextAndTouchNothing)
{
	const auto withSrc = [](Stage &d) { writeFile(d / "src", "abc"); };
	const std::vector<Patch> srcKept = {{.path = "src"}};
	const Child other {.argv0 = "/opt/other"};
	const Child full {.stdoutTo = "/dev/full"};
	const Child noStdout = closing({1});
	const std::string fullErr = "write: No space left on device\n";
	const std::string closedErr = "write: Bad file descriptor\n";
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "no arguments", .args = {}, .out = usageText},
	    {.name = "usage names the tool, not argv[0]", .args = {}, .out = usageText,
	     .child = other},
	    {.name = "one argument", .args = {"src"}, .out = countText, .status = 1},
	    {.name = "one argument, a new name", .args = {"dst"}, .out = countText, .status = 1},
	    {.name = "one empty argument", .args = {""}, .out = countText, .status = 1},
	    {.name = "usage onto a full device", .args = {}, .err = fullErr, .status = 1,
	     .child = full},
	    {.name = "count message onto a full device", .args = {"src"}, .err = fullErr,
	     .status = 1, .child = full},
	    {.name = "usage, standard output closed", .args = {}, .err = closedErr, .status = 1,
	     .child = noStdout},
	    {.name = "count message, standard output closed", .args = {"dst"}, .err = closedErr,
	     .status = 1, .child = noStdout},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = withSrc;
		c.patched = srcKept;
	}
	checkAll(cases);
}

// Copies that succeed: the destination is the offset's zeros, then the
// source, and nothing of what it held before; nothing is printed.
TEST(Copy, PlacesTheSourceAtTheOffset)
{
	const std::string mib = pattern(1 << 20);
	// clang-format off
	checkAll({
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
	});
	// clang-format on
}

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

// A new destination gets 0644 less the umask; an existing one keeps its mode.
TEST(Copy, DestinationMode)
{
	struct Row {
		std::string name;
		mode_t umask;
		std::optional<mode_t> existing;
		mode_t expected;
	};
	// clang-format off
	const std::vector<Row> rows = {
	    {"new, umask 022",                     022, std::nullopt, 0644},
	    {"new, umask 077",                     077, std::nullopt, 0600},
	    {"new, umask 0",                       0,   std::nullopt, 0644},
	    {"existing 0600 kept",                 022, 0600,         0600},
	    {"existing 0755 kept under umask 077", 077, 0755,         0755},
	};
	// clang-format on
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const TempDir dir;
		writeFile(dir / "src", "abc");
		if (row.existing) {
			writeFile(dir / "dst", "old bytes");
			ASSERT_EQ(chmod((dir / "dst").c_str(), *row.existing),
			          0);
		}
		Child child;
		child.umask = row.umask;
		const Result r = run(dir.path, {"src", "dst"}, child);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.how, exited(0));
		struct stat st {};
		ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, row.expected);
		EXPECT_EQ(contents(dir / "dst"), "abc");
	}
}

// Two files on different file systems can have the same inode number and
// still be two files: the same-file refusal compares the device as well.
// Two fresh tmpfs mounts, in a mount namespace of this test's own, give
// their first files the same number.
TEST(Copy, SameInodeNumberOnAnotherFileSystemIsAnotherFile)
{
	SKIP_IF_REASON(privateMounts());
	const auto mounted = [](Stage &d) {
		mountTmpfs(d / "a", "size=1m");
		mountTmpfs(d / "b", "size=1m");
		writeFile(d / "a/f", ten);
		writeFile(d / "b/f", "old");
		struct stat a {};
		struct stat b {};
		ASSERT_EQ(stat((d / "a/f").c_str(), &a), 0);
		ASSERT_EQ(stat((d / "b/f").c_str(), &b), 0);
		ASSERT_EQ(a.st_ino, b.st_ino) << "the fixture needs one number";
		ASSERT_NE(a.st_dev, b.st_dev);
	};
	check({.name = "same inode number, two tmpfs mounts",
	       .args = {"a/f", "b/f", "3"},
	       .dstAfter = zeros(3) + ten,
	       .setup = mounted});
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

// Every failure that a file, a device or a limit can cause: its one report,
// status 1 (or 0 where the bytes still landed where asked), and the files as
// they are left. A source that cannot be opened or read leaves an existing
// destination as it was and makes none.
TEST(Failure, ReportsAndStatus)
{
	const std::string big = threeBlocks();
	Child sizeLimit;
	sizeLimit.fileSizeLimit = 10000;
	const auto symlinked = [](Stage &d) {
		ASSERT_EQ(symlink("src", (d / "sym").c_str()), 0);
	};
	// clang-format off
	checkAll({
	    {.name = "missing source, destination untouched", .args = {"nosrc", "dst", "4"},
	     .dst = "keep me", .err = "open: No such file or directory\n", .status = 1,
	     .dstAfter = "keep me"},
	    {.name = "missing source, no destination made", .args = {"nosrc", "dst"},
	     .err = "open: No such file or directory\n", .status = 1},
	    {.name = "directory as source, destination untouched", .args = {"srcdir", "dst"},
	     .dst = big, .err = "read: Is a directory\n", .status = 1, .dstAfter = big,
	     .setup = mkdirIn("srcdir")},
	    {.name = "directory as source, no destination made", .args = {"srcdir", "dst", "9"},
	     .err = "read: Is a directory\n", .status = 1, .setup = mkdirIn("srcdir")},
	    {.name = "same path", .args = {"src", "src"}, .src = ten,
	     .err = "vastrel: 'src' and 'src' are the same file\n", .status = 1, .dstAfter = ten},
	    {.name = "same path, an empty file", .args = {"src", "src", "5"}, .src = "",
	     .err = "vastrel: 'src' and 'src' are the same file\n", .status = 1, .dstAfter = ""},
	    {.name = "same path, another spelling", .args = {"src", "./src", "3"}, .src = ten,
	     .err = "vastrel: 'src' and './src' are the same file\n", .status = 1,
	     .dstAfter = ten},
	    {.name = "hard link", .args = {"src", "link"}, .src = ten,
	     .err = "vastrel: 'src' and 'link' are the same file\n", .status = 1,
	     .dstAfter = ten, .setup = linked},
	    {.name = "symbolic link", .args = {"src", "sym"}, .src = ten,
	     .err = "vastrel: 'src' and 'sym' are the same file\n", .status = 1,
	     .dstAfter = ten, .setup = symlinked},
	    {.name = "missing folder", .args = {"src", "nodir/dst"}, .src = big,
	     .err = "creat: No such file or directory\n", .status = 1},
	    {.name = "directory as destination", .args = {"src", "dstdir"}, .src = ten,
	     .err = "creat: Is a directory\n", .status = 1, .setup = mkdirIn("dstdir")},
	    {.name = "negative offset, missing source: the offset is refused first",
	     .args = {"nosrc", "dst", "-5"}, .err = "lseek: Invalid argument\n", .status = 1},
	    {.name = "pipe at offset 0: reported, copied", .args = {"src", "fifo"}, .src = ten,
	     .err = "lseek: Illegal seek\n", .status = 0, .dstAfter = ten, .fifoDst = true},
	    {.name = "pipe at offset 5: nothing written", .args = {"src", "fifo", "5"}, .src = ten,
	     .err = "lseek: Illegal seek\n", .status = 1, .dstAfter = "", .fifoDst = true},
	    {.name = "pipe at offset -1: nothing written", .args = {"src", "fifo", "-1"}, .src = ten,
	     .err = "lseek: Invalid argument\n", .status = 1, .dstAfter = "", .fifoDst = true},
	    {.name = "/dev/null at 4096 cannot be positioned", .args = {"src", "/dev/null", "4096"},
	     .src = ten, .err = "lseek: Illegal seek\n", .status = 1},
	    {.name = "/dev/zero at 4096 cannot be positioned", .args = {"src", "/dev/zero", "4096"},
	     .src = ten, .err = "lseek: Illegal seek\n", .status = 1},
	    {.name = "full device", .args = {"src", "/dev/full"}, .src = big,
	     .err = "write: No space left on device\n", .status = 1},
	    {.name = "file size limit in the middle of a block", .args = {"src", "dst"}, .src = big,
	     .err = "write: File too large\n", .status = 1, .dstAfter = big.substr(0, 10000),
	     .child = sizeLimit},
	    {.name = "file size limit below the offset", .args = {"src", "dst", "20000"}, .src = ten,
	     .err = "write: File too large\n", .status = 1, .dstAfter = "", .child = sizeLimit},
	    {.name = "file size limit at the offset: the file is kept", .args = {"src", "dst", "10000"},
	     .src = ten, .dst = big, .err = "write: File too large\n", .status = 1, .dstAfter = big,
	     .child = sizeLimit},
	    {.name = "file size limit just past the offset", .args = {"src", "dst", "9995"},
	     .src = ten, .dst = big, .err = "write: File too large\n", .status = 1,
	     .dstAfter = zeros(9995) + "01234", .child = sizeLimit},
	    {.name = "file size limit below the offset, empty source", .args = {"src", "dst", "20000"},
	     .src = "", .dst = big, .dstAfter = "", .child = sizeLimit},
	});
	// clang-format on
}

// Failures that no file gives to root, made by strace's fault injection on
// the one call named: each is reported once under that call's name, status
// 1, and the destination is as the failure leaves it.
TEST(Failure, InjectedFaults)
{
	SKIP_IF_REASON(straceMissing());
	const std::string big = threeBlocks();
	// clang-format off
	checkAll({
	    {.name = "the source cannot be examined", .args = {"src", "dst", "3"}, .src = ten,
	     .dst = big, .err = "fstat: Input/output error\n", .status = 1, .dstAfter = big,
	     .child = inject("src", "%fstat", "error=EIO:when=1")},
	    {.name = "the destination cannot be examined, same path", .args = {"f", "f", "3"},
	     .src = big, .err = "fstat: Input/output error\n", .status = 1, .dstAfter = big,
	     .child = inject("f", "%fstat", "error=EIO:when=2")},
	    {.name = "the destination cannot be examined, hard link", .args = {"src", "link"},
	     .src = big, .err = "fstat: Input/output error\n", .status = 1, .dstAfter = big,
	     .child = inject("link", "%fstat", "error=EIO:when=1"), .setup = linked},
	    {.name = "first read fails, destination untouched", .args = {"src", "dst"}, .src = ten,
	     .dst = big, .err = "read: Input/output error\n", .status = 1, .dstAfter = big,
	     .child = inject("src", "read", "error=EIO:when=1")},
	    {.name = "first read fails, no destination made", .args = {"src", "dst"}, .src = ten,
	     .err = "read: Input/output error\n", .status = 1,
	     .child = inject("src", "read", "error=EIO:when=1")},
	    {.name = "emptying fails, destination untouched", .args = {"src", "dst", "2"},
	     .src = ten, .dst = big, .err = "ftruncate: Input/output error\n", .status = 1,
	     .dstAfter = big, .child = inject("dst", "ftruncate,ftruncate64", "error=EIO")},
	    {.name = "read fails in the middle", .args = {"src", "dst", "1"}, .src = big,
	     .err = "read: Input/output error\n", .status = 1,
	     .dstAfter = zeros(1) + big.substr(0, block),
	     .child = inject("src", "read", "error=EIO:when=2")},
	    {.name = "write fails in the middle", .args = {"src", "dst"}, .src = big,
	     .err = "write: Input/output error\n", .status = 1, .dstAfter = big.substr(0, block),
	     .child = inject("dst", "write", "error=EIO:when=2")},
	    {.name = "write takes nothing: a full device, not a loop", .args = {"src", "dst"},
	     .src = big, .err = "write: No space left on device\n", .status = 1,
	     .dstAfter = big.substr(0, block), .child = inject("dst", "write", "retval=0:when=2+")},
	    {.name = "close fails", .args = {"src", "dst"}, .src = big,
	     .err = "close: Input/output error\n", .status = 1, .dstAfter = big,
	     .child = inject("dst", "close", "error=EIO")},
	    {.name = "the standard descriptors cannot be told", .args = {"src", "dst"}, .src = ten,
	     .err = "poll: Cannot allocate memory\n", .status = 1,
	     .child = traced({"-e", "trace=poll,ppoll", "-e", "inject=poll,ppoll:error=ENOMEM"})},
	    {.name = "a closed standard input cannot be opened onto /dev/null", .args = {"src", "dst"},
	     .src = ten, .err = "open: Too many open files\n", .status = 1,
	     .child = closing({0}, traced({"-P", "/dev/null", "-e", "trace=openat", "-e",
	                                   "inject=openat:error=EMFILE"}))},
	});
	// clang-format on
}

// With standard descriptors closed, the files the tool opens would take
// their numbers, and a report written to standard error would land in the
// destination (or, through a source opened as 1 or 2, nowhere it should).
// The report is lost instead; the status still tells, and the destination is
// exactly as the failure leaves it.
TEST(Failure, ClosedStandardDescriptorsKeepReportsOutOfFiles)
{
	const std::string big = threeBlocks();
	std::vector<Case> cases;
	for (const auto &[closed, which] : closedStandardDescriptors()) {
		// clang-format off
		cases.push_back({.name = "read fails in the middle" + which,
		     .args = {"src", "dst", "1"}, .src = big, .status = 1,
		     .dstAfter = zeros(1) + big.substr(0, block),
		     .child = closing(closed, inject("src", "read", "error=EIO:when=2"))});
		cases.push_back({.name = "same file refused" + which,
		     .args = {"src", "link"}, .src = big, .status = 1, .dstAfter = big,
		     .child = closing(closed), .setup = linked});
		cases.push_back({.name = "a copy that succeeds" + which,
		     .args = {"src", "dst", "3"}, .src = big, .dstAfter = zeros(3) + big,
		     .child = closing(closed)});
		// clang-format on
	}
	checkAll(cases);
}

// The largest offset there is, 2^63 - 1, is taken, and the run fails where
// the file system draws its line, writing nothing: ext4 refuses the seek
// ("lseek: Invalid argument"); tmpfs takes it and refuses the write.
TEST(Offset, TheLargestIsTakenAndFailsWhereTheFileSystemSays)
{
	const TempDir dir;
	writeFile(dir / "src", ten);
	const Result r = run(dir.path, {"src", "dst", "9223372036854775807"});
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(isOneSeekOrWriteReport(r.err)) << r.err;
	EXPECT_EQ(r.how, exited(1));
	EXPECT_EQ(contents(dir / "dst"), "");
}

// An offset is a decimal number from 0 to 2^63 - 1, after optional blanks
// and a sign, with nothing after its digits. Anything else is refused
// before any file is opened: an existing destination keeps its bytes, and
// a missing one is not made. A size suffix or another base would put the
// bytes somewhere else than meant, and a shell glob that shifts the
// arguments would copy one image over another.
TEST(Offset, TextThatIsNotAnOffsetIsRefused)
{
	const std::string big = threeBlocks();
	std::vector<Case> cases;
	const auto refused = [](const std::string &text) {
		return "vastrel: '" + text + "' is not a decimal byte offset\n";
	};
	const std::string range = "lseek: Invalid argument\n";
	// clang-format off
	const std::vector<std::pair<std::string, std::string>> texts = {
	    {"", refused("")}, {" ", refused(" ")}, {"32K", refused("32K")},
	    {"0x8000", refused("0x8000")}, {"12abc", refused("12abc")},
	    {"1e3", refused("1e3")}, {"+", refused("+")}, {"-", refused("-")},
	    {"c.img", refused("c.img")}, {"abc", refused("abc")},
	    {"-1abc", refused("-1abc")}, {"7 ", refused("7 ")}, {"1,5", refused("1,5")},
	    {"--5", refused("--5")}, {"\t", refused("\t")},
	    {"-1", range}, {"-5", range}, {" -1", range},
	    {"-9223372036854775808", range}, {"9223372036854775808", range},
	    {"18446744073709551617", range}, {"99999999999999999999999", range},
	    {"-99999999999999999999", range},
	};
	// clang-format on
	for (const auto &[text, err] : texts) {
		cases.push_back({.name = "'" + text + "', destination kept",
		                 .args = {"src", "dst", text},
		                 .src = ten,
		                 .dst = big,
		                 .err = err,
		                 .status = 1,
		                 .dstAfter = big});
		cases.push_back({.name = "'" + text + "', nothing made",
		                 .args = {"src", "dst", text},
		                 .src = ten,
		                 .err = err,
		                 .status = 1});
	}
	// The offset is refused before the source is even opened.
	cases.push_back({.name = "missing source, the offset is refused first",
	                 .args = {"nosrc", "dst", "32K"},
	                 .err = refused("32K"),
	                 .status = 1});
	checkAll(cases);
}

// Waits, at most until the deadline, until pred() holds; true if it did.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::steady_clock::time_point deadline)
{
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		usleep(200);
	}
	return true;
}

// A real short write, made the same way every run: the fifo holds one page,
// so a write of a whole block fills it with half the block and waits for the
// reader. Stopping the writer then ends that write early, with half the
// block taken; continued, the tool must write the other half before the next
// block. The test stops it every time the pipe is full, and the first stop
// always lands in the first block's write, so at least one write returns
// short in every run.
TEST(Failure, ShortWritesAreCompleted)
{
	const TempDir dir;
	const std::string src = pattern(64 * block);
	writeFile(dir / "src", src);
	const int reader = makeFifo(dir / "fifo");
	const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
	ASSERT_GT(capacity, 0) << std::strerror(errno);
	ASSERT_LT(static_cast<std::size_t>(capacity), block);
	const Running child = start(dir.path, {"src", "fifo"}, {});
	const auto deadline = std::chrono::steady_clock::now() +
	                      std::chrono::seconds(childSeconds);

	std::string got;
	int stops = 0;
	bool ended = false;
	while (!ended && std::chrono::steady_clock::now() < deadline) {
		pollfd p {reader, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0) {
			// A tool that ended without ever opening the fifo
			// leaves nothing to wait for.
			siginfo_t info {};
			if (waitid(P_PID, static_cast<id_t>(child.pid), &info,
			           WEXITED | WNOWAIT | WNOHANG) == 0 &&
			    info.si_pid == child.pid) {
				break;
			}
			continue;
		}
		int queued = 0;
		ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
		if (queued == capacity) {
			// The writer is inside a write that cannot finish
			// until the pipe is read; stop it there, then go on.
			// It may also have written its last bytes and ended:
			// then there is nothing left to stop. Its status is
			// looked at, not taken, so that finish() still gets it.
			ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
			siginfo_t info {};
			ASSERT_TRUE(waitFor(
			    [&] {
				    info.si_pid = 0;
				    return waitid(P_PID,
				                  static_cast<id_t>(child.pid),
				                  &info,
				                  WSTOPPED | WEXITED | WNOWAIT |
				                      WNOHANG) == 0 &&
				           info.si_pid == child.pid;
			    },
			    deadline))
			    << "the writer neither stopped nor ended";
			if (info.si_code == CLD_STOPPED) {
				ASSERT_EQ(kill(child.pid, SIGCONT), 0);
				++stops;
			}
		}
		std::array<char, 65536> buf {};
		const ssize_t n = read(reader, buf.data(), buf.size());
		if (n > 0) {
			got.append(buf.data(), static_cast<std::size_t>(n));
		} else if (n == 0) {
			ended = true;
		} else {
			ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
		}
	}
	close(reader);
	const Result r = finish(child);
	EXPECT_TRUE(ended) << "no end of data within " << childSeconds << " s";
	EXPECT_GE(stops, 1) << "no write was ever cut short";
	EXPECT_EQ(r.err, "lseek: Illegal seek\n");
	EXPECT_EQ(r.how, exited(0));
	EXPECT_EQ(got.size(), src.size());
	EXPECT_TRUE(got == src) << "bytes lost or repeated";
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
// or past the end is one report and changes nothing; a copy that runs over
// the end writes what fits and reports the rest. With standard descriptors
// closed, no report lands on the device: without a standard error of its
// own, the device would take the number 2 and the report with it.
TEST(Device, LoopDeviceKeepsEverythingOutsideTheCopy)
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
	              .status = 1},
	             devSize - 2, 2),
	    onDevice({.name = "offset at the end",
	              .args = {"src", "dev", end},
	              .src = ten,
	              .err = oneSeekOrWrite,
	              .status = 1}),
	    onDevice({.name = "offset at the end, empty source",
	              .args = {"src", "dev", end},
	              .src = ""}),
	    onDevice({.name = "offset past the end",
	              .args = {"src", "dev", pastEnd},
	              .src = ten,
	              .err = oneSeekOrWrite,
	              .status = 1}),
	    onDevice({.name = "offset far past the end",
	              .args = {"src", "dev", "4294967296"},
	              .src = ten,
	              .err = oneSeekOrWrite,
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
	checkAll(cases);
}

// Failures on a device that only strace's fault injection gives: a read of
// the source that fails in the middle, with standard descriptors closed
// (what was copied stays, and the report lands nowhere), and a failed sync.
TEST(Device, InjectedFaults)
{
	SKIP_IF_REASON(straceMissing());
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
	checkAll(cases);
}

// A device and a file are one when the device is a loop device over the
// file, two loop devices over one file are one, and so are two nodes of one
// device. Each pair is refused before anything is written, in either
// direction. (The nodes are made on a tmpfs of the test's own, which allows
// device nodes wherever the temporary folder is.)
TEST(Device, OneFileUnderTwoNamesIsRefused)
{
	SKIP_IF_REASON(privateMounts());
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
	checkAll({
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
	              .setup = nodeOfDev}),
	    onDevice({.name = "a copy of a device's node onto the device",
	              .args = {"nodes/copy", "dev"},
	              .err = sameFile("nodes/copy", "dev"),
	              .status = 1,
	              .setup = nodeOfDev}),
	});
	// Not only loop devices: any two nodes of one device.
	const auto nullCopy = [](Stage &d) {
		static_cast<void>(nodeCopy(d.dir, S_IFCHR, makedev(1, 3)));
	};
	check(
	    {.name = "/dev/null onto a copy of its node",
	     .args = {"/dev/null", "nodes/copy"},
	     .err = "vastrel: '/dev/null' and 'nodes/copy' are the same file\n",
	     .status = 1,
	     .setup = nullCopy});
}

// On a device, status 0 means the bytes are on it, not in the system's
// cache: the copy is synced once, after the last write and before the
// close. A file is not synced (Copy.OneReadAndOneWritePerBlock).
TEST(Device, SyncedAfterTheLastWrite)
{
	SKIP_IF_REASON(straceMissing());
	const TempDir dir;
	writeFile(dir / "backing", pattern(devSize, 99));
	const LoopDevice dev(dir / "backing");
	SKIP_IF_REASON(loopMissing(dev));
	writeFile(dir / "src", pattern(2 * block + 1));
	const Result r =
	    run(dir.path, {"src", dev.path, "512"},
	        traced({"-o", "{dir}/trace", "-s", "0", "-P", dev.path, "-e",
	                "trace=write,fsync,fdatasync,sync_file_range,close"}));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.how, exited(0));
	// The checks before the copy open and close the device's node.
	std::vector<std::string> calls;
	for (const std::string &line :
	     splitLines(contents(dir / "trace").value_or(""))) {
		const std::string call = line.substr(0, line.find('('));
		if (call == "write" || !calls.empty()) {
			calls.push_back(call);
		}
	}
	EXPECT_EQ(calls, (std::vector<std::string> {"write", "write", "write",
	                                            "fsync", "close"}));
}

// A write-back that fails is reported and fails the run: a loop device over
// a file on a full tmpfs takes every write into the cache, and the bytes
// beyond the first MiB can then never reach the file.
TEST(Device, FailedWriteBackIsReported)
{
	SKIP_IF_REASON(privateMounts());
	const TempDir dir;
	mountTmpfs(dir / "small", "size=1m");
	const int fd = open((dir / "small/disk").c_str(),
	                    O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_NE(fd, -1) << std::strerror(errno);
	ASSERT_EQ(ftruncate(fd, off_t {8} << 20), 0);
	close(fd);
	const LoopDevice dev(dir / "small/disk");
	SKIP_IF_REASON(loopMissing(dev));
	writeFile(dir / "src", pattern(3'000'000));
	const Result r = run(dir.path, {"src", dev.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "fsync: Input/output error\n");
	EXPECT_EQ(r.how, exited(1));
}

// An ext4 file system (4 KiB blocks) made on the device linked as `name`,
// mounted at "m" without access times (so that reading a file writes
// nothing), holding f, 100000 bytes of known bytes; synced, so that nothing
// is left to write back.
constexpr std::size_t fSize = 100000;

void ext4At(Stage &s, const std::string &name)
{
	if (std::string(MKFS_EXT4_BIN).empty()) {
		s.skip = "no mkfs.ext4 (e2fsprogs) at build time";
		return;
	}
	const Result mkfs = finish(startProgram(
	    s.dir.path, {MKFS_EXT4_BIN, "-q", "-F", "-b", "4096", "-E",
	                 "lazy_itable_init=0,lazy_journal_init=0", name}));
	if (mkfs.how != exited(0)) {
		s.skip = "mkfs.ext4: " + mkfs.how + ": " + mkfs.err;
		return;
	}
	ASSERT_EQ(mkdir((s / "m").c_str(), 0755), 0);
	if (mount((s / name).c_str(), (s / "m").c_str(), "ext4", MS_NOATIME,
	          nullptr) != 0) {
		s.skip = std::string("mount -t ext4: ") + std::strerror(errno);
		return;
	}
	writeFile(s / "m/f", pattern(fSize, 11));
	const int fd = open((s / "m").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(syncfs(fd), 0);
	close(fd);
}

// e.img, 16 MiB, on a loop device linked as "dev", with ext4 on it.
void ext4OnLoopDevice(Stage &s)
{
	writeFile(s / "e.img", zeros(16 << 20));
	if (s.loop("dev", s / "e.img")) {
		ext4At(s, "dev");
	}
}

// A file system's own limit on offsets, met before the file is emptied:
// ext4 refuses a position of 16 TiB, and the file it was asked of keeps
// every byte. With standard error closed, the destination would take its
// number, and the report would be written over the file's first bytes.
TEST(Failure, OffsetBeyondTheFileSystemKeepsTheFile)
{
	SKIP_IF_REASON(privateMounts());
	const std::string big = threeBlocks();
	const auto onExt4 = [&big](Stage &s) {
		ext4OnLoopDevice(s);
		if (s.skip.empty()) {
			writeFile(s / "m/dst", big);
		}
	};
	const std::string tib16 = "17592186044416";
	std::vector<Case> cases = {{.name = "16 TiB on ext4",
	                            .args = {"src", "m/dst", tib16},
	                            .src = ten,
	                            .err = "lseek: Invalid argument\n",
	                            .status = 1,
	                            .dstAfter = big,
	                            .setup = onExt4}};
	for (const auto &[closed, which] : closedStandardDescriptors()) {
		cases.push_back({.name = "16 TiB on ext4" + which,
		                 .args = {"src", "m/dst", tib16},
		                 .src = ten,
		                 .status = 1,
		                 .dstAfter = big,
		                 .child = closing(closed),
		                 .setup = onExt4});
	}
	checkAll(cases);
}

// A test killed in the middle, as CTest kills one at its timeout, leaves no
// loop device attached: the kernel detaches it when the test's descriptor
// of it is closed, which the end of the process does.
TEST(Harness, KilledTestLeavesNoLoopDeviceAttached)
{
	const TempDir dir;
	writeFile(dir / "backing", pattern(1 << 20));
	std::array<int, 2> p {};
	ASSERT_EQ(pipe2(p.data(), O_CLOEXEC), 0);
	const pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		close(p[0]);
		const LoopDevice dev(dir / "backing");
		const std::string said =
		    dev.path.empty() ? "!" + dev.why : dev.path;
		if (write(p[1], said.data(), said.size()) < 0) {
			_exit(1);
		}
		close(p[1]);
		pause();
		_exit(0);
	}
	close(p[1]);
	std::string said;
	pollfd in {p[0], POLLIN, 0};
	while (poll(&in, 1, childSeconds * 1000) == 1) {
		std::array<char, 256> buf {};
		const ssize_t n = read(p[0], buf.data(), buf.size());
		if (n <= 0) {
			break;
		}
		said.append(buf.data(), static_cast<std::size_t>(n));
	}
	close(p[0]);
	kill(pid, SIGKILL);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	if (said.empty() || said[0] == '!') {
		GTEST_SKIP() << "no loop device: " << said.substr(1);
	}
	EXPECT_TRUE(waitFor([&] { return !loopAttached(said); },
	                    std::chrono::steady_clock::now() +
	                        std::chrono::seconds(childSeconds)))
	    << said << " is still attached";
}

// Whether valgrind can run the tool at all: it cannot run a 32-bit one
// without the debugging symbols of that machine's C library.
bool valgrindRunsTool()
{
	if (std::string(VALGRIND_BIN).empty()) {
		return false;
	}
	const TempDir dir;
	const Result r = finish(startProgram(
	    dir.path, {VALGRIND_BIN, "--log-file=" + dir / "vg", toolPath()}));
	return contents(dir / "vg").value_or("").find("total heap usage") !=
	       std::string::npos;
}

// The calls in a trace of system calls that take memory for a heap: any
// brk that moves the break (the loader only asks where it is, with NULL),
// and any mmap once the loader has write-protected the relocations (its last
// mprotect), which is when the program proper starts. The trace is strace's,
// or qemu's, which puts the process number in front of each call.
std::vector<std::string> heapCalls(const std::string &trace)
{
	std::vector<std::string> lines = splitLines(trace);
	std::size_t started = 0;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		std::string &line = lines[i];
		const std::size_t call = line.find_first_not_of("0123456789");
		if (call != std::string::npos && call > 0 &&
		    line[call] == ' ') {
			line.erase(0, call + 1);
		}
		if (line.starts_with("mprotect(")) {
			started = i + 1;
		}
	}
	std::vector<std::string> calls;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		const std::string &line = lines[i];
		if ((line.starts_with("brk(") &&
		     !line.starts_with("brk(NULL)")) ||
		    (i >= started && line.starts_with("mmap"))) {
			calls.push_back(line);
		}
	}
	return calls;
}

// What watches the tool's heap: valgrind, which counts every allocation of
// the whole process, or, where it cannot run the tool, a trace of its
// system calls (strace's, or qemu's own under qemu), which shows that the
// program asks the system for no memory (brk, mmap), as the first
// allocation would.
enum class Watcher { valgrind, qemu, strace };

// The watcher that can run here; nullopt, with why set, when none can.
std::optional<Watcher> heapWatcher(std::string &why)
{
	if (VASTREL_SANITIZED) {
		why = "a sanitized build allocates for its own bookkeeping";
		return std::nullopt;
	}
	if (underEmulator()) {
		if (std::filesystem::path(emulator().at(0))
		        .filename()
		        .string()
		        .starts_with("qemu-")) {
			return Watcher::qemu;
		}
		why = "neither valgrind nor strace sees through the emulator";
		return std::nullopt;
	}
	if (valgrindRunsTool()) {
		return Watcher::valgrind;
	}
	if (std::string(STRACE_BIN).empty()) {
		why = "neither valgrind nor strace can run the tool";
		return std::nullopt;
	}
	return Watcher::strace;
}

// The words that run the tool under the watcher, writing its log to log.
std::vector<std::string> watching(Watcher w, const std::string &log)
{
	switch (w) {
	case Watcher::valgrind:
		return {VALGRIND_BIN, "--log-file=" + log, toolPath()};
	case Watcher::qemu: {
		std::vector<std::string> argv = emulator();
		argv.insert(argv.end(), {"-D", log, "-strace", toolPath()});
		return argv;
	}
	case Watcher::strace:
		break;
	}
	return {
	    STRACE_BIN, "-o",      log, "-e", "trace=brk,mmap,mmap2,mprotect",
	    "--",       toolPath()};
}

// Whether the watcher's log shows a run that took no heap memory; what it
// saw otherwise.
std::string heapTaken(Watcher w, const std::string &log)
{
	if (w == Watcher::valgrind) {
		return log.find("total heap usage: 0 allocs") !=
		               std::string::npos
		           ? ""
		           : log;
	}
	if (log.find("mprotect(") == std::string::npos ||
	    !heapCalls(log).empty()) {
		return log;
	}
	return "";
}

// No path takes memory from the heap: not the texts, not a copy, not a
// report.
TEST(Resources, NoHeapMemoryOnAnyPath)
{
	std::string why;
	const std::optional<Watcher> watcher = heapWatcher(why);
	if (!watcher) {
		GTEST_SKIP() << why;
	}
	struct Row {
		std::string name;
		std::vector<std::string> args;
		bool closeStd = false; // with 0, 1 and 2 closed
	};
	// clang-format off
	const std::vector<Row> rows = {
	    {"usage",             {}},
	    {"count message",     {"src"}},
	    {"copy",              {"src", "dst", "4097"}},
	    {"copy over a file",  {"src", "old", "9"}},
	    {"copy, standard descriptors closed", {"src", "dst", "9"}, true},
	    {"report, standard descriptors closed", {"nosrc", "dst"}, true},
	    {"missing source",    {"nosrc", "dst"}},
	    {"same file",         {"src", "src"}},
	    {"directory source",  {"srcdir", "dst"}},
	    {"missing folder",    {"src", "nodir/dst"}},
	    {"negative offset",   {"src", "dst", "-1"}},
	    {"/dev/null at 4096", {"src", "/dev/null", "4096"}},
	    {"full device",       {"src", "/dev/full"}},
	};
	// clang-format on
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const TempDir dir;
		writeFile(dir / "src", pattern(3 * block));
		ASSERT_EQ(mkdir((dir / "srcdir").c_str(), 0755), 0);
		writeFile(dir / "old", pattern(block));
		const std::string log = dir / "log";
		std::vector<std::string> argv;
		if (row.closeStd) {
			argv = closingShell({0, 1, 2});
		}
		const std::vector<std::string> watch = watching(*watcher, log);
		argv.insert(argv.end(), watch.begin(), watch.end());
		argv.insert(argv.end(), row.args.begin(), row.args.end());
		const Result r = finish(startProgram(dir.path, argv));
		EXPECT_TRUE(r.how == exited(0) || r.how == exited(1)) << r.how;
		EXPECT_EQ(heapTaken(*watcher, contents(log).value_or("")), "");
	}
}

} // namespace

namespace {

constexpr std::uint64_t mib = 1 << 20;

// The bytes from..from+n of a pattern of the given size and seed.
std::string slice(std::size_t size, std::uint32_t seed, std::size_t from,
                  std::size_t n)
{
	return pattern(size, seed).substr(from, n);
}

// K.img (4 MiB) and N.img (8 MiB) of known bytes, and loop devices over
// them, linked into the case's folder: "a" over K.img, "b" over a, "c" over
// the second MiB of a; and three windows of N.img, "w1" its first MiB,
// "w2" its fifth, "w3" the MiB from 512 KiB on, which overlaps w1.
constexpr std::size_t kSize = 4 * mib;
constexpr std::size_t nSize = 8 * mib;
constexpr std::uint32_t kSeed = 5;
constexpr std::uint32_t nSeed = 6;

void stackedLoops(Stage &s)
{
	writeFile(s / "K.img", pattern(kSize, kSeed));
	writeFile(s / "N.img", pattern(nSize, nSeed));
	static_cast<void>(s.loop("a", s / "K.img") &&
	                  s.loop("b", s.loops.back().path) &&
	                  s.loop("c", s.loops.front().path, mib, mib) &&
	                  s.loop("w1", s / "N.img", 0, mib) &&
	                  s.loop("w2", s / "N.img", 4 * mib, mib) &&
	                  s.loop("w3", s / "N.img", mib / 2, mib));
}

} // namespace

// A loop device over a loop device, and windows of one file: what is read
// and what is written are followed down to the file, and the copy is refused
// exactly when their ranges meet there. Every refusal leaves every byte as
// it was; every copy lands exactly.
TEST(Storage, LoopDevicesAtAnyDepth)
{
	const std::vector<Patch> kept = {{.path = "K.img"}, {.path = "N.img"}};
	const std::string in = pattern(3000, 8);
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a loop over a loop onto the file", .args = {"b", "K.img"},
	     .err = sameFile("b", "K.img"), .status = 1, .dstAfter = pattern(kSize, kSeed),
	     .patched = kept},
	    {.name = "the file into a loop over a loop", .args = {"K.img", "b", "4096"},
	     .err = sameFile("K.img", "b"), .status = 1, .patched = kept},
	    {.name = "a loop onto the loop over it", .args = {"a", "b"}, .err = sameFile("a", "b"),
	     .status = 1, .patched = kept},
	    {.name = "a loop over a loop onto the loop under it", .args = {"b", "a", "512"},
	     .err = sameFile("b", "a"), .status = 1, .patched = kept},
	    {.name = "a window of a loop onto the file", .args = {"c", "K.img"},
	     .err = sameFile("c", "K.img"), .status = 1, .dstAfter = pattern(kSize, kSeed),
	     .patched = kept},
	    {.name = "a window of a loop onto the loop over its bytes", .args = {"c", "b", "1048576"},
	     .err = sameFile("c", "b"), .status = 1, .patched = kept},
	    {.name = "a window of a loop onto bytes outside it", .args = {"c", "b", "3145728"},
	     .patched = {{.path = "K.img", .at = 3 * mib, .bytes = slice(kSize, kSeed, mib, mib)},
	                 {.path = "N.img"}}},
	    {.name = "a file into a window of a loop", .args = {"in", "c"}, .src = in,
	     .patched = {{.path = "K.img", .at = mib, .bytes = in}, {.path = "N.img"}}},
	    {.name = "two windows that overlap", .args = {"w1", "w3"}, .err = sameFile("w1", "w3"),
	     .status = 1, .patched = kept},
	    {.name = "two disjoint windows", .args = {"w1", "w2"},
	     .patched = {{.path = "K.img"},
	                 {.path = "N.img", .at = 4 * mib, .bytes = slice(nSize, nSeed, 0, mib)}}},
	    {.name = "two disjoint windows, the other way", .args = {"w2", "w3"},
	     .patched = {{.path = "K.img"},
	                 {.path = "N.img", .at = mib / 2,
	                  .bytes = slice(nSize, nSeed, 4 * mib, mib)}}},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = stackedLoops;
	}
	checkAll(cases);
}

// A stack deeper than the check follows cannot be told apart from the
// source, and is refused, never copied; one just within it is copied.
TEST(Storage, DeeperThanFollowedIsRefused)
{
	const std::string in = pattern(3000, 8);
	const auto stacked = [](std::size_t depth) {
		return [depth](Stage &s) {
			writeFile(s / "S.img", pattern(mib, 9));
			std::string under = s / "S.img";
			for (std::size_t i = 0; i < depth; ++i) {
				if (!s.loop("top" + std::to_string(i), under)) {
					return;
				}
				under = s.loops.back().path;
			}
			s.link("top", under);
		};
	};
	// clang-format off
	checkAll({
	    {.name = "14 loop devices deep", .args = {"in", "top"}, .src = in,
	     .setup = stacked(14), .patched = {{.path = "S.img", .bytes = in}}},
	    {.name = "16 loop devices deep", .args = {"in", "top"}, .src = in,
	     .err = "vastrel: cannot tell whether writing 'top' would overwrite 'in'\n",
	     .status = 1, .setup = stacked(16), .patched = {{.path = "S.img"}}},
	});
	// clang-format on
}

namespace {

// d.img, a disk image of 16 MiB of known bytes with a DOS partition table:
// partition 1 from 1 MiB to 5 MiB, partition 2 from 5 MiB to 15 MiB.
constexpr std::size_t diskSize = 16 * mib;
constexpr std::uint32_t diskSeed = 7;
constexpr std::size_t p1Start = mib;
constexpr std::size_t p1Size = 4 * mib;
constexpr std::size_t p2Start = 5 * mib;
constexpr std::size_t p2Size = 10 * mib;

std::string diskImage()
{
	std::string img = pattern(diskSize, diskSeed);
	std::fill_n(img.begin() + 446, 64, '\0');
	const auto entry = [&img](std::size_t n, std::size_t start,
	                          std::size_t size) {
		const std::size_t at = 446 + 16 * n;
		img[at + 4] = '\x83';
		for (std::size_t i = 0; i < 4; ++i) {
			img[at + 8 + i] =
			    static_cast<char>((start / 512) >> (8 * i));
			img[at + 12 + i] =
			    static_cast<char>((size / 512) >> (8 * i));
		}
	};
	entry(0, p1Start, p1Size);
	entry(1, p2Start, p2Size);
	img[510] = '\x55';
	img[511] = '\xaa';
	return img;
}

// d.img on a loop device linked as "disk", its partitions added as partx -a
// adds them, linked as "p1" and "p2".
void partitionedDisk(Stage &s)
{
	writeFile(s / "d.img", diskImage());
	if (!s.loop("disk", s / "d.img")) {
		return;
	}
	const LoopDevice &disk = s.loops.back();
	s.link("p1", addPartition(disk, 1, p1Start, p1Size));
	s.link("p2", addPartition(disk, 2, p2Start, p2Size));
}

} // namespace

// A partition and its disk share the partition's bytes: either onto the
// other, or onto the image behind the disk, is refused. Two partitions of one
// disk, and the gap before the first, share nothing, and are copied; a copy
// that runs over the end of its partition stops there.
TEST(Storage, PartitionsAndTheirDisk)
{
	const std::string loader = pattern(3000, 10);
	const std::string disk = diskImage();
	const std::vector<Patch> kept = {{.path = "d.img"}};
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a partition onto its disk", .args = {"p1", "disk"},
	     .err = overwrites("disk", "p1"), .status = 1, .patched = kept},
	    {.name = "a partition onto its disk, within the partition", .args = {"p1", "disk", "3145728"},
	     .err = overwrites("disk", "p1"), .status = 1, .patched = kept},
	    {.name = "a partition onto the image behind its disk", .args = {"p1", "d.img"},
	     .err = overwrites("d.img", "p1"), .status = 1, .dstAfter = disk, .patched = kept},
	    {.name = "a disk onto its partition", .args = {"disk", "p1"},
	     .err = overwrites("p1", "disk"), .status = 1, .patched = kept},
	    {.name = "the image onto a partition of its disk", .args = {"d.img", "p1"},
	     .err = overwrites("p1", "d.img"), .status = 1, .patched = kept},
	    {.name = "a partition onto the other", .args = {"p1", "p2"},
	     .patched = {{.path = "d.img", .at = p2Start, .bytes = disk.substr(p1Start, p1Size)}}},
	    {.name = "a larger partition onto a smaller one stops at its end", .args = {"p2", "p1"},
	     .err = "write: No space left on device\n", .status = 1,
	     .patched = {{.path = "d.img", .at = p1Start, .bytes = disk.substr(p2Start, p1Size)}}},
	    {.name = "a loader into the gap before the first partition", .args = {"loader", "disk", "512"},
	     .src = loader, .patched = {{.path = "d.img", .at = 512, .bytes = loader}}},
	    {.name = "a partition onto the disk beyond it", .args = {"p1", "disk", "5242880"},
	     .patched = {{.path = "d.img", .at = p2Start, .bytes = disk.substr(p1Start, p1Size)}}},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = partitionedDisk;
	}
	checkAll(cases);
}

// A file system and the device it lives on share storage: a file of it onto
// the device, the partition, or the image under them, and the device onto a
// file of its own file system, are refused, as the costliest slips with dd
// are. A file onto another partition, a loader into the gap before the
// mounted partition, and two files of one file system are copied. The file
// system's bytes are compared whole, so a refusal that wrote anything shows.
TEST(Storage, FileSystemsAndTheirDevice)
{
	SKIP_IF_REASON(privateMounts());
	const std::string f = pattern(fSize, 11);
	const std::string loader = pattern(3000, 10);
	const std::vector<Patch> kept = {{.path = "d.img"}};
	const auto onPartition = [](Stage &s) {
		partitionedDisk(s);
		if (s.skip.empty()) {
			ext4At(s, "p2");
		}
	};
	const std::string p2At = std::to_string(p2Start);
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "a file onto its partition", .args = {"m/f", "p2"},
	     .err = overwrites("p2", "m/f"), .status = 1, .patched = kept},
	    {.name = "a file onto its disk, at its partition", .args = {"m/f", "disk", p2At},
	     .err = overwrites("disk", "m/f"), .status = 1, .patched = kept},
	    {.name = "a file onto the image under its disk", .args = {"m/f", "d.img"},
	     .err = overwrites("d.img", "m/f"), .status = 1, .patched = kept},
	    {.name = "a partition onto a file of its own file system", .args = {"p2", "m/backup.img"},
	     .err = overwrites("m/backup.img", "p2"), .status = 1, .dstAfter = ""},
	    {.name = "a disk onto a file of a file system on it", .args = {"disk", "m/backup.img"},
	     .err = overwrites("m/backup.img", "disk"), .status = 1, .dstAfter = ""},
	    {.name = "the image onto a file of a file system in it", .args = {"d.img", "m/backup.img"},
	     .err = overwrites("m/backup.img", "d.img"), .status = 1, .dstAfter = ""},
	    {.name = "a file onto another partition of its disk", .args = {"m/f", "p1"},
	     .patched = {{.path = "d.img", .at = p1Start, .bytes = f}}},
	    {.name = "a loader into the gap before the mounted partition",
	     .args = {"loader", "disk", "512"}, .src = loader,
	     .patched = {{.path = "d.img", .at = 512, .bytes = loader}}},
	    {.name = "two files of one file system", .args = {"m/f", "m/g", "3"},
	     .dstAfter = zeros(3) + f},
	};
	// clang-format on
	for (Case &c : cases) {
		c.setup = onPartition;
	}
	// The same on a whole loop device, with no partition between.
	const std::vector<Patch> imageKept = {{.path = "e.img"}};
	// clang-format off
	const std::vector<Case> onLoop = {
	    {.name = "a file onto its device", .args = {"m/f", "dev"},
	     .err = overwrites("dev", "m/f"), .status = 1, .setup = ext4OnLoopDevice, .patched = imageKept},
	    {.name = "a file onto the image under its device", .args = {"m/f", "e.img"},
	     .err = overwrites("e.img", "m/f"), .status = 1, .setup = ext4OnLoopDevice,
	     .patched = imageKept},
	    {.name = "a device onto a file of its own file system", .args = {"dev", "m/backup.img"},
	     .err = overwrites("m/backup.img", "dev"), .status = 1, .dstAfter = "",
	     .setup = ext4OnLoopDevice},
	};
	// clang-format on
	cases.insert(cases.end(), onLoop.begin(), onLoop.end());
	checkAll(cases);
}

// A loop device that cannot say what it shows, at any depth, and a source
// device that cannot say its size, are reported under "ioctl", and nothing is
// written: the one ioctl named fails, counted from the first.
TEST(Storage, FailedIoctlIsReported)
{
	std::vector<Case> cases;
	for (const char *when : {"1", "2", "3"}) {
		cases.push_back(
		    {.name = std::string("ioctl number ") + when,
		     .args = {"b", "out"},
		     .err = "ioctl: Input/output error\n",
		     .status = 1,
		     .dstAfter = "",
		     .child = traced({"-e", "trace=ioctl", "-e",
		                      std::string("inject=ioctl:"
		                                  "error=EIO:when=") +
		                          when}),
		     .setup = stackedLoops,
		     .patched = {{.path = "K.img"}}});
	}
	checkAll(cases);
}
