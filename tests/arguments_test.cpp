// SPDX-License-Identifier: MIT
//
// Black-box tests of what the tool makes of its arguments: too few of them,
// and the offset's text.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace harness;
using namespace fixtures;

// Too few arguments: a text on standard output with no line end, the status,
// and no file made or changed. A text that cannot be written is reported,
// status 1: a script must not take a lost usage line for one shown.
std::vector<Case> tooFew()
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
	return cases;
}
CASE_TABLE(Arguments, TooFewPrintTheirTextAndTouchNothing, tooFew());

// An offset is a decimal number from 0 to 2^63 - 1, after optional blanks
// and a sign, with nothing after its digits. Anything else is refused
// before any file is opened: an existing destination keeps its bytes, and
// a missing one is not made. A size suffix or another base would put the
// bytes somewhere else than meant, and a shell glob that shifts the
// arguments would copy one image over another.
std::vector<Case> offsets()
{
	const std::string big = threeBlocks();
	const auto refused = [](const std::string &text) {
		return "vastrel: '" + text + "' is not a decimal byte offset\n";
	};
	const std::string range = "lseek: Invalid argument\n";
	struct Text {
		std::string name;
		std::string text;
		std::string err;
	};
	// clang-format off
	const std::vector<Text> texts = {
	    {"empty", "", refused("")}, {"a blank", " ", refused(" ")},
	    {"a tab", "\t", refused("\t")}, {"32K", "32K", refused("32K")},
	    {"0x8000", "0x8000", refused("0x8000")}, {"12abc", "12abc", refused("12abc")},
	    {"1e3", "1e3", refused("1e3")}, {"a plus sign", "+", refused("+")},
	    {"a minus sign", "-", refused("-")}, {"c.img", "c.img", refused("c.img")},
	    {"abc", "abc", refused("abc")}, {"minus 1abc", "-1abc", refused("-1abc")},
	    {"7 and a blank", "7 ", refused("7 ")}, {"1,5", "1,5", refused("1,5")},
	    {"two minus signs", "--5", refused("--5")},
	    {"minus 1", "-1", range}, {"minus 5", "-5", range}, {"a blank and minus 1", " -1", range},
	    {"minus 2^63", "-9223372036854775808", range}, {"2^63", "9223372036854775808", range},
	    {"2^64 + 1", "18446744073709551617", range},
	    {"23 nines", "99999999999999999999999", range},
	    {"minus 20 nines", "-99999999999999999999", range},
	};
	// clang-format on
	std::vector<Case> cases;
	for (const Text &t : texts) {
		cases.push_back({.name = t.name + ", destination kept",
		                 .args = {"src", "dst", t.text},
		                 .src = ten,
		                 .dst = big,
		                 .err = t.err,
		                 .status = 1,
		                 .dstAfter = big});
		cases.push_back({.name = t.name + ", nothing made",
		                 .args = {"src", "dst", t.text},
		                 .src = ten,
		                 .err = t.err,
		                 .status = 1});
	}
	// The offset is refused before the source is even opened.
	cases.push_back({.name = "missing source, the offset is refused first",
	                 .args = {"nosrc", "dst", "32K"},
	                 .err = refused("32K"),
	                 .status = 1});
	// The largest offset there is, 2^63 - 1, is taken, and the run fails
	// where the file system draws its line, writing nothing: ext4 refuses
	// the seek; tmpfs takes it and refuses the write.
	cases.push_back({.name = "2^63 - 1 fails where the file system says",
	                 .args = {"src", "dst", "9223372036854775807"},
	                 .src = ten,
	                 .status = 1,
	                 .errTest = oneOf({range, "write: File too large\n"})});
	return cases;
}
CASE_TABLE(Offset, OnlyADecimalByteCountIsTaken, offsets());

} // namespace
