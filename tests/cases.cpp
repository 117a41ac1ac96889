// SPDX-License-Identifier: MIT

#include "cases.hpp"

#include "files.hpp"
#include "shared.hpp"
#include "skips.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <ranges>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace harness {

using detail::deviceBytes;
using detail::drain;
using detail::unreachable;

namespace {

// Checks one table row from its skip conditions to the comparison of results. Files and set-up
// come first, then snapshots of the patched bytes and the folder's names, then the run, then the
// comparisons. Both snapshots must be taken after the set-up and before the run, as the rerun test
// and the final checks measure against them. Only top-level names are listed, in a set, so
// directory order does not matter.
std::set<std::string> listing(const std::string &dir)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir)) {
		names.insert(e.path().filename().string());
	}
	return names;
}

} // namespace

// The list is moved into the returned closure, which can so outlive this call. A text must match
// whole, and an empty list accepts nothing.
ErrTest oneOf(std::vector<std::string> texts)
{
	return [texts = std::move(texts)](const std::string &err,
	                                  const Stage & /*stage*/) {
		return std::ranges::find(texts, err) != texts.end();
	};
}

// A failed row is named, not dumped byte by byte.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

void check(const Case &c)
{
	if (const std::string why = straceMissing();
	    !c.child.strace.empty() && !why.empty()) {
		GTEST_SKIP() << why;
	}
	if (c.ownMounts) {
		SKIP_IF_REASON(privateMounts());
	}
	if (c.child.stackLimit != RLIM_INFINITY && underEmulator()) {
		GTEST_SKIP() << emulated << "its stack is not the tool's";
	}
	if (c.child.stackLimit != RLIM_INFINITY && VASTREL_SANITIZED) {
		GTEST_SKIP()
		    << sanitized << "the sanitizers need a stack of their own";
	}
	if (c.child.openLimit != RLIM_INFINITY && underEmulator()) {
		GTEST_SKIP()
		    << emulated << "its descriptors are not the tool's";
	}
	const TempDir dir;
	// Goes by the spelling alone: an absolute path counts as outside even if it leads into the
	// folder.
	const auto inDir = [](const std::string &p) {
		return p.empty() || p[0] != '/';
	};
	if (c.src) {
		writeFile(dir / c.args.at(0), *c.src);
	}
	if (c.dst) {
		writeFile(dir / c.args.at(1), *c.dst);
	}
	Stage stage {dir};
	if (c.setup) {
		// A fatal failure inside the set-up returns only from the set-up; this makes check()
		// return too, before the tool runs on a half-made stage.
		ASSERT_NO_FATAL_FAILURE(c.setup(stage));
	}
	SKIP_IF_REASON(stage.skip);
	if (c.child.user) {
		// Asked only after the set-up, which may change the folder's mode.
		SKIP_IF_REASON(unreachable(*c.child.user, toolPath()));
		SKIP_IF_REASON(unreachable(*c.child.user, dir.path));
	}
	// What the set-up wrote through a device may still wait in its cache.
	if (!c.patched.empty()) {
		sync();
	}
	std::vector<std::string> before;
	for (const Patch &p : c.patched) {
		before.push_back(deviceBytes(dir / p.path));
	}
	// Made before the listing below, so that the pipe's name is not taken for a new file.
	const int reader = c.fifoDst ? makeFifo(dir / c.args.at(1)) : -1;
	std::set<std::string> made = listing(dir.path);

	// A run as a user that others' devices held up is run again once
	// they are gone, where it changed nothing.
	const auto answers = [&c, &stage](const Result &r) {
		return r.how == exited(c.status) &&
		       (c.errTest ? c.errTest(r.err, stage) : r.err == c.err);
	};
	const auto kept = [&] {
		sync();
		std::set<std::string> now = listing(dir.path);
		now.erase("trace");
		bool same = now == made;
		for (std::size_t i = 0; i < c.patched.size(); ++i) {
			same = same && deviceBytes(dir / c.patched[i].path) ==
			                   before[i];
		}
		// Without `dst` the arguments are not looked at. With it, a destination that has vanished
		// also counts as changed.
		return same && (!c.dst || !inDir(c.args.at(1)) ||
		                contents(dir / c.args[1]) == c.dst);
	};
	const auto [r, held] =
	    runPastOthers(stage, c.args, c.child, answers, kept);
	// Comes before every expectation, so that a run held up by others is skipped, not failed.
	SKIP_IF_REASON(held.empty()
	                   ? ""
	                   : std::string(sharedMachine) + held + ": " + r.err);

	// Nothing but the destination may appear in the folder (and strace's
	// record of the run).
	if (c.dstAfter && c.args.size() > 1 && inDir(c.args[1])) {
		// Listings hold top-level names only, so "./t/out" must add "t": normalising drops the
		// "./", and the first component is taken.
		made.insert(std::filesystem::path(c.args[1])
		                .lexically_normal()
		                .begin()
		                ->string());
	}
	// The sets must be equal, so a name in `leaves` that does not appear fails the row too.
	made.insert(c.leaves.begin(), c.leaves.end());
	std::set<std::string> now = listing(dir.path);
	now.erase("trace");
	EXPECT_EQ(now, made) << "the folder holds other files than expected";

	EXPECT_EQ(r.out, c.out);
	if (c.errTest) {
		EXPECT_TRUE(c.errTest(r.err, stage)) << r.err;
	} else {
		EXPECT_EQ(r.err, c.err);
	}
	EXPECT_EQ(r.how, exited(c.status));
	if (c.fifoDst) {
		EXPECT_EQ(drain(reader), c.dstAfter.value_or(""));
		close(reader);
	} else if (c.args.size() > 1 && inDir(c.args[1]) &&
	           std::ranges::find(c.patched, c.args[1], &Patch::path) ==
	               c.patched.end()) {
		const auto after = contents(dir / c.args[1]);
		EXPECT_EQ(after.has_value(), c.dstAfter.has_value());
		if (after && c.dstAfter) {
			// Compared whole, but without printing kilobytes of
			// bytes.
			EXPECT_EQ(after->size(), c.dstAfter->size());
			EXPECT_TRUE(*after == *c.dstAfter)
			    << "destination bytes differ";
		}
	}
	if (c.dstMode) {
		struct stat st {};
		ASSERT_EQ(stat((dir / c.args.at(1)).c_str(), &st), 0);
		// The mask drops the file type and keeps the permission, set-ID and sticky bits.
		EXPECT_EQ(st.st_mode & 07777U, *c.dstMode);
	}
	// A source in the folder needs a second argument, or at(1) throws. Where both name the same
	// path, the run may change it.
	if (c.src && inDir(c.args.at(0)) && c.args.at(0) != c.args.at(1)) {
		EXPECT_TRUE(contents(dir / c.args[0]) == c.src)
		    << "source changed";
	}
	if (!c.calls.empty()) {
		std::vector<std::string> calls;
		for (const std::string &line :
		     splitLines(contents(dir / "trace").value_or(""))) {
			// Lines "openat(...", "write(...", "fsync(..." give write, fsync: calls before the
			// first write are dropped. No record gives an empty list, which fails here.
			const std::string call = line.substr(0, line.find('('));
			if (call == "write" || !calls.empty()) {
				calls.push_back(call);
			}
		}
		EXPECT_EQ(calls, c.calls);
	}
	// What a failed run wrote to a device may still wait in its cache.
	if (!c.patched.empty()) {
		sync();
	}
	for (std::size_t i = 0; i < c.patched.size(); ++i) {
		const Patch &p = c.patched[i];
		std::string expected = before[i];
		// With `at` 512 and 3000 bytes, offsets 512 to 3511 are replaced; with no bytes, nothing
		// changes. Bytes running past the end lengthen `expected`, so the size check fails.
		expected.replace(p.at, p.bytes.size(), p.bytes);
		const std::string after = deviceBytes(dir / p.path);
		EXPECT_EQ(after.size(), expected.size()) << p.path;
		EXPECT_TRUE(after == expected) << p.path << ": bytes differ";
	}
}

} // namespace harness
