// SPDX-License-Identifier: MIT
//
// What the black-box tests of vastrel share: fresh folders, files and fifos,
// the tool run as a child process (directly, under an emulator, or under
// strace) with every wait bounded, and the table row that one run is checked
// against.

#ifndef VASTREL_TESTS_HARNESS_HPP
#define VASTREL_TESTS_HARNESS_HPP

#include "row_name.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace harness {

constexpr std::size_t block = 8192;
constexpr off_t gib = off_t {1} << 30;
constexpr const char *usageText = "vastrel <srcFile> <dstFile> [<dstOffset>]";
constexpr const char *countText = "Incorect number of arguments!";

// Bytes that differ from block to block, so that a block written twice, left
// out or put in the wrong place shows. Another seed gives other bytes.
std::string pattern(std::size_t n, std::uint32_t seed = 2463534242U);
std::string zeros(std::size_t n);

// A fresh folder per case, removed with everything in it afterwards; what is
// mounted inside it is unmounted first, so that nothing is left behind.
struct TempDir {
	std::string path;
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	TempDir(TempDir &&) = delete;
	TempDir &operator=(TempDir &&) = delete;
	[[nodiscard]] std::string operator/(const std::string &name) const
	{
		return path + "/" + name;
	}
};

// Set-up that fails throws, and GoogleTest reports the test as failed.
void writeFile(const std::string &path, const std::string &bytes);
// A fifo with its reading end open (non-blocking), so that the tool can open
// the other end; the descriptor is returned.
int makeFifo(const std::string &path);
// The bytes of a regular file; nullopt when there is none at the path.
std::optional<std::string> contents(const std::string &path);

// How a child ended, in words, so that a crash or a hang reads as one.
std::string exited(int status);

// How long any child may take before it is killed and its test fails.
constexpr int childSeconds = 30;

struct Result {
	std::string out;
	std::string err;
	std::string how; // "exit N", "signal N (name)" or "timed out ..."
};

// How the tool is started, besides its arguments.
struct Child {
	mode_t umask = 022;
	rlim_t fileSizeLimit = RLIM_INFINITY;
	// Run under strace with these arguments, "{dir}" standing for the
	// case's folder: its fault injection reaches errors no file can give
	// to root.
	std::vector<std::string> strace {};
	std::string argv0 = "vastrel";
	// Standard descriptors closed for the tool itself (by a shell that
	// then execs it), as a caller's "2>&-" closes them.
	std::vector<int> closed {};
	// Standard output opened onto this path (such as /dev/full) instead
	// of the pipe the test reads.
	std::string stdoutTo {};
	// Run as this user (and group of the same number), with no
	// supplementary groups, instead of the test's own.
	std::optional<uid_t> user {};
};

struct Running {
	pid_t pid;
	int outFd;
	int errFd;
};

// Where the tool under test is, and what runs it when it is built for
// another machine (empty when it runs natively).
const std::string &toolPath();
const std::vector<std::string> &emulator();
bool underEmulator();
// Why strace cannot show the tool's own system calls (there is none, or the
// tool runs under an emulator, whose calls it would see); empty when it can.
std::string straceMissing();

// The words that run a command with the given descriptors closed: a shell
// that closes them and execs the command in the same process, so that
// strace, if any, goes on tracing it.
std::vector<std::string> closingShell(const std::vector<int> &fds);

// Starts the tool in dir with the given arguments (after argv[0]).
Running start(const std::string &dir, const std::vector<std::string> &args,
              const Child &child);
// Starts any program, found on PATH, with the given argument vector.
Running startProgram(const std::string &dir,
                     const std::vector<std::string> &argv);
// Collects both output streams until the child closes them, and its status.
// A child that takes longer than childSeconds is killed with its group.
Result finish(const Running &r);
Result run(const std::string &dir, const std::vector<std::string> &args,
           const Child &child = {});

// The lines of a text, without their line ends.
std::vector<std::string> splitLines(const std::string &text);

// strace's trace of the tool, one summary per call, of the form "read 8192
// = 10", "write 10 = 10" or "lseek 9 SEEK_SET = 9" (i386's _llseek is read
// as lseek). Lines of another form are kept whole.
std::vector<std::string> traceSummary(const std::string &trace);

// A loop device over a file or a device, attached with LO_FLAGS_AUTOCLEAR:
// the kernel detaches it when its last descriptor is closed, which is the
// one this object holds, closed by the destructor or by the end of the test
// process, however it ends. It shows `sizeLimit` bytes (0: all) of its
// backing from `offset` on. Partitions added to it go when it does. path is
// empty when none could be attached, and why then says why.
struct LoopDevice {
	std::string path;
	std::string why;
	int fd = -1;
	explicit LoopDevice(const std::string &backing,
	                    std::uint64_t offset = 0,
	                    std::uint64_t sizeLimit = 0);
	~LoopDevice();
	LoopDevice(const LoopDevice &) = delete;
	LoopDevice &operator=(const LoopDevice &) = delete;
	LoopDevice(LoopDevice &&) = delete;
	LoopDevice &operator=(LoopDevice &&) = delete;
};
// Why no loop device could be had; empty when it was attached.
std::string loopMissing(const LoopDevice &dev);
// Adds partition `number` to a loop device, `length` bytes from `start`,
// as partx -a does (the BLKPG ioctl); returns the partition's node.
std::string addPartition(const LoopDevice &dev, int number, off_t start,
                         off_t length);

// What a case's set-up made and holds until the case has been checked: its
// folder, the loop devices it attached, the swap areas it turned on and the
// mounts it made outside its folder (both undone when the case ends, however
// its checks went), and why it must be skipped, if it must.
struct Stage {
	const TempDir &dir;
	std::deque<LoopDevice> loops {};
	std::string skip {};
	std::vector<std::string> swaps {};
	std::vector<std::string> mounts {};
	explicit Stage(const TempDir &d) : dir(d) {}
	~Stage();
	Stage(const Stage &) = delete;
	Stage &operator=(const Stage &) = delete;
	Stage(Stage &&) = delete;
	Stage &operator=(Stage &&) = delete;
	[[nodiscard]] std::string operator/(const std::string &name) const
	{
		return dir / name;
	}
	// Attaches a loop device and links `name` in the folder to it; false,
	// with skip set, when none can be had.
	bool loop(const std::string &name, const std::string &backing,
	          std::uint64_t offset = 0, std::uint64_t sizeLimit = 0);
	// Links `name` in the folder to `target`.
	void link(const std::string &name, const std::string &target) const;
	// Where the link `name` in the folder leads, such as "/dev/loop3p1".
	[[nodiscard]] std::string target(const std::string &name) const;
	// Turns swapping on onto a device, at the lowest priority; false,
	// with skip set, when it cannot be.
	bool swapOn(const std::string &device);
	// Mounts a fresh tmpfs over a folder outside the case's (such as
	// /sys), in the case's own mount namespace.
	void hide(const std::string &path);
};

// A file or device of the case's folder, whose bytes afterwards must be those
// it held before the run with `bytes` put at `at` (none: all kept).
struct Patch {
	std::string path;
	std::size_t at = 0;
	std::string bytes {};
};

// A test of standard error, for texts that are one of several, or that
// name what only the case's set-up knows (a device's node).
using ErrTest = std::function<bool(const std::string &, const Stage &)>;
ErrTest oneOf(std::vector<std::string> texts);

// One run of the tool: args[0] is the source, args[1] the destination.
// The source and the destination, where given, are written before the run;
// nullopt leaves the path as it is (a missing file, or what setup made).
// Afterwards the destination must hold dstAfter exactly (nullopt: no file
// there), with the mode dstMode where given, and the source must be
// unchanged. A path outside the folder, such as /dev/full, or one named in
// patched, is not read back that way. A destination made a pipe (fifoDst)
// is read from its other end, which the test holds open. errTest, where
// set, judges standard error instead of err. setup makes what else the case
// needs, in a mount namespace of the case's own when ownMounts is set; the
// folder must then hold nothing new but the destination. calls, where
// given, are the names of the calls in the strace record that the run
// writes to "trace" in the folder, from its first write on.
struct Case {
	std::string name;
	std::vector<std::string> args;
	std::optional<std::string> src {};
	std::optional<std::string> dst {};
	std::string out {};
	std::string err {};
	int status = 0;
	std::optional<std::string> dstAfter {};
	bool fifoDst = false;
	Child child {};
	std::function<void(Stage &)> setup {};
	std::vector<Patch> patched {};
	ErrTest errTest {};
	std::optional<mode_t> dstMode {};
	bool ownMounts = false;
	std::vector<std::string> calls {};
};

// Runs one row. A row run under strace is skipped, with the reason, where
// strace cannot see the tool's own calls; so is one whose setup says why it
// cannot run, or that needs a mount namespace and cannot have one.
void check(const Case &c);

class CaseTable : public testing::TestWithParam<Case> {};
void PrintTo(const Case &c, std::ostream *os);

// Makes this process's mounts its own (a private mount namespace), so that
// what a test mounts is seen by it and its children only, and goes away
// with it. Empty on success, else why it could not.
std::string privateMounts();
// Mounts a fresh tmpfs with the given options ("size=1m") on a new folder.
void mountTmpfs(const std::string &path, const std::string &options);

// Whether a loop device (such as "/dev/loop3") has a file attached.
bool loopAttached(const std::string &path);

} // namespace harness

// Skips the test when `why`, the reason it cannot run here (such as
// straceMissing(), privateMounts() or loopMissing(dev)), is not empty.
#define SKIP_IF_REASON(why)                                                    \
	do {                                                                   \
		if (const std::string reason = (why); !reason.empty()) {       \
			GTEST_SKIP() << reason;                                \
		}                                                              \
	} while (false)

// A table of Case rows, each row a test of its own, named
// SUITE/TABLE.row/ROW: one row runs alone with --gtest_filter, and a row that
// must skip skips only itself.
// A class name cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define CASE_TABLE(suite, table, rows)                                         \
	class table : public harness::CaseTable {};                            \
	TEST_P(table, row)                                                     \
	{                                                                      \
		harness::check(GetParam());                                    \
	}                                                                      \
	INSTANTIATE_TEST_SUITE_P(suite, table, testing::ValuesIn(rows),        \
	                         harness::rowName<harness::Case>)
// NOLINTEND(bugprone-macro-parentheses)

#endif
