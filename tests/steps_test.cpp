// SPDX-License-Identifier: MIT
//
// Black-box tests of the run's steps in their order: the offset is read
// before the source is opened, and what a source yields past the bytes
// that were checked is checked before it is written.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using namespace harness;
using namespace fixtures;

// An offset out of range is refused as lseek refuses it, before the
// source is opened or the destination made: a missing source, or a
// destination in a missing folder, is never reached.
std::vector<Case> offsetFirstRows()
{
	const std::string range = "lseek: Invalid argument\n";
	struct Offset {
		std::string name;
		std::string text;
	};
	const std::vector<Offset> offsets = {
	    {"2^63", "9223372036854775808"},
	    {"2^64 + 1", "18446744073709551617"},
	    {"23 nines", "99999999999999999999999"},
	    {"minus 1", "-1"},
	};
	std::vector<Case> cases;
	for (const Offset &o : offsets) {
		cases.push_back({.name = o.name + ", a missing source",
		                 .args = {"nosrc", "dst", o.text},
		                 .err = range,
		                 .status = 1});
		cases.push_back({.name = o.name + ", a destination in a "
		                                  "missing folder",
		                 .args = {"src", "no/dst", o.text},
		                 .src = ten,
		                 .err = range,
		                 .status = 1});
	}
	return cases;
}
CASE_TABLE(Steps, TheOffsetIsReadFirst, offsetFirstRows());

// A source that yields more than its size said: its second read, made to
// return a second block (strace injects the count, and the buffer still
// holds the first block), carries the copy past the bytes that were
// checked. The first block lands in the gap of the busy disk (see
// busyDisk()) just before its partition; what follows would land in the
// partition, and is checked first: over the mounted p1 it is refused,
// with only the first block written; over the free p3 both blocks land.
std::vector<Case> growingRows()
{
	const std::string first = pattern(block, 15);
	const Child grows = traced({"-P", "{dir}/ld", "-e", "trace=read", "-e",
	                            "inject=read:retval=8192:when=2"});
	const auto offset = [](std::size_t at) { return std::to_string(at); };
	// clang-format off
	std::vector<Case> cases = {
	    {.name = "past the gap into the mounted partition",
	     .args = {"ld", "disk", offset(q1 - block)}, .status = 1,
	     .patched = {{.path = "b.img", .at = q1 - block, .bytes = first}},
	     .errTest = [](const std::string &err, const Stage &s) {
		     return err == "vastrel: writing 'disk' would overwrite '" + s.target("p1") +
		                       "', which is in use: mounted on '" + (s / "m") + "'\n";
	     }},
	    {.name = "past the gap into the free partition",
	     .args = {"ld", "disk", offset(q3 - block)},
	     .patched = {{.path = "b.img", .at = q3 - block, .bytes = first + first}}},
	};
	// clang-format on
	for (Case &c : cases) {
		c.src = first;
		c.child = grows;
		c.setup = busyDisk;
		c.ownMounts = true;
	}
	return cases;
}
CASE_TABLE(Steps, WhatASourceYieldsPastItsSizeIsCheckedFirst, growingRows());

} // namespace
