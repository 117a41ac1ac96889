// SPDX-License-Identifier: MIT
//
// The storage decisions against a model of the same facts. Random stacks of
// disks, partitions, loop devices, file systems, btrfs, files, mounts, swap
// and claims are built over the fake system from a printed seed, and each
// verdict is compared with what a brute-force reading of the stack says:
// every path down from each side enumerated with the bytes it covers, and
// every object that shows the written bytes collected and tested. The
// reading knows the true stack and calls none of the decisions' functions.
// VASTREL_MODEL_SEED runs a seed again, VASTREL_MODEL_STACKS sets how many
// stacks each property checks.

#include "../src/storage.hpp"
#include "fake_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/sysmacros.h>

namespace {

// ---- The model: what each object truly is.

enum class Type { disk, partition, loop, file, tmpfs, btrfs };

// Who claims a device, or why a file is in use (swapped on, mounted from).
enum class Holder { none, mounted, swap, btrfs, exclusive, holder };

// The looks made to fail, one bit each.
enum Fail : unsigned {
	failUnder = 1,
	failParts = 2,
	failShows = 4,
	failClaim = 8,
	failSeen = 16,
	failFile = 32,
};

struct Obj {
	std::string name;
	Type type;
	Object object;
	std::uint64_t size = 0;     // bytes it holds; 0 for a file system
	std::vector<Link> below {}; // what it lies on
	Holder holder = Holder::none;
	bool hasFs = false; // a file system lies on the device
	unsigned fails = 0;
};

struct Model {
	std::vector<Obj> objs;
	Object src {};
	Object dst {};
	Range dstRange {};
	bool othersNone = false; // no other holds the destination file
	bool failListing = false;
	bool failOthers = false;
};

const Obj *find(const Model &m, const Object &o)
{
	for (const Obj &x : m.objs) {
		if (same(x.object, o)) {
			return &x;
		}
	}
	return nullptr;
}

// An object the model holds; every link names one.
const Obj &at(const Model &m, const Object &o)
{
	const Obj *x = find(m, o);
	if (x == nullptr) {
		std::abort();
	}
	return *x;
}

bool isBlock(const Obj &o)
{
	return o.object.kind == Kind::block;
}

std::vector<const Obj *> partitions(const Model &m, const Obj &o)
{
	std::vector<const Obj *> parts;
	for (const Obj &x : m.objs) {
		if (x.type == Type::partition &&
		    same(x.below[0].object, o.object)) {
			parts.push_back(&x);
		}
	}
	return parts;
}

bool loopsOver(const Model &m, const Obj &o)
{
	return std::ranges::any_of(m.objs, [&o](const Obj &x) {
		return x.type == Type::loop &&
		       same(x.below[0].object, o.object);
	});
}

// Whether no loop device or partition lies on o.
bool nothingOn(const Model &m, const Obj &o)
{
	return std::ranges::none_of(m.objs, [&o](const Obj &x) {
		return (x.type == Type::loop || x.type == Type::partition) &&
		       same(x.below[0].object, o.object);
	});
}

// As the kernel has it: an exclusive open of a partition fails while its
// disk is claimed, and one of a disk while any of its partitions is.
bool busy(const Model &m, const Obj &o)
{
	if (o.holder != Holder::none) {
		return true;
	}
	if (o.type == Type::partition) {
		return at(m, o.below[0].object).holder != Holder::none;
	}
	const std::vector<const Obj *> parts = partitions(m, o);
	return std::ranges::any_of(
	    parts, [](const Obj *p) { return p->holder != Holder::none; });
}

// A claim that shows itself besides the exclusive open: a mount, a swap
// area, a btrfs member, a holder in sysfs.
bool visible(Holder h)
{
	return h != Holder::none && h != Holder::exclusive;
}

Why why(Holder h)
{
	switch (h) {
	case Holder::mounted:
		return Why::mounted;
	case Holder::swap:
		return Why::swap;
	case Holder::btrfs:
		return Why::btrfsMember;
	case Holder::holder:
		return Why::holder;
	case Holder::none:
	case Holder::exclusive:
		break;
	}
	return Why::exclusive;
}

// Levels of storage from o down, counting o; a file system without a
// device is no level of its own.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the stack, which is finite
std::size_t depth(const Model &m, const Obj &o)
{
	std::size_t below = 0;
	for (const Link &l : o.below) {
		below = std::max(below, depth(m, at(m, l.object)));
	}
	const bool fs = o.type == Type::tmpfs || o.type == Type::btrfs;
	return below + (fs ? 0 : 1);
}

// ---- The facts the fake shows, and how its looks go.

Look failed(unsigned fails, unsigned bit, Look look)
{
	return (fails & bit) != 0 ? Look::cannotTell : look;
}

std::vector<fake::Fact> facts(const Model &m)
{
	std::vector<fake::Fact> all;
	for (const Obj &o : m.objs) {
		fake::Fact f {.name = o.name, .object = o.object};
		f.down = o.below.empty() ? Look::none : Look::found;
		f.beneath = o.below;
		f.blind = (o.fails & failUnder) != 0;
		f.why = why(o.holder);
		if (isBlock(o)) {
			f.claim = failed(o.fails, failClaim,
			                 busy(m, o) ? Look::found : Look::none);
			f.seen = failed(o.fails, failSeen,
			                visible(o.holder) ? Look::found
			                                  : Look::none);
			f.parts = failed(o.fails, failParts, Look::found);
		}
		if (o.type == Type::loop) {
			f.shows = failed(o.fails, failShows, Look::found);
		}
		if (o.type == Type::file) {
			f.asFile =
			    failed(o.fails, failFile,
			           o.holder != Holder::none ? Look::found
			                                    : Look::none);
		}
		all.push_back(f);
	}
	return all;
}

fake::Answers answers(const Model &m)
{
	fake::Answers a;
	a.loopListing = m.failListing ? Look::cannotTell : Look::found;
	a.others = m.failOthers   ? Look::cannotTell
	           : m.othersNone ? Look::none
	                          : Look::found;
	return a;
}

// ---- The oracle: the bytes each side covers, carried down every path.

bool meet(const Range &a, const Range &b)
{
	return a.from < a.to && b.from < b.to && a.from < b.to && b.from < a.to;
}

// The bytes of the object beneath that the bytes r of the one above are:
// within a window, from its start, cut at its end; anywhere on a file
// system's device.
Range down(const Range &r, const Link &l)
{
	if (r.from >= r.to) {
		return {0, 0};
	}
	if (l.via == Step::fileSystem) {
		return {0, toEnd};
	}
	const std::uint64_t length = l.window.to - l.window.from;
	if (r.from >= length) {
		return {0, 0};
	}
	return {l.window.from + r.from, l.window.from + std::min(r.to, length)};
}

// The bytes of an object above, where it shows the window w of the one
// beneath, that the bytes r of the one beneath are.
Range up(const Range &r, const Range &w)
{
	const std::uint64_t from = std::max(r.from, w.from);
	const std::uint64_t to = std::min(r.to, w.to);
	if (from >= to) {
		return {0, 0};
	}
	return {from - w.from, to - w.from};
}

struct Hop {
	const Obj *obj;
	Step via;
	Range range;
	bool layered;      // a partition or a file system step on the way here
	std::size_t level; // levels from the side down, counting this one
};
using Path = std::vector<Hop>;

// Each side is followed for 16 levels: the object, each loop device,
// partition, file and device; a file system without a device is none.
constexpr std::size_t levels = 16;

// Every path from the last hop down to an object on nothing; false when
// the prefixes run past `room`.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the stack, which is finite
bool paths(const Model &m, Path &way, std::vector<Path> &all, std::size_t &room)
{
	if (room == 0) {
		return false;
	}
	--room;
	const Hop h = way.back();
	if (h.obj->below.empty()) {
		all.push_back(way);
		return true;
	}
	for (const Link &l : h.obj->below) {
		const Obj &o = at(m, l.object);
		const bool fs = o.type == Type::tmpfs || o.type == Type::btrfs;
		way.push_back({&o, l.via, down(h.range, l),
		               h.layered || l.via != Step::loop,
		               h.level + (fs ? 0 : 1)});
		const bool fits = paths(m, way, all, room);
		way.pop_back();
		if (!fits) {
			return false;
		}
	}
	return true;
}

// What the model says, and why.
struct Truth {
	std::vector<Refusal> allowed; // the verdicts it takes
	// What an in-use verdict may name ("" for the destination), and the
	// reason it gives for each.
	std::vector<std::pair<std::string, Why>> culprits;
	std::string why;
};

std::string text(const Range &r)
{
	const auto end = [](std::uint64_t n) {
		return n == toEnd ? std::string("end") : std::to_string(n);
	};
	std::string s = "[";
	s += end(r.from);
	s += ", ";
	s += end(r.to);
	return s + ")";
}

void addOnce(std::vector<Refusal> &list, Refusal r)
{
	if (std::ranges::find(list, r) == list.end()) {
		list.push_back(r);
	}
}

// Where two paths first reach one object, the hops there, or nothing.
struct Meeting {
	const Hop *s;
	const Hop *d;
};

Meeting first(const Path &p, const Path &q)
{
	for (const Hop &a : p) {
		for (const Hop &b : q) {
			if (a.obj == b.obj) {
				return {&a, &b};
			}
		}
	}
	return {nullptr, nullptr};
}

// Where the two first reach one object: the same object opened twice; two
// files of one file system; bytes told apart; or bytes shared, through a
// partition or a file system (overwrites) or through loop devices only
// (the same file).
Refusal decide(const Hop &a, const Hop &b)
{
	if (a.via == Step::opened && b.via == Step::opened) {
		return Refusal::sameFile;
	}
	if ((a.via == Step::fileSystem && b.via == Step::fileSystem) ||
	    !meet(a.range, b.range)) {
		return Refusal::none;
	}
	return a.layered || b.layered ? Refusal::overwrites : Refusal::sameFile;
}

bool cut(const Path &p)
{
	return p.back().level > levels;
}

// Each pair of paths, one from each side, is decided where the two first
// reach one object. A pair that meets past the levels followed, or that
// does not meet where one of the two runs past them, cannot be told. Where
// every pair is told but a path runs past them, the manual's "deeper is
// refused" allows a refusal too: deep is true.
void shared(const std::vector<Path> &s, const std::vector<Path> &d, Truth &t,
            bool &deep)
{
	bool unseen = false;
	deep = false;
	for (const Path &p : s) {
		for (const Path &q : d) {
			deep = deep || cut(p) || cut(q);
			const Meeting at = first(p, q);
			if (at.s == nullptr) {
				unseen = unseen || cut(p) || cut(q);
				continue;
			}
			if (at.s->level > levels || at.d->level > levels) {
				unseen = true;
				continue;
			}
			const Refusal r = decide(*at.s, *at.d);
			if (r != Refusal::none) {
				addOnce(t.allowed, r);
				t.why += "  paths meet at " + at.s->obj->name +
				         ": source " + text(at.s->range) +
				         ", destination " + text(at.d->range) +
				         "\n";
			}
		}
	}
	if (t.allowed.empty() && unseen) {
		t.allowed = {Refusal::sharedUnseen};
		t.why +=
		    "  a pair of paths meets past 16 levels, or not at all\n";
	}
}

struct Shown {
	const Obj *obj;
	Range range;
};

// Everything that shows the written bytes: the destination, what lies
// under each (but a file's file system, which manages its device), and
// the partitions and loop devices on each whose window meets them.
std::vector<Shown> shown(const Model &m)
{
	std::vector<Shown> all;
	const auto add = [&all](const Obj *o, const Range &r) {
		if (r.from >= r.to) {
			return;
		}
		for (const Shown &x : all) {
			if (x.obj == o && x.range.from <= r.from &&
			    r.to <= x.range.to) {
				return;
			}
		}
		all.push_back({o, r});
	};
	add(&at(m, m.dst), m.dstRange);
	// By index: what is shown grows while it is walked.
	// NOLINTNEXTLINE(modernize-loop-convert)
	for (std::size_t i = 0; i < all.size(); ++i) {
		const Shown s = all[i];
		if (s.obj->type != Type::file) {
			for (const Link &l : s.obj->below) {
				add(&at(m, l.object), down(s.range, l));
			}
		}
		for (const Obj &o : m.objs) {
			for (const Link &l : o.below) {
				if (l.via != Step::fileSystem &&
				    same(l.object, s.obj->object)) {
					add(&o, up(s.range, l.window));
				}
			}
		}
	}
	return all;
}

// In use: a file swapped on or mounted from; a claimed device, but a disk
// busy only through its partitions, as one is when any of them is free, or
// when each busy one is seen claimed itself.
bool inUse(const Model &m, const Obj &o)
{
	if (o.type == Type::file) {
		return o.holder != Holder::none;
	}
	if (!isBlock(o) || !busy(m, o)) {
		return false;
	}
	const std::vector<const Obj *> parts = partitions(m, o);
	if (parts.empty()) {
		return true;
	}
	const bool anyFree = std::ranges::any_of(
	    parts, [&m](const Obj *p) { return !busy(m, *p); });
	const bool allSeen = std::ranges::all_of(
	    parts, [](const Obj *p) { return visible(p->holder); });
	return !anyFree && !allSeen;
}

// What the model says of the copy, on the true stack (the failed looks are
// not its concern); false when it has too many paths to follow.
bool truth(const Model &m, Truth &t)
{
	std::vector<Path> s;
	std::vector<Path> d;
	std::size_t room = 400;
	Path way {{&at(m, m.src), Step::opened, {0, toEnd}, false, 1}};
	if (!paths(m, way, s, room)) {
		return false;
	}
	room = 400;
	way = {{&at(m, m.dst), Step::opened, m.dstRange, false, 1}};
	if (!paths(m, way, d, room)) {
		return false;
	}
	bool deep = false;
	shared(s, d, t, deep);
	if (!t.allowed.empty()) {
		return true;
	}
	if (deep) {
		t.allowed.push_back(Refusal::sharedUnseen);
		t.why += "  a path runs past 16 levels\n";
	}
	for (const Shown &x : shown(m)) {
		if (!inUse(m, *x.obj)) {
			continue;
		}
		t.why += "  " + x.obj->name + " " + text(x.range) +
		         " shows the written bytes and is in use\n";
		// Why: a file's own; a device's where it shows.
		const Why reason =
		    x.obj->type == Type::file || visible(x.obj->holder)
		        ? why(x.obj->holder)
		        : Why::exclusive;
		if (x.obj == &at(m, m.dst)) {
			t.allowed.insert(t.allowed.begin(), Refusal::inUse);
			t.culprits = {{"", reason}};
			return true;
		}
		t.culprits.emplace_back(x.obj->type == Type::file
		                            ? x.obj->name
		                            : "/dev/" + x.obj->name,
		                        reason);
	}
	t.allowed.insert(t.allowed.begin(), t.culprits.empty()
	                                        ? Refusal::none
	                                        : Refusal::otherInUse);
	return true;
}

// NOLINTNEXTLINE(misc-no-recursion): as deep as the stack, which is finite
void beneath(const Model &m, const Obj &o, std::vector<const Obj *> &all)
{
	if (std::ranges::find(all, &o) != all.end()) {
		return;
	}
	all.push_back(&o);
	for (const Link &l : o.below) {
		beneath(m, at(m, l.object), all);
	}
}

// Whether anything lies under both, or is either.
bool lowerMeet(const Model &m, const Obj &a, const Obj &b)
{
	std::vector<const Obj *> x;
	std::vector<const Obj *> y;
	beneath(m, a, x);
	beneath(m, b, y);
	return std::ranges::any_of(x, [&y](const Obj *o) {
		return std::ranges::find(y, o) != y.end();
	});
}

// ---- The stacks, made at random.

class Maker {
      public:
	explicit Maker(std::uint64_t seed) : rng(seed) {}
	Model make();
	void fail(Model &m);

      private:
	std::uint64_t rng;
	unsigned disks = 0;
	unsigned loops = 0;
	unsigned loopParts = 0;
	unsigned fileSystems = 0;
	unsigned inodes = 0;

	std::uint64_t next();
	std::uint64_t pick(std::uint64_t lo, std::uint64_t hi)
	{
		return lo + next() % (hi - lo + 1);
	}
	bool chance(unsigned n) { return next() % n == 0; }
	template <typename T> T any(const std::vector<T> &v)
	{
		return v[pick(0, v.size() - 1)];
	}
	std::vector<std::size_t> which(const Model &m, auto pred)
	{
		std::vector<std::size_t> found;
		for (std::size_t i = 0; i < m.objs.size(); ++i) {
			if (pred(m.objs[i])) {
				found.push_back(i);
			}
		}
		return found;
	}
	static bool claimable(const Model &m, const Obj &o)
	{
		return isBlock(o) && !o.hasFs && !busy(m, o) &&
		       depth(m, o) < deepest;
	}
	static constexpr std::size_t deepest = 9;

	void fileOn(Model &m, const Obj &fs);
	void tmpfs(Model &m);
	void disk(Model &m);
	void partition(Model &m);
	void loop(Model &m);
	void tower(Model &m);
	void loopOver(Model &m, std::size_t backing);
	void loopWith(Model &m, std::size_t backing, Range window);
	void partitionsOn(Model &m, std::size_t whole);
	void window(Model &m);
	void image(Model &m);
	void ext4(Model &m);
	void ext4On(Model &m, std::size_t device);
	void btrfsOver(Model &m, const std::vector<std::size_t> &members);
	void nest(Model &m);
	void btrfs(Model &m);
	void claim(Model &m);
	void fileInUse(Model &m);
	void sides(Model &m);
};

// splitmix64: a stack is the same from its seed on every machine.
std::uint64_t Maker::next()
{
	rng += 0x9e3779b97f4a7c15U;
	std::uint64_t z = rng;
	z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
	z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
	return z ^ (z >> 31U);
}

// A file on a file system: on its device, or on the file system itself
// where it has none.
void Maker::fileOn(Model &m, const Obj &fs)
{
	const dev_t dev = fs.object.dev;
	const Object o {Kind::file, dev, ++inodes};
	std::string name = "f";
	name += std::to_string(inodes);
	m.objs.push_back({name + "@" + fs.name,
	                  Type::file,
	                  o,
	                  pick(0, 48),
	                  {{fs.object, Step::fileSystem, {0, toEnd}}}});
}

void Maker::tmpfs(Model &m)
{
	const unsigned n = fileSystems++;
	m.objs.push_back({"tmpfs" + std::to_string(n),
	                  Type::tmpfs,
	                  {Kind::fileSystem, makedev(0, 40 + n), 0}});
	const Obj fs = m.objs.back();
	for (std::uint64_t i = pick(1, 3); i > 0; --i) {
		fileOn(m, fs);
	}
}

void Maker::disk(Model &m)
{
	const unsigned n = disks++;
	m.objs.push_back({std::string("sd") + static_cast<char>('a' + n),
	                  Type::disk,
	                  {Kind::block, makedev(8, 16 * n), 0},
	                  pick(8, 64)});
}

// Partitions on a whole device that has none: apart, with gaps, within
// it, as the kernel takes them.
void Maker::partition(Model &m)
{
	const std::vector<std::size_t> wholes = which(m, [&m](const Obj &o) {
		return (o.type == Type::disk || o.type == Type::loop) &&
		       o.size > 0 && partitions(m, o).empty() &&
		       depth(m, o) < deepest;
	});
	if (!wholes.empty()) {
		partitionsOn(m, any(wholes));
	}
}

void Maker::partitionsOn(Model &m, std::size_t whole)
{
	const Obj on = m.objs[whole];
	std::uint64_t at = pick(0, 3);
	for (unsigned k = 1; k <= pick(1, 3); ++k) {
		const std::uint64_t start = at + pick(0, 3);
		const std::uint64_t size = pick(1, 16);
		if (start + size > on.size) {
			break;
		}
		const bool loopDisk = on.type == Type::loop;
		const Object o {Kind::block,
		                loopDisk ? makedev(259, loopParts++)
		                         : on.object.dev + k,
		                0};
		m.objs.push_back(
		    {on.name + (loopDisk ? "p" : "") + std::to_string(k),
		     Type::partition,
		     o,
		     size,
		     {{on.object, Step::partition, {start, start + size}}}});
		at = start + size;
	}
}

// A loop device over a file or a device, from an offset, with or without
// a size limit.
void Maker::loop(Model &m)
{
	// Devices more often than files: loop devices over partitions and
	// over loop devices are where the in-use rules meet.
	const bool devices = chance(2);
	const std::vector<std::size_t> backings =
	    which(m, [&m, devices](const Obj &o) {
		    return ((o.type == Type::file && !devices) || isBlock(o)) &&
		           o.size > 0 && depth(m, o) < deepest;
	    });
	if (!backings.empty()) {
		loopOver(m, any(backings));
	}
}

// Loop devices stacked one over the other, past the levels followed at
// times.
void Maker::tower(Model &m)
{
	loop(m);
	for (std::uint64_t k = pick(1, 9); k > 0; --k) {
		const std::size_t top = m.objs.size() - 1;
		if (m.objs[top].type != Type::loop || m.objs[top].size == 0) {
			return;
		}
		loopOver(m, top);
	}
}

void Maker::loopOver(Model &m, std::size_t backing)
{
	const Obj &b = m.objs[backing];
	const std::uint64_t offset = chance(3) ? 0 : pick(0, b.size - 1);
	std::uint64_t length = b.size - offset;
	if (chance(2)) {
		length = pick(1, length);
	}
	if (chance(25)) {
		length = 0; // an offset past the end of the backing
	}
	loopWith(m, backing, {offset, offset + length});
}

void Maker::loopWith(Model &m, std::size_t backing, Range window)
{
	const unsigned n = loops++;
	m.objs.push_back({"loop" + std::to_string(n),
	                  Type::loop,
	                  {Kind::block, makedev(7, n), 0},
	                  window.to - window.from,
	                  {{m.objs[backing].object, Step::loop, window}}});
}

// A loop device over a partition, or a window of its disk over it, at its
// edges or a byte past them.
void Maker::window(Model &m)
{
	const std::vector<std::size_t> parts = which(m, [&m](const Obj &o) {
		return o.type == Type::partition && depth(m, o) < deepest;
	});
	if (parts.empty()) {
		return;
	}
	const Obj &p = m.objs[any(parts)];
	if (chance(2)) {
		loopOver(m, static_cast<std::size_t>(&p - m.objs.data()));
		return;
	}
	const Range r = p.below[0].window;
	const Obj &disk = at(m, p.below[0].object);
	const auto nudge = [this](std::uint64_t x) {
		const std::uint64_t d = pick(0, 2);
		return d == 0 && x > 0 ? x - 1 : x + (d == 2 ? 1 : 0);
	};
	const std::uint64_t from = nudge(r.from);
	const std::uint64_t to = std::min(disk.size, nudge(r.to));
	if (from < to) {
		loopWith(m, static_cast<std::size_t>(&disk - m.objs.data()),
		         {from, to});
	}
}

// A disk image: a file, a loop device over it, partitions on that.
void Maker::image(Model &m)
{
	const std::vector<std::size_t> files = which(m, [&m](const Obj &o) {
		return o.type == Type::file && depth(m, o) < deepest - 2;
	});
	if (files.empty()) {
		return;
	}
	const std::size_t f = any(files);
	m.objs[f].size = std::max(m.objs[f].size, pick(24, 64));
	loopWith(m, f, {0, m.objs[f].size});
	partitionsOn(m, m.objs.size() - 1);
}

// A file system on a free device, mounted: its files lie somewhere on it.
void Maker::ext4(Model &m)
{
	const std::vector<std::size_t> free =
	    which(m, [&m](const Obj &o) { return claimable(m, o); });
	if (!free.empty()) {
		ext4On(m, any(free));
	}
}

void Maker::ext4On(Model &m, std::size_t device)
{
	Obj &dev = m.objs[device];
	dev.hasFs = true;
	dev.holder = Holder::mounted;
	const Obj fs = dev;
	for (std::uint64_t i = pick(1, 2); i > 0; --i) {
		fileOn(m, fs);
	}
}

// A btrfs over one to three free devices, mounted.
void Maker::btrfs(Model &m)
{
	std::vector<std::size_t> free =
	    which(m, [&m](const Obj &o) { return claimable(m, o); });
	std::vector<std::size_t> members;
	for (std::uint64_t k = pick(1, 3); k > 0 && !free.empty(); --k) {
		const std::size_t at = pick(0, free.size() - 1);
		members.push_back(free[at]);
		free.erase(free.begin() + static_cast<std::ptrdiff_t>(at));
	}
	if (!members.empty()) {
		btrfsOver(m, members);
	}
}

void Maker::btrfsOver(Model &m, const std::vector<std::size_t> &members)
{
	const unsigned n = fileSystems++;
	Obj fs {"btrfs" + std::to_string(n),
	        Type::btrfs,
	        {Kind::fileSystem, makedev(0, 40 + n), 0}};
	for (const std::size_t i : members) {
		Obj &member = m.objs[i];
		member.hasFs = true;
		member.holder = Holder::btrfs;
		fs.below.push_back(
		    {member.object, Step::fileSystem, {0, toEnd}});
	}
	m.objs.push_back(fs);
	for (std::uint64_t i = pick(1, 2); i > 0; --i) {
		fileOn(m, fs);
	}
}

// An image on a file system of a device or of btrfs, attached, with a
// file system of its own: ext4, or btrfs with another member at times.
void Maker::nest(Model &m)
{
	const std::vector<std::size_t> files = which(m, [&m](const Obj &o) {
		return o.type == Type::file &&
		       at(m, o.below[0].object).type != Type::tmpfs &&
		       depth(m, o) < deepest;
	});
	if (files.empty()) {
		return;
	}
	const std::size_t f = any(files);
	m.objs[f].size = std::max(m.objs[f].size, pick(8, 32));
	loopOver(m, f);
	const std::size_t image = m.objs.size() - 1;
	if (chance(3)) {
		ext4On(m, image);
		return;
	}
	std::vector<std::size_t> members {image};
	if (!chance(3)) {
		// Another member, a disk of its own where no device is free.
		std::vector<std::size_t> free =
		    which(m, [&m, image](const Obj &o) {
			    return claimable(m, o) &&
			           !same(o.object, m.objs[image].object);
		    });
		if (free.empty()) {
			disk(m);
			free = {m.objs.size() - 1};
		}
		members.push_back(any(free));
	}
	btrfsOver(m, members);
}

// A claim on a free device, most often one that nothing lies on, as the
// top of a stack is what is mounted.
void Maker::claim(Model &m)
{
	const bool top = !chance(3);
	std::vector<std::size_t> free = which(m, [&m, top](const Obj &o) {
		return claimable(m, o) && (!top || nothingOn(m, o));
	});
	if (free.empty()) {
		free = which(m, [&m](const Obj &o) { return claimable(m, o); });
	}
	if (free.empty()) {
		return;
	}
	m.objs[any(free)].holder = any(std::vector<Holder> {
	    Holder::mounted, Holder::swap, Holder::exclusive, Holder::holder});
}

// A swap file, or a file a file system is mounted from.
void Maker::fileInUse(Model &m)
{
	const std::vector<std::size_t> files = which(m, [](const Obj &o) {
		return o.type == Type::file && o.holder == Holder::none;
	});
	if (files.empty()) {
		return;
	}
	m.objs[any(files)].holder = chance(2) ? Holder::swap : Holder::mounted;
}

// The source, all of it; the destination from an offset, for a length,
// to the end, or all of a file that holds bytes (it is emptied).
void Maker::sides(Model &m)
{
	const std::vector<std::size_t> open = which(m, [](const Obj &o) {
		return o.type != Type::tmpfs && o.type != Type::btrfs;
	});
	// Devices often, and what other devices lie on often.
	const std::vector<std::size_t> devices = which(m, isBlock);
	const std::vector<std::size_t> under = which(m, [&m](const Obj &o) {
		return o.type != Type::tmpfs && o.type != Type::btrfs &&
		       !nothingOn(m, o);
	});
	const std::uint64_t r = pick(0, 2);
	const Obj &dst = r == 0 && !devices.empty() ? m.objs[any(devices)]
	                 : r == 1 && !under.empty() ? m.objs[any(under)]
	                                            : m.objs[any(open)];
	// Most sources share some storage with the destination: that is
	// where the two are to be told apart.
	const std::vector<std::size_t> sharing =
	    which(m, [&m, &dst](const Obj &o) {
		    return o.type != Type::tmpfs && o.type != Type::btrfs &&
		           !same(o.object, dst.object) && lowerMeet(m, o, dst);
	    });
	const Obj &src = chance(12)                      ? dst
	                 : !sharing.empty() && chance(2) ? m.objs[any(sharing)]
	                                                 : m.objs[any(open)];
	m.src = src.object;
	m.dst = dst.object;
	const std::uint64_t size = dst.size;
	// Now and then an offset near the top, where sums must not wrap.
	const std::uint64_t offset =
	    chance(40) ? toEnd - pick(0, 64) : pick(0, size + 1);
	if (dst.type == Type::file && size > 0 && chance(3)) {
		m.dstRange = {0, toEnd};
	} else if (chance(5)) {
		m.dstRange = {offset, toEnd};
	} else if (chance(10)) {
		m.dstRange = {offset, offset};
	} else {
		m.dstRange = {offset, addCapped(offset, pick(1, size + 2))};
	}
	m.othersNone = dst.type == Type::file && dst.holder == Holder::none &&
	               !loopsOver(m, dst) && chance(2);
}

Model Maker::make()
{
	Model m;
	for (std::uint64_t i = pick(1, 2); i > 0; --i) {
		tmpfs(m);
	}
	for (std::uint64_t i = pick(0, 2); i > 0; --i) {
		disk(m);
	}
	for (std::uint64_t i = pick(1, 16); i > 0; --i) {
		// How often each is made, out of 19.
		const std::uint64_t r = pick(0, 18);
		if (r < 3) {
			loop(m);
		} else if (r < 4) {
			tower(m);
		} else if (r < 6) {
			partition(m);
		} else if (r < 7) {
			window(m);
		} else if (r < 8) {
			image(m);
		} else if (r < 9) {
			ext4(m);
		} else if (r < 10) {
			btrfs(m);
		} else if (r < 13) {
			claim(m);
		} else if (r < 14) {
			fileInUse(m);
		} else if (r < 16) {
			disk(m);
		} else if (r < 18) {
			nest(m);
		} else {
			tmpfs(m);
		}
	}
	sides(m);
	return m;
}

// The objects on the paths down from either side, and those that show the
// written bytes.
std::vector<std::size_t> near(const Model &m)
{
	std::vector<std::size_t> all;
	const auto add = [&m, &all](const Obj *o) {
		const auto i = static_cast<std::size_t>(o - m.objs.data());
		if (std::ranges::find(all, i) == all.end()) {
			all.push_back(i);
		}
	};
	for (const auto &[side, range] :
	     {std::pair {m.src, Range {0, toEnd}}, {m.dst, m.dstRange}}) {
		std::vector<Path> ways;
		std::size_t room = 400;
		Path way {{&at(m, side), Step::opened, range, false, 1}};
		static_cast<void>(paths(m, way, ways, room));
		for (const Path &p : ways) {
			for (const Hop &h : p) {
				add(h.obj);
			}
		}
	}
	for (const Shown &x : shown(m)) {
		add(x.obj);
	}
	return all;
}

// One to three looks made to fail, of any object at any depth, most of
// them where the two sides lie; or many at once.
void Maker::fail(Model &m)
{
	const auto looks = [](const Obj &o) {
		std::vector<unsigned> can {failUnder};
		if (isBlock(o)) {
			can.insert(can.end(), {failParts, failClaim, failSeen});
		}
		if (o.type == Type::loop) {
			can.push_back(failShows);
		}
		if (o.type == Type::file) {
			can.push_back(failFile);
		}
		return can;
	};
	if (chance(8)) {
		// Many at once, as without sysfs or with too few descriptors.
		for (Obj &o : m.objs) {
			for (const unsigned bit : looks(o)) {
				o.fails |= chance(3) ? bit : 0U;
			}
		}
		m.failListing = chance(3);
		m.failOthers = chance(3);
		return;
	}
	const std::vector<std::size_t> close = near(m);
	for (std::uint64_t k = pick(1, 3); k > 0; --k) {
		if (chance(10)) {
			m.failListing = true;
			continue;
		}
		if (chance(10)) {
			m.failOthers = true;
			continue;
		}
		Obj &o =
		    m.objs[chance(4) ? pick(0, m.objs.size() - 1) : any(close)];
		o.fails |= any(looks(o));
	}
}

// ---- A stack readably, and the check of one.

const char *name(Refusal r)
{
	switch (r) {
	case Refusal::none:
		return "copy";
	case Refusal::sameFile:
		return "same file";
	case Refusal::overwrites:
		return "overwrites";
	case Refusal::sharedUnseen:
		return "cannot tell whether shared";
	case Refusal::inUse:
		return "in use";
	case Refusal::otherInUse:
		return "other in use";
	case Refusal::useUnseen:
		return "cannot tell whether in use";
	case Refusal::listUnseen:
		return "cannot list all that shows the bytes";
	}
	return "?";
}

const char *name(Step s)
{
	switch (s) {
	case Step::opened:
		return "opened";
	case Step::loop:
		return "loop";
	case Step::partition:
		return "partition";
	case Step::fileSystem:
		return "file system";
	case Step::face:
		return "face";
	}
	return "?";
}

const char *name(Holder h)
{
	switch (h) {
	case Holder::none:
		return "";
	case Holder::mounted:
		return "mounted";
	case Holder::swap:
		return "swap";
	case Holder::btrfs:
		return "btrfs member";
	case Holder::exclusive:
		return "open exclusively";
	case Holder::holder:
		return "holder";
	}
	return "?";
}

std::string show(const Model &m)
{
	std::string s;
	std::array<char, 256> line {};
	for (const Obj &o : m.objs) {
		static_cast<void>(std::snprintf(
		    line.data(), line.size(), "  %-16s %u:%u", o.name.c_str(),
		    major(o.object.dev), minor(o.object.dev)));
		s += line.data();
		if (o.object.ino != 0) {
			s += " #" + std::to_string(o.object.ino);
		}
		if (o.size != 0) {
			s += ", " + std::to_string(o.size) + " bytes";
		}
		for (const Link &l : o.below) {
			const Obj *b = find(m, l.object);
			s += ", on " + (b != nullptr ? b->name : "?") + " " +
			     text(l.window) + " (" + name(l.via) + ")";
		}
		if (o.holder != Holder::none) {
			s += std::string(", ") + name(o.holder);
		}
		if (isBlock(o) && busy(m, o)) {
			s += ", busy";
		}
		const std::vector<std::pair<unsigned, const char *>> looks {
		    {failUnder, "under"},      {failParts, "partitionsOf"},
		    {failShows, "shows"},      {failClaim, "claimOf"},
		    {failSeen, "seenClaimed"}, {failFile, "fileInUse"}};
		for (const auto &[bit, look] : looks) {
			if ((o.fails & bit) != 0) {
				s += std::string(", ") + look + " cannot tell";
			}
		}
		s += "\n";
	}
	if (m.failListing) {
		s += "  the loop listing cannot tell\n";
	}
	s += std::string("  othersHold: ") +
	     (m.failOthers   ? "cannot tell"
	      : m.othersNone ? "none"
	                     : "found") +
	     "\n";
	s += "  source " + at(m, m.src).name + " [0, end), destination " +
	     at(m, m.dst).name + " " + text(m.dstRange) + "\n";
	return s;
}

// How one stack went: the guard's verdict, the model's first, and whether
// the guard's stands (with every look answered, it is the model's; with
// looks made to fail, it is no copy where the model refuses). `what` says
// it readably. A stack with more paths than the model follows is not
// counted.
struct Outcome {
	bool counted;
	bool stands;
	Refusal guard;
	Refusal model;
	std::string what;
	bool again = false; // the rest was checked too
};

// A device that shows the written bytes and that another could claim while
// the copy writes, or "": each is held, or a partition of a held disk, or a
// disk with a held partition (none can claim it whole), or a disk busy
// through its partitions, whose free ones written over are held.
std::string unheld(const Model &m)
{
	const auto held = [](const Object &o) {
		return std::ranges::any_of(
		    fake::held(), [&o](const Object &h) { return same(h, o); });
	};
	for (const Shown &x : shown(m)) {
		const Obj &o = *x.obj;
		if (!isBlock(o) || held(o.object) ||
		    (o.type == Type::partition && held(o.below[0].object))) {
			continue;
		}
		const std::vector<const Obj *> parts = partitions(m, o);
		if (std::ranges::any_of(
		        parts,
		        [&held](const Obj *p) { return held(p->object); }) ||
		    (!parts.empty() && busy(m, o))) {
			continue;
		}
		return o.name;
	}
	return "";
}

// One check of the bytes m.dstRange, with the claims the run holds so far.
bool judge(const Model &m, const Truth &t, bool failing, Claims &claims,
           Outcome &o)
{
	const Side src {m.src, 4, {0, toEnd}};
	const Side dst {m.dst, 3, m.dstRange};
	const Verdict &v = guard(src, dst, claims);
	const std::string named = v.name.data();
	o.guard = v.refusal;
	o.model = t.allowed[0];
	o.what += "  check of " + text(m.dstRange) + ": guard " +
	          name(v.refusal) + (named.empty() ? "" : " (" + named + ")") +
	          "; model";
	for (const Refusal r : t.allowed) {
		o.what += std::string(" ") + name(r);
	}
	o.what += "\n" + t.why;
	if (failing) {
		return o.model == Refusal::none || v.refusal != Refusal::none;
	}
	if (std::ranges::find(t.allowed, v.refusal) == t.allowed.end()) {
		return false;
	}
	if (v.refusal == Refusal::none) {
		const std::string loose = unheld(m);
		o.what += loose.empty() ? "" : "  " + loose + " is not held\n";
		return loose.empty();
	}
	// An in-use verdict names one that is, and says why; the others
	// name nothing.
	if (v.refusal != Refusal::inUse && v.refusal != Refusal::otherInUse) {
		return named.empty();
	}
	return std::ranges::find(t.culprits, std::pair {named, v.why.why}) !=
	       t.culprits.end();
}

// The check before the copy, and where it lets the copy start, the check
// of the rest of a source that grows past the checked bytes, with the
// claims the first one took.
Outcome run(const Model &m, bool failing)
{
	Truth t;
	if (!truth(m, t)) {
		return {false, true, Refusal::none, Refusal::none, "", false};
	}
	fake::set(facts(m), answers(m));
	static Claims claims;
	claims.held.count = 0;
	Outcome o {true, true, Refusal::none, Refusal::none, "", false};
	o.stands = judge(m, t, failing, claims, o);
	Model rest = m;
	rest.dstRange = {m.dstRange.to, toEnd};
	Truth more;
	if (!o.stands || o.guard != Refusal::none || m.dstRange.to == toEnd ||
	    !truth(rest, more)) {
		return o;
	}
	const Refusal guardFirst = o.guard;
	const Refusal modelFirst = o.model;
	o.again = true;
	o.stands = judge(rest, more, failing, claims, o);
	o.guard = guardFirst;
	o.model = modelFirst;
	return o;
}

// ---- Smaller stacks that still fail, for the report.

// m less the object i and all that lies on it; false when that takes a
// side away.
bool without(const Model &m, std::size_t i, Model &less)
{
	std::vector<Object> gone {m.objs[i].object};
	less = m;
	less.objs.clear();
	for (const Obj &o : m.objs) {
		const bool on =
		    std::ranges::any_of(o.below, [&gone](const Link &l) {
			    return std::ranges::any_of(
			        gone, [&l](const Object &g) {
				        return same(g, l.object);
			        });
		    });
		if (on || same(o.object, m.objs[i].object)) {
			gone.push_back(o.object);
		} else {
			less.objs.push_back(o);
		}
	}
	return find(less, less.src) != nullptr &&
	       find(less, less.dst) != nullptr;
}

// m with the loop device i taken out of a stack of loop devices: each loop
// device over it shows the same bytes of what it lies on. False where
// something else lies on it, or it is a side.
bool bypassed(const Model &m, std::size_t i, Model &less)
{
	const Obj &x = m.objs[i];
	if (x.type != Type::loop || same(x.object, m.src) ||
	    same(x.object, m.dst)) {
		return false;
	}
	less = m;
	less.objs.erase(less.objs.begin() + static_cast<std::ptrdiff_t>(i));
	const Link under = x.below[0];
	const std::uint64_t length = under.window.to - under.window.from;
	for (Obj &o : less.objs) {
		for (Link &l : o.below) {
			if (!same(l.object, x.object)) {
				continue;
			}
			if (l.via != Step::loop) {
				return false;
			}
			l = {under.object,
			     Step::loop,
			     {under.window.from +
			          std::min(l.window.from, length),
			      under.window.from +
			          std::min(l.window.to, length)}};
		}
	}
	return true;
}

// m with one member less of a btrfs of several.
bool fewer(const Model &m, std::size_t i, std::size_t member, Model &less)
{
	if (m.objs[i].type != Type::btrfs || m.objs[i].below.size() < 2 ||
	    member >= m.objs[i].below.size()) {
		return false;
	}
	less = m;
	std::vector<Link> &b = less.objs[i].below;
	b.erase(b.begin() + static_cast<std::ptrdiff_t>(member));
	return true;
}

Model smallest(Model m, bool failing)
{
	const auto stillFails = [failing](const Model &x) {
		return !run(x, failing).stands;
	};
	for (bool smaller = true; smaller;) {
		smaller = false;
		for (std::size_t i = m.objs.size(); i-- > 0;) {
			Model less;
			if ((without(m, i, less) && stillFails(less)) ||
			    (bypassed(m, i, less) && stillFails(less)) ||
			    (fewer(m, i, 0, less) && stillFails(less)) ||
			    (fewer(m, i, 1, less) && stillFails(less)) ||
			    (fewer(m, i, 2, less) && stillFails(less))) {
				m = less;
				smaller = true;
			}
		}
		for (std::size_t i = 0; i < m.objs.size(); ++i) {
			for (unsigned bit = 1; bit <= failFile; bit <<= 1U) {
				Model less = m;
				less.objs[i].fails &= ~bit;
				if ((m.objs[i].fails & bit) != 0 &&
				    stillFails(less)) {
					m = less;
					smaller = true;
				}
			}
			Model less = m;
			less.objs[i].holder = Holder::none;
			if (m.objs[i].holder != Holder::none &&
			    !m.objs[i].hasFs && stillFails(less)) {
				m = less;
				smaller = true;
			}
		}
		for (bool Model::*flag :
		     {&Model::failListing, &Model::failOthers}) {
			Model less = m;
			less.*flag = false;
			if (m.*flag && stillFails(less)) {
				m = less;
				smaller = true;
			}
		}
	}
	return m;
}

// ---- The two properties.

std::uint64_t fromEnv(const char *name, std::uint64_t otherwise)
{
	const char *s = std::getenv(name);
	return s != nullptr && *s != '\0' ? std::strtoull(s, nullptr, 10)
	                                  : otherwise;
}

std::uint64_t runSeed()
{
	static const std::uint64_t seed = fromEnv(
	    "VASTREL_MODEL_SEED",
	    static_cast<std::uint64_t>(
	        std::chrono::system_clock::now().time_since_epoch().count()));
	return seed;
}

constexpr std::size_t classes = 8;

std::string tally(const char *who, const std::vector<std::uint64_t> &n)
{
	std::string s = std::string("  ") + who + ":";
	for (std::size_t r = 0; r < classes; ++r) {
		if (n[r] != 0) {
			s += std::string(" ") + name(static_cast<Refusal>(r)) +
			     " " + std::to_string(n[r]) + ",";
		}
	}
	s.back() = '\n';
	return s;
}

void check(bool failing)
{
	const std::uint64_t seed = runSeed();
	const std::uint64_t stacks = fromEnv("VASTREL_MODEL_STACKS", 30000);
	std::printf("model seed %" PRIu64 " (VASTREL_MODEL_SEED=%" PRIu64
	            " repeats it), %" PRIu64 " stacks\n",
	            seed, seed, stacks);
	// Seen even if the run dies.
	static_cast<void>(std::fflush(stdout));
	std::uint64_t skipped = 0;
	std::uint64_t again = 0;
	std::vector<std::uint64_t> byModel(classes);
	std::vector<std::uint64_t> byGuard(classes);
	for (std::uint64_t k = 0; k < stacks; ++k) {
		Maker maker(seed ^ (failing ? 0x5bd1e995U : 0) ^ (k << 20U));
		Model m = maker.make();
		if (failing) {
			maker.fail(m);
		}
		const Outcome o = run(m, failing);
		if (!o.counted) {
			++skipped;
			continue;
		}
		++byModel[static_cast<std::size_t>(o.model)];
		++byGuard[static_cast<std::size_t>(o.guard)];
		again += o.again ? 1U : 0U;
		if (o.stands) {
			continue;
		}
		const Model small = smallest(m, failing);
		ADD_FAILURE() << "seed " << seed << ", stack " << k << ":\n"
		              << show(m) << o.what << "smallest that fails:\n"
		              << show(small) << run(small, failing).what;
		return;
	}
	std::printf("%s%s  %" PRIu64 " copies checked again for a source that "
	            "grows, %" PRIu64 " stacks with more paths than followed\n",
	            tally("model", byModel).c_str(),
	            tally("guard", byGuard).c_str(), again, skipped);
}

TEST(Model, EveryLookAnsweredTheVerdictIsTheModels)
{
	check(false);
}

TEST(Model, LooksMadeToFailNeverACopyTheModelRefuses)
{
	check(true);
}

} // namespace
