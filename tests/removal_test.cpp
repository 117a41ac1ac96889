// SPDX-License-Identifier: MIT
//
// Black-box tests of what a refused or failed run removes: only a
// destination that this run made with O_CREAT|O_EXCL. A file or node that
// an open without O_CREAT reached stays, whatever an earlier open said, and
// so does a file made through a dangling symbolic link, and the link.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// strace's record of the run, as injectNamed() is told to write it.
constexpr const char *traceFile = "{dir}/trace";

// Whether the record shows the injected failure on an open for writing
// without O_CREAT: the second open of the destination, after the one with
// O_CREAT|O_EXCL found it there.
bool injectedAtSecondOpen(const Stage &s)
{
	for (const std::string &line :
	     splitLines(contents(s / "trace").value_or(""))) {
		if (line.find("(INJECTED)") != std::string::npos) {
			return line.starts_with("openat(") &&
			       line.find("O_WRONLY") != std::string::npos &&
			       line.find("O_CREAT") == std::string::npos;
		}
	}
	return false;
}

// Standard error is err (after strace's notes), the failure was injected
// where it was meant to be, and each of `kept` is still in the folder, of
// the type given (S_IFREG, S_IFBLK, S_IFLNK), not followed.
ErrTest refusedKeeping(const std::string &err,
                       std::vector<std::pair<std::string, mode_t>> kept,
                       bool injected)
{
	return [err, kept = std::move(kept), injected](const std::string &got,
	                                               const Stage &s) {
		bool ok = afterStraceNotes(err)(got, s);
		if (injected && !injectedAtSecondOpen(s)) {
			ADD_FAILURE()
			    << "no injected failure of the second open "
			       "of the destination in the trace";
			ok = false;
		}
		for (const auto &[path, type] : kept) {
			struct stat st {};
			if (lstat((s / path).c_str(), &st) != 0 ||
			    (st.st_mode & S_IFMT) != type) {
				ADD_FAILURE() << path << " is gone or changed";
				ok = false;
			}
		}
		return ok;
	};
}

// The second open of the destination fails once with ENOENT, as if it
// had been removed between the two opens: the open that follows, without
// O_EXCL, reaches the file or node that is there, which this run did not
// make. The run is refused as the same file, and the file or node stays
// with every byte: the source itself, or a node of the test's own loop
// device.
std::vector<Case> secondOpenRows()
{
	const std::string keep = threeBlocks();
	// The opens of the destination: O_CREAT|O_EXCL (EEXIST), O_WRONLY
	// (which claims a device), after the source's own open, which comes
	// first.
	// The tool opens the destination in its folder, by the name after
	// the last slash, which strace matches as written.
	const auto enoent = [](const std::string &path) {
		const std::string base = path.substr(path.rfind('/') + 1);
		return injectNamed(path, "openat", "error=ENOENT:when=3",
		                   {"--trace-path=" + base, "-o", traceFile});
	};
	const auto node = [](Stage &s) {
		writeFile(s / "l.img", pattern(mib, 17));
		if (s.loop("dev", s / "l.img")) {
			nodeIn(s, "dev", deviceOf(s, "dev"));
		}
	};
	// clang-format off
	return {
	    {.name = "a file that is its own source", .args = {"keep", "keep"}, .src = keep,
	     .status = 1, .dstAfter = keep, .child = enoent("keep"),
	     .errTest = refusedKeeping(sameFile("keep", "keep"), {{"keep", S_IFREG}}, true)},
	    {.name = "a device node that is its own source", .args = {"t/dev", "t/dev"},
	     .status = 1, .child = enoent("t/dev"), .setup = node,
	     .patched = {{.path = "t/dev"}, {.path = "l.img"}},
	     .errTest = refusedKeeping(sameFile("t/dev", "t/dev"), {{"t/dev", S_IFBLK}}, true),
	     .ownMounts = true},
	};
	// clang-format on
}
CASE_TABLE(Removal, ASecondOpenThatFindsNothing, secondOpenRows());

// m/link, a dangling symbolic link to "made" beside it, on ext4 on the
// test's own loop device "dev", mounted at "m": the run follows the link
// and makes m/made, as open(2) does without O_EXCL. Refused (the device
// is the source, and the new file lies on it), the run leaves m/made,
// empty, and the link; so it does without /proc, where the tool cannot
// ask its descriptor what it made. So does a run that fails at the file
// size limit, through d/link in a folder of the case's.
std::vector<Case> danglingLinkRows()
{
	const auto linked = [](Stage &s) {
		ext4OnLoopDevice(s);
		if (s.skip.empty()) {
			ASSERT_EQ(symlink("made", (s / "m/link").c_str()), 0);
		}
	};
	const auto noProc = [linked](Stage &s) {
		if (VASTREL_SANITIZED) {
			s.skip = std::string(harness::sanitized) +
			         "the sanitizers' runtime needs /proc";
			return;
		}
		linked(s);
		if (s.skip.empty()) {
			s.hide("/proc");
		}
	};
	const auto fileLink = [](Stage &s) {
		ASSERT_EQ(mkdir((s / "d").c_str(), 0755), 0);
		ASSERT_EQ(symlink("made", (s / "d/link").c_str()), 0);
	};
	const std::vector<std::pair<std::string, mode_t>> onExt4 = {
	    {"m/made", S_IFREG}, {"m/link", S_IFLNK}};
	const std::string refused = overwrites("m/link", "dev");
	// clang-format off
	return {
	    {.name = "refused, the device under the new file as its source", .args = {"dev", "m/link"},
	     .status = 1, .dstAfter = "", .setup = linked, .patched = {{.path = "m/f"}},
	     .errTest = refusedKeeping(refused, onExt4, false), .ownMounts = true},
	    {.name = "refused without /proc", .args = {"dev", "m/link"}, .status = 1,
	     .dstAfter = "", .setup = noProc, .patched = {{.path = "m/f"}},
	     .errTest = refusedKeeping(refused, onExt4, false), .ownMounts = true},
	    {.name = "failed at the file size limit", .args = {"ld", "d/link", "100"},
	     .src = ten, .status = 1, .dstAfter = "", .child = {.fileSizeLimit = 50},
	     .setup = fileLink,
	     .errTest = refusedKeeping("write: File too large\n",
	                               {{"d/made", S_IFREG}, {"d/link", S_IFLNK}}, false)},
	};
	// clang-format on
}
CASE_TABLE(Removal, AFileMadeThroughADanglingLink, danglingLinkRows());

// The run makes m/new, on ext4 on the test's own loop device "dev", and is
// refused, the device being its source. While strace holds it up in a call
// after the open that made m/new and before the refusal, the test
// exchanges m/other, a file of its own, with m/new (renameat2 with
// RENAME_EXCHANGE, which fails if m/new is gone already): the path then
// leads to the other file, which the run did not make. It stays at that
// name with its bytes, and the file the run made is left where it went.
struct HeldUp {
	std::string name;
	std::string calls; // traced on the device, the first one held up
	std::string delay; // for so many microseconds, the test's window
};

void PrintTo(const HeldUp &h, std::ostream *os)
{
	*os << h.name;
}

class AnotherFileAtTheNameOfTheMadeOne : public testing::TestWithParam<HeldUp> {
};

TEST_P(AnotherFileAtTheNameOfTheMadeOne, row)
{
	const HeldUp &h = GetParam();
	SKIP_IF_REASON(straceMissing());
	SKIP_IF_REASON(privateMounts());
	const TempDir dir;
	Stage s {dir};
	ASSERT_NO_FATAL_FAILURE(ext4OnLoopDevice(s));
	SKIP_IF_REASON(s.skip);
	const std::string other = pattern(20000, 24);
	writeFile(s / "m/other", other);
	sync();
	const Running run =
	    start(dir.path, {"dev", "m/new"},
	          inject("dev", h.calls, "delay_enter=" + h.delay + ":when=1"));
	const auto deadline = std::chrono::steady_clock::now() +
	                      std::chrono::seconds(childSeconds);
	const bool made = waitFor(
	    [&s] {
		    struct stat st {};
		    return lstat((s / "m/new").c_str(), &st) == 0;
	    },
	    deadline);
	const bool exchanged =
	    made && renameat2(AT_FDCWD, (s / "m/other").c_str(), AT_FDCWD,
	                      (s / "m/new").c_str(), RENAME_EXCHANGE) == 0;
	const int err = errno;
	const Result r = finish(run);
	ASSERT_TRUE(exchanged)
	    << (made ? std::strerror(err) : "the run made no m/new");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, overwrites("m/new", "dev"));
	EXPECT_EQ(r.how, exited(1));
	EXPECT_TRUE(contents(s / "m/new") == other)
	    << "m/new: not the other file";
	EXPECT_EQ(contents(s / "m/other"), "");
	EXPECT_TRUE(contents(s / "m/f") == fBytes()) << "m/f: bytes differ";
}
// The first ioctl on the device is BLKGETSIZE64, which sizes the source
// after the destination is made.
INSTANTIATE_TEST_SUITE_P(Removal, AnotherFileAtTheNameOfTheMadeOne,
                         testing::Values(HeldUp {
                             "held up in the source's size ioctl", "ioctl",
                             "2000000"}),
                         rowName<HeldUp>);

} // namespace
