// SPDX-License-Identifier: MIT
//
// The storage decisions against a model of the same facts. Stacks of disks,
// partitions, loop devices, file systems, btrfs, files, mounts, swap and
// claims are built over the fake system, and each verdict is compared with
// what the model says from the bytes each object shows of the base images
// (the disks, and the files themselves): the two sides share storage where
// they show a byte in common that no file system keeps apart, and the copy
// would overwrite something in use where an object in use shows a byte the
// kernel writes. The model knows the true stack and calls none of the
// decisions' functions. Every stack of a few objects over a small
// vocabulary is checked, and random stacks from a printed seed:
// VASTREL_MODEL_SEED runs a seed again, VASTREL_MODEL_STACKS sets how many
// random stacks each property checks.

#include "../src/guard.hpp"
#include "fake_looks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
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

constexpr std::uint64_t sector = 512;

struct Obj {
	std::string name;
	Type type;
	Object object;
	std::uint64_t size = 0;     // bytes it holds; 0 for a file system
	std::vector<Link> below {}; // what it lies on
	Holder holder = Holder::none;
	bool hasFs = false; // a file system lies on the device
	bool raced = false; // free when tested, claimed by another before the
	                    // run holds it
	bool inner = false; // a loop device inside a tower, no side of a
	                    // small stack
	unsigned fails = 0;
};

// The numbers given out so far, so that each object has its own.
struct Counts {
	unsigned disks = 0;
	unsigned loops = 0;
	unsigned loopParts = 0;
	unsigned fileSystems = 0;
	unsigned inodes = 0;
};

struct Model {
	std::vector<Obj> objs;
	Object src {};
	Object dst {};
	Range dstRange {};
	bool othersNone = false; // no other holds the destination file
	bool failListing = false;
	bool failOthers = false;
	std::uint64_t order = 0; // the fake lists its facts as made, or
	                         // shuffled from this
	Counts counts {};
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

// A file system with no device of its own: no level of storage.
bool isFs(const Obj &o)
{
	return o.type == Type::tmpfs || o.type == Type::btrfs;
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
	return below + (isFs(o) ? 0 : 1);
}

// ---- Building a stack, one object at a time.

std::size_t addDisk(Model &m, std::uint64_t size)
{
	const unsigned n = m.counts.disks++;
	const std::string name =
	    n < 26 ? std::string("sd") + static_cast<char>('a' + n)
	           : "sd" + std::to_string(n);
	m.objs.push_back(
	    {name, Type::disk, {Kind::block, makedev(8, 16 * n), 0}, size});
	return m.objs.size() - 1;
}

// A file on a file system: on its device, or on the file system itself
// where it has none.
std::size_t addFile(Model &m, std::size_t fs, std::uint64_t size)
{
	const Object on = m.objs[fs].object;
	const unsigned n = ++m.counts.inodes;
	// Built up piece by piece, which GCC's -Wrestrict takes.
	std::string name = "f";
	name += std::to_string(n);
	name += "@";
	name += m.objs[fs].name;
	m.objs.push_back({name,
	                  Type::file,
	                  {Kind::file, on.dev, n},
	                  size,
	                  {{on, Step::fileSystem, {0, toEnd}}}});
	return m.objs.size() - 1;
}

std::size_t addTmpfs(Model &m)
{
	const unsigned n = m.counts.fileSystems++;
	m.objs.push_back({"tmpfs" + std::to_string(n),
	                  Type::tmpfs,
	                  {Kind::fileSystem, makedev(0, 40 + n), 0}});
	return m.objs.size() - 1;
}

// A partition on a whole device, within it and apart from the others.
void addPartition(Model &m, std::size_t whole, Range window)
{
	const Obj &on = m.objs[whole];
	const std::size_t k = partitions(m, on).size() + 1;
	const bool loopDisk = on.type == Type::loop;
	const Object o {Kind::block,
	                loopDisk ? makedev(259, m.counts.loopParts++)
	                         : on.object.dev + k,
	                0};
	Obj p {on.name + (loopDisk ? "p" : "") + std::to_string(k),
	       Type::partition,
	       o,
	       window.to - window.from,
	       {{on.object, Step::partition, window}}};
	m.objs.push_back(p);
}

// A loop device showing `window` of a file or device: to its end where
// the window has none.
void addLoop(Model &m, std::size_t backing, Range window)
{
	const Obj &b = m.objs[backing];
	const std::uint64_t size = window.to != toEnd ? window.to - window.from
	                           : b.size > window.from ? b.size - window.from
	                                                  : 0;
	const unsigned n = m.counts.loops++;
	Obj l {"loop" + std::to_string(n),
	       Type::loop,
	       {Kind::block, makedev(7, n), 0},
	       size,
	       {{b.object, Step::loop, window}}};
	m.objs.push_back(l);
}

// ext4 on a free device, mounted; its files lie somewhere on it.
void addExt4(Model &m, std::size_t device)
{
	m.objs[device].hasFs = true;
	m.objs[device].holder = Holder::mounted;
}

// A mounted btrfs over free devices.
std::size_t addBtrfs(Model &m, const std::vector<std::size_t> &members)
{
	const unsigned n = m.counts.fileSystems++;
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
	return m.objs.size() - 1;
}

// ---- The facts the fake shows, and how its looks go.

Look failed(unsigned fails, unsigned bit, Look look)
{
	return (fails & bit) != 0 ? Look::cannotTell : look;
}

std::uint64_t mix(std::uint64_t &state)
{
	state += 0x9e3779b97f4a7c15U;
	std::uint64_t z = state;
	z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
	z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
	return z ^ (z >> 31U);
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
		f.taken = o.raced;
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
	// The system lists partitions and loop devices in an order of its
	// own.
	std::uint64_t state = m.order;
	for (std::size_t i = all.size(); m.order != 0 && i > 1; --i) {
		std::swap(all[i - 1], all[mix(state) % i]);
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

// ---- The oracle: the bytes of the base images each object shows.
//
// A disk's bytes and a file's bytes are base images. A loop device or a
// partition shows a window of what it lies on, cut at that one's end; a
// file lies somewhere on each device of its file system, placed there by
// that file system, which keeps its files apart, and the bytes of one file
// too. An object is viewed down every path from it, each object reached
// with the bytes of it shown.

constexpr std::size_t levels = 16; // followed down each side
constexpr std::size_t mostSeen = 4000;
constexpr std::size_t mostFollowed = 400;
constexpr std::size_t top = std::numeric_limits<std::size_t>::max();

std::uint64_t plus(std::uint64_t a, std::uint64_t b)
{
	return a > toEnd - b ? toEnd : a + b;
}

bool meet(const Range &a, const Range &b)
{
	return a.from < a.to && b.from < b.to && a.from < b.to && b.from < a.to;
}

Range cap(const Range &a, const Range &b)
{
	const std::uint64_t from = std::max(a.from, b.from);
	const std::uint64_t to = std::min(a.to, b.to);
	return from < to ? Range {from, to} : Range {0, 0};
}

// The bytes an object has: a device's size, all of a file, and all of a
// loop device that shows its backing to the end, however far that grows.
Range extent(const Obj &o)
{
	if (o.type == Type::loop && o.below[0].window.to == toEnd) {
		return {0, toEnd};
	}
	return isBlock(o) ? Range {0, o.size} : Range {0, toEnd};
}

// Where the bytes r of an object that shows the window w of another lie in
// that other.
Range within(const Range &r, const Range &w)
{
	if (r.from >= r.to) {
		return {0, 0};
	}
	return cap({plus(w.from, r.from), plus(w.from, r.to)}, w);
}

// A file system's placing of a file's bytes: those bytes lie somewhere
// on its devices, apart from every other file's and from its other bytes.
struct Placed {
	const Obj *fs;
	const Obj *file;
	Range bytes;
};

// An object reached down one path, with the bytes of it shown, the file
// systems that placed them on the way, its level (the side is 1), whether
// only loop devices lie on the way, and whether a link of it leads past
// the levels followed.
struct Seen {
	const Obj *obj;
	Range bytes;
	std::vector<Placed> by;
	std::size_t level;
	bool loopsOnly;
	std::size_t parent;
	bool cut = false;
};
using View = std::vector<Seen>;

bool isBase(const Seen &s)
{
	return s.obj->type == Type::file || s.obj->below.empty();
}

bool followed(const Seen &s)
{
	return s.level <= levels;
}

// NOLINTNEXTLINE(misc-no-recursion): as deep as the stack, which is finite
bool unfold(const Model &m, View &v, std::size_t i)
{
	for (const Link &l : v[i].obj->below) {
		const Obj &b = at(m, l.object);
		const Seen &up = v[i];
		Seen s {&b,
		        {0, 0},
		        up.by,
		        up.level + (isFs(b) ? 0 : 1),
		        up.loopsOnly && l.via == Step::loop,
		        i};
		if (l.via == Step::fileSystem) {
			s.bytes = up.bytes.from < up.bytes.to ? extent(b)
			                                      : Range {0, 0};
			if (up.obj->type == Type::file) {
				s.by.push_back({&b, up.obj, up.bytes});
			}
		} else {
			s.bytes = cap(within(up.bytes, l.window), extent(b));
		}
		v[i].cut = v[i].cut || s.level > levels;
		if (v.size() == mostSeen) {
			return false;
		}
		v.push_back(s);
		if (!unfold(m, v, v.size() - 1)) {
			return false;
		}
	}
	return true;
}

// Every path down from o, showing the bytes r of it; false when there are
// more than the model follows.
bool view(const Model &m, const Object &o, const Range &r, View &v)
{
	const Obj &x = at(m, o);
	v = {{&x, cap(r, extent(x)), {}, 1, true, top}};
	return unfold(m, v, 0);
}

std::size_t followedCount(const View &v)
{
	return static_cast<std::size_t>(std::ranges::count_if(v, followed));
}

// Whether one file system keeps the two apart: two files of it, or two
// byte ranges of one file.
bool apart(const std::vector<Placed> &a, const std::vector<Placed> &b)
{
	return std::ranges::any_of(a, [&b](const Placed &x) {
		return std::ranges::any_of(b, [&x](const Placed &y) {
			return x.fs == y.fs &&
			       (x.file != y.file || !meet(x.bytes, y.bytes));
		});
	});
}

bool overlap(const Seen &a, const Seen &b)
{
	return a.obj == b.obj && meet(a.bytes, b.bytes) && !apart(a.by, b.by);
}

// The first pair of objects reached, one from each view, that both pass
// `which` and show a byte in common.
template <typename Which>
std::pair<const Seen *, const Seen *> common(const View &s, const View &d,
                                             Which which)
{
	for (const Seen &a : s) {
		if (!which(a)) {
			continue;
		}
		for (const Seen &b : d) {
			if (which(b) && overlap(a, b)) {
				return {&a, &b};
			}
		}
	}
	return {nullptr, nullptr};
}

// What the model says, and why.
struct Truth {
	std::vector<Refusal> allowed; // the verdicts it takes, the likeliest
	                              // first
	// What an in-use verdict may name ("" for the destination), and the
	// reason it gives for each.
	std::vector<std::pair<std::string, Why>> culprits;
	std::string why;
	bool odd = false;      // the model contradicts itself
	bool byShared = false; // decided by shared storage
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

// Whether a path of `s` runs past the levels followed, showing bytes
// there, and reaches no object on its way that the other side reaches
// within them: nothing followed tells the two apart, and what lies deeper
// may be the other's storage.
bool untold(const View &s, const View &d)
{
	if (d[0].bytes.from >= d[0].bytes.to) {
		return false;
	}
	for (std::size_t k = 0; k < s.size(); ++k) {
		if (!s[k].cut || !followed(s[k]) ||
		    s[k].bytes.from >= s[k].bytes.to) {
			continue;
		}
		bool met = false;
		for (std::size_t i = k; i != top && !met; i = s[i].parent) {
			met = std::ranges::any_of(d, [&](const Seen &x) {
				return followed(x) && x.obj == s[i].obj;
			});
		}
		if (!met) {
			return true;
		}
	}
	return false;
}

// Whether the two sides share storage, as far as the levels followed can
// tell; true when that decides the verdict. One object opened twice is
// the same file. Storage shared within the levels followed is the same
// file where both reach it through loop devices alone, else overwritten;
// shared only deeper, or perhaps shared deeper, cannot be told. `deep`:
// a side runs past the levels, which allows "cannot tell" besides.
bool sharing(const Model &m, const View &s, const View &d, Truth &t, bool &deep)
{
	if (same(m.src, m.dst)) {
		t.allowed = {Refusal::sameFile};
		t.why += "  the two sides are one object\n";
		return true;
	}
	const auto truly = common(s, d, isBase);
	const auto seen = common(s, d, followed);
	t.odd = seen.first != nullptr && truly.first == nullptr;
	if (truly.first != nullptr) {
		t.why += "  both show " + truly.first->obj->name + " " +
		         text(truly.first->bytes) + " and " +
		         text(truly.second->bytes) + "\n";
		if (seen.first == nullptr) {
			t.allowed = {Refusal::sharedUnseen};
			t.why += "  only past 16 levels\n";
		} else if (common(s, d, [](const Seen &x) {
			           return followed(x) && x.loopsOnly;
		           }).first != nullptr) {
			t.allowed = {Refusal::sameFile};
		} else {
			t.allowed = {Refusal::overwrites};
		}
		return true;
	}
	const auto isCut = [](const Seen &x) { return followed(x) && x.cut; };
	deep = std::ranges::any_of(s, isCut) || std::ranges::any_of(d, isCut);
	if (untold(s, d) || untold(d, s)) {
		t.allowed = {Refusal::sharedUnseen};
		t.why += "  a side runs past 16 levels where nothing tells "
		         "the two apart\n";
		return true;
	}
	return false;
}

// The bytes of the destination the kernel writes, as the in-use test
// compares them.
Range writes(const Model &m)
{
	return m.dstRange;
}

// The base bytes the kernel writes: down loop devices and partitions to a
// disk or a file. A file's bytes are written by its file system, where it
// places them on a device it holds itself.
View written(const Model &m)
{
	View v;
	View all;
	static_cast<void>(view(m, m.dst, writes(m), all));
	for (const Seen &s : all) {
		if (isBase(s) && s.by.empty() && s.bytes.from < s.bytes.to) {
			v.push_back(s);
		}
	}
	return v;
}

// Whether o shows a byte of w.
bool shows(const Model &m, const Obj &o, const View &w)
{
	View v;
	if (!view(m, o.object, extent(o), v)) {
		return true;
	}
	return std::ranges::any_of(v, [&w](const Seen &x) {
		return isBase(x) && std::ranges::any_of(w, [&x](const Seen &y) {
			       return overlap(x, y);
		       });
	});
}

// Whether o is claimed as the system lets it be told, and why: its own
// claim; a partition of a claimed disk, which no exclusive open can tell
// from its own; a disk whose partitions are all busy, one of them with no
// claim that shows, which is as a disk claimed itself.
bool apparent(const Model &m, const Obj &o, Why &reason)
{
	reason = Why::exclusive;
	if (o.holder != Holder::none) {
		reason = o.type == Type::file || visible(o.holder)
		             ? why(o.holder)
		             : Why::exclusive;
		return true;
	}
	if (o.type == Type::partition) {
		return at(m, o.below[0].object).holder != Holder::none;
	}
	const std::vector<const Obj *> parts = partitions(m, o);
	return isBlock(o) && !parts.empty() &&
	       std::ranges::all_of(
	           parts,
	           [](const Obj *p) { return p->holder != Holder::none; }) &&
	       std::ranges::any_of(
	           parts, [](const Obj *p) { return !visible(p->holder); });
}

std::string nameOf(const Obj &o)
{
	return o.type == Type::file ? o.name : "/dev/" + o.name;
}

bool sideBySide(const Obj &o)
{
	return o.type == Type::partition || o.type == Type::loop;
}

// Whether another in use that lies on the same object as c comes before c
// there: the report names the first along the way, unless the destination
// lies on one of the two.
bool preceded(const Obj &c, const std::vector<const Obj *> &found,
              const View &under)
{
	const auto onWay = [&under](const Obj *o) {
		return std::ranges::any_of(under, [o](const Seen &s) {
			return s.obj == o && s.by.empty();
		});
	};
	if (!sideBySide(c) || onWay(&c)) {
		return false;
	}
	return std::ranges::any_of(found, [&](const Obj *x) {
		return x != &c && sideBySide(*x) && !onWay(x) &&
		       same(x->below[0].object, c.below[0].object) &&
		       x->below[0].window.from < c.below[0].window.from;
	});
}

// In use: the destination claimed; else any object claimed that shows a
// byte written, the first along the way of those side by side; else a
// device that shows one and was claimed by another since its test, which
// the run finds when it holds it.
void inUse(const Model &m, Truth &t)
{
	const View w = written(m);
	if (w.empty()) {
		t.allowed.insert(t.allowed.begin(), Refusal::none);
		return;
	}
	Why reason = Why::exclusive;
	if (apparent(m, at(m, m.dst), reason)) {
		t.allowed.insert(t.allowed.begin(), Refusal::inUse);
		t.culprits = {{"", reason}};
		t.why += "  the destination is claimed\n";
		return;
	}
	std::vector<const Obj *> found;
	for (const Obj &o : m.objs) {
		if (!isFs(o) && apparent(m, o, reason) && shows(m, o, w)) {
			found.push_back(&o);
		}
	}
	View under;
	static_cast<void>(view(m, m.dst, writes(m), under));
	for (const Obj *o : found) {
		static_cast<void>(apparent(m, *o, reason));
		t.why += "  " + o->name + " shows a byte written and is " +
		         "claimed\n";
		if (!preceded(*o, found, under)) {
			t.culprits.emplace_back(nameOf(*o), reason);
		}
	}
	for (const Obj &o : m.objs) {
		if (found.empty() && o.raced && shows(m, o, w)) {
			t.why += "  " + o.name + " shows a byte written and " +
			         "is claimed after its test\n";
			t.culprits.emplace_back(nameOf(o), Why::exclusive);
		}
	}
	t.allowed.insert(t.allowed.begin(), t.culprits.empty()
	                                        ? Refusal::none
	                                        : Refusal::otherInUse);
}

// What the model says of the copy, on the true stack (the failed looks are
// not its concern); false when it has too many paths to follow.
bool truth(const Model &m, Truth &t)
{
	View s;
	View d;
	if (!view(m, m.src, {0, toEnd}, s) || !view(m, m.dst, m.dstRange, d) ||
	    followedCount(s) > mostFollowed ||
	    followedCount(d) > mostFollowed) {
		return false;
	}
	bool deep = false;
	if (sharing(m, s, d, t, deep)) {
		t.byShared = true;
		return true;
	}
	inUse(m, t);
	if (deep) {
		t.allowed.push_back(Refusal::sharedUnseen);
		t.why += "  a side runs past 16 levels\n";
	}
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
	// Sides made to be told apart, or not, where they meet.
	std::vector<std::pair<std::size_t, std::size_t>> pairs;

	std::uint64_t next() { return mix(rng); }
	std::uint64_t pick(std::uint64_t lo, std::uint64_t hi)
	{
		const std::uint64_t span = hi - lo + 1;
		return lo + (span == 0 ? next() : next() % span);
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
		return isBlock(o) && o.size > 0 && !o.hasFs && !o.raced &&
		       !busy(m, o) && depth(m, o) < deepest;
	}
	static constexpr std::size_t deepest = 9;

	// A byte offset near x: on it, or a byte or a sector to either side.
	std::uint64_t nudge(std::uint64_t x)
	{
		const std::uint64_t d = chance(3) ? 0 : chance(2) ? 1 : sector;
		if (chance(2)) {
			return x >= d ? x - d : 0;
		}
		return plus(x, d);
	}

	void tmpfs(Model &m);
	void disk(Model &m);
	void partition(Model &m);
	void partitionsOn(Model &m, std::size_t whole);
	void loop(Model &m);
	void loopOver(Model &m, std::size_t backing);
	void tower(Model &m);
	void window(Model &m);
	void image(Model &m);
	void ext4(Model &m);
	void ext4On(Model &m, std::size_t device);
	void btrfs(Model &m);
	void btrfsOver(Model &m, const std::vector<std::size_t> &members);
	void nest(Model &m);
	void mirror(Model &m);
	void memberWindow(Model &m);
	void rejoin(Model &m);
	void overPartition(Model &m);
	void claim(Model &m);
	void claimsSideBySide(Model &m);
	void race(Model &m);
	void fileInUse(Model &m);
	static std::vector<std::uint64_t> edges(const Model &m, const Obj &dst);
	Range range(const Model &m, const Obj &dst);
	void sides(Model &m);
};

void Maker::tmpfs(Model &m)
{
	const std::size_t fs = addTmpfs(m);
	for (std::uint64_t i = pick(1, 3); i > 0; --i) {
		const std::uint64_t odd = chance(4) ? pick(1, sector - 1) : 0;
		addFile(m, fs, pick(0, 64) * sector + odd);
	}
}

void Maker::disk(Model &m)
{
	addDisk(m, pick(8, 64) * sector);
}

// Partitions on a whole device that has none: apart, with gaps, within
// it, as the kernel takes them.
void Maker::partition(Model &m)
{
	const std::vector<std::size_t> wholes = which(m, [&m](const Obj &o) {
		return (o.type == Type::disk || o.type == Type::loop) &&
		       o.size >= sector && partitions(m, o).empty() &&
		       depth(m, o) < deepest;
	});
	if (!wholes.empty()) {
		partitionsOn(m, any(wholes));
	}
}

void Maker::partitionsOn(Model &m, std::size_t whole)
{
	const std::uint64_t size = m.objs[whole].size;
	std::uint64_t at = pick(0, 3) * sector;
	for (std::uint64_t k = pick(1, 3); k > 0; --k) {
		const std::uint64_t start =
		    at + (chance(2) ? 0 : pick(0, 3)) * sector;
		const std::uint64_t length = pick(1, 16) * sector;
		if (start + length > size) {
			break;
		}
		addPartition(m, whole, {start, start + length});
		at = start + length;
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

void Maker::loopOver(Model &m, std::size_t backing)
{
	const std::uint64_t size = m.objs[backing].size;
	std::uint64_t offset =
	    chance(3) ? 0 : pick(0, (size - 1) / sector) * sector;
	if (chance(8) && offset + 1 < size) {
		offset += pick(1, std::min(size - offset - 1, sector - 1));
	}
	const std::uint64_t left = (size - offset) / sector;
	Range w {offset, toEnd};
	if (chance(4) || left == 0) {
		w.to = toEnd; // shows the backing to its end
	} else if (chance(2)) {
		w.to = offset + pick(1, left) * sector;
	} else {
		w.to = offset + left * sector;
	}
	if (chance(25)) {
		w.to = offset; // an offset past the end of the backing
	}
	addLoop(m, backing, w);
}

// Loop devices stacked one over the other, the top near the levels
// followed: on them, a byte past them, or deeper.
void Maker::tower(Model &m)
{
	const std::vector<std::size_t> backings = which(m, [](const Obj &o) {
		return (o.type == Type::file || isBlock(o)) &&
		       o.size >= 4 * sector;
	});
	if (backings.empty()) {
		return;
	}
	const std::size_t base = any(backings);
	std::size_t below = base;
	const std::size_t goal = pick(levels - 3, levels + 3);
	for (std::size_t d = depth(m, m.objs[below]); d < goal; ++d) {
		const std::uint64_t size = m.objs[below].size;
		if (size < sector) {
			break;
		}
		const std::uint64_t from = chance(5) ? sector : 0;
		addLoop(
		    m, below,
		    {std::min(from, size - sector), chance(4) ? toEnd : size});
		below = m.objs.size() - 1;
	}
	// The top against its base, against a window over its base beside
	// or over what it shows, and against a file apart.
	pairs.emplace_back(below, base);
	loopOver(m, base);
	pairs.emplace_back(below, m.objs.size() - 1);
	pairs.emplace_back(addFile(m, addTmpfs(m), pick(1, 16) * sector),
	                   below);
}

// A loop device over a partition, or a window of its disk over it, at its
// edges or a byte or a sector past them.
void Maker::window(Model &m)
{
	const std::vector<std::size_t> parts = which(m, [&m](const Obj &o) {
		return o.type == Type::partition && depth(m, o) < deepest;
	});
	if (parts.empty()) {
		return;
	}
	const std::size_t p = any(parts);
	if (chance(2)) {
		loopOver(m, p);
		return;
	}
	const Range r = m.objs[p].below[0].window;
	const Obj &disk = at(m, m.objs[p].below[0].object);
	const std::uint64_t from = nudge(r.from);
	const std::uint64_t to = std::min(disk.size, nudge(r.to));
	if (from < to) {
		addLoop(m, static_cast<std::size_t>(&disk - m.objs.data()),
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
	m.objs[f].size = std::max(m.objs[f].size, pick(24, 64) * sector);
	addLoop(m, f, {0, chance(2) ? toEnd : m.objs[f].size});
	partitionsOn(m, m.objs.size() - 1);
}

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
	addExt4(m, device);
	for (std::uint64_t i = pick(1, 2); i > 0; --i) {
		addFile(m, device, pick(0, 48) * sector);
	}
}

// A btrfs over one to three free devices, mounted.
void Maker::btrfs(Model &m)
{
	// One by one, as a disk and its partition cannot both be claimed.
	std::vector<std::size_t> members;
	for (std::uint64_t k = pick(1, 3); k > 0; --k) {
		const std::vector<std::size_t> free =
		    which(m, [&m](const Obj &o) { return claimable(m, o); });
		if (free.empty()) {
			break;
		}
		members.push_back(any(free));
		m.objs[members.back()].holder = Holder::btrfs;
	}
	if (!members.empty()) {
		btrfsOver(m, members);
	}
}

void Maker::btrfsOver(Model &m, const std::vector<std::size_t> &members)
{
	const std::size_t fs = addBtrfs(m, members);
	for (std::uint64_t i = pick(1, 2); i > 0; --i) {
		addFile(m, fs, pick(0, 48) * sector);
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
	m.objs[f].size = std::max(m.objs[f].size, pick(8, 32) * sector);
	loopOver(m, f);
	const std::size_t image = m.objs.size() - 1;
	if (m.objs[image].size == 0) {
		return; // no file system fits
	}
	if (chance(3)) {
		ext4On(m, image);
		return;
	}
	std::vector<std::size_t> members {image};
	if (!chance(3)) {
		// Another member, a disk of its own where no device is free.
		m.objs[image].holder = Holder::btrfs;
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

// A btrfs mirrored over two partitions of one image, at times with a
// third member.
void Maker::mirror(Model &m)
{
	const std::vector<std::size_t> files = which(m, [&m](const Obj &o) {
		return o.type == Type::file && depth(m, o) < deepest - 3;
	});
	std::size_t f = 0;
	if (files.empty() || chance(2)) {
		f = addFile(m, addTmpfs(m), 0);
	} else {
		f = any(files);
	}
	m.objs[f].size = std::max(m.objs[f].size, pick(32, 64) * sector);
	addLoop(m, f, {0, m.objs[f].size});
	const std::size_t image = m.objs.size() - 1;
	const std::uint64_t start = pick(0, 2) * sector;
	const std::uint64_t length = pick(4, 12) * sector;
	const std::uint64_t gap = chance(2) ? 0 : pick(1, 4) * sector;
	addPartition(m, image, {start, start + length});
	const std::size_t first = m.objs.size() - 1;
	addPartition(m, image,
	             {start + length + gap, start + 2 * length + gap});
	std::vector<std::size_t> members {first, first + 1};
	m.objs[first].holder = Holder::btrfs;
	m.objs[first + 1].holder = Holder::btrfs;
	const std::vector<std::size_t> free =
	    which(m, [&m](const Obj &o) { return claimable(m, o); });
	if (chance(3) && !free.empty()) {
		const std::size_t more = any(free);
		if (more != first && more != first + 1 && more != image) {
			members.push_back(more);
		}
	}
	btrfsOver(m, members);
}

// A loop device over a window of a btrfs member, or of the disk under a
// member partition, around its edges.
void Maker::memberWindow(Model &m)
{
	const std::vector<std::size_t> members = which(m, [](const Obj &o) {
		return o.holder == Holder::btrfs && o.size > 0;
	});
	if (members.empty()) {
		return;
	}
	const std::size_t i = any(members);
	const Obj &member = m.objs[i];
	if (member.type != Type::partition || chance(2)) {
		loopOver(m, i);
		return;
	}
	const Range r = member.below[0].window;
	const Obj &disk = at(m, member.below[0].object);
	const std::uint64_t from = chance(2) ? nudge(r.from) : r.from;
	const std::uint64_t to =
	    std::min(disk.size, chance(2) ? nudge(r.to) : r.from + sector);
	if (from < to) {
		addLoop(m, static_cast<std::size_t>(&disk - m.objs.data()),
		        {from, to});
	}
}

// Two files of one file system, each reached again lower by another way:
// over each, a loop device, a member of a new btrfs whose other member is
// a loop device over the first file system's device (or a member of it),
// which the other file's bytes may lie on, or a disk of its own; a file
// on each new btrfs. Told apart high, where the two files are, and
// shared, or not, low.
void Maker::rejoin(Model &m)
{
	const auto filesOn = [this, &m](const Object &fs) {
		return which(m, [&fs](const Obj &f) {
			return f.type == Type::file &&
			       same(f.below[0].object, fs) && f.size > 0;
		});
	};
	const std::vector<std::size_t> systems =
	    which(m, [&m, &filesOn](const Obj &o) {
		    return (o.hasFs || o.type == Type::btrfs) &&
		           depth(m, o) < deepest - 3 &&
		           filesOn(o.object).size() >= 2;
	    });
	if (systems.empty()) {
		return;
	}
	const Object fs = m.objs[any(systems)].object;
	const std::vector<std::size_t> files = filesOn(fs);
	const std::size_t a = any(files);
	std::size_t b = any(files);
	while (b == a) {
		b = any(files);
	}
	std::array<std::size_t, 2> tops {};
	for (std::size_t k = 0; k < 2; ++k) {
		const std::size_t f = k == 0 ? a : b;
		addLoop(m, f, {0, m.objs[f].size});
		const std::size_t over = m.objs.size() - 1;
		// The device under the file system, or one of its members.
		const Obj &x = at(m, fs);
		const Object low =
		    x.type == Type::btrfs
		        ? x.below[pick(0, x.below.size() - 1)].object
		        : x.object;
		auto device =
		    static_cast<std::size_t>(&at(m, low) - m.objs.data());
		if (chance(3)) {
			device = addDisk(m, pick(8, 64) * sector);
		}
		loopOver(m, device);
		const std::size_t under = m.objs.size() - 1;
		if (m.objs[under].size == 0) {
			return;
		}
		tops.at(k) = addFile(m, addBtrfs(m, {over, under}),
		                     pick(1, 48) * sector);
	}
	if (chance(2)) {
		addLoop(m, b, {0, m.objs[b].size});
		b = m.objs.size() - 1;
	}
	pairs.emplace_back(tops[0], tops[1]);
	pairs.emplace_back(b, tops[0]);
}

// A loop device in use over a partition of a disk that is free itself,
// found only through the disk's partitions; the disk written, from a
// file apart.
void Maker::overPartition(Model &m)
{
	const std::vector<std::size_t> parts = which(m, [&m](const Obj &o) {
		return o.type == Type::partition && claimable(m, o) &&
		       depth(m, o) < deepest;
	});
	if (parts.empty()) {
		return;
	}
	const std::size_t p = any(parts);
	const Object disk = m.objs[p].below[0].object;
	loopOver(m, p);
	m.objs.back().holder = chance(2) ? Holder::mounted : Holder::exclusive;
	const std::size_t src = addFile(m, addTmpfs(m), pick(1, 16) * sector);
	pairs.emplace_back(
	    src, static_cast<std::size_t>(&at(m, disk) - m.objs.data()));
}

// A claim on a free device, most often one that nothing lies on, as the
// top of a stack is what is mounted.
void Maker::claim(Model &m)
{
	const bool topmost = !chance(3);
	std::vector<std::size_t> free = which(m, [&m, topmost](const Obj &o) {
		return claimable(m, o) && (!topmost || nothingOn(m, o));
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

// Two claims side by side on one object: partitions or loop devices
// whose order the report must keep.
void Maker::claimsSideBySide(Model &m)
{
	const std::vector<std::size_t> on = which(m, [&m](const Obj &o) {
		return std::ranges::count_if(m.objs, [&m, &o](const Obj &x) {
			       return sideBySide(x) &&
			              same(x.below[0].object, o.object) &&
			              claimable(m, x);
		       }) >= 2;
	});
	if (on.empty()) {
		return;
	}
	const Object under = m.objs[any(on)].object;
	for (int k = 0; k < 2; ++k) {
		const std::vector<std::size_t> free =
		    which(m, [&m, &under](const Obj &x) {
			    return sideBySide(x) &&
			           same(x.below[0].object, under) &&
			           claimable(m, x);
		    });
		if (free.empty()) {
			return;
		}
		m.objs[any(free)].holder =
		    chance(2) ? Holder::exclusive : Holder::mounted;
	}
}

// A free device that another claims after it is tested, before the run
// holds it: a loop device or a disk with no partitions.
void Maker::race(Model &m)
{
	const std::vector<std::size_t> free = which(m, [&m](const Obj &o) {
		return claimable(m, o) && o.type != Type::partition &&
		       partitions(m, o).empty();
	});
	if (!free.empty()) {
		m.objs[any(free)].raced = true;
	}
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

// Offsets of the destination where something begins or ends: its ends,
// the windows of what lies on it, and those of what lies beside it on
// the object under it.
std::vector<std::uint64_t> Maker::edges(const Model &m, const Obj &dst)
{
	std::vector<std::uint64_t> e {0, dst.size};
	const Link *mine = dst.below.empty() ? nullptr : dst.below.data();
	for (const Obj &o : m.objs) {
		for (const Link &l : o.below) {
			if (l.via == Step::fileSystem) {
				continue;
			}
			if (same(l.object, dst.object)) {
				e.push_back(l.window.from);
				e.push_back(l.window.to);
			} else if (mine != nullptr &&
			           mine->via != Step::fileSystem &&
			           same(l.object, mine->object)) {
				for (const std::uint64_t x :
				     {l.window.from, l.window.to}) {
					if (x >= mine->window.from &&
					    x != toEnd) {
						e.push_back(x -
						            mine->window.from);
					}
				}
			}
		}
	}
	std::erase(e, toEnd);
	return e;
}

// The destination's bytes: from an offset, for a length, to the end, or
// all of a file that holds bytes (it is emptied); often from or to an
// edge. A device is written within its size.
Range Maker::range(const Model &m, const Obj &dst)
{
	const std::uint64_t size = dst.size;
	if (dst.type == Type::file && size > 0 && chance(4)) {
		return {0, toEnd};
	}
	const bool device = isBlock(dst);
	if (device && size == 0) {
		return {0, 0};
	}
	const std::uint64_t length =
	    chance(3) ? any(std::vector<std::uint64_t> {1, sector - 1, sector,
	                                                sector + 1, 8 * sector})
	              : pick(1, size + 2);
	std::uint64_t offset =
	    chance(2) ? nudge(any(edges(m, dst))) : pick(0, size + 1);
	if (chance(3)) {
		// Ending at an edge.
		const std::uint64_t end = nudge(any(edges(m, dst)));
		offset = end > length ? end - length : 0;
	}
	if (!device && chance(40)) {
		// Near the top, where sums must not wrap.
		offset = toEnd - pick(0, 64);
	}
	if (device) {
		offset = std::min(offset, size - 1);
	}
	if (chance(6)) {
		return {offset, toEnd};
	}
	if (chance(12)) {
		return {offset, offset};
	}
	return {offset, plus(offset, length)};
}

// The source, all of it; the destination's bytes as above. Most sources
// share some storage with the destination, or lie beside it on an object
// both reach: that is where the two are to be told apart.
void Maker::sides(Model &m)
{
	const auto openable = [](const Obj &o) { return !isFs(o); };
	const std::vector<std::size_t> open = which(m, openable);
	const std::vector<std::size_t> devices = which(m, isBlock);
	const std::vector<std::size_t> under = which(
	    m, [&m](const Obj &o) { return !isFs(o) && !nothingOn(m, o); });
	const std::uint64_t r = pick(0, 3);
	std::size_t dst = r == 0 && !devices.empty() ? any(devices)
	                  : r == 1 && !under.empty() ? any(under)
	                                             : any(open);
	std::size_t src = any(open);
	const std::vector<std::size_t> sharing =
	    which(m, [&m, dst](const Obj &o) {
		    return !isFs(o) && !same(o.object, m.objs[dst].object) &&
		           lowerMeet(m, o, m.objs[dst]);
	    });
	if (!pairs.empty() && chance(2)) {
		std::tie(src, dst) = any(pairs);
		if (chance(2)) {
			std::swap(src, dst);
		}
	} else if (chance(12)) {
		src = dst;
	} else if (chance(3) && !under.empty()) {
		// Told apart on the object both lie on, high or low: two
		// things on it, or it and one thing on it.
		const Object x = m.objs[any(under)].object;
		const std::vector<std::size_t> on =
		    which(m, [&x](const Obj &o) {
			    return sideBySide(o) && same(o.below[0].object, x);
		    });
		const auto i =
		    static_cast<std::size_t>(&at(m, x) - m.objs.data());
		src = any(on);
		dst = chance(2) ? i : any(on);
		if (chance(2)) {
			std::swap(src, dst);
		}
	} else if (!sharing.empty() && chance(2)) {
		src = any(sharing);
	}
	// A destination device is held before it is tested: none can
	// claim it in between.
	m.objs[dst].raced = false;
	m.src = m.objs[src].object;
	m.dst = m.objs[dst].object;
	m.dstRange = range(m, m.objs[dst]);
	const Obj &d = m.objs[dst];
	m.othersNone = d.type == Type::file && d.holder == Holder::none &&
	               !loopsOver(m, d) && chance(2);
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
	// How often each is made, out of the total of the weights.
	using Make = void (Maker::*)(Model &);
	constexpr std::array<std::pair<std::uint64_t, Make>, 18> steps {{
	    {2, &Maker::rejoin},
	    {1, &Maker::overPartition},
	    {4, &Maker::loop},
	    {2, &Maker::tower},
	    {2, &Maker::partition},
	    {1, &Maker::window},
	    {1, &Maker::image},
	    {1, &Maker::ext4},
	    {1, &Maker::btrfs},
	    {3, &Maker::claim},
	    {1, &Maker::fileInUse},
	    {2, &Maker::disk},
	    {2, &Maker::nest},
	    {1, &Maker::tmpfs},
	    {1, &Maker::mirror},
	    {1, &Maker::memberWindow},
	    {1, &Maker::claimsSideBySide},
	    {1, &Maker::race},
	}};
	std::uint64_t total = 0;
	for (const auto &[weight, step] : steps) {
		total += weight;
	}
	for (std::uint64_t i = pick(1, 16); i > 0; --i) {
		std::uint64_t r = pick(0, total - 1);
		for (const auto &[weight, step] : steps) {
			if (r < weight) {
				(this->*step)(m);
				break;
			}
			r -= weight;
		}
	}
	// Another claims after the test only a device free then whose claim
	// no other implies: no partition, no disk with partitions.
	for (Obj &o : m.objs) {
		o.raced = o.raced && o.holder == Holder::none && !o.hasFs &&
		          o.type != Type::partition && partitions(m, o).empty();
	}
	sides(m);
	m.order = chance(2) ? next() | 1U : 0;
	return m;
}

// The objects either side reaches, and those that show the written
// bytes.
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
		View v;
		static_cast<void>(view(m, side, range, v));
		for (const Seen &s : v) {
			add(s.obj);
		}
	}
	const View w = written(m);
	for (const Obj &o : m.objs) {
		if (!isFs(o) && shows(m, o, w)) {
			add(&o);
		}
	}
	return all;
}

// The looks that can fail for o.
std::vector<unsigned> looks(const Obj &o)
{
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
}

// One to three looks made to fail, of any object at any depth, most of
// them where the two sides lie; or many at once.
void Maker::fail(Model &m)
{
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
	// Now and then the partitions of a device that shows the written
	// bytes cannot be listed.
	const View w = written(m);
	const std::vector<std::size_t> wholes = which(m, [&](const Obj &o) {
		return !partitions(m, o).empty() && shows(m, o, w);
	});
	if (!wholes.empty() && chance(4)) {
		m.objs[any(wholes)].fails |= failParts;
	}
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
		if (o.raced) {
			s += ", claimed by another once tested";
		}
		const std::vector<std::pair<unsigned, const char *>> failing {
		    {failUnder, "under"},      {failParts, "partitionsOf"},
		    {failShows, "shows"},      {failClaim, "claimOf"},
		    {failSeen, "seenClaimed"}, {failFile, "fileInUse"}};
		for (const auto &[bit, look] : failing) {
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
	     (m.order != 0 ? ", facts shuffled" : "") + "\n";
	s += "  source " + at(m, m.src).name + " [0, end), destination " +
	     at(m, m.dst).name + " " + text(m.dstRange) + "\n";
	return s;
}

// How one stack went: the guard's verdict, the model's first, and whether
// the guard's stands (with every look answered, it is one the model
// takes; with looks made to fail, it is no copy where the model refuses).
// `what` says it readably. A stack with more paths than the model follows
// is not counted.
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
	const View w = written(m);
	for (const Obj &o : m.objs) {
		if (!isBlock(o) || held(o.object) ||
		    (o.type == Type::partition && held(o.below[0].object)) ||
		    !shows(m, o, w)) {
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
	for (const auto &[culprit, reason] : t.culprits) {
		o.what += " '" + culprit + "'";
	}
	o.what += "\n" + t.why;
	if (t.odd) {
		o.what += "  the model shares within 16 levels, not below\n";
		return false;
	}
	const bool copies =
	    std::ranges::find(t.allowed, Refusal::none) != t.allowed.end();
	if (failing) {
		return copies || v.refusal != Refusal::none;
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

// What the model says of the check before the copy, and of the check of
// the rest of a source that grows past the checked bytes; not counted
// where it has more paths than it follows.
struct Truths {
	bool counted;
	Truth first;
	bool more; // the rest can be written
	Model rest;
	Truth again;
};

Truths truths(const Model &m)
{
	Truths t {};
	t.counted = truth(m, t.first);
	t.rest = m;
	t.rest.dstRange = {m.dstRange.to, toEnd};
	const Obj &d = at(m, m.dst);
	t.more = t.counted && m.dstRange.to != toEnd &&
	         (!isBlock(d) || m.dstRange.to < d.size) &&
	         truth(t.rest, t.again);
	return t;
}

// The check before the copy, and where it lets the copy start, the check
// of the rest, with the claims the first one took.
Outcome run(const Model &m, bool failing, const Truths &t)
{
	if (!t.counted) {
		return {false, true, Refusal::none, Refusal::none, "", false};
	}
	fake::set(facts(m), answers(m));
	static Claims claims;
	claims.held.count = 0;
	Outcome o {true, true, Refusal::none, Refusal::none, "", false};
	o.stands = judge(m, t.first, failing, claims, o);
	if (!o.stands || o.guard != Refusal::none || !t.more) {
		return o;
	}
	Model rest = t.rest;
	for (std::size_t i = 0; i < m.objs.size(); ++i) {
		rest.objs[i].fails = m.objs[i].fails;
	}
	rest.failListing = m.failListing;
	rest.failOthers = m.failOthers;
	const Refusal guardFirst = o.guard;
	const Refusal modelFirst = o.model;
	o.again = true;
	o.stands = judge(rest, t.again, failing, claims, o);
	o.guard = guardFirst;
	o.model = modelFirst;
	return o;
}

Outcome run(const Model &m, bool failing)
{
	return run(m, failing, truths(m));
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
	for (Obj &o : less.objs) {
		for (Link &l : o.below) {
			if (!same(l.object, x.object)) {
				continue;
			}
			if (l.via != Step::loop) {
				return false;
			}
			const Range w = within(l.window, under.window);
			l = {under.object, Step::loop,
			     l.window.to == toEnd && under.window.to == toEnd
			         ? Range {w.from, toEnd}
			         : w};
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
		const Outcome o = run(x, failing);
		return o.counted && !o.stands;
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
			less.objs[i].raced = false;
			if ((m.objs[i].holder != Holder::none ||
			     m.objs[i].raced) &&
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

// ---- Every small stack.
//
// Built from a disk or a file on tmpfs by up to two steps, each over an
// object already there: a partition in either half of a disk or loop
// device; a loop device over all of an object, a half or its middle;
// ext4 on a free device, or btrfs over one or two, with two files on it;
// a tower of loop devices whose top lies 16 or 17 levels down. Then every
// choice of the two sides (the source also a file apart from the stack),
// of the bytes written, and of claims, and with looks made to fail, every
// look of every object but a tower's insides, one at a time.

constexpr std::uint64_t smallSize = 16 * sector;

bool freeDevice(const Model &m, const Obj &o)
{
	return isBlock(o) && !o.hasFs && !o.raced && !busy(m, o) &&
	       partitions(m, o).empty();
}

void tower(Model &m, std::size_t below, std::size_t height)
{
	for (std::size_t k = 0; k < height; ++k) {
		if (k > 0) {
			m.objs[below].inner = true;
		}
		addLoop(m, below, {0, m.objs[below].size});
		below = m.objs.size() - 1;
	}
}

// The stacks one step more than m, over its object i.
void over(const Model &m, std::size_t i, std::vector<Model> &out)
{
	const Obj &x = m.objs[i];
	if (x.inner || isFs(x) || x.size == 0) {
		return;
	}
	const std::uint64_t s = x.size;
	const std::uint64_t half = s / 2 / sector * sector;
	const std::uint64_t quarter = s / 4 / sector * sector;
	const auto add = [&out, &m](auto build) {
		Model n = m;
		build(n);
		out.push_back(n);
	};
	if ((x.type == Type::disk || x.type == Type::loop) && half > 0) {
		for (const Range w : {Range {0, half}, Range {half, s}}) {
			const std::vector<const Obj *> parts = partitions(m, x);
			if (std::ranges::none_of(parts, [&w](const Obj *p) {
				    return meet(p->below[0].window, w);
			    })) {
				add([i, w](Model &n) {
					addPartition(n, i, w);
				});
			}
		}
	}
	for (const Range w : {Range {0, s}, Range {0, half}, Range {half, s},
	                      Range {quarter, s - quarter}}) {
		if (w.from < w.to) {
			add([i, w](Model &n) { addLoop(n, i, w); });
		}
	}
	const std::size_t deep = depth(m, x);
	for (const std::size_t level : {levels, levels + 1}) {
		if (deep + 1 < level) {
			add([i, level, deep](Model &n) {
				tower(n, i, level - deep);
			});
		}
	}
	if (!freeDevice(m, x)) {
		return;
	}
	// Two files on each file system, which keeps them apart.
	add([i](Model &n) {
		addExt4(n, i);
		addFile(n, i, smallSize);
		addFile(n, i, smallSize);
	});
	const auto files = [](Model &n, std::size_t fs) {
		addFile(n, fs, smallSize);
		addFile(n, fs, smallSize);
	};
	add([i, files](Model &n) { files(n, addBtrfs(n, {i})); });
	for (std::size_t j = i + 1; j < m.objs.size(); ++j) {
		if (freeDevice(m, m.objs[j])) {
			add([i, j, files](Model &n) {
				files(n, addBtrfs(n, {i, j}));
			});
		}
	}
}

std::vector<Model> smallStacks(std::size_t steps)
{
	Model disk;
	addDisk(disk, smallSize);
	Model image;
	addFile(image, addTmpfs(image), smallSize);
	std::vector<Model> all {disk, image};
	std::vector<Model> last = all;
	for (std::size_t k = 0; k < steps; ++k) {
		std::vector<Model> grown;
		for (const Model &m : last) {
			for (std::size_t i = 0; i < m.objs.size(); ++i) {
				over(m, i, grown);
			}
		}
		all.insert(all.end(), grown.begin(), grown.end());
		last = std::move(grown);
	}
	return all;
}

// What a small stack may be in use by besides nothing: one claim of any
// kind on any of its first `upto` objects that can take it, or, with every
// look answered, two; the destination is held before it is tested.
std::vector<Model> claimsOf(const Model &m, std::size_t upto, bool failing)
{
	const auto kinds = [](const Model &in, const Obj &o) {
		std::vector<Holder> can;
		if (o.type == Type::file && o.holder == Holder::none) {
			can.push_back(Holder::swap);
		}
		if (isBlock(o) && !o.hasFs && !o.raced && !busy(in, o)) {
			can.insert(can.end(),
			           {Holder::exclusive, Holder::mounted});
		}
		return can;
	};
	std::vector<Model> all;
	for (std::size_t i = 0; i < upto; ++i) {
		for (const Holder h : kinds(m, m.objs[i])) {
			Model one = m;
			one.objs[i].holder = h;
			all.push_back(one);
			for (std::size_t j = i + 1; j < upto && !failing; ++j) {
				for (const Holder g : kinds(one, one.objs[j])) {
					Model two = one;
					two.objs[j].holder = g;
					all.push_back(two);
				}
			}
		}
		const Obj &o = m.objs[i];
		if (freeDevice(m, o) && o.type != Type::partition &&
		    !same(o.object, m.dst)) {
			Model raced = m;
			raced.objs[i].raced = true;
			all.push_back(raced);
		}
	}
	return all;
}

std::vector<Range> smallRanges(const Obj &dst)
{
	const std::uint64_t s = dst.size;
	const std::uint64_t half = s / 2 / sector * sector;
	return {{0, half},
	        {half, s},
	        {half - 1, half + 1}, // a byte each side of the middle
	        dst.type == Type::file ? Range {0, toEnd} : Range {0, s}};
}

// Checks x as it is and, with looks made to fail, with each look of each
// object but a tower's insides failing in turn.
// True when shared storage decides, or the model cannot tell.
template <typename Check>
bool eachFailing(const Model &x, bool failing, Check check)
{
	const Truths t = truths(x);
	const bool decided = !t.counted || t.first.byShared;
	if (!failing) {
		check(x, t);
		return decided;
	}
	for (std::size_t i = 0; i < x.objs.size(); ++i) {
		for (const unsigned bit : x.objs[i].inner
		                              ? std::vector<unsigned> {}
		                              : looks(x.objs[i])) {
			Model f = x;
			f.objs[i].fails = bit;
			check(f, t);
		}
	}
	Model f = x;
	f.failListing = true;
	check(f, t);
	f = x;
	f.failOthers = true;
	check(f, t);
	return decided;
}

// The stacks each of the small ones gives, with sides, bytes and claims.
// Claims are left out where the two sides share storage: that is decided
// before anything is tested for use.
template <typename Check>
void eachSmall(const Model &m, bool failing, Check check)
{
	// The source is one of the stack's objects, or a file apart from
	// all of them.
	Model apart = m;
	addFile(apart, addTmpfs(apart), smallSize);
	for (const Obj &d : m.objs) {
		if (isFs(d) || d.inner) {
			continue;
		}
		for (const Obj &s : apart.objs) {
			if (isFs(s) || s.inner) {
				continue;
			}
			const bool outside = &s == &apart.objs.back();
			for (const Range r : smallRanges(d)) {
				Model x = outside ? apart : m;
				x.src = s.object;
				x.dst = d.object;
				x.dstRange = r;
				// A file that nothing else holds, as the
				// lease tells, and as it does not.
				std::vector<bool> others {false};
				if (d.type == Type::file && !loopsOver(m, d)) {
					others.push_back(true);
				}
				for (const bool none : others) {
					x.othersNone = none;
					if (eachFailing(x, failing, check)) {
						continue;
					}
					for (const Model &c : claimsOf(
					         x, m.objs.size(), failing)) {
						if (!none ||
						    at(c, c.dst).holder ==
						        Holder::none) {
							eachFailing(c, failing,
							            check);
						}
					}
				}
				if (same(s.object, d.object)) {
					break; // one object opened twice
				}
			}
		}
	}
}

// ---- The properties.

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

struct Tally {
	std::uint64_t checked = 0;
	std::uint64_t skipped = 0;
	std::uint64_t again = 0;
	std::vector<std::uint64_t> byModel =
	    std::vector<std::uint64_t>(classes);
	std::vector<std::uint64_t> byGuard =
	    std::vector<std::uint64_t>(classes);

	// Counts o; false when the guard's verdict does not stand.
	bool add(const Outcome &o)
	{
		++checked;
		if (!o.counted) {
			++skipped;
			return true;
		}
		++byModel[static_cast<std::size_t>(o.model)];
		++byGuard[static_cast<std::size_t>(o.guard)];
		again += o.again ? 1U : 0U;
		return o.stands;
	}
	void print() const
	{
		const auto line = [](const char *who,
		                     const std::vector<std::uint64_t> &n) {
			std::string s = std::string("  ") + who + ":";
			for (std::size_t r = 0; r < classes; ++r) {
				if (n[r] != 0) {
					s += std::string(" ") +
					     name(static_cast<Refusal>(r)) +
					     " " + std::to_string(n[r]) + ",";
				}
			}
			s.back() = '\n';
			return s;
		};
		std::printf("%s%s  %" PRIu64 " copies checked again for a "
		            "source that grows, %" PRIu64
		            " stacks with more paths than followed\n",
		            line("model", byModel).c_str(),
		            line("guard", byGuard).c_str(), again, skipped);
	}
};

// Random stacks are checked in shards, each its own test.
constexpr int shards = 4;

void checkRandom(bool failing, int shard)
{
	const std::uint64_t seed = runSeed();
	const std::uint64_t stacks =
	    fromEnv("VASTREL_MODEL_STACKS", 400000) / shards;
	std::printf("model seed %" PRIu64 " (VASTREL_MODEL_SEED=%" PRIu64
	            " repeats it), %" PRIu64 " stacks\n",
	            seed, seed, stacks);
	// Seen even if the run dies.
	static_cast<void>(std::fflush(stdout));
	Tally tally;
	for (std::uint64_t k = 0; k < stacks; ++k) {
		const std::uint64_t n =
		    k * shards + static_cast<std::uint64_t>(shard);
		Maker maker(seed ^ (failing ? 0x5bd1e995U : 0) ^ (n << 20U));
		Model m = maker.make();
		if (failing) {
			maker.fail(m);
		}
		const Outcome o = run(m, failing);
		if (tally.add(o)) {
			continue;
		}
		const Model small = smallest(m, failing);
		ADD_FAILURE() << "seed " << seed << ", stack " << n << ":\n"
		              << show(m) << o.what << "smallest that fails:\n"
		              << show(small) << run(small, failing).what;
		return;
	}
	tally.print();
}

// The small stacks are checked in shards too, each taking every 16th.
constexpr int smallShards = 16;

void checkSmall(bool failing, int shard)
{
	static const std::vector<Model> stacks = smallStacks(2);
	Tally tally;
	bool failed = false;
	for (auto k = static_cast<std::size_t>(shard);
	     k < stacks.size() && !failed; k += smallShards) {
		eachSmall(stacks[k], failing,
		          [&](const Model &m, const Truths &t) {
			          if (failed) {
				          return;
			          }
			          const Outcome o = run(m, failing, t);
			          if (!tally.add(o)) {
				          failed = true;
				          ADD_FAILURE()
				              << "small stack " << k << ":\n"
				              << show(m) << o.what;
			          }
		          });
	}
	std::printf("%zu small stacks built, shard %d checks %" PRIu64 "\n",
	            stacks.size(), shard, tally.checked);
	tally.print();
}

class Random : public testing::TestWithParam<int> {};
class Small : public testing::TestWithParam<int> {};

TEST_P(Random, EveryLookAnsweredTheVerdictIsTheModels)
{
	checkRandom(false, GetParam());
}

TEST_P(Random, LooksMadeToFailNeverACopyTheModelRefuses)
{
	checkRandom(true, GetParam());
}

TEST_P(Small, EveryLookAnsweredTheVerdictIsTheModels)
{
	checkSmall(false, GetParam());
}

TEST_P(Small, LooksMadeToFailNeverACopyTheModelRefuses)
{
	checkSmall(true, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Model, Random, testing::Range(0, shards));
INSTANTIATE_TEST_SUITE_P(Model, Small, testing::Range(0, smallShards));

} // namespace
