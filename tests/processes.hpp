// SPDX-License-Identifier: MIT
//
// The tool and other programs run as child processes of the black-box
// tests: directly, under an emulator or under strace, as another user, with
// standard descriptors closed or a file size limit, each run's output and
// status collected with every wait bounded, and how it ended told in words.

#ifndef VASTREL_TESTS_PROCESSES_HPP
#define VASTREL_TESTS_PROCESSES_HPP

#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace harness {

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
	// The stack's size limit (ulimit -s), where one is given.
	rlim_t stackLimit = RLIM_INFINITY;
	// The limit of open descriptors (ulimit -n), where one is given; the
	// tool starts with only its standard descriptors open.
	rlim_t openLimit = RLIM_INFINITY;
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

// For the harness's own parts, not for the tests.
namespace detail {
// Why a user other than the owner cannot reach a file (run it, or enter a
// folder): a folder on the way that others may not enter, or the file
// itself. Empty when every one lets others through.
std::string unreachable(uid_t user, const std::string &path);
} // namespace detail

} // namespace harness

#endif
