// SPDX-License-Identifier: MIT
//
// Black-box tests of what the tool takes from the system (no heap memory on
// any path), and of the harness's own promise to leave nothing behind.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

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
		why = std::string(sanitized) +
		      "the sanitizers allocate for their own bookkeeping";
		return std::nullopt;
	}
	if (underEmulator()) {
		if (std::filesystem::path(emulator().at(0))
		        .filename()
		        .string()
		        .starts_with("qemu-")) {
			return Watcher::qemu;
		}
		why = std::string(emulated) +
		      "neither valgrind nor strace sees through it";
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
		int status;
		bool closeStd = false; // with 0, 1 and 2 closed
	};
	// clang-format off
	const std::vector<Row> rows = {
	    {"usage",             {},                          0},
	    {"count message",     {"src"},                     1},
	    {"copy",              {"src", "dst", "4097"},      0},
	    {"copy over a file",  {"src", "old", "9"},         0},
	    {"copy, standard descriptors closed", {"src", "dst", "9"}, 0, true},
	    {"report, standard descriptors closed", {"nosrc", "dst"}, 1, true},
	    {"missing source",    {"nosrc", "dst"},            1},
	    {"same file",         {"src", "src"},              1},
	    {"directory source",  {"srcdir", "dst"},           1},
	    {"missing folder",    {"src", "nodir/dst"},        1},
	    {"negative offset",   {"src", "dst", "-1"},        1},
	    {"/dev/null at 4096", {"src", "/dev/null", "4096"}, 1},
	    {"full device",       {"src", "/dev/full"},        1},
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
		EXPECT_EQ(r.how, exited(row.status));
		EXPECT_EQ(heapTaken(*watcher, contents(log).value_or("")), "");
	}
}

} // namespace
