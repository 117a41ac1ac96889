// SPDX-License-Identifier: MIT
//
// Storage as one graph: each object met is looked at once a run, for what
// lies under it and for the partitions on it. Each side of the copy is a
// tree of paths down that graph, each visit with the bytes the side covers
// there; where a path of one side meets a path of the other decides, and a
// pair of paths told apart there is settled below it. Then every object
// that shows the written bytes, under the destination and on each of
// those, is tested for use. What a look cannot tell ends in a refusal
// unless the question was settled above it.

#include "guard.hpp"

#include "looks.hpp"
#include "overlay.hpp"

#include <algorithm>

#include <sys/sysmacros.h>

namespace {

// ---- The graph: each object's looks, made once.

struct Span {
	std::size_t first;
	std::size_t count;
};

// A look at an object, once asked, and what it found.
struct Answer {
	bool asked;
	Look look;
	Span span;
};

// What lies under an object, the partitions on it, and a file's other
// faces: the file of a layer an overlay's file shows, and the overlays'
// files that show a layer's file.
struct Node {
	Object object;
	Answer under;
	Answer parts;
	Answer layer;
	Answer overlays;
};

constexpr std::size_t maxNodes = 1024;

// A visit of a tree of paths down one side of the copy, for the shared
// storage check.
enum class State { fresh, grown, blind };

struct Visit {
	Object object;
	Range range;
	Step via;
	bool layered; // a partition or a file system lies on the way here
	std::size_t parent;
	std::size_t depth;
	int fd;
	State state;
};

constexpr std::size_t maxVisits = 512;
constexpr std::size_t root = 0;
using Tree = Bounded<Visit, maxVisits>;

// An object found to show the written bytes, for the in-use check.
struct Reach {
	Object object;
	Range range;
	Step via;
	bool layered;      // a partition or a file system lies on the way here
	bool held;         // this run holds its claim, or its disk's
	bool throughParts; // busy only through its partitions, which are
	                   // claimed one by one
	bool cached;       // written through its own page cache
};

constexpr std::size_t maxFound = 1024;
using Found = Bounded<Reach, maxFound>;

// The run's tables, in one place: the graph of what the looks found (made
// afresh for each check), the two trees of paths, what shows the written
// bytes, and what the decisions fill in; zero-initialised, off a stack that
// may be 32 KiB.
struct Tables {
	Bounded<Node, maxNodes> nodes;
	Links links;
	Tree src;
	Tree dst;
	Bounded<std::size_t, maxVisits> met; // visits meeting a path
	Found found;
	Links up; // what lies on the object examined
	Verdict verdict;
	Reason seen;       // why a device is claimed, where only that is asked
	Blindness doubted; // why the first device doubted could not be tested
};
Tables tables;

Node *nodeFor(const Object &o)
{
	for (Node &n : tables.nodes) {
		if (same(n.object, o)) {
			return &n;
		}
	}
	if (!tables.nodes.push({o, {}, {}, {}, {}})) {
		return nullptr;
	}
	return &tables.nodes.item[tables.nodes.count - 1];
}

// The looks made at an object, and where each keeps its answer.
enum class Ask { under, partitions, layer, overlays };

Answer &answer(Node &n, Ask what)
{
	switch (what) {
	case Ask::under:
		break;
	case Ask::partitions:
		return n.parts;
	case Ask::layer:
		return n.layer;
	case Ask::overlays:
		return n.overlays;
	}
	return n.under;
}

Look ask(Ask what, const Object &o, int fd)
{
	switch (what) {
	case Ask::under:
		break;
	case Ask::partitions:
		return partitionsOf(o, tables.links);
	case Ask::layer:
		return layerFace(o, fd, tables.links);
	case Ask::overlays:
		return overlayFaces(o, fd, tables.links);
	}
	return under(o, fd, tables.links);
}

// One of o's looks, made once: what lies directly under it (fd is its
// descriptor, or a file's on it), the partitions on it, or a file's other
// faces. A look whose links do not all fit cannot tell.
Look lookAt(const Object &o, int fd, Ask what, Span &span)
{
	Node *n = nodeFor(o);
	if (n == nullptr) {
		return Look::cannotTell;
	}
	Answer &a = answer(*n, what);
	if (!a.asked) {
		const std::size_t before = tables.links.count;
		a.asked = true;
		a.look = ask(what, o, fd);
		if (tables.links.count == tables.links.item.size()) {
			a.look = Look::cannotTell;
		}
		a.span = {before, tables.links.count - before};
	}
	span = a.span;
	return a.look;
}

Look below(const Object &o, int fd, Span &span)
{
	return lookAt(o, fd, Ask::under, span);
}

Look partitionsOn(const Object &o, Span &span)
{
	return lookAt(o, -1, Ask::partitions, span);
}

// What the look at the file of a layer that o shows found, where it was
// made.
Look layerSeen(const Object &o)
{
	for (const Node &n : tables.nodes) {
		if (same(n.object, o)) {
			return n.layer.asked ? n.layer.look : Look::none;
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

const Link *begin(const Span &s)
{
	return tables.links.item.data() + s.first;
}

const Link *end(const Span &s)
{
	return tables.links.item.data() + s.first + s.count;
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

// ---- Shared storage: two trees of paths, compared pair by pair.

bool isAncestor(const Tree &t, std::size_t a, std::size_t i)
{
	for (; i != root; i = t.item[i].parent) {
		if (t.item[i].parent == a) {
			return true;
		}
	}
	return false;
}

// Whether a pair of paths was told apart above the pair (i, j): an object
// both reach further up. Below it each follows the same levels.
bool settled(const Tree &s, std::size_t i, const Tree &d, std::size_t j)
{
	for (std::size_t a = i; a != root;) {
		a = s.item[a].parent;
		for (std::size_t b = j; b != root;) {
			b = d.item[b].parent;
			if (same(s.item[a].object, d.item[b].object)) {
				return true;
			}
		}
	}
	return false;
}

// Whether an object lies on the path to visit i: at i or above it.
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

// Whether what lies under visit i of `t` needs no look: every path of the
// other tree runs through a visit k that meets the path to i. Storage has
// no cycles, so what lies under i is none of the objects above such a k,
// and below k every pair is settled.
bool parked(const Tree &t, std::size_t i, const Tree &other)
{
	Bounded<std::size_t, maxVisits> &met = tables.met;
	met.count = 0;
	for (std::size_t k = 0; k < other.count; ++k) {
		if (onPath(t, i, other.item[k].object)) {
			static_cast<void>(met.push(k));
		}
	}
	for (std::size_t j = 0; j < other.count; ++j) {
		const bool through =
		    std::any_of(met.begin(), met.end(), [&](std::size_t k) {
			    return j == k || isAncestor(other, j, k) ||
			           isAncestor(other, k, j);
		    });
		if (!through) {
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

// Compares each pair that is new since the last round.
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

// Adds the file of a layer that the overlay's file at visit i shows: the
// same file, at the same level. Two faces of one file both lead down to
// the file of the layer that is no overlay's, where the two sides meet. A
// face that cannot be found leaves the visit as it is (faceUnseen() weighs
// it); false when the faces do not fit.
bool growFaces(Tree &t, std::size_t i, bool &grew)
{
	const Visit v = t.item[i];
	Span span {};
	if (lookAt(v.object, v.fd, Ask::layer, span) != Look::found) {
		return true;
	}
	for (const Link *l = begin(span); l != end(span); ++l) {
		if (onPath(t, i, l->object)) {
			continue;
		}
		if (!t.push({l->object, v.range, Step::face, v.layered, i,
		             v.depth, faceDescriptor(l->object),
		             State::fresh})) {
			return false;
		}
		grew = true;
	}
	return true;
}

// Adds what lies under each fresh visit that is not parked; true when any
// was added. A visit that cannot be looked under, or whose children do not
// fit or lie too deep, is blind.
bool grow(Tree &t, const Tree &other)
{
	bool grew = false;
	const std::size_t known = t.count;
	for (std::size_t i = 0; i < known; ++i) {
		if (t.item[i].state != State::fresh || parked(t, i, other)) {
			continue;
		}
		const Visit v = t.item[i];
		Span span {};
		t.item[i].state = State::blind;
		if (below(v.object, v.fd, span) == Look::cannotTell) {
			continue;
		}
		bool fits = true;
		for (const Link *l = begin(span); l != end(span) && fits; ++l) {
			// A file system without a device is looked at through a
			// file on it, and is no level of storage of its own.
			const bool fs = l->object.kind == Kind::fileSystem;
			const std::size_t depth = v.depth + (fs ? 0 : 1);
			fits = depth < maxDepth &&
			       t.push({l->object, carry(v.range, *l), l->via,
			               v.layered || l->via == Step::partition ||
			                   l->via == Step::fileSystem,
			               i, depth, fs ? v.fd : -1, State::fresh});
			grew = grew || fits;
		}
		if (fits && v.object.kind == Kind::file) {
			fits = growFaces(t, i, grew);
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

Refusal shared(const Side &src, const Side &dst)
{
	Tree &s = tables.src;
	Tree &d = tables.dst;
	s.count = 0;
	d.count = 0;
	s.push({src.object, src.range, Step::opened, false, root, 0, src.fd,
	        State::fresh});
	d.push({dst.object, dst.range, Step::opened, false, root, 0, dst.fd,
	        State::fresh});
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
bool add(Found &f, const Reach &r)
{
	if (empty(r.range)) {
		return true;
	}
	for (const Reach &x : f) {
		if (same(x.object, r.object) && x.range.from <= r.range.from &&
		    r.range.to <= x.range.to) {
			return true;
		}
	}
	return f.push(r);
}

bool holds(const Claims &c, const Object &o)
{
	return std::any_of(c.held.begin(), c.held.end(),
	                   [&o](const Object &h) { return same(h, o); });
}

// The one verdict of the run, naming the object where one is given.
Verdict &refusal(Refusal r, const Object *named)
{
	Verdict &v = tables.verdict;
	v.refusal = r;
	v.name[0] = '\0';
	v.why.why = Why::exclusive;
	v.why.text[0] = '\0';
	const bool blind = r == Refusal::sharedUnseen ||
	                   r == Refusal::useUnseen || r == Refusal::listUnseen;
	v.blind.blind = Blind::none;
	if (blind) {
		v.blind = blindness();
	}
	if (named != nullptr) {
		nodeOf(*named, v.name);
	}
	return v;
}

const Verdict &ok()
{
	return refusal(Refusal::none, nullptr);
}

// An exclusive open of a disk also fails while one of its partitions is
// claimed, and that of a partition while its disk is. So a disk that is
// busy is busy through its partitions when one of them is free or this
// run's (a claimed disk would make them all busy), or when each busy one
// is seen to be claimed itself; it is busy as a whole when it has none, and
// when a busy partition may owe that to the disk.
Look wholeDisk(const Links &up, Look parts, Claims &claims)
{
	if (parts != Look::found) {
		return Look::found;
	}
	bool untested = false;
	bool unexplained = false;
	Reason &why = tables.seen;
	for (const Link &l : up) {
		if (l.via != Step::partition) {
			continue;
		}
		// A free partition's claim is kept: while it is held, no other
		// can claim the disk as a whole, which may have been free a
		// moment ago.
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
		    unexplained || (c == Look::found &&
		                    seenClaimed(l.object, why) != Look::found);
	}
	if (untested) {
		return Look::cannotTell;
	}
	return unexplained ? Look::found : Look::none;
}

// Whether another holds the claim of the block device reached, a disk as
// wholeDisk() tells. The destination, where its claim is not held, was
// found busy when the claim was asked for, and is not asked again.
Look claimed(Reach &r, bool isDst, const Links &up, Look parts, Claims &claims)
{
	r.held = r.held || holds(claims, r.object);
	if (r.object.kind != Kind::block || r.held) {
		return Look::none;
	}
	const Look c = isDst ? Look::found : claimOf(r.object, nullptr);
	if (c != Look::found) {
		return c;
	}
	// Busy as a whole, or only through partitions that cannot be listed.
	Reason &why = tables.seen;
	if (parts == Look::cannotTell) {
		return seenClaimed(r.object, why) == Look::found
		           ? Look::found
		           : Look::cannotTell;
	}
	const Look whole = wholeDisk(up, parts, claims);
	r.throughParts = whole == Look::none;
	return whole;
}

// Whether this run's own claims make o busy to an exclusive open: a
// partition of a disk it holds, or a disk one of whose partitions it holds
// (which no other can then claim as a whole).
bool ownClaimExplains(const Object &o, const Claims &claims)
{
	Span span {};
	if (below(o, -1, span) == Look::found && span.count == 1 &&
	    begin(span)->via == Step::partition &&
	    holds(claims, begin(span)->object)) {
		return true;
	}
	if (partitionsOn(o, span) != Look::found) {
		return false;
	}
	return std::any_of(begin(span), end(span), [&claims](const Link &l) {
		return holds(claims, l.object);
	});
}

// Holds the claims of every device found to show the written bytes, so
// that none of them can be mounted, swapped on or made a file system of
// while the copy writes; the first that another took since it was tested
// is in use. A claim implied by another is not taken twice: a disk under a
// partition cannot be claimed while the partition is, nor a partition of a
// held disk; a disk busy only through its partitions is held through the
// free ones written over.
const Verdict &holdFound(const Found &f, Claims &claims)
{
	for (std::size_t i = 1; i < f.count; ++i) {
		const Reach &r = f.item[i];
		if (r.object.kind != Kind::block || r.held || r.throughParts ||
		    (r.via == Step::partition && r.layered) ||
		    holds(claims, r.object)) {
			continue;
		}
		int fd = -1;
		const Look c = hold(r.object, -1, fd);
		if (c == Look::found && ownClaimExplains(r.object, claims)) {
			continue;
		}
		if (c == Look::found) {
			Verdict &v = refusal(Refusal::otherInUse, &r.object);
			static_cast<void>(seenClaimed(r.object, v.why));
			return v;
		}
		if (c == Look::cannotTell) {
			return refusal(Refusal::useUnseen, &r.object);
		}
		if (!claims.held.push(r.object)) {
			return refusal(Refusal::listUnseen, nullptr);
		}
	}
	return ok();
}

// What could not be told, reported when nothing is found in use: a device
// that shows the bytes before a loop device that could not be identified,
// which may show anything.
struct Doubts {
	const Object *device;
	const Loop *loop;
};

// The first device that could not be tested is the one reported, with
// the look that failed for it, the last one made.

void doubt(Doubts &doubts, const Object &device)
{
	if (doubts.device == nullptr) {
		doubts.device = &device;
		tables.doubted = blindness();
	}
}

// What lies on a reached object: its partitions and the loop devices that
// show it, in the order they lie, so that a report names the first device
// along the way.
Look onTop(const Reach &r, Links &up, Look &parts, Doubts &doubts)
{
	up.count = 0;
	Span span {};
	parts = partitionsOn(r.object, span);
	for (const Link *l = begin(span); l != end(span); ++l) {
		static_cast<void>(up.push(*l));
	}
	const Loops *loops = nullptr;
	if (loopDevices(loops) == Look::cannotTell) {
		return Look::cannotTell;
	}
	for (const Loop &lp : *loops) {
		if (lp.look != Look::found) {
			doubts.loop =
			    doubts.loop == nullptr ? &lp : doubts.loop;
		} else if (same(lp.backing.object, r.object) &&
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

// A file reached: in use as a swap file or what a file system is mounted
// from. One that nothing else holds open (the lease says) has neither, and
// no loop device over it: done is then true. A lease sees the opens of one
// face only, so it is asked only of a file alone, that has no other.
const Verdict &examineFile(const Reach &r, int fd, bool isDst, bool alone,
                           bool &done)
{
	const Look others = fd != -1 && alone ? othersHold(fd) : Look::found;
	done = others == Look::none;
	if (done) {
		return ok();
	}
	// A file under the destination is named as the table names it.
	Verdict &v = refusal(Refusal::none, nullptr);
	const Look use = fileInUse(r.object, fd, v.why, v.name);
	if (use == Look::found) {
		v.refusal = isDst ? Refusal::inUse : Refusal::otherInUse;
	} else if (use == Look::cannotTell) {
		v.refusal = isDst ? Refusal::useUnseen : Refusal::listUnseen;
		v.blind = blindness();
	}
	if (isDst || v.refusal != Refusal::otherInUse) {
		v.name[0] = '\0';
	}
	return v;
}

// The bytes the kernel writes of a block device written through its page
// cache: whole units of it, which may reach a neighbour's first bytes.
Look pagesOf(Reach &r, int fd)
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
// `what` finds, as objects to test in turn; alone says it has none. Where
// a face cannot be found and a loop device or a file system mounted from a
// file may show it, the file cannot be tested.
const Verdict &addFaces(Found &f, std::size_t i, Ask what, int fd, bool &alone)
{
	const Reach r = f.item[i];
	Span span {};
	const Look look = lookAt(r.object, fd, what, span);
	alone = look != Look::found;
	if (look == Look::cannotTell) {
		return faceShown(r.object) == Look::none
		           ? ok()
		           : refusal(i == 0 ? Refusal::useUnseen
		                            : Refusal::listUnseen,
		                     nullptr);
	}
	for (const Link *l = begin(span); l != end(span); ++l) {
		if (!add(f, {l->object, r.range, Step::face, r.layered, false,
		             false, false})) {
			return refusal(Refusal::listUnseen, nullptr);
		}
	}
	return ok();
}

// A file reached, as examineFile() tests it, and its other faces added. A
// lease on an overlay's file does not see the opens of the layer's file it
// shows; one on a layer's file sees those of an overlay's, which opens it
// in turn, so that the overlays' files need no look while it is alone.
const Verdict &examineFaces(Found &f, std::size_t i, int fd, bool isDst,
                            bool &done)
{
	bool alone = true;
	const Verdict &layer = addFaces(f, i, Ask::layer, fd, alone);
	if (layer.refusal != Refusal::none) {
		return layer;
	}
	const Verdict &v = examineFile(f.item[i], fd, isDst, alone, done);
	if (done || v.refusal != Refusal::none) {
		return v;
	}
	return addFaces(f, i, Ask::overlays, fd, alone);
}

// Tests the i-th object found, and adds what lies under and on it where it
// shows the written bytes. fd is the destination's descriptor when it is
// the destination.
const Verdict &examine(Found &f, std::size_t i, Claims &claims, int fd,
                       Doubts &doubts)
{
	Links &up = tables.up;
	Reach r = f.item[i];
	const bool isDst = i == 0;
	if (pagesOf(r, fd) == Look::cannotTell) {
		doubt(doubts, f.item[i].object);
	}
	if (r.object.kind == Kind::file) {
		bool done = false;
		const Verdict &v = examineFaces(f, i, fd, isDst, done);
		if (done || v.refusal != Refusal::none) {
			return v;
		}
	} else if (r.object.kind != Kind::block) {
		return ok();
	}
	Look parts = Look::none;
	if (onTop(r, up, parts, doubts) == Look::cannotTell) {
		return refusal(Refusal::listUnseen, nullptr);
	}
	const Look c = claimed(r, isDst, up, parts, claims);
	f.item[i] = r;
	if (c == Look::found) {
		Verdict &v =
		    refusal(isDst ? Refusal::inUse : Refusal::otherInUse,
		            isDst ? nullptr : &r.object);
		static_cast<void>(seenClaimed(r.object, v.why));
		return v;
	}
	if (parts == Look::cannotTell) {
		return refusal(Refusal::listUnseen, nullptr);
	}
	if (c == Look::cannotTell) {
		doubt(doubts, f.item[i].object);
	}
	// A file's own file system is not followed: it manages its device.
	Span span {};
	const Look down = r.object.kind == Kind::file
	                      ? Look::none
	                      : below(r.object, fd, span);
	if (down == Look::cannotTell) {
		doubt(doubts, f.item[i].object);
	}
	for (const Link *l = begin(span); l != end(span); ++l) {
		// A loop device writes its backing through the backing's
		// cache.
		if (!add(f, {l->object, carry(r.range, *l), l->via,
		             r.layered || l->via != Step::loop, false, false,
		             l->via == Step::loop})) {
			return refusal(Refusal::listUnseen, nullptr);
		}
	}
	for (const Link &l : up) {
		const Range on = lift(r.range, l.window);
		// A partition of a disk this run holds cannot be claimed by
		// another.
		if (!add(f,
		         {l.object, on, l.via, false,
		          r.held && l.via == Step::partition, false, false})) {
			return refusal(Refusal::listUnseen, nullptr);
		}
	}
	return ok();
}

const Verdict &inUse(const Side &dst, Claims &claims)
{
	Found &f = tables.found;
	f.count = 0;
	if (empty(dst.range)) {
		return ok();
	}
	// The claim is held before the look, so that nothing can take it
	// between the two: taken now through the descriptor written by, where
	// the open could not take it, as a device busy then may be free now.
	if (dst.object.kind == Kind::block && !holds(claims, dst.object)) {
		int held = -1;
		const Look c = hold(dst.object, dst.fd, held);
		if (c == Look::cannotTell ||
		    (c == Look::none && !claims.held.push(dst.object))) {
			return refusal(Refusal::useUnseen, nullptr);
		}
	}
	static_cast<void>(f.push({dst.object, dst.range, Step::opened, false,
	                          holds(claims, dst.object), false, true}));
	Doubts doubts {nullptr, nullptr};
	for (std::size_t i = 0; i < f.count; ++i) {
		const int fd =
		    i == 0 ? dst.fd : faceDescriptor(f.item[i].object);
		const Verdict &v = examine(f, i, claims, fd, doubts);
		if (v.refusal != Refusal::none) {
			return v;
		}
	}
	// The destination is named as given.
	if (doubts.device != nullptr) {
		Verdict &v =
		    refusal(Refusal::useUnseen,
		            doubts.device == &f.item[0].object ? nullptr
		                                               : doubts.device);
		v.blind = tables.doubted;
		return v;
	}
	// A loop device that could not be identified, named with why.
	if (doubts.loop != nullptr) {
		Verdict &v = refusal(Refusal::useUnseen, &doubts.loop->device);
		v.blind.blind = doubts.loop->blind;
		v.blind.err = doubts.loop->err;
		nodeOf(doubts.loop->device, v.blind.name);
		return v;
	}
	return holdFound(f, claims);
}

} // namespace

const Verdict &guard(const Side &src, const Side &dst, Claims &claims)
{
	// Looked at afresh for each check: a source that grew may have
	// outlived what the first saw.
	tables.nodes.count = 0;
	tables.links.count = 0;
	forgetBlindness();
	const Refusal r = shared(src, dst);
	if (r != Refusal::none) {
		return refusal(r, nullptr);
	}
	return inUse(dst, claims);
}
