// SPDX-License-Identifier: MIT
//
// The table row that one run of the tool is checked against, and the runner
// that checks it: a fresh folder per row, its set-up, the run, and then
// standard output and error, the status, the bytes of the destination and
// of every patched file or device, and the folder's listing, each compared
// exactly; a row that cannot run here skips itself with why.

#ifndef VASTREL_TESTS_CASES_HPP
#define VASTREL_TESTS_CASES_HPP

#include "devices.hpp"
#include "processes.hpp"
#include "row_name.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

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
// folder must then hold nothing new but the destination and the files
// named in leaves. calls, where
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
	std::vector<std::string> leaves {};
};

// Runs one row. A row run under strace is skipped, with the reason, where
// strace cannot see the tool's own calls; so is one whose setup says why it
// cannot run, or that needs a mount namespace and cannot have one.
void check(const Case &c);

class CaseTable : public testing::TestWithParam<Case> {};
void PrintTo(const Case &c, std::ostream *os);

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
