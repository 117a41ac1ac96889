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
	        .beneath = {{backing, Step::loop, w}},
	        .claim = claim};
}

Fact partOf(const std::string &name, Object self, Object on,
            std::uint64_t start, std::uint64_t size, Claim claim = Claim::free,
            bool seen = false)
{
	return {.name = name,
	        .object = self,
	        .down = Look::found,
	        .beneath = {{on, Step::partition, {start, size}}},
	        .claim = claim,
	        .seen = seen};
}

Fact device(const std::string &name, Object self, Claim claim = Claim::free)
{
	return {.name = name, .object = self, .claim = claim};
}

Level reads(Object o)
{
	return {o, 0, toEnd, Step::opened, false, false, false};
}

Level writes(Object o, std::uint64_t from, std::uint64_t length)
{
	return {o,     from, addCapped(from, length), Step::opened, false,
	        false, false};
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
	               seen && p1 == Claim::busy),
	        partOf("sdb2", part(2), disk(1), 5 * mib, 10 * mib, p2,
	               seen && p2 == Claim::busy),
	        partOf("sdb3", part(3), disk(1), 15 * mib, mib, p3,
	               seen && p3 == Claim::busy)};
}

// A made-up world, a copy in it, and what the two checks must say of it;
// culprit is the node an in-use verdict names.
struct World {
	std::string name;
	std::vector<Fact> facts;
	Level src;
	Level dst;
	Overlap overlap = Overlap::none;
	Use use = Use::free;
	std::string culprit {};
	fake::Answers answers {};
	int dstFd = -1; // a destination the tool opened, not one found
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
	fake::set(w.facts, w.answers);
	EXPECT_EQ(overlap(-1, w.src, -1, w.dst), w.overlap);
	if (w.overlap != Overlap::none) {
		return; // the copy is refused before its bytes are looked for
	}
	Claims claims {-1, false, {}, 0};
	const InUse used = inUse(w.dstFd, w.dst, "dst", claims);
	EXPECT_EQ(used.use, w.use);
	if (w.use != Use::free && w.use != Use::unlisted) {
		EXPECT_EQ(std::string(used.name.data()),
		          w.culprit.empty() ? "" : "/dev/" + w.culprit);
	}
}

std::vector<World> sharedStorage()
{
	const Fact window = loopOver("loop0", loop(0), file(1), {mib, 3 * mib});
	const Fact fs = {.name = "sda",
	                 .object = {Kind::file, makedev(8, 0), 7},
	                 .down = Look::found,
	                 .beneath = {{disk(0), Step::fileSystem, {0, toEnd}}}};
	const Fact fs2 = {.name = "sda",
	                  .object = {Kind::file, makedev(8, 0), 8},
	                  .down = Look::found,
	                  .beneath = {{disk(0), Step::fileSystem, {0, toEnd}}}};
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
	     Overlap::unknown},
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
	    {"a device opened that cannot be placed cannot be told apart",
	     {{.name = "loop0", .object = loop(0), .down = Look::unknown}}, reads(loop(0)),
	     reads(file(1)), Overlap::unknown},
	    {"a device deeper that cannot be looked at ends its path",
	     {loopOver("loop1", loop(1), loop(0), {0, mib}),
	      {.name = "loop0", .object = loop(0), .down = Look::unknown}},
	     reads(loop(1)), reads(file(1))},
	    {"a failed ioctl", {{.name = "loop0", .object = loop(0), .down = Look::failed}},
	     reads(loop(0)), reads(file(1)), Overlap::failed},
	};
	// clang-format on
}

std::vector<World> devicesInUse()
{
	const Claim busy = Claim::busy;
	const Claim free = Claim::free;
	const Claim unknown = Claim::unknown;
	const auto disk1 = [](std::uint64_t from, std::uint64_t length) {
		return writes(disk(1), from, length);
	};
	// clang-format off
	return {
	    {"a free disk", partitioned(free, free, free, free), elsewhere(), disk1(0, 16 * mib)},
	    {"a claimed device", {device("sdb", disk(1), busy)}, elsewhere(), disk1(0, 1),
	     Overlap::none, Use::itself},
	    {"the gap before a mounted partition", partitioned(busy, busy, free, free),
	     elsewhere(), disk1(512, mib - 512)},
	    {"a range ending where a mounted partition starts",
	     partitioned(busy, busy, free, free), elsewhere(), disk1(mib - 1000, 1000)},
	    {"a range starting where a mounted partition ends",
	     partitioned(busy, busy, free, free), elsewhere(), disk1(5 * mib, 1000)},
	    {"one byte into a mounted partition", partitioned(busy, busy, free, free),
	     elsewhere(), disk1(mib - 1000, 1001), Overlap::none, Use::other, "sdb1"},
	    {"the last byte of a mounted partition", partitioned(busy, free, busy, free),
	     elsewhere(), disk1(15 * mib - 1, 1000), Overlap::none, Use::other, "sdb2"},
	    {"a free partition beside mounted ones", partitioned(busy, busy, free, busy),
	     elsewhere(), disk1(6 * mib, mib)},
	    {"a free partition named, its disk busy through another",
	     partitioned(busy, busy, free, free), elsewhere(), writes(part(2), 0, mib)},
	    {"every partition mounted, the gap before them",
	     partitioned(busy, busy, busy, busy), elsewhere(), disk1(512, 1000)},
	    {"a disk claimed whole makes every partition busy",
	     partitioned(busy, busy, busy, busy, false), elsewhere(), disk1(512, 1000),
	     Overlap::none, Use::itself},
	    {"a busy disk whose partitions cannot be listed",
	     {{.name = "sdb", .object = disk(1), .claim = busy, .parts = Look::unknown}}, elsewhere(),
	     disk1(512, 1000), Overlap::none, Use::itself},
	    {"a busy disk with a partition that cannot be tested",
	     partitioned(busy, unknown, busy, busy, false), elsewhere(), disk1(512, 1000),
	     Overlap::none, Use::unknown, "sdb"},
	    {"a device that cannot be tested", {device("sdb", disk(1), unknown)}, elsewhere(),
	     disk1(0, 1), Overlap::none, Use::unknown, "sdb"},
	    {"a file shown by a mounted loop device",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy)}, elsewhere(), reads(file(1)),
	     Overlap::none, Use::other, "loop0"},
	    {"a file shown by a free loop device", {loopOver("loop0", loop(0), file(1), {0, mib})},
	     elsewhere(), reads(file(1))},
	    {"a file beyond the window of a mounted loop device",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy)}, elsewhere(),
	     writes(file(1), mib, 1000)},
	    {"a file whose loop device has a mounted partition",
	     {loopOver("loop0", loop(0), file(1), {0, 16 * mib}, busy),
	      partOf("loop0p1", part(1), loop(0), mib, mib, busy, true)},
	     elsewhere(), writes(file(1), mib, 1), Overlap::none, Use::other, "loop0p1"},
	    {"two loop devices over one file, the written bytes in the free one's window",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy),
	      loopOver("loop1", loop(1), file(1), {2 * mib, mib})},
	     elsewhere(), writes(file(1), 2 * mib, 1000)},
	    {"two loop devices over one file, the written bytes in both windows",
	     {loopOver("loop1", loop(1), file(1), {0, 2 * mib}),
	      loopOver("loop0", loop(0), file(1), {mib, mib}, busy)},
	     elsewhere(), writes(file(1), mib, 1000), Overlap::none, Use::other, "loop0"},
	    {"a device under a mounted loop device",
	     {device("sdb", disk(1)), loopOver("loop0", loop(0), disk(1), {0, 16 * mib}, busy)},
	     elsewhere(), disk1(0, 1), Overlap::none, Use::other, "loop0"},
	    {"a window of a disk over its mounted partition",
	     [] {
		     std::vector<Fact> f = partitioned(busy, busy, free, free);
		     f.push_back(loopOver("loop5", loop(5), disk(1), {2 * mib, 14 * mib}));
		     return f;
	     }(),
	     elsewhere(), writes(loop(5), 0, 1000), Overlap::none, Use::other, "sdb1"},
	    {"a loop device over a mounted loop device's file",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy),
	      loopOver("loop1", loop(1), file(1), {0, mib})},
	     elsewhere(), writes(loop(1), 0, 1000), Overlap::none, Use::other, "loop0"},
	    {"a claim is reported before a device that cannot be tested",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, unknown),
	      loopOver("loop1", loop(1), file(1), {0, mib}, busy)},
	     elsewhere(), reads(file(1)), Overlap::none, Use::other, "loop1"},
	    {"nothing written, nothing in use", {device("sdb", disk(1), busy)}, elsewhere(),
	     disk1(0, 0)},
	    {"loop devices that cannot be listed", {}, elsewhere(), reads(file(1)), Overlap::none,
	     Use::unlisted, "", {.loopListing = Look::unknown}},
	};
	// clang-format on
}

// n free loop devices over file 1, each with `parts` partitions.
std::vector<Fact> loopsOverFile(unsigned n, unsigned parts)
{
	std::vector<Fact> facts;
	for (unsigned i = 0; i < n; ++i) {
		facts.push_back(loopOver("loop" + std::to_string(i), loop(i),
		                         file(1), {0, mib}));
		for (unsigned k = 0; k < parts; ++k) {
			const std::string name = std::to_string(i * 8 + k);
			facts.push_back(
			    partOf(name, part(i * 8 + k), loop(i), 0, 1000));
		}
	}
	return facts;
}

// A btrfs on sdb1 and sdc1, and a file on it.
std::vector<Fact> btrfs()
{
	const Object fs {Kind::fileSystem, makedev(0, 60), 0};
	return {{.name = "f",
	         .object = {Kind::file, makedev(0, 60), 5},
	         .down = Look::found,
	         .beneath = {{fs, Step::fileSystem, {0, toEnd}}}},
	        {.name = "g",
	         .object = {Kind::file, makedev(0, 60), 6},
	         .down = Look::found,
	         .beneath = {{fs, Step::fileSystem, {0, toEnd}}}},
	        {.name = "btrfs",
	         .object = fs,
	         .down = Look::found,
	         .beneath = {{part(1), Step::fileSystem, {0, toEnd}},
	                     {part(2), Step::fileSystem, {0, toEnd}}}},
	        device("sdb1", part(1), Claim::busy),
	        device("sdc1", part(2), Claim::busy)};
}

// Where the look ends: at each limit a table holds, and one past it; a
// loop device whose backing cannot be told; a file's other holders; btrfs.
std::vector<World> limits()
{
	const Level held = reads(file(1));
	const fake::Answers alone {.others = Look::none};
	std::vector<Fact> unseen = {
	    loopOver("loop0", loop(0), file(2), {0, mib}),
	    {.name = "loop1", .object = loop(1), .shows = Look::unknown}};
	std::vector<Fact> found1024 = loopsOverFile(341, 2);
	std::vector<Fact> found1025 = found1024;
	found1025.push_back(partOf("extra", part(9999), loop(0), 0, 1000));
	std::vector<Fact> members(300, device("x", part(1)));
	for (unsigned i = 0; i < members.size(); ++i) {
		members[i] = device(std::to_string(100 + i), part(100 + i));
	}
	std::vector<Fact> wide = btrfs();
	wide[2].beneath.clear();
	for (const Fact &m : members) {
		wide[2].beneath.push_back(
		    {m.object, Step::fileSystem, {0, toEnd}});
	}
	const Object fsFile {Kind::file, makedev(0, 60), 5};
	const Object fsFile2 {Kind::file, makedev(0, 60), 6};
	// clang-format off
	return {
	    {"512 loop devices over a file", loopsOverFile(512, 0), elsewhere(), held},
	    {"513 loop devices over a file", loopsOverFile(513, 0), elsewhere(), held,
	     Overlap::none, Use::unlisted},
	    {"1024 objects found", found1024, elsewhere(), held},
	    {"1025 objects found", found1025, elsewhere(), held, Overlap::none, Use::unlisted},
	    {"loop devices that do not all fit", {}, elsewhere(), held, Overlap::none,
	     Use::unlisted, "", {.loopListing = Look::incomplete}},
	    {"partitions that could not all be listed",
	     {{.name = "sdb", .object = disk(1), .parts = Look::incomplete}}, elsewhere(),
	     writes(disk(1), 0, 1000), Overlap::none, Use::unlisted},
	    {"a loop device that cannot be identified, the file held", unseen, elsewhere(),
	     held, Overlap::none, Use::unknown, "loop1", {}, 3},
	    {"a loop device that cannot be identified, the file alone", unseen, elsewhere(),
	     held, Overlap::none, Use::free, "", alone, 3},
	    {"a loop device that cannot be identified, under a device", unseen, elsewhere(),
	     writes(disk(1), 0, 1000), Overlap::none, Use::unknown, "loop1"},
	    {"a swap file or a file a file system is mounted from",
	     {{.name = "f", .object = file(1), .asFile = Claim::busy}}, elsewhere(), held,
	     Overlap::none, Use::itself, "", {}, 3},
	    {"a file whose holders cannot be read",
	     {{.name = "f", .object = file(1), .asFile = Claim::unknown}}, elsewhere(), held,
	     Overlap::none, Use::unlisted, "", {}, 3},
	    {"a file alone is not looked up", {{.name = "f", .object = file(1),
	                                        .asFile = Claim::busy}},
	     elsewhere(), held, Overlap::none, Use::free, "", alone, 3},
	    {"a member of a btrfs onto a file of it", btrfs(), reads(part(2)),
	     writes(fsFile, 0, 1000), Overlap::overwrites},
	    {"a file of a btrfs onto a member", btrfs(), reads(fsFile), writes(part(1), 0, 1),
	     Overlap::overwrites},
	    {"two files of one btrfs", btrfs(), reads(fsFile), writes(fsFile2, 0, 1000)},
	    {"a btrfs with more members than are followed", wide, reads(fsFile),
	     writes(part(1), 0, 1), Overlap::unknown},
	};
	// clang-format on
}

INSTANTIATE_TEST_SUITE_P(SharedStorage, Decisions,
                         testing::ValuesIn(sharedStorage()),
                         harness::rowName<World>);
INSTANTIATE_TEST_SUITE_P(DevicesInUse, Decisions,
                         testing::ValuesIn(devicesInUse()),
                         harness::rowName<World>);
INSTANTIATE_TEST_SUITE_P(Limits, Decisions, testing::ValuesIn(limits()),
                         harness::rowName<World>);

// The range arithmetic never wraps: a sum past the top stays at the top.
TEST(Ranges, SaturateAtTheTop)
{
	EXPECT_EQ(addCapped(toEnd - 1, 1), toEnd);
	EXPECT_EQ(addCapped(toEnd - 1, 2), toEnd);
	EXPECT_EQ(addCapped(toEnd, toEnd), toEnd);
	const Level all =
	    carry(reads(loop(0)), file(1), Step::loop, {mib, toEnd});
	EXPECT_EQ(all.from, mib);
	EXPECT_EQ(all.to, toEnd);
	// A pipe's length is unknown: from the offset to the end.
	struct stat pipe {};
	pipe.st_mode = S_IFIFO;
	struct stat dev {};
	dev.st_mode = S_IFBLK;
	Level fromPipe {};
	ASSERT_TRUE(written(-1, pipe, 100, dev, 100, fromPipe));
	EXPECT_EQ(fromPipe.from, 100U);
	EXPECT_EQ(fromPipe.to, toEnd);
	const Level rest = restOf(writes(disk(1), 10, 20));
	EXPECT_EQ(rest.from, 30U);
	EXPECT_EQ(rest.to, toEnd);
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
// and a device only from the offset for the source's length. A source that
// reads more than its size says (a file of /proc, size 0) is a stream.
TEST(Ranges, WhatTheCopyWrites)
{
	struct stat src {};
	src.st_mode = S_IFREG;
	struct stat dst {};
	dst.st_mode = S_IFREG;
	dst.st_size = 1;
	Level l {};
	ASSERT_TRUE(written(-1, src, 0, dst, 9, l));
	EXPECT_EQ(l.from, 0U);
	EXPECT_EQ(l.to, toEnd) << "a one-byte file is emptied too";
	dst.st_size = 0;
	ASSERT_TRUE(written(-1, src, 0, dst, 9, l));
	EXPECT_EQ(l.from, l.to);
	src.st_size = 10;
	ASSERT_TRUE(written(-1, src, 10, dst, 9, l));
	EXPECT_EQ(l.from, 9U);
	EXPECT_EQ(l.to, 19U);
	src.st_size = 0;
	ASSERT_TRUE(written(-1, src, 3000, dst, 9, l));
	EXPECT_EQ(l.from, 9U);
	EXPECT_EQ(l.to, toEnd) << "a size that reads more is no length";
}

// The claims a block-device destination holds: its own where it can be
// had, else those of the free partitions written over; one taken between
// the look and the hold is in use.
TEST(Claims, HeldWhileTheCopyWrites)
{
	const std::vector<Fact> busyP1 =
	    partitioned(Claim::busy, Claim::busy, Claim::free, Claim::free);
	{
		fake::set(partitioned(Claim::free, Claim::free, Claim::free,
		                      Claim::free));
		Claims c {-1, false, {}, 0};
		EXPECT_EQ(inUse(-1, writes(disk(1), 0, 16 * mib), "dst", c).use,
		          Use::free);
		EXPECT_EQ(c.fd, 100) << "written through the claim it holds";
		ASSERT_EQ(c.count, 1U);
		EXPECT_TRUE(same(c.held[0], disk(1)));
		const int asked = fake::claimsAsked();
		EXPECT_EQ(inUse(-1, writes(disk(1), 0, 16 * mib), "dst", c).use,
		          Use::free);
		EXPECT_EQ(fake::claimsAsked(), asked)
		    << "a held disk and its partitions are not asked again";
	}
	{
		fake::set(busyP1);
		Claims c {-1, false, {}, 0};
		EXPECT_EQ(
		    inUse(-1, writes(disk(1), 6 * mib, mib), "dst", c).use,
		    Use::free);
		EXPECT_EQ(c.fd, -1);
		ASSERT_EQ(c.count, 1U) << "the free partition written over";
		EXPECT_TRUE(same(c.held[0], part(2)));
		EXPECT_EQ(
		    inUse(-1, writes(disk(1), 6 * mib, mib), "dst", c).use,
		    Use::free)
		    << "its own held partition frees a busy disk";
		EXPECT_EQ(
		    inUse(-1, writes(disk(1), 15 * mib, mib), "dst", c).use,
		    Use::free);
		ASSERT_EQ(c.count, 2U)
		    << "a partition the rest of a growing source covers";
		EXPECT_TRUE(same(c.held[1], part(3)));
	}
	{
		fake::set(busyP1);
		Claims c {-1, false, {}, 0};
		EXPECT_EQ(inUse(-1, writes(disk(1), 512, 1000), "dst", c).use,
		          Use::free);
		EXPECT_EQ(c.count, 0U) << "nothing to hold in a gap";
	}
	{
		std::vector<Fact> f = busyP1;
		f[2].taken = true;
		fake::set(f);
		Claims c {-1, false, {}, 0};
		const InUse u =
		    inUse(-1, writes(disk(1), 6 * mib, mib), "dst", c);
		EXPECT_EQ(u.use, Use::other);
		EXPECT_EQ(std::string(u.name.data()), "/dev/sdb2");
	}
	{
		// A loop device that shows the file is held too.
		fake::set({loopOver("loop0", loop(0), file(1), {0, mib})});
		Claims c {-1, false, {}, 0};
		EXPECT_EQ(inUse(3, reads(file(1)), "dst", c).use, Use::free);
		ASSERT_EQ(c.count, 1U);
		EXPECT_TRUE(same(c.held[0], loop(0)));
	}
	// A window over all of a disk, written at 6 MiB (over sdb2); what
	// the run holds afterwards.
	const auto windowHolds = [](Claim onDisk, Claim p1) {
		std::vector<Fact> f =
		    partitioned(onDisk, p1, Claim::free, Claim::free);
		f.push_back(loopOver("loop5", loop(5), disk(1), {0, 16 * mib}));
		fake::set(f);
		Claims c {-1, false, {}, 0};
		EXPECT_EQ(
		    inUse(-1, writes(loop(5), 6 * mib, mib), "dst", c).use,
		    Use::free);
		return c;
	};
	{
		// A free disk: the window and the disk, whose claim covers its
		// partitions.
		const Claims c = windowHolds(Claim::free, Claim::free);
		ASSERT_EQ(c.count, 2U);
		EXPECT_TRUE(same(c.held[0], loop(5)));
		EXPECT_TRUE(same(c.held[1], disk(1)));
	}
	{
		// A disk in use: the window and the free partition written
		// over.
		const Claims c = windowHolds(Claim::busy, Claim::busy);
		ASSERT_EQ(c.count, 2U);
		EXPECT_TRUE(same(c.held[1], part(2)));
	}
	{
		// Held, a partition makes its disk busy to every other claim.
		fake::set(partitioned(Claim::busy, Claim::free, Claim::busy,
		                      Claim::free, false));
		Claims c {-1, false, {}, 0};
		EXPECT_EQ(inUse(-1, writes(part(1), 0, mib), "dst", c).use,
		          Use::free);
		ASSERT_EQ(c.count, 1U);
		EXPECT_TRUE(same(c.held[0], part(1)));
	}
}

} // namespace
