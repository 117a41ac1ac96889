// SPDX-License-Identifier: MIT
//
// The storage decisions over made-up facts: whether two sides share storage,
// and whether a device in use shows the written bytes. No root, no device:
// the facts stand behind the same declarations the tool's system code
// fills in.

#include "../src/storage.hpp"
#include "fake_system.hpp"
#include "row_name.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/sysmacros.h>

namespace {

using fake::Fact;

constexpr std::uint64_t mib = 1 << 20;

// Files on a file system without a device of its own, and devices.
Object file(unsigned ino)
{
	return {Kind::file, makedev(0, 40), ino};
}
Object loop(unsigned n)
{
	return {Kind::block, makedev(7, n), 0};
}
Object disk(unsigned n)
{
	return {Kind::block, makedev(8, 16 * n), 0};
}
Object part(unsigned n)
{
	return {Kind::block, makedev(259, n), 0};
}

Fact loopOver(const std::string &name, Object self, Object backing, Window w,
              Claim claim = Claim::free)
{
	return {.name = name,
	        .object = self,
	        .down = Look::found,
	        .beneath = {backing, Step::loop, w},
	        .claim = claim};
}

Fact partOf(const std::string &name, Object self, Object on,
            std::uint64_t start, std::uint64_t size, Claim claim = Claim::free,
            bool seen = false)
{
	return {.name = name,
	        .object = self,
	        .down = Look::found,
	        .beneath = {on, Step::partition, {start, size}},
	        .claim = claim,
	        .seen = seen};
}

Fact device(const std::string &name, Object self, Claim claim = Claim::free)
{
	return {.name = name, .object = self, .claim = claim};
}

Level reads(Object o)
{
	return {o, 0, toEnd, Step::named, false};
}

Level writes(Object o, std::uint64_t from, std::uint64_t length)
{
	return {o, from, plus(from, length), Step::named, false};
}

// n loop devices stacked over file 1, loop 1 the lowest.
std::vector<Fact> stack(unsigned n)
{
	std::vector<Fact> facts;
	for (unsigned i = 1; i <= n; ++i) {
		facts.push_back(loopOver("loop" + std::to_string(i), loop(i),
		                         i == 1 ? file(1) : loop(i - 1),
		                         {0, mib}));
	}
	return facts;
}

// A disk of 16 MiB with three partitions: 1 to 5 MiB, 5 to 15 MiB, and
// 15 to 16 MiB; each claimed as given.
std::vector<Fact> partitioned(Claim diskClaim, Claim p1, Claim p2, Claim p3,
                              bool seen = true)
{
	return {device("sdb", disk(1), diskClaim),
	        partOf("sdb1", part(1), disk(1), mib, 4 * mib, p1,
	               seen && p1 == Claim::held),
	        partOf("sdb2", part(2), disk(1), 5 * mib, 10 * mib, p2,
	               seen && p2 == Claim::held),
	        partOf("sdb3", part(3), disk(1), 15 * mib, mib, p3,
	               seen && p3 == Claim::held)};
}

// A made-up world, a copy in it, and what the two checks must say of it;
// culprit is the node an in-use verdict names.
struct World {
	std::string name;
	std::vector<Fact> facts;
	Level src;
	Level dst;
	Overlap overlap = Overlap::none;
	Busy busy = Busy::free;
	std::string culprit {};
};

// Another file, on no device, that shares nothing with anything.
Level elsewhere()
{
	return reads(file(99));
}

// A failed row is named, not dumped byte by byte.
[[maybe_unused]] void PrintTo(const World &w, std::ostream *os)
{
	*os << w.name;
}

class Decisions : public testing::TestWithParam<World> {};

TEST_P(Decisions, Verdicts)
{
	const World &w = GetParam();
	fake::set(w.facts);
	EXPECT_EQ(overlap(-1, w.src, -1, w.dst), w.overlap);
	if (w.overlap != Overlap::none) {
		return; // the copy is refused before its bytes are looked for
	}
	const InUse used = inUse(-1, w.dst, "dst");
	EXPECT_EQ(used.busy, w.busy);
	Node node {};
	const std::string named =
	    nodeOf(used.object, node) ? node.data() : "(no node)";
	if (w.busy != Busy::free) {
		EXPECT_EQ(named, "/dev/" + w.culprit);
	}
}

std::vector<World> sharedStorage()
{
	const Fact window = loopOver("loop0", loop(0), file(1), {mib, 3 * mib});
	const Fact fs = {.name = "sda",
	                 .object = {Kind::file, makedev(8, 0), 7},
	                 .down = Look::found,
	                 .beneath = {disk(0), Step::fileSystem, {0, toEnd}}};
	const Fact fs2 = {.name = "sda",
	                  .object = {Kind::file, makedev(8, 0), 8},
	                  .down = Look::found,
	                  .beneath = {disk(0), Step::fileSystem, {0, toEnd}}};
	std::vector<Fact> deep = stack(15);
	std::vector<Fact> tooDeep = stack(16);
	// clang-format off
	return {
	    {"a window onto its own file", {window}, reads(loop(0)), reads(file(1)),
	     Overlap::sameFile},
	    {"a window onto its file after the window", {window}, reads(loop(0)),
	     writes(file(1), 4 * mib, 1000)},
	    {"a window onto its file just before the window", {window}, reads(loop(0)),
	     writes(file(1), mib - 1000, 1000)},
	    {"a window onto its file's last byte in it", {window}, reads(loop(0)),
	     writes(file(1), 4 * mib - 1, 1000), Overlap::sameFile},
	    {"a window to the end of its file meets the top of the range",
	     {loopOver("loop0", loop(0), file(1), {mib, toEnd})}, reads(loop(0)),
	     writes(file(1), toEnd - 10, 10), Overlap::sameFile},
	    {"adjacent windows of one file",
	     {loopOver("loop0", loop(0), file(1), {0, mib}),
	      loopOver("loop1", loop(1), file(1), {mib, mib})},
	     reads(loop(0)), writes(loop(1), 0, mib)},
	    {"windows that overlap by one byte",
	     {loopOver("loop0", loop(0), file(1), {0, mib}),
	      loopOver("loop1", loop(1), file(1), {mib - 1, mib})},
	     reads(loop(0)), writes(loop(1), 0, 1), Overlap::sameFile},
	    {"a write cut at the end of its window",
	     {loopOver("loop0", loop(0), file(1), {0, mib}),
	      loopOver("loop1", loop(1), file(1), {mib, mib})},
	     reads(loop(1)), writes(loop(0), mib - 10, 100)},
	    {"sixteen levels are followed to the file", deep, reads(loop(15)),
	     reads(file(1)), Overlap::sameFile},
	    {"seventeen levels are too deep", tooDeep, reads(loop(16)), reads(file(1)),
	     Overlap::tooDeep},
	    {"a partition onto its disk", partitioned(Claim::free, Claim::free, Claim::free,
	                                              Claim::free),
	     reads(part(1)), writes(disk(1), 0, 1000), Overlap::none},
	    {"a partition onto its disk, within it", partitioned(Claim::free, Claim::free,
	                                                         Claim::free, Claim::free),
	     reads(part(1)), writes(disk(1), 2 * mib, 1000), Overlap::overwrites},
	    {"a partition onto the next one", partitioned(Claim::free, Claim::free, Claim::free,
	                                                  Claim::free),
	     reads(part(1)), writes(part(2), 0, 4 * mib)},
	    {"a file onto its file system's device", {fs}, reads(fs.object),
	     writes(disk(0), 0, 1000), Overlap::overwrites},
	    {"two files of one file system", {fs, fs2}, reads(fs.object), reads(fs2.object)},
	    {"the same file", {}, reads(file(1)), writes(file(1), 0, 0), Overlap::sameFile},
	    {"a loop device that cannot be looked at ends its chain",
	     {{.name = "loop0", .object = loop(0), .down = Look::unseen}}, reads(loop(0)),
	     reads(file(1))},
	    {"a failed ioctl", {{.name = "loop0", .object = loop(0), .down = Look::failed}},
	     reads(loop(0)), reads(file(1)), Overlap::failed},
	};
	// clang-format on
}

std::vector<World> devicesInUse()
{
	const Claim held = Claim::held;
	const Claim free = Claim::free;
	const Claim unknown = Claim::unknown;
	const auto disk1 = [](std::uint64_t from, std::uint64_t length) {
		return writes(disk(1), from, length);
	};
	// clang-format off
	return {
	    {"a free disk", partitioned(free, free, free, free), elsewhere(), disk1(0, 16 * mib)},
	    {"a claimed device", {device("sdb", disk(1), held)}, elsewhere(), disk1(0, 1),
	     Overlap::none, Busy::named, "sdb"},
	    {"the gap before a mounted partition", partitioned(held, held, free, free),
	     elsewhere(), disk1(512, mib - 512)},
	    {"a range ending where a mounted partition starts",
	     partitioned(held, held, free, free), elsewhere(), disk1(mib - 1000, 1000)},
	    {"a range starting where a mounted partition ends",
	     partitioned(held, held, free, free), elsewhere(), disk1(5 * mib, 1000)},
	    {"one byte into a mounted partition", partitioned(held, held, free, free),
	     elsewhere(), disk1(mib - 1000, 1001), Overlap::none, Busy::other, "sdb1"},
	    {"the last byte of a mounted partition", partitioned(held, free, held, free),
	     elsewhere(), disk1(15 * mib - 1, 1000), Overlap::none, Busy::other, "sdb2"},
	    {"a free partition beside mounted ones", partitioned(held, held, free, held),
	     elsewhere(), disk1(6 * mib, mib)},
	    {"a free partition named, its disk held through another",
	     partitioned(held, held, free, free), elsewhere(), writes(part(2), 0, mib)},
	    {"every partition mounted, the gap before them",
	     partitioned(held, held, held, held), elsewhere(), disk1(512, 1000)},
	    {"a disk claimed whole makes every partition busy",
	     partitioned(held, held, held, held, false), elsewhere(), disk1(512, 1000),
	     Overlap::none, Busy::named, "sdb"},
	    {"a held disk whose partitions cannot be listed",
	     {{.name = "sdb", .object = disk(1), .claim = held, .unlisted = true}}, elsewhere(),
	     disk1(512, 1000), Overlap::none, Busy::named, "sdb"},
	    {"a held disk with a partition that cannot be tested",
	     partitioned(held, unknown, held, held, false), elsewhere(), disk1(512, 1000),
	     Overlap::none, Busy::unknown, "sdb"},
	    {"a device that cannot be tested", {device("sdb", disk(1), unknown)}, elsewhere(),
	     disk1(0, 1), Overlap::none, Busy::unknown, "sdb"},
	    {"a file shown by a mounted loop device",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, held)}, elsewhere(), reads(file(1)),
	     Overlap::none, Busy::other, "loop0"},
	    {"a file shown by a free loop device", {loopOver("loop0", loop(0), file(1), {0, mib})},
	     elsewhere(), reads(file(1))},
	    {"a file beyond the window of a mounted loop device",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, held)}, elsewhere(),
	     writes(file(1), mib, 1000)},
	    {"a file whose loop device has a mounted partition",
	     {loopOver("loop0", loop(0), file(1), {0, 16 * mib}, held),
	      partOf("loop0p1", part(1), loop(0), mib, mib, held, true)},
	     elsewhere(), writes(file(1), mib, 1), Overlap::none, Busy::other, "loop0p1"},
	    {"two loop devices over one file, the written bytes in the free one's window",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, held),
	      loopOver("loop1", loop(1), file(1), {2 * mib, mib})},
	     elsewhere(), writes(file(1), 2 * mib, 1000)},
	    {"two loop devices over one file, the written bytes in both windows",
	     {loopOver("loop1", loop(1), file(1), {0, 2 * mib}),
	      loopOver("loop0", loop(0), file(1), {mib, mib}, held)},
	     elsewhere(), writes(file(1), mib, 1000), Overlap::none, Busy::other, "loop0"},
	    {"a device under a mounted loop device",
	     {device("sdb", disk(1)), loopOver("loop0", loop(0), disk(1), {0, 16 * mib}, held)},
	     elsewhere(), disk1(0, 1), Overlap::none, Busy::other, "loop0"},
	    {"a window of a disk over its mounted partition",
	     [] {
		     std::vector<Fact> f = partitioned(held, held, free, free);
		     f.push_back(loopOver("loop5", loop(5), disk(1), {2 * mib, 14 * mib}));
		     return f;
	     }(),
	     elsewhere(), writes(loop(5), 0, 1000), Overlap::none, Busy::other, "sdb1"},
	    {"a loop device over a mounted loop device's file",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, held),
	      loopOver("loop1", loop(1), file(1), {0, mib})},
	     elsewhere(), writes(loop(1), 0, 1000), Overlap::none, Busy::other, "loop0"},
	    {"a claim is reported before a device that cannot be tested",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, unknown),
	      loopOver("loop1", loop(1), file(1), {0, mib}, held)},
	     elsewhere(), reads(file(1)), Overlap::none, Busy::other, "loop1"},
	    {"nothing written, nothing in use", {device("sdb", disk(1), held)}, elsewhere(),
	     disk1(0, 0)},
	    {"loop devices that cannot be listed",
	     {{.name = "f", .object = file(1), .loopsUnseen = true}}, elsewhere(), reads(file(1))},
	};
	// clang-format on
}

INSTANTIATE_TEST_SUITE_P(SharedStorage, Decisions,
                         testing::ValuesIn(sharedStorage()),
                         harness::rowName<World>);
INSTANTIATE_TEST_SUITE_P(DevicesInUse, Decisions,
                         testing::ValuesIn(devicesInUse()),
                         harness::rowName<World>);

// The range arithmetic never wraps: a sum past the top stays at the top.
TEST(Ranges, SaturateAtTheTop)
{
	EXPECT_EQ(plus(toEnd - 1, 1), toEnd);
	EXPECT_EQ(plus(toEnd - 1, 2), toEnd);
	EXPECT_EQ(plus(toEnd, toEnd), toEnd);
	const Level all =
	    carry(reads(loop(0)), file(1), Step::loop, {mib, toEnd});
	EXPECT_EQ(all.from, mib);
	EXPECT_EQ(all.to, toEnd);
	// A pipe's length is unknown: from the offset to the end.
	struct stat st {};
	st.st_mode = S_IFBLK;
	const Level fromPipe = written(toEnd, st, 100);
	EXPECT_EQ(fromPipe.from, 100U);
	EXPECT_EQ(fromPipe.to, toEnd);
}

// What a side covers, carried down through a window and back up.
TEST(Ranges, CarriedThroughWindows)
{
	const Level l = writes(loop(0), 10, 100);
	const Level down = carry(l, file(1), Step::loop, {mib, 50});
	EXPECT_EQ(down.from, mib + 10);
	EXPECT_EQ(down.to, mib + 50) << "cut at the end of the window";
	EXPECT_FALSE(down.layered);
	EXPECT_TRUE(carry(l, disk(1), Step::partition, {mib, mib}).layered);
	const Level up = lift(writes(disk(1), mib - 10, 20), part(1),
	                      Step::partition, {mib, mib});
	EXPECT_EQ(up.from, 0U);
	EXPECT_EQ(up.to, 10U);
	const Level none =
	    lift(writes(disk(1), 0, mib), part(1), Step::partition, {mib, mib});
	EXPECT_EQ(none.from, none.to) << "adjacent ranges do not meet";
}

// A file that holds bytes is emptied, so all of it is written; an empty one
// and a device only from the offset for the source's length.
TEST(Ranges, WhatTheCopyWrites)
{
	struct stat st {};
	st.st_mode = S_IFREG;
	st.st_size = 1;
	const Level one = written(0, st, 9);
	EXPECT_EQ(one.from, 0U);
	EXPECT_EQ(one.to, toEnd) << "a one-byte file is emptied too";
	st.st_size = 0;
	const Level none = written(0, st, 9);
	EXPECT_EQ(none.from, none.to);
	const Level some = written(10, st, 9);
	EXPECT_EQ(some.from, 9U);
	EXPECT_EQ(some.to, 19U);
}

} // namespace
