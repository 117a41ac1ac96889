// SPDX-License-Identifier: MIT
//
// Storage as one graph, each object looked at once a check. Each side of
// the copy is a tree of visits down it, each with the bytes the side covers
// there; where the two sides meet decides, unless their paths met above.
// Then every object that shows the written bytes is tested for use, and the
// devices among them held. What a look cannot tell ends in a refusal unless
// the question was settled above it.

#include "guard.hpp"

#include "erofs.hpp"
#include "looks.hpp"
#include "overlay.hpp"

#include <algorithm>
#include <span>

#include <sys/sysmacros.h>

namespace {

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

// Down a side a visit is fresh, then grown or blind. Found to show the
// written bytes it is fresh, or held (this run holds its claim, or its
// disk's), or parts (busy only through its partitions, held one by one).
enum class State { fresh, grown, blind, held, parts };

// An object reached by a walk, the bytes of it the walk covers, the step
// that reached it.
struct Visit {
	Object object;
	Range range;
	Step via;
	bool layered;       // a partition or a file system lies on the way here
	bool cached;        // the bytes reach it through its own page cache
	std::size_t parent; // the visit it was reached from
	std::size_t depth;  // levels of storage below the side's object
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

// The run's state, zero-initialised, off a stack that may be 32 KiB: the
// graph, the two trees, what shows the written bytes and what lies on the
// one examined, the first device and loop device that could not be told,
// and the verdict's texts.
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
	Blindness blind; // kept from when the device reported was doubted
};
constinit Tables tables {};

// o's node, or the end of the list.
Node *nodeFor(const Object &o)
{
	return std::find_if(tables.nodes.begin(), tables.nodes.end(),
	                    [&o](const Node &x) { return same(x.object, o); });
}

// One of o's looks, made once a check; fd is o's descriptor, or a file's on
// it, or -1. A look whose links do not all fit cannot tell.
const Answer &lookAt(const Object &o, int fd, Ask what)
{
	Node *n = nodeFor(o);
	// A node added lies where the list ended.
	if (n == tables.nodes.end() && !tables.nodes.push({o, {}})) {
		return unseen;
	}
	Answer &a = n->answer[what];
	if (!a.asked) {
		Links &l = tables.links;
		const std::size_t before = l.count;
		Look look = what == askUnder   ? under(o, fd, l)
		            : what == askParts ? partitionsOf(o, l)
		            : what == askLayer ? layerFace(o, fd, l)
		                               : overlayFaces(o, fd, l);
		if (l.count == l.item.size()) {
			look = Look::cannotTell;
		}
		a = {true, look, {l.item.data() + before, l.count - before}};
	}
	return a;
}

// What the look for the layer's file that o shows found, if it was made.
Look layerSeen(const Object &o)
{
	const Node *n = nodeFor(o);
	return n != tables.nodes.end() && n->answer[askLayer].asked
	           ? n->answer[askLayer].look
	           : Look::none;
}

// Whether a may be the other face of the file o, which could not be found:
// a file of another file system, one of them an overlay's (of no device).
bool mayBeFace(const Object &a, const Object &o)
{
	return a.kind == Kind::file && a.dev != o.dev &&
	       (major(a.dev) == 0 || major(o.dev) == 0);
}

inline bool isEmpty(const Range &r)
{
	return r.from >= r.to;
}

inline bool meets(const Range &a, const Range &b)
{
	return !isEmpty(a) && !isEmpty(b) && a.from < b.to && b.from < a.to;
}

// The bytes of the object under that `above` covers, where it shows
// `window` of it. Somewhere in a file system's device: where, only the file
// system knows.
Range carry(const Range &above, const Link &l)
{
	if (l.via == Step::fileSystem) {
		return {0, isEmpty(above) ? 0 : toEnd};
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

// The visit that l leads to under visit `at`, v, a level deeper. A face is
// the same file, and a file system without a device is looked at through
// the file's descriptor: neither is a level of its own. A loop device
// writes its backing through the backing's cache.
Visit child(const Visit &v, std::size_t at, const Link &l)
{
	const bool fs = l.object.kind == Kind::fileSystem;
	const bool face = l.via == Step::face;
	const bool layered =
	    v.layered || l.via == Step::partition || l.via == Step::fileSystem;
	const std::size_t depth = v.depth + (fs || face ? 0 : 1);
	const int fd = fs ? v.fd : (face ? faceDescriptor(l.object) : -1);
	const bool cached = l.via == Step::loop;
	return {
	    l.object, carry(v.range, l), l.via, layered, cached, at, depth, 0,
	    fd,       State::fresh};
}

Visit opened(const Side &side, bool cached, State state)
{
	return {side.object, side.range, Step::opened, false, cached, root,
	        0,           0,          side.fd,      state};
}

// ---- Shared storage: two trees of paths, compared pair by pair.

// The path of a visit runs through its parents up to the root, which is its
// own parent: whether o lies on the path of visit i.
bool onPath(const Tree &t, std::size_t i, const Object &o)
{
	while (i != root && !same(t.item[i].object, o)) {
		i = t.item[i].parent;
	}
	return same(t.item[i].object, o);
}

// Whether an object lies on both the path of visit i of t and that of j of
// u: below it both follow the same levels.
bool cross(const Tree &t, std::size_t i, const Tree &u, std::size_t j)
{
	while (j != root && !onPath(t, i, u.item[j].object)) {
		j = u.item[j].parent;
	}
	return onPath(t, i, u.item[j].object);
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

// What an object both sides reach says, unless the two paths crossed above
// it. Two files of one file system share it first, and are two files there.
Refusal decide(const Tree &s, std::size_t i, const Tree &d, std::size_t j)
{
	const Visit &a = s.item[i];
	const Visit &b = d.item[j];
	if (!same(a.object, b.object) ||
	    (i != root && j != root && cross(s, a.parent, d, b.parent))) {
		return Refusal::none;
	}
	if (a.via == Step::opened && b.via == Step::opened) {
		return Refusal::sameFile;
	}
	if ((a.via == Step::fileSystem && b.via == Step::fileSystem) ||
	    !meets(a.range, b.range)) {
		return Refusal::none;
	}
	return a.layered || b.layered ? Refusal::overwrites : Refusal::sameFile;
}

// Adds the visits that links lead to from visit i; false when one does not
// fit or lies too deep. A face already on the path is not added again.
bool addUnder(Tree &t, std::size_t i, std::span<const Link> links)
{
	for (const Link &l : links) {
		const Visit c = child(t.item[i], i, l);
		if (l.via == Step::face && onPath(t, i, l.object)) {
			continue;
		}
		if (c.depth >= maxDepth || !t.push(c)) {
			return false;
		}
		++t.item[i].children;
	}
	return true;
}

// Adds what lies under each fresh visit that is not parked, and the file of
// a layer that a file shows: two faces of one file both lead down to the
// layer's file that is no overlay's, where the sides meet. A visit that
// cannot be looked under, or whose children do not fit or lie too deep, is
// blind; one whose face cannot be found is left to anyBlind().
bool grow(Tree &t, const Tree &other)
{
	const std::size_t known = t.count;
	for (std::size_t i = 0; i < known; ++i) {
		Visit &v = t.item[i];
		if (v.state != State::fresh || parked(t, i, other)) {
			continue;
		}
		const Answer &down = lookAt(v.object, v.fd, askUnder);
		bool fits =
		    down.look != Look::cannotTell && addUnder(t, i, down.links);
		if (fits && v.object.kind == Kind::file) {
			const Answer &faces = lookAt(v.object, v.fd, askLayer);
			fits = faces.look != Look::found ||
			       addUnder(t, i, faces.links);
		}
		v.state = fits ? State::grown : State::blind;
	}
	return t.count != known;
}

// Whether a visit is blind and not parked, or is a file whose layer's file
// cannot be found while the other side has a file that may be it.
bool anyBlind(const Tree &t, const Tree &other)
{
	for (std::size_t i = 0; i < t.count; ++i) {
		const Object &o = t.item[i].object;
		const bool faceUnseen =
		    o.kind == Kind::file && layerSeen(o) == Look::cannotTell &&
		    std::any_of(other.begin(), other.end(),
		                [&o](const Visit &w) {
			                return mayBeFace(w.object, o);
		                });
		if ((t.item[i].state == State::blind && !parked(t, i, other)) ||
		    faceUnseen) {
			return true;
		}
	}
	return false;
}

// Each round compares the pairs with a visit new since the last round (the
// others were compared then), then grows both trees.
Refusal shared(const Side &src, const Side &dst)
{
	Tree &s = tables.src;
	Tree &d = tables.dst;
	s.count = 0;
	d.count = 0;
	s.push(opened(src, false, State::fresh));
	d.push(opened(dst, false, State::fresh));
	for (std::size_t sOld = 0, dOld = 0;;) {
		for (std::size_t i = 0; i < s.count; ++i) {
			for (std::size_t j = i < sOld ? dOld : 0; j < d.count;
			     ++j) {
				const Refusal r = decide(s, i, d, j);
				if (r != Refusal::none) {
					return r;
				}
			}
		}
		sOld = s.count;
		dOld = d.count;
		const bool sGrew = grow(s, d);
		if (!grow(d, s) && !sGrew) {
			break;
		}
	}
	return anyBlind(s, d) || anyBlind(d, s) ? Refusal::sharedUnseen
	                                        : Refusal::none;
}

// ---- In use: every object that shows the written bytes.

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
	if (r == Refusal::sharedUnseen || r == Refusal::useUnseen ||
	    r == Refusal::listUnseen) {
		tables.blind = blindness();
	}
	if (named != nullptr) {
		nodeOf(*named, tables.name);
	}
	return r;
}

// A device another claims, named unless it is the destination, and why as
// far as the system shows it.
Refusal claimedBy(const Object &o, bool isDst)
{
	const Refusal r = refuse(isDst ? Refusal::inUse : Refusal::otherInUse,
	                         isDst ? nullptr : &o);
	static_cast<void>(seenClaimed(o, tables.why));
	return r;
}

// Adds v unless an object found already covers its bytes; false when there
// is no room left.
bool add(const Visit &v)
{
	Found &f = tables.found;
	return isEmpty(v.range) ||
	       std::any_of(f.begin(), f.end(),
	                   [&v](const Visit &x) {
		                   return same(x.object, v.object) &&
		                          x.range.from <= v.range.from &&
		                          v.range.to <= x.range.to;
	                   }) ||
	       f.push(v);
}

bool addFound(std::size_t i, std::span<const Link> links)
{
	return std::all_of(links.begin(), links.end(), [i](const Link &l) {
		return add(child(tables.found.item[i], i, l));
	});
}

// The kernel's rule for exclusive opens: that of a disk fails while one of
// its partitions is claimed, and that of a partition while its disk is.
// Whether, so, a claim this run holds keeps o from every other: its disk's
// (a partition of a held disk is held as found), or one of its partitions'
// (a disk is busy only through its partitions when one is free or this
// run's). The looks were made when o was examined.
bool heldBeside(const Object &o, const Claims &claims)
{
	const Answer &down = lookAt(o, -1, askUnder);
	const Answer &parts = lookAt(o, -1, askParts);
	return (down.look == Look::found && down.links.size() == 1 &&
	        down.links[0].via == Step::partition &&
	        holds(claims, down.links[0].object)) ||
	       (parts.look == Look::found &&
	        std::any_of(parts.links.begin(), parts.links.end(),
	                    [&claims](const Link &l) {
		                    return holds(claims, l.object);
	                    }));
}

// Whether a busy disk with partitions is busy as a whole (found), or only
// through them by heldBeside()'s rule: when one is free or this run's, or
// each busy one is seen claimed itself. A free partition's claim is kept:
// while it is held no other can claim the disk whole, which may have been
// free a moment ago.
Look wholeDisk(Claims &claims)
{
	bool untested = false;
	bool unexplained = false;
	for (const Link &l : tables.up) {
		if (l.via != Step::partition) {
			continue;
		}
		int fd = -1;
		const bool held = holds(claims, l.object);
		const Look p = held ? Look::none : hold(l.object, -1, fd);
		if (p == Look::none) {
			return held || claims.held.push(l.object)
			           ? Look::none
			           : Look::cannotTell;
		}
		untested = untested || p == Look::cannotTell;
		unexplained =
		    unexplained ||
		    (p == Look::found &&
		     seenClaimed(l.object, tables.why) != Look::found);
	}
	if (untested) {
		return Look::cannotTell;
	}
	return unexplained ? Look::found : Look::none;
}

// Whether another holds the claim of the block device r found. The
// destination not held was found busy when its claim was asked for.
Look claimed(Visit &r, bool isDst, Look parts, Claims &claims)
{
	r.state = holds(claims, r.object) ? State::held : r.state;
	if (r.object.kind != Kind::block || r.state == State::held) {
		return Look::none;
	}
	const Look c = isDst ? Look::found : claimOf(r.object, nullptr);
	if (c != Look::found || parts == Look::none) {
		return c;
	}
	if (parts == Look::cannotTell) {
		return seenClaimed(r.object, tables.why) == Look::found
		           ? Look::found
		           : Look::cannotTell;
	}
	const Look whole = wholeDisk(claims);
	r.state = whole == Look::none ? State::parts : r.state;
	return whole;
}

// Holds the claim of every device found, so that none can be mounted,
// swapped on or made a file system of while the copy writes; one that
// another took since its test is in use.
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
			return claimedBy(o, false);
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

// What could not be told is reported only when nothing is found in use:
// the first device that could not be tested, with the look that failed,
// before a loop device that could not be identified (it may show anything).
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
	const Answer &p = lookAt(o, -1, askParts);
	parts = p.look;
	up.count = 0;
	for (const Link &l : p.links) {
		static_cast<void>(up.push(l));
	}
	const Loops *loops = nullptr;
	if (loopDevices(loops) == Look::cannotTell) {
		return Look::cannotTell;
	}
	for (const Loop &lp : *loops) {
		if (lp.look != Look::found && tables.unknown == nullptr) {
			tables.unknown = &lp;
		}
		if (lp.look == Look::found && same(lp.backing.object, o) &&
		    !up.push({lp.device, Step::loop, lp.backing.window})) {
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
// Units are powers of two: masks round them without a division.
Look pagesOf(Visit &r, int fd)
{
	std::uint64_t unit = 0;
	if (!r.cached || r.object.kind != Kind::block) {
		return Look::none;
	}
	if (cacheUnit(r.object, fd, unit) != Look::found) {
		return Look::cannotTell;
	}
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

// Adds the faces of the i-th object found, a file, that the look `what`
// finds, to be tested in turn; alone says it has none. Where a face cannot
// be found and something may show it, the file cannot be tested.
Refusal addFaces(std::size_t i, Ask what, int fd, bool &alone)
{
	const Object &o = tables.found.item[i].object;
	const Answer &faces = lookAt(o, fd, what);
	alone = faces.look != Look::found;
	if (faces.look == Look::cannotTell) {
		return faceShown(o) == Look::none
		           ? Refusal::none
		           : refuse(i == 0 ? Refusal::useUnseen
		                           : Refusal::listUnseen,
		                    nullptr);
	}
	return addFound(i, faces.links) ? Refusal::none
	                                : refuse(Refusal::listUnseen, nullptr);
}

// A file found: in use as a swap file or what a file system is mounted
// from (named as the table names it). One that nothing else holds open (the
// lease says) has neither, nor a loop device over it: it is done. A lease
// sees the opens of one face only, those of an overlay's file through the
// layer's file it opens, not the other way: so it is asked only of a file
// that shows no layer's file, and the overlays' files need no look then.
Refusal examineFile(std::size_t i, int fd, bool &done)
{
	bool alone = true;
	Refusal r = addFaces(i, askLayer, fd, alone);
	done = r == Refusal::none && fd != -1 && alone &&
	       othersHold(fd) == Look::none;
	if (done || r != Refusal::none) {
		return r;
	}
	r = refuse(Refusal::none, nullptr);
	const Look use =
	    fileInUse(tables.found.item[i].object, fd, tables.why, tables.name);
	if (use == Look::found) {
		r = i == 0 ? Refusal::inUse : Refusal::otherInUse;
	} else if (use == Look::cannotTell) {
		r = i == 0 ? Refusal::useUnseen : Refusal::listUnseen;
		tables.blind = blindness();
	}
	if (r != Refusal::otherInUse) {
		tables.name[0] = '\0';
	}
	return r != Refusal::none ? r : addFaces(i, askOverlays, fd, alone);
}

// Tests the i-th object found, and adds what lies under and on it where it
// shows the written bytes.
Refusal examine(std::size_t i, Claims &claims)
{
	Visit r = tables.found.item[i];
	const bool isDst = i == 0;
	const int fd = isDst ? r.fd : faceDescriptor(r.object);
	if (pagesOf(r, fd) == Look::cannotTell) {
		doubt(i);
	}
	if (r.object.kind == Kind::file) {
		bool done = false;
		const Refusal v = examineFile(i, fd, done);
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
	tables.found.item[i] = r;
	if (c == Look::found) {
		return claimedBy(r.object, isDst);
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
	if (!addFound(i, down.links)) {
		return refuse(Refusal::listUnseen, nullptr);
	}
	for (const Link &l : tables.up) {
		// A partition of a disk this run holds is held as the disk is.
		const bool held =
		    r.state == State::held && l.via == Step::partition;
		if (!add({l.object, lift(r.range, l.window), l.via, false,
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
	if (isEmpty(dst.range)) {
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
	f.push(opened(dst, true,
	              holds(claims, dst.object) ? State::held : State::fresh));
	for (std::size_t i = 0; i < f.count; ++i) {
		const Refusal r = examine(i, claims);
		if (r != Refusal::none) {
			return r;
		}
	}
	// The destination is named as given.
	if (tables.doubt != maxFound) {
		if (tables.doubt != 0) {
			nodeOf(f.item[tables.doubt].object, tables.name);
		}
		return Refusal::useUnseen;
	}
	if (tables.unknown != nullptr) {
		const Loop &lp = *tables.unknown;
		nodeOf(lp.device, tables.name);
		tables.blind.blind = lp.blind;
		tables.blind.err = lp.err;
		tables.blind.name = tables.name;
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
	Refusal r = refuse(shared(src, dst), nullptr);
	if (r == Refusal::none) {
		r = inUse(dst, claims);
	}
	return {r, tables.name.data(), tables.why, tables.blind};
}
