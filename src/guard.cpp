// SPDX-License-Identifier: MIT
//
// Storage as one graph: each object met is looked at once a check, for what
// lies under it, the partitions on it and a file's other faces. Each side of
// the copy is a tree of visits down that graph, each with the bytes the side
// covers there; where a visit of one side meets one of the other decides,
// unless their paths met above. Then every object that shows the written
// bytes, under the destination and on each of those, is tested for use, and
// the devices among them are held. What a look cannot tell ends in a refusal
// unless the question was settled above it.

#include "guard.hpp"

#include "looks.hpp"
#include "overlay.hpp"

#include <algorithm>
#include <span>

#include <sys/sysmacros.h>

namespace {

// ---- The graph: each object's looks, made once.

// What lies under an object, the partitions on it, the file of a layer that
// an overlay's file shows, and the overlays' files that show a layer's file.
enum Ask : std::size_t { askUnder, askParts, askLayer, askOverlays };
constexpr std::size_t asks = 4;

struct Answer {
	bool asked;
	Look look;
	std::span<const Link> links;
};

constexpr Answer unseen {true, Look::cannotTell, {}};
constexpr Answer nothing {true, Look::none, {}};

struct Node {
	Object object;
	std::array<Answer, asks> answer;
};

// How far a visit got. Down a side: fresh, then grown or blind. Found to
// show the written bytes: fresh, or held (this run holds its claim, or its
// disk's), or parts (busy only through its partitions, held one by one).
enum class State { fresh, grown, blind, held, parts };

// An object reached by a walk: the bytes of it the walk covers, the step
// that reached it, and the visit it was reached from.
struct Visit {
	Object object;
	Range range;
	Step via;
	bool layered; // a partition or a file system lies on the way here
	bool cached;  // the bytes reach it through its own page cache
	std::size_t parent;
	std::size_t depth;    // levels of storage below the side's object
	std::size_t children; // visits reached from it
	int fd;               // its descriptor, or a file's on it, or -1
	State state;
};

constexpr std::size_t maxNodes = 1024;
constexpr std::size_t maxVisits = 512;
constexpr std::size_t maxFound = 1024;
constexpr std::size_t root = 0;
using Tree = Bounded<Visit, maxVisits>;
using Found = Bounded<Visit, maxFound>;

// The run's tables, zero-initialised, off a stack that may be 32 KiB: the
// graph (made afresh for each check), the two trees, what shows the written
// bytes and what lies on the one examined, the first device and loop device
// that could not be told, and the verdict's texts.
struct Tables {
	Bounded<Node, maxNodes> nodes;
	Links links;
	Tree src;
	Tree dst;
	Found found;
	Links up;
	std::size_t doubt;
	const Loop *unknown;
	Name name;
	Reason why;
	Blindness blind; // also why the first device doubted was
};
Tables tables;

// One of o's looks, made once a check; fd is o's descriptor, or a file's on
// it, or -1. A look whose links do not all fit cannot tell.
const Answer &lookAt(const Object &o, int fd, Ask what)
{
	Node *n =
	    std::find_if(tables.nodes.begin(), tables.nodes.end(),
	                 [&o](const Node &x) { return same(x.object, o); });
	if (n == tables.nodes.end()) {
		if (!tables.nodes.push({o, {}})) {
			return unseen;
		}
		n = &tables.nodes.item[tables.nodes.count - 1];
	}
	Answer &a = n->answer[what];
	if (a.asked) {
		return a;
	}
	Links &l = tables.links;
	const std::size_t before = l.count;
	Look look = Look::none;
	switch (what) {
	case askUnder:
		look = under(o, fd, l);
		break;
	case askParts:
		look = partitionsOf(o, l);
		break;
	case askLayer:
		look = layerFace(o, fd, l);
		break;
	case askOverlays:
		look = overlayFaces(o, fd, l);
		break;
	}
	if (l.count == l.item.size()) {
		look = Look::cannotTell;
	}
	a = {true, look, {l.item.data() + before, l.count - before}};
	return a;
}

// What the look for the layer's file that o shows found, where it was made.
Look layerSeen(const Object &o)
{
	for (const Node &n : tables.nodes) {
		if (same(n.object, o) && n.answer[askLayer].asked) {
			return n.answer[askLayer].look;
		}
	}
	return Look::none;
}

// Whether a may be the other face of the file o, which could not be found:
// a file of another file system. An overlay's files have numbers of no
// device, so one of the two has such a number.
bool mayBeFace(const Object &a, const Object &o)
{
	return a.kind == Kind::file && a.dev != o.dev &&
	       (major(a.dev) == 0 || major(o.dev) == 0);
}

// The bytes of the object under that `above` covers, where it shows
// `window` of it. Somewhere in a file system's device: where, only the file
// system knows.
Range carry(const Range &above, const Link &l)
{
	if (l.via == Step::fileSystem) {
		return {0, empty(above) ? 0 : toEnd};
	}
	const std::uint64_t length = l.window.to - l.window.from;
	return {addCapped(l.window.from, std::min(above.from, length)),
	        addCapped(l.window.from, std::min(above.to, length))};
}

// The bytes of the object above that `under` covers, where it shows
// `window` of the one under.
Range lift(const Range &under, const Range &window)
{
	const std::uint64_t from = std::max(under.from, window.from);
	const std::uint64_t to = std::min(under.to, window.to);
	return from < to ? Range {from - window.from, to - window.from}
	                 : Range {0, 0};
}

// The visit of what l leads to under visit `at`, v: the bytes carried down,
// a level deeper. A face is the same file, and a file system without a
// device is looked at through the file's descriptor: neither is a level of
// its own. A loop device writes its backing through the backing's cache.
Visit child(const Visit &v, std::size_t at, const Link &l)
{
	const bool fs = l.object.kind == Kind::fileSystem;
	const bool face = l.via == Step::face;
	return {l.object,
	        carry(v.range, l),
	        l.via,
	        v.layered || l.via == Step::partition ||
	            l.via == Step::fileSystem,
	        l.via == Step::loop,
	        at,
	        v.depth + (fs || face ? 0 : 1),
	        0,
	        fs ? v.fd : (face ? faceDescriptor(l.object) : -1),
	        State::fresh};
}

// ---- Shared storage: two trees of paths, compared pair by pair.

// A path runs from a visit through its parents up to the root, which is its
// own parent: whether o lies on the path of visit i.
bool onPath(const Tree &t, std::size_t i, const Object &o)
{
	for (;; i = t.item[i].parent) {
		if (same(t.item[i].object, o)) {
			return true;
		}
		if (i == root) {
			return false;
		}
	}
}

// Whether the paths of visit i of t and visit j of u share an object.
bool cross(const Tree &t, std::size_t i, const Tree &u, std::size_t j)
{
	for (;; j = u.item[j].parent) {
		if (onPath(t, i, u.item[j].object)) {
			return true;
		}
		if (j == root) {
			return false;
		}
	}
}

// Whether the pair (i, j) was told apart above it: their parents' paths
// share an object, below which both follow the same levels.
bool settled(const Tree &s, std::size_t i, const Tree &d, std::size_t j)
{
	return i != root && j != root &&
	       cross(s, s.item[i].parent, d, d.item[j].parent);
}

// Whether what lies under visit i of t needs no look: the path of each
// visit of the other tree with nothing under it yet crosses the path of i.
// Storage has no cycles, so nothing under i can meet the other side anew.
bool parked(const Tree &t, std::size_t i, const Tree &other)
{
	for (std::size_t j = 0; j < other.count; ++j) {
		if (other.item[j].children == 0 && !cross(t, i, other, j)) {
			return false;
		}
	}
	return true;
}

// What an object both sides reach says. Two files of one file system share
// it first, and are two files there.
Refusal decide(const Visit &s, const Visit &d)
{
	if (s.via == Step::opened && d.via == Step::opened) {
		return Refusal::sameFile;
	}
	if ((s.via == Step::fileSystem && d.via == Step::fileSystem) ||
	    !meets(s.range, d.range)) {
		return Refusal::none;
	}
	return s.layered || d.layered ? Refusal::overwrites : Refusal::sameFile;
}

// Compares each pair of visits, but those of two visits known before the
// last round: they were compared then.
Refusal compare(const Tree &s, const Tree &d, std::size_t sOld,
                std::size_t dOld)
{
	for (std::size_t i = 0; i < s.count; ++i) {
		for (std::size_t j = i < sOld ? dOld : 0; j < d.count; ++j) {
			if (!same(s.item[i].object, d.item[j].object) ||
			    settled(s, i, d, j)) {
				continue;
			}
			const Refusal r = decide(s.item[i], d.item[j]);
			if (r != Refusal::none) {
				return r;
			}
		}
	}
	return Refusal::none;
}

bool push(Tree &t, const Visit &v)
{
	if (!t.push(v)) {
		return false;
	}
	++t.item[v.parent].children;
	return true;
}

// Adds what lies under each fresh visit that is not parked, and the file of
// a layer that a file shows: two faces of one file both lead down to the
// file of the layer that is no overlay's, where the two sides meet. True
// when any was added. A visit that cannot be looked under, or whose
// children do not fit or lie too deep, is blind; a face that cannot be
// found leaves it as it is (faceUnseen() weighs it).
bool grow(Tree &t, const Tree &other)
{
	bool grew = false;
	const std::size_t known = t.count;
	for (std::size_t i = 0; i < known; ++i) {
		if (t.item[i].state != State::fresh || parked(t, i, other)) {
			continue;
		}
		const Visit v = t.item[i];
		t.item[i].state = State::blind;
		const Answer &down = lookAt(v.object, v.fd, askUnder);
		if (down.look == Look::cannotTell) {
			continue;
		}
		bool fits = true;
		for (const Link &l : down.links) {
			const Visit c = child(v, i, l);
			fits = c.depth < maxDepth && push(t, c);
			if (!fits) {
				break;
			}
			grew = true;
		}
		const Answer &faces = v.object.kind == Kind::file && fits
		                          ? lookAt(v.object, v.fd, askLayer)
		                          : nothing;
		for (const Link &l : faces.look == Look::found
		                         ? faces.links
		                         : std::span<const Link> {}) {
			if (!onPath(t, i, l.object)) {
				fits = push(t, child(v, i, l));
				if (!fits) {
					break;
				}
				grew = true;
			}
		}
		if (fits) {
			t.item[i].state = State::grown;
		}
	}
	return grew;
}

// Whether the file at visit i, whose layer's file cannot be found, may
// have it on the other side.
bool faceUnseen(const Tree &t, std::size_t i, const Tree &other)
{
	const Object &o = t.item[i].object;
	if (o.kind != Kind::file || layerSeen(o) != Look::cannotTell) {
		return false;
	}
	return std::any_of(other.begin(), other.end(), [&o](const Visit &w) {
		return mayBeFace(w.object, o);
	});
}

bool anyBlind(const Tree &t, const Tree &other)
{
	for (std::size_t i = 0; i < t.count; ++i) {
		if ((t.item[i].state == State::blind && !parked(t, i, other)) ||
		    faceUnseen(t, i, other)) {
			return true;
		}
	}
	return false;
}

Visit opened(const Side &side, bool cached, State state)
{
	return {side.object, side.range, Step::opened, false, cached, root,
	        0,           0,          side.fd,      state};
}

Refusal shared(const Side &src, const Side &dst)
{
	Tree &s = tables.src;
	Tree &d = tables.dst;
	s.count = 0;
	d.count = 0;
	s.push(opened(src, false, State::fresh));
	d.push(opened(dst, false, State::fresh));
	std::size_t sOld = 0;
	std::size_t dOld = 0;
	for (;;) {
		const Refusal r = compare(s, d, sOld, dOld);
		if (r != Refusal::none) {
			return r;
		}
		sOld = s.count;
		dOld = d.count;
		const bool sGrew = grow(s, d);
		const bool dGrew = grow(d, s);
		if (!sGrew && !dGrew) {
			break;
		}
	}
	return anyBlind(s, d) || anyBlind(d, s) ? Refusal::sharedUnseen
	                                        : Refusal::none;
}

// ---- In use: every object that shows the written bytes.

// False when there is no room left. An object already found for these
// bytes is not added again.
bool add(Found &f, const Visit &v)
{
	if (empty(v.range)) {
		return true;
	}
	for (const Visit &x : f) {
		if (same(x.object, v.object) && x.range.from <= v.range.from &&
		    v.range.to <= x.range.to) {
			return true;
		}
	}
	return f.push(v);
}

bool holds(const Claims &c, const Object &o)
{
	return std::any_of(c.held.begin(), c.held.end(),
	                   [&o](const Object &h) { return same(h, o); });
}

// The verdict's texts: the node of the object named, if any, and for a
// refusal that cannot tell the look that failed last, before that node's.
Refusal refuse(Refusal r, const Object *named)
{
	tables.name[0] = '\0';
	tables.why.why = Why::exclusive;
	tables.why.text[0] = '\0';
	if (r == Refusal::sharedUnseen || r == Refusal::useUnseen ||
	    r == Refusal::listUnseen) {
		tables.blind = blindness();
	}
	if (named != nullptr) {
		nodeOf(*named, tables.name);
	}
	return r;
}

// The kernel's rule for exclusive opens: that of a disk fails while one of
// its partitions is claimed, and that of a partition while its disk is.
// Whether, so, a claim this run holds keeps o from every other: its disk's
// (a partition of a held disk is held as found), or one of its partitions'
// (a disk busy only through its partitions is, when one is free or this
// run's). The looks were made when o was examined.
bool heldBeside(const Object &o, const Claims &claims)
{
	const Answer &down = lookAt(o, -1, askUnder);
	if (down.look == Look::found && down.links.size() == 1 &&
	    down.links[0].via == Step::partition &&
	    holds(claims, down.links[0].object)) {
		return true;
	}
	const Answer &parts = lookAt(o, -1, askParts);
	return parts.look == Look::found &&
	       std::any_of(parts.links.begin(), parts.links.end(),
	                   [&claims](const Link &l) {
		                   return holds(claims, l.object);
	                   });
}

// Whether a busy disk is busy as a whole (found), or only through its
// partitions, by heldBeside()'s rule: when one of them is free or this
// run's, or when each busy one is seen claimed itself. A free partition's
// claim is kept: while it is held no other can claim the disk as a whole,
// which may have been free a moment ago.
Look wholeDisk(Look parts, Claims &claims)
{
	if (parts != Look::found) {
		return Look::found;
	}
	bool untested = false;
	bool unexplained = false;
	for (const Link &l : tables.up) {
		if (l.via != Step::partition) {
			continue;
		}
		int fd = -1;
		const bool held = holds(claims, l.object);
		const Look c = held ? Look::none : hold(l.object, -1, fd);
		if (c == Look::none) {
			return held || claims.held.push(l.object)
			           ? Look::none
			           : Look::cannotTell;
		}
		untested = untested || c == Look::cannotTell;
		unexplained =
		    unexplained ||
		    (c == Look::found &&
		     seenClaimed(l.object, tables.why) != Look::found);
	}
	if (untested) {
		return Look::cannotTell;
	}
	return unexplained ? Look::found : Look::none;
}

// Whether another holds the claim of the block device found. The
// destination, where its claim is not held, was found busy when the claim
// was asked for, and is not asked again.
Look claimed(Visit &r, bool isDst, Look parts, Claims &claims)
{
	if (holds(claims, r.object)) {
		r.state = State::held;
	}
	if (r.object.kind != Kind::block || r.state == State::held) {
		return Look::none;
	}
	const Look c = isDst ? Look::found : claimOf(r.object, nullptr);
	if (c != Look::found) {
		return c;
	}
	// Busy as a whole, or only through partitions that cannot be listed.
	if (parts == Look::cannotTell) {
		return seenClaimed(r.object, tables.why) == Look::found
		           ? Look::found
		           : Look::cannotTell;
	}
	const Look whole = wholeDisk(parts, claims);
	if (whole == Look::none) {
		r.state = State::parts;
	}
	return whole;
}

// Holds the claims of every device found to show the written bytes, so
// that none of them can be mounted, swapped on or made a file system of
// while the copy writes; the first that another took since it was tested
// is in use. A claim this run's claims imply is not taken again.
Refusal holdFound(const Found &f, Claims &claims)
{
	for (std::size_t i = 1; i < f.count; ++i) {
		const Object &o = f.item[i].object;
		if (o.kind != Kind::block || f.item[i].state != State::fresh ||
		    holds(claims, o) || heldBeside(o, claims)) {
			continue;
		}
		int fd = -1;
		const Look c = hold(o, -1, fd);
		if (c == Look::found) {
			refuse(Refusal::otherInUse, &o);
			static_cast<void>(seenClaimed(o, tables.why));
			return Refusal::otherInUse;
		}
		if (c == Look::cannotTell) {
			return refuse(Refusal::useUnseen, &o);
		}
		if (!claims.held.push(o)) {
			return refuse(Refusal::listUnseen, nullptr);
		}
	}
	return Refusal::none;
}

// What could not be told is reported when nothing is found in use: the
// first device that could not be tested, with the look that failed for it,
// before a loop device that could not be identified, which may show
// anything.
void doubt(std::size_t i)
{
	if (tables.doubt == maxFound) {
		tables.doubt = i;
		tables.blind = blindness();
	}
}

// What lies on an object found: its partitions and the loop devices that
// show it, in the order they lie, so that a report names the first device
// along the way.
Look onTop(const Object &o, Look &parts)
{
	Links &up = tables.up;
	up.count = 0;
	const Answer &p = lookAt(o, -1, askParts);
	parts = p.look;
	for (const Link &l : p.links) {
		static_cast<void>(up.push(l));
	}
	const Loops *loops = nullptr;
	if (loopDevices(loops) == Look::cannotTell) {
		return Look::cannotTell;
	}
	for (const Loop &lp : *loops) {
		if (lp.look != Look::found) {
			tables.unknown =
			    tables.unknown == nullptr ? &lp : tables.unknown;
		} else if (same(lp.backing.object, o) &&
		           !up.push(
		               {lp.device, Step::loop, lp.backing.window})) {
			return Look::cannotTell;
		}
	}
	std::sort(up.begin(), up.end(), [](const Link &a, const Link &b) {
		return a.window.from != b.window.from
		           ? a.window.from < b.window.from
		           : a.object.dev < b.object.dev;
	});
	return Look::found;
}

// The bytes the kernel writes of a block device written through its page
// cache: whole units of it, which may reach a neighbour's first bytes.
Look pagesOf(Visit &r, int fd)
{
	std::uint64_t unit = 0;
	if (!r.cached || r.object.kind != Kind::block) {
		return Look::none;
	}
	if (cacheUnit(r.object, fd, unit) != Look::found) {
		return Look::cannotTell;
	}
	// Units are powers of two: masks round them without a division.
	const std::uint64_t mask = ~(unit - 1);
	r.range = {r.range.from & mask,
	           r.range.to == toEnd
	               ? toEnd
	               : addCapped(r.range.to, unit - 1) & mask};
	return Look::found;
}

// Whether a loop device or a file system mounted from a file may show the
// other face of the file o, which could not be found.
Look faceShown(const Object &o)
{
	const Loops *loops = nullptr;
	if (loopDevices(loops) == Look::cannotTell) {
		return Look::cannotTell;
	}
	for (const Loop &lp : *loops) {
		if (lp.look != Look::found) {
			return Look::cannotTell;
		}
		if (mayBeFace(lp.backing.object, o)) {
			return Look::found;
		}
	}
	return fileBackedMounts();
}

// Adds the other faces of the i-th object found, a file, that the look
// `what` finds, to be tested in turn; alone says it has none. Where a face
// cannot be found and a loop device or a file system mounted from a file
// may show it, the file cannot be tested.
Refusal addFaces(Found &f, std::size_t i, Ask what, int fd, bool &alone)
{
	const Answer &faces = lookAt(f.item[i].object, fd, what);
	alone = faces.look != Look::found;
	if (faces.look == Look::cannotTell) {
		if (faceShown(f.item[i].object) == Look::none) {
			return Refusal::none;
		}
		return refuse(i == 0 ? Refusal::useUnseen : Refusal::listUnseen,
		              nullptr);
	}
	for (const Link &l : faces.links) {
		if (!add(f, child(f.item[i], i, l))) {
			return refuse(Refusal::listUnseen, nullptr);
		}
	}
	return Refusal::none;
}

// A file found: its faces added, then whether it is in use as a swap file
// or what a file system is mounted from (named as the table names it, under
// the destination). One that nothing else holds open (the lease says) has
// neither, and no loop device over it: done is then true. A lease sees the
// opens of one face only: one on an overlay's file not those of the layer's
// file it shows, one on a layer's file those of an overlay's, which opens
// it in turn. So it is asked only of a file that shows no layer's file, and
// the overlays' files need no look while it is alone.
Refusal examineFile(Found &f, std::size_t i, int fd, bool &done)
{
	bool alone = true;
	Refusal r = addFaces(f, i, askLayer, fd, alone);
	if (r != Refusal::none) {
		return r;
	}
	const Look others = fd != -1 && alone ? othersHold(fd) : Look::found;
	done = others == Look::none;
	if (done) {
		return Refusal::none;
	}
	r = refuse(Refusal::none, nullptr);
	const Look use =
	    fileInUse(f.item[i].object, fd, tables.why, tables.name);
	if (use == Look::found) {
		r = i == 0 ? Refusal::inUse : Refusal::otherInUse;
	} else if (use == Look::cannotTell) {
		r = i == 0 ? Refusal::useUnseen : Refusal::listUnseen;
		tables.blind = blindness();
	}
	if (r != Refusal::otherInUse) {
		tables.name[0] = '\0';
	}
	if (r != Refusal::none) {
		return r;
	}
	return addFaces(f, i, askOverlays, fd, alone);
}

// Tests the i-th object found, and adds what lies under and on it where it
// shows the written bytes.
Refusal examine(Found &f, std::size_t i, Claims &claims)
{
	Visit r = f.item[i];
	const bool isDst = i == 0;
	const int fd = isDst ? r.fd : faceDescriptor(r.object);
	if (pagesOf(r, fd) == Look::cannotTell) {
		doubt(i);
	}
	if (r.object.kind == Kind::file) {
		bool done = false;
		const Refusal v = examineFile(f, i, fd, done);
		if (done || v != Refusal::none) {
			return v;
		}
	} else if (r.object.kind != Kind::block) {
		return Refusal::none;
	}
	Look parts = Look::none;
	if (onTop(r.object, parts) == Look::cannotTell) {
		return refuse(Refusal::listUnseen, nullptr);
	}
	const Look c = claimed(r, isDst, parts, claims);
	f.item[i] = r;
	if (c == Look::found) {
		const Refusal v =
		    refuse(isDst ? Refusal::inUse : Refusal::otherInUse,
		           isDst ? nullptr : &r.object);
		static_cast<void>(seenClaimed(r.object, tables.why));
		return v;
	}
	if (parts == Look::cannotTell) {
		return refuse(Refusal::listUnseen, nullptr);
	}
	if (c == Look::cannotTell) {
		doubt(i);
	}
	// A file's own file system is not followed: it manages its device.
	const Answer &down = r.object.kind == Kind::file
	                         ? nothing
	                         : lookAt(r.object, fd, askUnder);
	if (down.look == Look::cannotTell) {
		doubt(i);
	}
	for (const Link &l : down.links) {
		if (!add(f, child(r, i, l))) {
			return refuse(Refusal::listUnseen, nullptr);
		}
	}
	for (const Link &l : tables.up) {
		// A partition of a disk this run holds is held as its disk is.
		const bool held =
		    r.state == State::held && l.via == Step::partition;
		if (!add(f, {l.object, lift(r.range, l.window), l.via, false,
		             false, i, 0, 0, -1,
		             held ? State::held : State::fresh})) {
			return refuse(Refusal::listUnseen, nullptr);
		}
	}
	return Refusal::none;
}

Refusal inUse(const Side &dst, Claims &claims)
{
	Found &f = tables.found;
	f.count = 0;
	tables.doubt = maxFound;
	tables.unknown = nullptr;
	if (empty(dst.range)) {
		return Refusal::none;
	}
	// The claim is held before the look, so that nothing can take it
	// between the two: taken now through the descriptor written by, where
	// the open could not take it, as a device busy then may be free now.
	if (dst.object.kind == Kind::block && !holds(claims, dst.object)) {
		int held = -1;
		const Look c = hold(dst.object, dst.fd, held);
		if (c == Look::cannotTell ||
		    (c == Look::none && !claims.held.push(dst.object))) {
			return refuse(Refusal::useUnseen, nullptr);
		}
	}
	static_cast<void>(f.push(
	    opened(dst, true,
	           holds(claims, dst.object) ? State::held : State::fresh)));
	for (std::size_t i = 0; i < f.count; ++i) {
		const Refusal r = examine(f, i, claims);
		if (r != Refusal::none) {
			return r;
		}
	}
	// The destination is named as given; the device's blindness was kept
	// when it was doubted.
	if (tables.doubt != maxFound) {
		tables.name[0] = '\0';
		if (tables.doubt != 0) {
			nodeOf(f.item[tables.doubt].object, tables.name);
		}
		return Refusal::useUnseen;
	}
	// A loop device that could not be identified, named with why.
	if (tables.unknown != nullptr) {
		const Loop &lp = *tables.unknown;
		refuse(Refusal::useUnseen, &lp.device);
		tables.blind.blind = lp.blind;
		tables.blind.err = lp.err;
		nodeOf(lp.device, tables.blind.name);
		return Refusal::useUnseen;
	}
	return holdFound(f, claims);
}

} // namespace

Verdict guard(const Side &src, const Side &dst, Claims &claims)
{
	// Looked at afresh for each check: a source that grew may have
	// outlived what the first saw.
	tables.nodes.count = 0;
	tables.links.count = 0;
	forgetBlindness();
	refuse(Refusal::none, nullptr);
	Refusal r = shared(src, dst);
	r = r != Refusal::none ? refuse(r, nullptr) : inUse(dst, claims);
	return {r, tables.name.data(), tables.why, tables.blind};
}
