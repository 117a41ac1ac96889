// SPDX-License-Identifier: MIT
//
// The storage decisions over made-up facts: whether two sides share storage,
// and whether a device in use shows the written bytes. No root, no device:
// the facts stand behind the same declarations the tool's system code
// fills in.

#include "../src/copy.hpp"
#include "../src/guard.hpp"
#include "fake_looks.hpp"
#include "row_name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/sysmacros.h>

// A verdict that differs is printed by its name.
void PrintTo(Refusal r, std::ostream *os)
{
	constexpr std::array<const char *, 8> names {
	    "none",  "sameFile",   "overwrites", "sharedUnseen",
	    "inUse", "otherInUse", "useUnseen",  "listUnseen"};
	*os << names.at(static_cast<std::size_t>(r));
}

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

Fact loopOver(const std::string &name, Object self, Object backing, Range r,
              Look claim = Look::none)
{
	return {.name = name,
	        .object = self,
	        .down = Look::found,
	        .beneath = {{backing, Step::loop, r}},
	        .claim = claim};
}

// A partition; one seen to be claimed is mounted.
Fact partOf(const std::string &name, Object self, Object on, Range r,
            Look claim = Look::none, Look seen = Look::none)
{
	return {.name = name,
	        .object = self,
	        .down = Look::found,
	        .beneath = {{on, Step::partition, r}},
	        .claim = claim,
	        .seen = seen,
	        .why = Why::mounted};
}

Fact device(const std::string &name, Object self, Look claim = Look::none)
{
	return {.name = name, .object = self, .claim = claim};
}

// The bytes a side covers: all of the object, or `length` from `from`.
Side reads(Object o)
{
	return {o, -1, {0, toEnd}};
}

Side writes(Object o, std::uint64_t from, std::uint64_t length)
{
	return {o, -1, {from, addCapped(from, length)}};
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
// 15 to 16 MiB; each claimed as given, and a claimed partition seen to be
// mounted where `seen`.
std::vector<Fact> partitioned(Look diskClaim, Look p1, Look p2, Look p3,
                              bool seen = true)
{
	const auto shown = [seen](Look c) {
		return seen && c == Look::found ? Look::found : Look::none;
	};
	return {device("sdb", disk(1), diskClaim),
	        partOf("sdb1", part(1), disk(1), {mib, 5 * mib}, p1, shown(p1)),
	        partOf("sdb2", part(2), disk(1), {5 * mib, 15 * mib}, p2,
	               shown(p2)),
	        partOf("sdb3", part(3), disk(1), {15 * mib, 16 * mib}, p3,
	               shown(p3))};
}

// A made-up world, a copy in it, and what the guard must say of it:
// culprit is the node a verdict names, why why it is in use; looks are
// objects and how often each is looked at (under() and partitionsOf()
// together).
struct World {
	std::string name;
	std::vector<Fact> facts;
	Side src;
	Side dst;
	Refusal refusal = Refusal::none;
	std::string culprit {};
	Why why = Why::exclusive;
	fake::Answers answers {};
	std::vector<std::pair<Object, int>> looks {};
};

// Another file, on no device, that shares nothing with anything.
Side elsewhere()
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
	Claims claims {};
	const Verdict &v = guard(w.src, w.dst, claims);
	EXPECT_EQ(v.refusal, w.refusal);
	EXPECT_EQ(std::string(v.name.data()),
	          w.culprit.empty() ? "" : "/dev/" + w.culprit);
	if (w.refusal == Refusal::inUse || w.refusal == Refusal::otherInUse) {
		EXPECT_EQ(v.why.why, w.why);
	}
	for (const auto &[o, n] : w.looks) {
		EXPECT_EQ(fake::looksAt(o), n)
		    << "object " << major(o.dev) << ":" << minor(o.dev);
	}
}

std::vector<World> sharedStorage()
{
	const Fact window = loopOver("loop0", loop(0), file(1), {mib, 4 * mib});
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
	const auto free = [] {
		return partitioned(Look::none, Look::none, Look::none,
		                   Look::none);
	};
	// clang-format off
	return {
	    {"a window onto its own file", {window}, reads(loop(0)), reads(file(1)),
	     Refusal::sameFile},
	    {"a window onto its file after the window", {window}, reads(loop(0)),
	     writes(file(1), 4 * mib, 1000)},
	    {"a window onto its file just before the window", {window}, reads(loop(0)),
	     writes(file(1), mib - 1000, 1000)},
	    {"a window onto its file's last byte in it", {window}, reads(loop(0)),
	     writes(file(1), 4 * mib - 1, 1000), Refusal::sameFile},
	    {"a window to the end of its file meets the top of the range",
	     {loopOver("loop0", loop(0), file(1), {mib, toEnd})}, reads(loop(0)),
	     writes(file(1), toEnd - 10, 10), Refusal::sameFile},
	    {"adjacent windows of one file",
	     {loopOver("loop0", loop(0), file(1), {0, mib}),
	      loopOver("loop1", loop(1), file(1), {mib, 2 * mib})},
	     reads(loop(0)), writes(loop(1), 0, mib)},
	    {"windows that overlap by one byte",
	     {loopOver("loop0", loop(0), file(1), {0, mib}),
	      loopOver("loop1", loop(1), file(1), {mib - 1, 2 * mib - 1})},
	     reads(loop(0)), writes(loop(1), 0, 1), Refusal::sameFile},
	    {"a write cut at the end of its window",
	     {loopOver("loop0", loop(0), file(1), {0, mib}),
	      loopOver("loop1", loop(1), file(1), {mib, 2 * mib})},
	     reads(loop(1)), writes(loop(0), mib - 10, 100)},
	    {"sixteen levels are followed to the file", deep, reads(loop(15)),
	     reads(file(1)), Refusal::sameFile},
	    {"seventeen levels are too deep", tooDeep, reads(loop(16)), reads(file(1)),
	     Refusal::sharedUnseen},
	    {"a partition onto its disk", free(), reads(part(1)), writes(disk(1), 0, 1000)},
	    {"a partition onto its disk, within it", free(), reads(part(1)),
	     writes(disk(1), 2 * mib, 1000), Refusal::overwrites},
	    {"a partition onto the next one", free(), reads(part(1)),
	     writes(part(2), 0, 4 * mib)},
	    {"a file onto its file system's device", {fs}, reads(fs.object),
	     writes(disk(0), 0, 1000), Refusal::overwrites},
	    {"two files of one file system", {fs, fs2}, reads(fs.object), reads(fs2.object)},
	    {"the same file", {}, reads(file(1)), writes(file(1), 0, 0), Refusal::sameFile},
	    {"a device opened that cannot be placed cannot be told apart",
	     {{.name = "loop0", .object = loop(0), .down = Look::cannotTell}}, reads(loop(0)),
	     reads(file(1)), Refusal::sharedUnseen},
	    {"a device deeper that cannot be looked at cannot be told apart",
	     {loopOver("loop1", loop(1), loop(0), {0, mib}),
	      {.name = "loop0", .object = loop(0), .down = Look::cannotTell}},
	     reads(loop(1)), reads(file(1)), Refusal::sharedUnseen},
	    {"a failed ioctl", {{.name = "loop0", .object = loop(0), .down = Look::cannotTell}},
	     reads(loop(0)), reads(file(1)), Refusal::sharedUnseen},
	};
	// clang-format on
}

std::vector<World> devicesInUse()
{
	const Look busy = Look::found;
	const Look free = Look::none;
	const Look unknown = Look::cannotTell;
	const Why mounted = Why::mounted;
	const Why exclusive = Why::exclusive;
	const auto disk1 = [](std::uint64_t from, std::uint64_t length) {
		return writes(disk(1), from, length);
	};
	// clang-format off
	return {
	    {"a free disk", partitioned(free, free, free, free), elsewhere(), disk1(0, 16 * mib)},
	    {"a claimed device", {device("sdb", disk(1), busy)}, elsewhere(), disk1(0, 1),
	     Refusal::inUse},
	    {"the gap before a mounted partition", partitioned(busy, busy, free, free),
	     elsewhere(), disk1(512, mib - 512)},
	    {"a range ending where a mounted partition starts",
	     partitioned(busy, busy, free, free), elsewhere(), disk1(mib - 1000, 1000)},
	    {"a range starting where a mounted partition ends",
	     partitioned(busy, busy, free, free), elsewhere(), disk1(5 * mib, 1000)},
	    {"one byte into a mounted partition", partitioned(busy, busy, free, free),
	     elsewhere(), disk1(mib - 1000, 1001), Refusal::otherInUse, "sdb1", mounted},
	    {"the last byte of a mounted partition", partitioned(busy, free, busy, free),
	     elsewhere(), disk1(15 * mib - 1, 1000), Refusal::otherInUse, "sdb2", mounted},
	    {"a free partition beside mounted ones", partitioned(busy, busy, free, busy),
	     elsewhere(), disk1(6 * mib, mib)},
	    {"a free partition named, its disk busy through another",
	     partitioned(busy, busy, free, free), elsewhere(), writes(part(2), 0, mib)},
	    {"every partition mounted, the gap before them",
	     partitioned(busy, busy, busy, busy), elsewhere(), disk1(512, 1000)},
	    {"a disk claimed whole makes every partition busy",
	     partitioned(busy, busy, busy, busy, false), elsewhere(), disk1(512, 1000),
	     Refusal::inUse, "", exclusive},
	    // Busy perhaps only through a partition: which, cannot be told.
	    {"a busy disk whose partitions cannot be listed",
	     {{.name = "sdb", .object = disk(1), .claim = busy, .parts = unknown}}, elsewhere(),
	     disk1(512, 1000), Refusal::listUnseen},
	    {"a busy disk seen mounted whose partitions cannot be listed",
	     {{.name = "sdb", .object = disk(1), .claim = busy, .seen = Look::found,
	       .why = Why::mounted, .parts = unknown}},
	     elsewhere(), disk1(512, 1000), Refusal::inUse, "", Why::mounted},
	    // The destination that cannot be tested is named as given.
	    {"a busy disk with a partition that cannot be tested",
	     partitioned(busy, unknown, busy, busy, false), elsewhere(), disk1(512, 1000),
	     Refusal::useUnseen},
	    {"a device that cannot be tested", {device("sdb", disk(1), unknown)}, elsewhere(),
	     disk1(0, 1), Refusal::useUnseen},
	    {"a file shown by a mounted loop device",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy)}, elsewhere(), reads(file(1)),
	     Refusal::otherInUse, "loop0"},
	    {"a file shown by a free loop device", {loopOver("loop0", loop(0), file(1), {0, mib})},
	     elsewhere(), reads(file(1))},
	    {"a file beyond the window of a mounted loop device",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy)}, elsewhere(),
	     writes(file(1), mib, 1000)},
	    {"a file whose loop device has a mounted partition",
	     {loopOver("loop0", loop(0), file(1), {0, 16 * mib}, busy),
	      partOf("loop0p1", part(1), loop(0), {mib, 2 * mib}, busy, busy)},
	     elsewhere(), writes(file(1), mib, 1), Refusal::otherInUse, "loop0p1", mounted},
	    {"two loop devices over one file, the written bytes in the free one's window",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy),
	      loopOver("loop1", loop(1), file(1), {2 * mib, 3 * mib})},
	     elsewhere(), writes(file(1), 2 * mib, 1000)},
	    {"two loop devices over one file, the written bytes in both windows",
	     {loopOver("loop1", loop(1), file(1), {0, 2 * mib}),
	      loopOver("loop0", loop(0), file(1), {mib, 2 * mib}, busy)},
	     elsewhere(), writes(file(1), mib, 1000), Refusal::otherInUse, "loop0"},
	    {"a device under a mounted loop device",
	     {device("sdb", disk(1)), loopOver("loop0", loop(0), disk(1), {0, 16 * mib}, busy)},
	     elsewhere(), disk1(0, 1), Refusal::otherInUse, "loop0"},
	    {"a window of a disk over its mounted partition",
	     [] {
		     std::vector<Fact> f = partitioned(busy, busy, free, free);
		     f.push_back(loopOver("loop5", loop(5), disk(1), {2 * mib, 16 * mib}));
		     return f;
	     }(),
	     elsewhere(), writes(loop(5), 0, 1000), Refusal::otherInUse, "sdb1", mounted},
	    {"a loop device over a mounted loop device's file",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, busy),
	      loopOver("loop1", loop(1), file(1), {0, mib})},
	     elsewhere(), writes(loop(1), 0, 1000), Refusal::otherInUse, "loop0"},
	    {"a claim is reported before a device that cannot be tested",
	     {loopOver("loop0", loop(0), file(1), {0, mib}, unknown),
	      loopOver("loop1", loop(1), file(1), {0, mib}, busy)},
	     elsewhere(), reads(file(1)), Refusal::otherInUse, "loop1"},
	    {"nothing written, nothing in use", {device("sdb", disk(1), busy)}, elsewhere(),
	     disk1(0, 0)},
	    {"loop devices that cannot be listed", {}, elsewhere(), reads(file(1)),
	     Refusal::listUnseen, "", exclusive, {.loopListing = unknown}},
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
			    partOf(name, part(i * 8 + k), loop(i), {0, 1000}));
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
	        device("sdb1", part(1), Look::found),
	        device("sdc1", part(2), Look::found)};
}

// The btrfs with n members of its own, none of them sdb1.
std::vector<Fact> wideBtrfs(unsigned n)
{
	std::vector<Fact> wide = btrfs();
	wide[2].beneath.clear();
	for (unsigned i = 0; i < n; ++i) {
		wide.push_back(device(std::to_string(100 + i), part(100 + i)));
		wide[2].beneath.push_back(
		    {part(100 + i), Step::fileSystem, {0, toEnd}});
	}
	return wide;
}

// Where the look ends: at each limit a table holds, and one past it; a
// loop device whose backing cannot be told; a file's other holders; btrfs.
// A btrfs whose members are all followed is told apart from a device that
// is not one: the device, claimed, is then refused as in use.
std::vector<World> limits()
{
	const Side held = reads(file(1));
	const Side opened {file(1), 3, {0, toEnd}}; // the tool's own descriptor
	const fake::Answers alone {.others = Look::none};
	const Look unknown = Look::cannotTell;
	const Why exclusive = Why::exclusive;
	std::vector<Fact> unseen = {
	    loopOver("loop0", loop(0), file(2), {0, mib}),
	    {.name = "loop1", .object = loop(1), .shows = unknown}};
	// The graph holds 1024 objects, the source's file among them.
	std::vector<Fact> found1025 = loopsOverFile(341, 2);
	std::vector<Fact> found1024 = found1025;
	found1024.pop_back();
	const Object fsFile {Kind::file, makedev(0, 60), 5};
	const Object fsFile2 {Kind::file, makedev(0, 60), 6};
	// clang-format off
	return {
	    {"1022 loop devices over a file", loopsOverFile(1022, 0), elsewhere(), held},
	    {"1023 loop devices over a file", loopsOverFile(1023, 0), elsewhere(), held,
	     Refusal::listUnseen},
	    {"1024 objects found", found1024, elsewhere(), held},
	    {"1025 objects found", found1025, elsewhere(), held, Refusal::listUnseen},
	    {"loop devices that do not all fit", {}, elsewhere(), held, Refusal::listUnseen,
	     "", exclusive, {.loopListing = unknown}},
	    {"partitions that could not all be listed",
	     {{.name = "sdb", .object = disk(1), .parts = unknown}}, elsewhere(),
	     writes(disk(1), 0, 1000), Refusal::listUnseen},
	    {"a loop device that cannot be identified, the file held", unseen, elsewhere(),
	     opened, Refusal::useUnseen, "loop1"},
	    {"a loop device that cannot be identified, the file alone", unseen, elsewhere(),
	     opened, Refusal::none, "", exclusive, alone},
	    {"a loop device that cannot be identified, under a device", unseen, elsewhere(),
	     writes(disk(1), 0, 1000), Refusal::useUnseen, "loop1"},
	    {"a swap file or a file a file system is mounted from",
	     {{.name = "f", .object = file(1), .why = Why::swap, .asFile = Look::found}},
	     elsewhere(), opened, Refusal::inUse, "", Why::swap},
	    // Named as given: the destination itself cannot be tested.
	    {"a file whose holders cannot be read",
	     {{.name = "f", .object = file(1), .asFile = unknown}}, elsewhere(), opened,
	     Refusal::useUnseen},
	    {"a file alone is not looked up",
	     {{.name = "f", .object = file(1), .asFile = Look::found}}, elsewhere(), opened,
	     Refusal::none, "", exclusive, alone},
	    {"a member of a btrfs onto a file of it", btrfs(), reads(part(2)),
	     writes(fsFile, 0, 1000), Refusal::overwrites},
	    {"a file of a btrfs onto a member", btrfs(), reads(fsFile), writes(part(1), 0, 1),
	     Refusal::overwrites},
	    {"two files of one btrfs", btrfs(), reads(fsFile), writes(fsFile2, 0, 1000)},
	    {"a btrfs with as many members as are followed", wideBtrfs(510), reads(fsFile),
	     writes(part(1), 0, 1), Refusal::inUse},
	    {"a btrfs with more members than are followed", wideBtrfs(511), reads(fsFile),
	     writes(part(1), 0, 1), Refusal::sharedUnseen},
	};
	// clang-format on
}

// A 16 MiB image partitioned as a disk (loop0): loop0p1 from 1 to 5 MiB
// and loop0p2 from 5 to 9 MiB, the two members of a btrfs raid1 (loop0p2
// listed first), and loop1, a window of the image at `w`.
std::vector<Fact> raid1(Range w)
{
	const Object fs {Kind::fileSystem, makedev(0, 60), 0};
	return {loopOver("loop0", loop(0), file(1), {0, 16 * mib}),
	        partOf("loop0p1", part(1), loop(0), {mib, 5 * mib}),
	        partOf("loop0p2", part(2), loop(0), {5 * mib, 9 * mib}),
	        {.name = "btrfs",
	         .object = fs,
	         .down = Look::found,
	         .beneath = {{part(2), Step::fileSystem, {0, toEnd}},
	                     {part(1), Step::fileSystem, {0, toEnd}}}},
	        {.name = "f",
	         .object = {Kind::file, makedev(0, 60), 5},
	         .down = Look::found,
	         .beneath = {{fs, Step::fileSystem, {0, toEnd}}}},
	        loopOver("loop1", loop(1), file(1), w)};
}

// A file of btrfs i, one of those below.
Object fileOn(unsigned i)
{
	return {Kind::file, makedev(0, 60 + i), 5};
}

// Two btrfs, 0 and 1, each over a partition of sdb and one of sdc (at 1 to
// 5 MiB for 0, 5 to 9 MiB for 1), and a file on each.
std::vector<Fact> twoBtrfs()
{
	std::vector<Fact> facts {device("sdb", disk(1)),
	                         device("sdc", disk(2))};
	const std::array<std::array<const char *, 4>, 2> names {
	    {{"sdb1", "sdc1", "btrfs0", "f0"},
	     {"sdb2", "sdc2", "btrfs1", "f1"}}};
	for (unsigned i = 0; i < 2; ++i) {
		const Object fs {Kind::fileSystem, makedev(0, 60 + i), 0};
		const Range r {(1 + 4 * i) * mib, (5 + 4 * i) * mib};
		const auto &n = names.at(i);
		facts.push_back(partOf(n[0], part(2 * i + 1), disk(1), r));
		facts.push_back(partOf(n[1], part(2 * i + 2), disk(2), r));
		facts.push_back(
		    {.name = n[2],
		     .object = fs,
		     .down = Look::found,
		     .beneath = {
		         {part(2 * i + 1), Step::fileSystem, {0, toEnd}},
		         {part(2 * i + 2), Step::fileSystem, {0, toEnd}}}});
		facts.push_back(
		    {.name = n[3],
		     .object = fileOn(i),
		     .down = Look::found,
		     .beneath = {{fs, Step::fileSystem, {0, toEnd}}}});
	}
	return facts;
}

// File ino of btrfs n of those below: 0 is A, 1 is B, 2 is C.
Object onBtrfs(unsigned n, unsigned ino)
{
	return {Kind::file, makedev(0, 70 + n), ino};
}

// btrfs A on sdb1, and two more, each over a loop device over a file of A
// of its own and a device of its own: B over loop5 (over A's file 1) and
// sdc, C over loop6 (over A's file 2) and sdd. Each has a file 1.
std::vector<Fact> overOneBtrfs()
{
	const auto btrfsFile = [](const char *name, unsigned n, unsigned ino) {
		return Fact {
		    .name = name,
		    .object = onBtrfs(n, ino),
		    .down = Look::found,
		    .beneath = {{{Kind::fileSystem, makedev(0, 70 + n), 0},
		                 Step::fileSystem,
		                 {0, toEnd}}}};
	};
	const auto fs = [](const char *name, unsigned n,
	                   const std::vector<Object> &members) {
		Fact f {.name = name,
		        .object = {Kind::fileSystem, makedev(0, 70 + n), 0},
		        .down = Look::found};
		for (const Object &m : members) {
			f.beneath.push_back({m, Step::fileSystem, {0, toEnd}});
		}
		return f;
	};
	return {device("sdb", disk(1)),
	        partOf("sdb1", part(1), disk(1), {mib, 5 * mib}),
	        fs("a", 0, {part(1)}),
	        btrfsFile("a1", 0, 1),
	        btrfsFile("a2", 0, 2),
	        loopOver("loop5", loop(5), onBtrfs(0, 1), {0, mib}),
	        loopOver("loop6", loop(6), onBtrfs(0, 2), {0, mib}),
	        device("sdc", disk(2)),
	        device("sdd", disk(3)),
	        fs("b", 1, {loop(5), disk(2)}),
	        fs("c", 2, {loop(6), disk(3)}),
	        btrfsFile("b1", 1, 1),
	        btrfsFile("c1", 2, 1)};
}

// One graph for both sides and both questions: a pair of paths that do not
// meet settles that pair only; a look that cannot tell below the first
// level, on either side, is cannot tell, unless the two sides were told
// apart above it; each object is looked at once.
std::vector<World> oneGraph()
{
	const Look unknown = Look::cannotTell;
	const Why exclusive = Why::exclusive;
	const Object fsFile {Kind::file, makedev(0, 60), 5};
	const Object btrfsFs {Kind::fileSystem, makedev(0, 60), 0};
	const Fact unseen0 {
	    .name = "loop0", .object = loop(0), .down = unknown};
	const auto onDisk0 = [](unsigned ino) {
		return Fact {
		    .name = "sda",
		    .object = {Kind::file, makedev(8, 0), ino},
		    .down = Look::found,
		    .beneath = {{disk(0), Step::fileSystem, {0, toEnd}}}};
	};
	const Fact unreadable {
	    .name = "sdb1", .object = part(1), .down = unknown};
	std::vector<Fact> blindBtrfs = btrfs();
	blindBtrfs[2].beneath.clear();
	blindBtrfs[2].down = unknown;
	// A tower of 15 loop devices over the image beside both raid1 members:
	// its 16th level is the image's disk, where both paths of the source
	// are told apart from it, each by a visit of its own.
	std::vector<Fact> tower = raid1({0, mib});
	for (unsigned i = 10; i <= 24; ++i) {
		tower.push_back(loopOver("loop" + std::to_string(i), loop(i),
		                         i == 10 ? loop(0) : loop(i - 1),
		                         i == 10 ? Range {12 * mib, 16 * mib}
		                                 : Range {0, mib}));
	}
	// clang-format off
	return {
	    {"a tower whose last level is told apart from both paths of the source",
	     tower, reads(fsFile), writes(loop(24), 0, 1000)},
	    {"a window of the image over one raid1 member into a file of the btrfs",
	     raid1({mib, 5 * mib}), reads(loop(1)), writes(fsFile, 0, 1000),
	     Refusal::overwrites, "", exclusive, {}, {{loop(0), 1}}},
	    {"a window of the image over neither raid1 member into a file of the btrfs",
	     raid1({0, mib}), reads(loop(1)), writes(fsFile, 0, 1000)},
	    {"cannot tell two levels under the source",
	     {loopOver("loop2", loop(2), loop(1), {0, mib}),
	      loopOver("loop1", loop(1), loop(0), {0, mib}), unseen0},
	     reads(loop(2)), reads(file(1)), Refusal::sharedUnseen},
	    {"cannot tell under the destination",
	     {loopOver("loop1", loop(1), loop(0), {0, mib}), unseen0}, reads(file(1)),
	     writes(loop(1), 0, 1000), Refusal::sharedUnseen},
	    {"a btrfs whose members cannot be listed under the destination", blindBtrfs,
	     reads(part(3)), writes(fsFile, 0, 1000), Refusal::sharedUnseen},
	    {"two files of one file system whose device cannot be looked under",
	     {onDisk0(7), onDisk0(8), {.name = "sda", .object = disk(0), .down = unknown}},
	     reads(onDisk0(7).object), writes(onDisk0(8).object, 0, 1000), Refusal::none, "",
	     exclusive, {}, {{disk(0), 0}}},
	    {"two files of one btrfs whose members cannot be listed", blindBtrfs,
	     reads(fsFile), writes(blindBtrfs[1].object, 0, 1000), Refusal::none, "",
	     exclusive, {}, {{btrfsFs, 0}}},
	    {"two btrfs over the same two disks, each disk looked under once", twoBtrfs(),
	     reads(fileOn(0)), writes(fileOn(1), 0, 1000),
	     Refusal::none, "", exclusive, {}, {{disk(1), 1}, {disk(2), 1}}},
	    // Under it once for both questions, and once for its partitions.
	    {"a loop device written, looked under once for both questions",
	     {loopOver("loop1", loop(1), file(1), {0, mib})}, elsewhere(),
	     writes(loop(1), 0, 1000), Refusal::none, "", exclusive, {},
	     {{loop(1), 2}}},
	    {"files of two btrfs over files of one btrfs are told apart there", overOneBtrfs(),
	     reads(onBtrfs(1, 1)), writes(onBtrfs(2, 1), 0, 1000)},
	    {"a partition whose attribute cannot be read onto its disk",
	     {device("sdb", disk(1)), unreadable}, reads(part(1)),
	     writes(disk(1), 2 * mib, 1000), Refusal::sharedUnseen},
	    {"a disk onto its partition whose attribute cannot be read",
	     {device("sdb", disk(1)), unreadable}, reads(disk(1)), writes(part(1), 0, 1000),
	     Refusal::sharedUnseen},
	};
	// clang-format on
}

// One file seen through two mounts: an overlay's file (on 0:50, its own
// number of no device) and the file of its layer that it shows (on 0:40).
// The two sides meet at the layer's file, however each reaches it; a face
// that a mounted loop device shows is in use through the other. Where a
// face cannot be found, a file of another file system on the other side,
// a loop device over one, or a file system mounted from a file may be it.
std::vector<World> faces()
{
	const Look busy = Look::found;
	const Look unknown = Look::cannotTell;
	const Why exclusive = Why::exclusive;
	const Object merged {Kind::file, makedev(0, 50), 8};
	const Object merged2 {Kind::file, makedev(0, 50), 9};
	const Object onDisk {Kind::file, makedev(8, 0), 8};
	const auto showing = [](Object self, Object layer) {
		return Fact {.name = "merged",
		             .object = self,
		             .layered = Look::found,
		             .layer = layer};
	};
	const Fact shown {.name = "upper",
	                  .object = file(8),
	                  .overlaid = Look::found,
	                  .shownBy = {merged}};
	const Fact unseen {
	    .name = "merged", .object = merged, .layered = unknown};
	const Fact unseenAbove {
	    .name = "upper", .object = onDisk, .overlaid = unknown};
	const auto over = [](Object backing, Look claim = Look::none) {
		return loopOver("loop0", loop(0), backing, {0, 16 * mib},
		                claim);
	};
	// A source that is no file: no face of anything.
	const Side zero = reads({Kind::character, makedev(1, 5), 0});
	// The layer's file opened, as the tool opens it.
	const Side opened {file(8), 3, {0, 1000}};
	// clang-format off
	return {
	    {"the layer's file onto the overlay's", {showing(merged, file(8))},
	     reads(file(8)), writes(merged, 0, 1000), Refusal::sameFile},
	    {"the overlay's file onto the layer's", {showing(merged, file(8))},
	     reads(merged), writes(file(8), 0, 1000), Refusal::sameFile},
	    {"a loop device over the layer's file onto the overlay's",
	     {showing(merged, file(8)), over(file(8))}, reads(loop(0)),
	     writes(merged, 0, 1000), Refusal::sameFile},
	    {"a loop device over the overlay's file onto the layer's",
	     {showing(merged, file(8)), over(merged)}, reads(loop(0)),
	     writes(file(8), 0, 1000), Refusal::sameFile},
	    {"two files of one overlay", {showing(merged, file(8)), showing(merged2, file(9))},
	     reads(merged), writes(merged2, 0, 1000)},
	    {"the overlay's file of a layer's file a mounted loop device shows",
	     {showing(merged, file(8)), over(file(8), busy)}, elsewhere(),
	     writes(merged, 0, 1000), Refusal::otherInUse, "loop0"},
	    {"the layer's file of an overlay's file a mounted loop device shows",
	     {shown, over(merged, busy)}, elsewhere(), writes(file(8), 0, 1000),
	     Refusal::otherInUse, "loop0"},
	    // Which a loop device over the overlay's file would hold open.
	    {"the layer's file alone: the overlays' files are not looked for",
	     {shown, over(merged, busy)}, elsewhere(), opened, Refusal::none, "", exclusive,
	     {.others = Look::none}},
	    {"the layer's file held", {shown, over(merged, busy)}, elsewhere(), opened,
	     Refusal::otherInUse, "loop0"},
	    {"a face not found, a file of another file system the source", {unseen},
	     reads(file(8)), writes(merged, 0, 1000), Refusal::sharedUnseen},
	    {"a face not found, another file of the overlay the source", {unseen},
	     reads(merged2), writes(merged, 0, 1000)},
	    {"a face not found, a loop device over a file of another file system",
	     {unseen, over(file(8))}, zero, writes(merged, 0, 1000), Refusal::useUnseen},
	    {"a face not found, a loop device over another file of the overlay",
	     {unseen, over(merged2)}, zero, writes(merged, 0, 1000)},
	    {"a face not found, a file system mounted from a file", {unseen}, zero,
	     writes(merged, 0, 1000), Refusal::useUnseen, "", exclusive,
	     {.fileMounts = busy}},
	    {"a face not found, loop devices that cannot all be told", {unseen}, zero,
	     writes(merged, 0, 1000), Refusal::useUnseen, "", exclusive,
	     {.loopListing = unknown}},
	    {"a face not found, nothing that may show it", {unseen}, zero,
	     writes(merged, 0, 1000)},
	    // An overlay's file has a number of no device.
	    {"a file of a device not found in a layer, a loop device over a file of another device",
	     {unseenAbove, over({Kind::file, makedev(8, 16), 3})}, zero,
	     writes(onDisk, 0, 1000)},
	    {"a file of a device not found in a layer, a loop device over a file of no device",
	     {unseenAbove, over(file(3))}, zero, writes(onDisk, 0, 1000),
	     Refusal::useUnseen},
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
INSTANTIATE_TEST_SUITE_P(OneGraph, Decisions, testing::ValuesIn(oneGraph()),
                         harness::rowName<World>);
INSTANTIATE_TEST_SUITE_P(Faces, Decisions, testing::ValuesIn(faces()),
                         harness::rowName<World>);

// The range arithmetic never wraps: a sum past the top stays at the top.
TEST(Ranges, SaturateAtTheTop)
{
	EXPECT_EQ(addCapped(toEnd - 1, 1), toEnd);
	EXPECT_EQ(addCapped(toEnd - 1, 2), toEnd);
	EXPECT_EQ(addCapped(toEnd, toEnd), toEnd);
	// A window to the end of its file carries all of a side to the top.
	fake::set({loopOver("loop0", loop(0), file(1), {mib, toEnd})});
	Claims c {};
	EXPECT_EQ(
	    guard(reads(loop(0)), writes(file(1), toEnd - 1, 1), c).refusal,
	    Refusal::sameFile);
	EXPECT_EQ(guard(reads(loop(0)), writes(file(1), mib - 1, 1), c).refusal,
	          Refusal::none);
	// A pipe's length is unknown: from the offset to the end.
	struct stat pipe {};
	pipe.st_mode = S_IFIFO;
	struct stat dev {};
	dev.st_mode = S_IFBLK;
	std::uint64_t length = 0;
	ASSERT_TRUE(sourceBytes(-1, pipe, 100, length));
	EXPECT_EQ(length, toEnd);
	const Range fromPipe = written(100, dev, length);
	EXPECT_EQ(fromPipe.from, 100U);
	EXPECT_EQ(fromPipe.to, toEnd);
}

// What a side covers, carried down through a window (cut at its end; a
// partition on the way overwrites) and back up (adjacent bytes do not
// meet).
TEST(Ranges, CarriedThroughWindows)
{
	const auto verdict = [](const Side &src, const Side &dst) {
		Claims c {};
		return guard(src, dst, c).refusal;
	};
	fake::set({loopOver("loop0", loop(0), file(1), {mib, mib + 50})});
	const Side l = writes(loop(0), 10, 100);
	EXPECT_EQ(verdict(l, writes(file(1), mib + 10, 1)), Refusal::sameFile);
	EXPECT_EQ(verdict(l, writes(file(1), mib + 9, 1)), Refusal::none);
	EXPECT_EQ(verdict(l, writes(file(1), mib + 49, 1)), Refusal::sameFile);
	EXPECT_EQ(verdict(l, writes(file(1), mib + 50, 100)), Refusal::none)
	    << "cut at the end of the window";
	fake::set(
	    partitioned(Look::found, Look::found, Look::none, Look::none));
	EXPECT_EQ(verdict(writes(part(1), 10, 100), writes(disk(1), mib, 11)),
	          Refusal::overwrites);
	EXPECT_EQ(verdict(elsewhere(), writes(disk(1), mib - 10, 20)),
	          Refusal::otherInUse);
	EXPECT_EQ(verdict(elsewhere(), writes(disk(1), 0, mib)), Refusal::none)
	    << "adjacent ranges do not meet";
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
	std::uint64_t length = 0;
	ASSERT_TRUE(sourceBytes(-1, src, 0, length));
	Range r = written(9, dst, length);
	EXPECT_EQ(r.from, 0U);
	EXPECT_EQ(r.to, toEnd) << "a one-byte file is emptied too";
	dst.st_size = 0;
	r = written(9, dst, length);
	EXPECT_EQ(r.from, r.to);
	src.st_size = 10;
	ASSERT_TRUE(sourceBytes(-1, src, 10, length));
	r = written(9, dst, length);
	EXPECT_EQ(r.from, 9U);
	EXPECT_EQ(r.to, 19U);
	src.st_size = 0;
	ASSERT_TRUE(sourceBytes(-1, src, 3000, length));
	r = written(9, dst, length);
	EXPECT_EQ(r.from, 9U);
	EXPECT_EQ(r.to, toEnd) << "a size that reads more is no length";
}

// The claims a block-device destination holds: its own where it can be
// had, else those of the free partitions written over; one taken between
// the look and the hold is in use.
TEST(Claims, HeldWhileTheCopyWrites)
{
	const std::vector<Fact> busyP1 =
	    partitioned(Look::found, Look::found, Look::none, Look::none);
	const auto guarded = [](const Side &dst, Claims &c) {
		return guard(elsewhere(), dst, c).refusal;
	};
	{
		fake::set(partitioned(Look::none, Look::none, Look::none,
		                      Look::none));
		Claims c {};
		EXPECT_EQ(guarded(writes(disk(1), 0, 16 * mib), c),
		          Refusal::none);
		ASSERT_EQ(c.held.count, 1U);
		EXPECT_TRUE(same(c.held.item[0], disk(1)));
		const int asked = fake::claimsAsked();
		EXPECT_EQ(guarded(writes(disk(1), 0, 16 * mib), c),
		          Refusal::none);
		EXPECT_EQ(fake::claimsAsked(), asked)
		    << "a held disk and its partitions are not asked again";
	}
	{
		fake::set(busyP1);
		Claims c {};
		EXPECT_EQ(guarded(writes(disk(1), 6 * mib, mib), c),
		          Refusal::none);
		ASSERT_EQ(c.held.count, 1U)
		    << "the free partition written over";
		EXPECT_TRUE(same(c.held.item[0], part(2)));
		EXPECT_EQ(guarded(writes(disk(1), 6 * mib, mib), c),
		          Refusal::none)
		    << "its own held partition frees a busy disk";
		EXPECT_EQ(guarded(writes(disk(1), 15 * mib, mib), c),
		          Refusal::none);
		ASSERT_EQ(c.held.count, 2U)
		    << "a partition the rest of a growing source covers";
		EXPECT_TRUE(same(c.held.item[1], part(3)));
	}
	{
		fake::set(busyP1);
		Claims c {};
		EXPECT_EQ(guarded(writes(disk(1), 512, 1000), c),
		          Refusal::none);
		ASSERT_EQ(c.held.count, 1U)
		    << "in a gap, a free partition is held, so that no other "
		       "can claim the disk as a whole";
		EXPECT_TRUE(same(c.held.item[0], part(2)));
	}
	{
		std::vector<Fact> f = busyP1;
		f[2].taken = true;
		fake::set(f);
		Claims c {};
		const Verdict &v =
		    guard(elsewhere(), writes(disk(1), 6 * mib, mib), c);
		EXPECT_EQ(v.refusal, Refusal::otherInUse);
		EXPECT_EQ(std::string(v.name.data()), "/dev/sdb2");
	}
	{
		// A loop device that shows the file is held too.
		fake::set({loopOver("loop0", loop(0), file(1), {0, mib})});
		Claims c {};
		EXPECT_EQ(guarded({file(1), 3, {0, toEnd}}, c), Refusal::none);
		ASSERT_EQ(c.held.count, 1U);
		EXPECT_TRUE(same(c.held.item[0], loop(0)));
	}
	// A window over all of a disk, written at 6 MiB (over sdb2); what
	// the run holds afterwards.
	const auto windowHolds = [&guarded](Look onDisk, Look p1) {
		std::vector<Fact> f =
		    partitioned(onDisk, p1, Look::none, Look::none);
		f.push_back(loopOver("loop5", loop(5), disk(1), {0, 16 * mib}));
		fake::set(f);
		Claims c {};
		EXPECT_EQ(guarded(writes(loop(5), 6 * mib, mib), c),
		          Refusal::none);
		return c;
	};
	{
		// A free disk: the window and the disk, whose claim covers its
		// partitions.
		const Claims c = windowHolds(Look::none, Look::none);
		ASSERT_EQ(c.held.count, 2U);
		EXPECT_TRUE(same(c.held.item[0], loop(5)));
		EXPECT_TRUE(same(c.held.item[1], disk(1)));
	}
	{
		// A disk in use: the window and the free partition written
		// over.
		const Claims c = windowHolds(Look::found, Look::found);
		ASSERT_EQ(c.held.count, 2U);
		EXPECT_TRUE(same(c.held.item[1], part(2)));
	}
	{
		// Held, a partition makes its disk busy to every other claim.
		fake::set(partitioned(Look::found, Look::none, Look::found,
		                      Look::none, false));
		Claims c {};
		EXPECT_EQ(guarded(writes(part(1), 0, mib), c), Refusal::none);
		ASSERT_EQ(c.held.count, 1U);
		EXPECT_TRUE(same(c.held.item[0], part(1)));
	}
}

} // namespace
