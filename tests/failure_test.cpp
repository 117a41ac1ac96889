// SPDX-License-Identifier: MIT
//
// Black-box tests of failures: each is reported once under its call's name,
// with its status, and leaves the files as the manual says.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// Set-up that makes "link", a hard link to "src".
void linked(Stage &d)
{
	ASSERT_EQ(link((d / "src").c_str(), (d / "link").c_str()), 0);
}

std::function<void(Stage &)> mkdirIn(const char *name)
{
	return
	    [name](Stage &d) { ASSERT_EQ(mkdir((d / name).c_str(), 0755), 0); };
}

// Every failure that a file, a device or a limit can cause: its one report,
// status 1 (or 0 where the bytes still landed where asked), and the files as
// they are left. A source that cannot be opened or read leaves an existing
// destination as it was and makes none.
std::vector<Case> reports()
{
	const std::string big = threeBlocks();
	Child sizeLimit;
	sizeLimit.fileSizeLimit = 10000;
	const auto symlinked = [](Stage &d) {
		ASSERT_EQ(symlink("src", (d / "sym").c_str()), 0);
	};
	// clang-format off
	return {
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
	     .err = sameFile("src", "src"), .status = 1, .dstAfter = ten},
	    {.name = "same path, an empty file", .args = {"src", "src", "5"}, .src = "",
	     .err = sameFile("src", "src"), .status = 1, .dstAfter = ""},
	    {.name = "same path, another spelling", .args = {"src", "./src", "3"}, .src = ten,
	     .err = sameFile("src", "./src"), .status = 1,
	     .dstAfter = ten},
	    {.name = "hard link", .args = {"src", "link"}, .src = ten,
	     .err = sameFile("src", "link"), .status = 1,
	     .dstAfter = ten, .setup = linked},
	    {.name = "symbolic link", .args = {"src", "sym"}, .src = ten,
	     .err = sameFile("src", "sym"), .status = 1,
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
	     .err = "write: File too large\n", .status = 1, .child = sizeLimit},
	    {.name = "file size limit at the offset: the file is kept", .args = {"src", "dst", "10000"},
	     .src = ten, .dst = big, .err = "write: File too large\n", .status = 1, .dstAfter = big,
	     .child = sizeLimit},
	    {.name = "file size limit just past the offset", .args = {"src", "dst", "9995"},
	     .src = ten, .dst = big, .err = "write: File too large\n", .status = 1,
	     .dstAfter = zeros(9995) + "01234", .child = sizeLimit},
	    {.name = "file size limit below the offset, empty source", .args = {"src", "dst", "20000"},
	     .src = "", .dst = big, .dstAfter = "", .child = sizeLimit},
	    // Another may have made the file between the opens: it is not
	    // taken for the run's own, and stays.
	    {.name = "file size limit below the offset, through a dangling link",
	     .args = {"src", "lnk", "20000"}, .src = ten, .err = "write: File too large\n",
	     .status = 1, .dstAfter = "", .child = sizeLimit,
	     .setup = [](Stage &s) { s.link("lnk", s / "made"); }, .leaves = {"made"}},
	};
	// clang-format on
}
CASE_TABLE(Failure, ReportsAndStatus, reports());

// Failures that no file gives to root, made by strace's fault injection on
// the one call named: each is reported once under that call's name, status
// 1, and the destination is as the failure leaves it.
std::vector<Case> injected()
{
	const std::string big = threeBlocks();
	// clang-format off
	return {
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
	};
	// clang-format on
}
CASE_TABLE(Failure, InjectedFaults, injected());

// With standard descriptors closed, the files the tool opens would take
// their numbers, and a report written to standard error would land in the
// destination (or, through a source opened as 1 or 2, nowhere it should).
// The report is lost instead; the status still tells, and the destination is
// exactly as the failure leaves it.
std::vector<Case> closedReports()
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
	return cases;
}
CASE_TABLE(Failure, ClosedStandardDescriptorsKeepReportsOutOfFiles,
           closedReports());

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

// A file system's own limit on offsets, met before the file is emptied:
// ext4 refuses a position of 16 TiB, and the file it was asked of keeps
// every byte. With standard error closed, the destination would take its
// number, and the report would be written over the file's first bytes.
std::vector<Case> beyondTheFileSystem()
{
	const std::string big = threeBlocks();
	const auto onExt4 = [big](Stage &s) {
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
	                            .setup = onExt4,
	                            .ownMounts = true}};
	for (const auto &[closed, which] : closedStandardDescriptors()) {
		cases.push_back({.name = "16 TiB on ext4" + which,
		                 .args = {"src", "m/dst", tib16},
		                 .src = ten,
		                 .status = 1,
		                 .dstAfter = big,
		                 .child = closing(closed),
		                 .setup = onExt4,
		                 .ownMounts = true});
	}
	return cases;
}
CASE_TABLE(Failure, OffsetBeyondTheFileSystemKeepsTheFile,
           beyondTheFileSystem());

} // namespace
