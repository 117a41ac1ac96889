// SPDX-License-Identifier: MIT
//
// Each side of the copy is a tree of levels, from the file or device that
// was opened down to the storage under it (a file on btrfs lies on each of
// its devices), each level with the byte range the side covers there. For
// the shared-storage check both trees grow one level at a time until they
// meet; where a path of one first meets a path of the other decides. For
// the in-use check every object that shows the written bytes, below the
// destination and above each of those, is tested.

#include "storage.hpp"

#include "system.hpp"

#include <algorithm>

namespace {

bool coversNothing(const Level &l)
{
	return l.from >= l.to;
}

// One side's levels as they are found, each with the one it was found
// under; fd is that of the object opened, or of a file on a file system.
constexpr std::size_t maxVisits = 256;
constexpr std::size_t root = 0;

struct Visit {
	Level level;
	std::size_t parent;
	std::size_t depth;
	int fd;
	bool met;
	bool grown;
};

struct Tree {
	std::array<Visit, maxVisits> visit;
	std::size_t count;
};

// Whether a path already met the other side at or above this visit: below
// a meeting both sides follow the same levels.
bool settled(const Tree &t, std::size_t i)
{
	for (;; i = t.visit[i].parent) {
		if (t.visit[i].met) {
			return true;
		}
		if (i == root) {
			return false;
		}
	}
}

// What a level both sides reach says. Two files of one file system share
// it first, and are two files there.
Overlap decide(const Level &s, const Level &d)
{
	if (s.via == Step::opened && d.via == Step::opened) {
		return Overlap::sameFile;
	}
	if ((s.via == Step::fileSystem && d.via == Step::fileSystem) ||
	    !meets(s, d)) {
		return Overlap::none;
	}
	return s.layered || d.layered ? Overlap::overwrites : Overlap::sameFile;
}

// Compares what is new in either tree since the last round with all of
// the other; the first verdict that is not none ends the check.
Overlap compare(Tree &s, Tree &d, std::size_t sOld, std::size_t dOld)
{
	for (std::size_t i = 0; i < s.count; ++i) {
		for (std::size_t j = i < sOld ? dOld : 0; j < d.count; ++j) {
			if (!same(s.visit[i].level.object,
			          d.visit[j].level.object) ||
			    settled(s, i) || settled(d, j)) {
				continue;
			}
			const Overlap v =
			    decide(s.visit[i].level, d.visit[j].level);
			if (v != Overlap::none) {
				return v;
			}
			s.visit[i].met = true;
			d.visit[j].met = true;
		}
	}
	return Overlap::none;
}

// Adds the levels under each visit not yet grown. A device that was
// opened and cannot be placed (no sysfs) cannot be told apart from the
// other side; deeper, what cannot be seen ends the path.
Overlap grow(Tree &t, bool &grew)
{
	static Neighbours under_;
	const std::size_t known = t.count;
	for (std::size_t i = 0; i < known; ++i) {
		Visit &v = t.visit[i];
		if (v.grown || settled(t, i)) {
			continue;
		}
		v.grown = true;
		under_.count = 0;
		switch (under(v.level.object, v.fd, under_)) {
		case Look::failed:
			return Overlap::failed;
		case Look::incomplete:
			return Overlap::unknown;
		case Look::unknown:
			if (v.level.via == Step::opened &&
			    v.level.object.kind == Kind::block) {
				return Overlap::unknown;
			}
			continue;
		case Look::none:
			continue;
		case Look::found:
			break;
		}
		for (std::size_t k = 0; k < under_.count; ++k) {
			const Neighbour &n = under_.item[k];
			// A file system without a device is looked at through a
			// file on it, and is no level of storage of its own.
			const bool fs = n.object.kind == Kind::fileSystem;
			const std::size_t depth = v.depth + (fs ? 0 : 1);
			if (depth == maxDepth || t.count == t.visit.size()) {
				return Overlap::unknown;
			}
			t.visit[t.count] = {
			    carry(v.level, n.object, n.via, n.window),
			    i,
			    depth,
			    fs ? v.fd : -1,
			    false,
			    false};
			++t.count;
			grew = true;
		}
	}
	return Overlap::none;
}

// Every object found to show the written bytes, each once.
constexpr std::size_t maxFound = 1024;
struct Found {
	std::array<Level, maxFound> level;
	std::size_t count;
};

// False when there is no room left.
bool add(Found &f, const Level &l)
{
	if (coversNothing(l)) {
		return true;
	}
	for (std::size_t i = 0; i < f.count; ++i) {
		if (same(f.level[i].object, l.object)) {
			return true;
		}
	}
	if (f.count == f.level.size()) {
		return false;
	}
	f.level[f.count] = l;
	++f.count;
	return true;
}

bool holds(const Claims &c, const Object &o)
{
	return std::any_of(c.held.begin(),
	                   c.held.begin() +
	                       static_cast<std::ptrdiff_t>(c.count),
	                   [&o](const Object &h) { return same(h, o); });
}

// An exclusive open of a disk also fails while one of its partitions is
// claimed, and that of a partition while its disk is. So a disk that is
// busy is busy through its partitions when one of them is free or this
// run's (a claimed disk would make them all busy), or when each busy one
// is seen to be claimed itself; it is busy as a whole when it has none, and
// when a busy partition may owe that to the disk.
Claim wholeDisk(const Neighbours &up, Look parts, const Claims &claims)
{
	if (parts != Look::found) {
		return Claim::busy;
	}
	bool untested = false;
	bool unexplained = false;
	for (std::size_t i = 0; i < up.count; ++i) {
		const Object &p = up.item[i].object;
		if (up.item[i].via != Step::partition) {
			continue;
		}
		const Claim c =
		    holds(claims, p) ? Claim::free : claimOf(p, nullptr);
		if (c == Claim::free) {
			return Claim::free;
		}
		untested = untested || c == Claim::unknown;
		unexplained =
		    unexplained || (c == Claim::busy && !seenClaimed(p));
	}
	if (untested) {
		return Claim::unknown;
	}
	return unexplained ? Claim::busy : Claim::free;
}

InUse verdict(Use use, const Object &o)
{
	InUse v {use, {}};
	Node node {};
	if (nodeOf(o, node)) {
		std::copy_n(node.begin(), std::min(node.size(), v.name.size()),
		            v.name.begin());
		v.name.back() = '\0';
	}
	return v;
}

// What lies on l: its partitions and the loop devices that show it. A file
// that nothing else holds open has no loop device over it, and is neither
// swapped on nor mounted; one that may be held is, when a table says so.
Use onTop(const Level &l, int fd, Neighbours &up, Look &parts,
          const Object *&unseen, Node &holder)
{
	up.count = 0;
	parts = partitionsOf(l.object, up);
	if (parts == Look::failed) {
		return Use::failed;
	}
	if (l.object.kind == Kind::file) {
		const Look others = fd != -1 ? othersHold(fd) : Look::found;
		if (others == Look::none) {
			return Use::free;
		}
		const Claim c = fileClaim(l.object, holder);
		if (c != Claim::free) {
			return c == Claim::busy ? Use::itself : Use::unlisted;
		}
	} else if (l.object.kind != Kind::block) {
		return Use::free;
	}
	const Loops *loops = nullptr;
	const Look listed = loopDevices(loops);
	if (listed == Look::failed) {
		return Use::failed;
	}
	if (listed == Look::unknown || listed == Look::incomplete) {
		return Use::unlisted;
	}
	for (std::size_t i = 0; i < loops->count; ++i) {
		const Loop &lp = loops->item[i];
		if (lp.look != Look::found) {
			unseen = unseen == nullptr ? &lp.device : unseen;
		} else if (same(lp.backing.object, l.object) &&
		           !append(up, {lp.device, Step::loop,
		                        lp.backing.window})) {
			return Use::unlisted;
		}
	}
	// In the order they lie, so that a report names the first device
	// along the way, whatever order the system lists them in.
	std::sort(up.item.begin(),
	          up.item.begin() + static_cast<std::ptrdiff_t>(up.count),
	          [](const Neighbour &a, const Neighbour &b) {
		          return a.window.start != b.window.start
		                     ? a.window.start < b.window.start
		                     : a.object.dev < b.object.dev;
	          });
	return Use::free;
}

// Whether the block device at l is claimed by another, a disk as
// wholeDisk() tells.
Claim claimed(Level &l, const char *path, const Neighbours &up, Look parts,
              const Claims &claims)
{
	l.held = l.held || holds(claims, l.object);
	if (l.object.kind != Kind::block || l.held) {
		return Claim::free;
	}
	const Claim c = claimOf(l.object, path);
	if (c != Claim::busy) {
		return c;
	}
	const Claim whole = wholeDisk(up, parts, claims);
	l.throughParts = whole == Claim::free;
	return whole;
}

// Whether this run's own claims make o busy to an exclusive open: a
// partition of a disk it holds, or a disk one of whose partitions it holds
// (which no other can then claim as a whole).
bool ownClaimExplains(const Object &o, const Claims &claims)
{
	static Neighbours near;
	near.count = 0;
	if (under(o, -1, near) == Look::found &&
	    near.item[0].via == Step::partition &&
	    holds(claims, near.item[0].object)) {
		return true;
	}
	near.count = 0;
	if (partitionsOf(o, near) != Look::found) {
		return false;
	}
	for (std::size_t i = 0; i < near.count; ++i) {
		if (holds(claims, near.item[i].object)) {
			return true;
		}
	}
	return false;
}

// Holds the claims of every device found to show the written bytes, so
// that none of them can be mounted, swapped on or made a file system of
// while the copy writes; the first that another took since it was tested
// is in use. A claim implied by another is not taken twice: a disk under a
// partition cannot be claimed while the partition is, nor a partition of a
// held disk; a disk busy only through its partitions is held through the
// free ones written over.
InUse holdFound(const Found &f, Claims &claims)
{
	for (std::size_t i = 1; i < f.count; ++i) {
		const Level &l = f.level[i];
		if (l.object.kind != Kind::block || l.held || l.throughParts ||
		    (l.via == Step::partition && l.layered) ||
		    holds(claims, l.object)) {
			continue;
		}
		int fd = -1;
		const Claim c = hold(l.object, nullptr, false, fd);
		if (c == Claim::busy && ownClaimExplains(l.object, claims)) {
			continue;
		}
		if (c != Claim::free) {
			return verdict(c == Claim::busy ? Use::other
			                                : Use::unknown,
			               l.object);
		}
		if (claims.count == claims.held.size()) {
			return verdict(Use::unlisted, l.object);
		}
		claims.held[claims.count] = l.object;
		++claims.count;
	}
	return {Use::free, {}};
}

// The destination's own claim, taken and held; unknown when it cannot be
// asked for. A disk busy through its partitions is left to the look.
InUse holdDestination(const Object &o, const char *dstFile, Claims &claims)
{
	claims.tried = true;
	int fd = -1;
	const Claim c = hold(o, dstFile, true, fd);
	if (c == Claim::unknown) {
		return verdict(Use::unknown, o);
	}
	if (c == Claim::free) {
		claims.fd = fd;
		claims.held[0] = o;
		claims.count = 1;
	}
	return {Use::free, {}};
}

// What could not be told, reported when nothing is found in use: a device
// that shows the bytes before a loop device that could not be identified,
// which may show anything.
struct Doubts {
	InUse device;
	InUse loop;
};

void doubt(InUse &d, const Object &o)
{
	if (d.use == Use::free) {
		d = verdict(Use::unknown, o);
	}
}

// Adds what lies under l to what was found; a file's own file system is not
// followed: it manages its device.
Use addBelow(Found &f, const Level &l, int fd, Doubts &doubts)
{
	static Neighbours down;
	down.count = 0;
	if (l.object.kind == Kind::file) {
		return Use::free;
	}
	const Look below = under(l.object, fd, down);
	if (below == Look::failed) {
		return Use::failed;
	}
	if (below == Look::incomplete) {
		return Use::unlisted;
	}
	if (below == Look::unknown) {
		doubt(doubts.device, l.object);
	}
	for (std::size_t k = 0; k < down.count; ++k) {
		const Neighbour &n = down.item[k];
		if (!add(f, carry(l, n.object, n.via, n.window))) {
			return Use::unlisted;
		}
	}
	return Use::free;
}

Use addAbove(Found &f, const Level &l, const Neighbours &up)
{
	for (std::size_t k = 0; k < up.count; ++k) {
		const Neighbour &n = up.item[k];
		if (!add(f, lift(l, n.object, n.via, n.window))) {
			return Use::unlisted;
		}
	}
	return Use::free;
}

// Tests the i-th object found, and adds what lies under and on it where it
// shows the written bytes. dstFile is the destination's name when it is the
// destination.
InUse examine(Found &f, std::size_t i, const Claims &claims, int fd,
              const char *dstFile, Doubts &doubts)
{
	static Neighbours up;
	// What lies on it is added to the same table, which does not move.
	Level &l = f.level[i];
	const bool isDst = i == 0;
	Look parts = Look::none;
	const Object *unseen = nullptr;
	Node holder {};
	const Use top = onTop(l, fd, up, parts, unseen, holder);
	if (top == Use::failed) {
		return verdict(top, l.object);
	}
	// A file in use under the destination is named as the table does.
	if (top == Use::itself && !isDst) {
		InUse v {Use::other, {}};
		std::copy_n(holder.begin(),
		            std::min(holder.size(), v.name.size()),
		            v.name.begin());
		v.name.back() = '\0';
		return v;
	}
	const Claim c = top == Use::itself
	                    ? Claim::busy
	                    : claimed(l, dstFile, up, parts, claims);
	if (c == Claim::busy) {
		return isDst ? InUse {Use::itself, {}}
		             : verdict(Use::other, l.object);
	}
	if (top == Use::unlisted || parts == Look::unknown ||
	    parts == Look::incomplete) {
		return verdict(Use::unlisted, l.object);
	}
	if (c == Claim::unknown) {
		doubt(doubts.device, l.object);
	}
	if (unseen != nullptr) {
		doubt(doubts.loop, *unseen);
	}
	Use more = addBelow(f, l, fd, doubts);
	if (more == Use::free) {
		more = addAbove(f, l, up);
	}
	return more == Use::free ? InUse {Use::free, {}}
	                         : verdict(more, l.object);
}

} // namespace

Level opened(const struct stat &st, std::uint64_t from, std::uint64_t to)
{
	Object o {Kind::other, st.st_dev, st.st_ino};
	if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
		o = {S_ISBLK(st.st_mode) ? Kind::block : Kind::character,
		     st.st_rdev, 0};
	} else if (S_ISREG(st.st_mode)) {
		o.kind = Kind::file;
	}
	return {o, from, to, Step::opened, false, false, false};
}

bool meets(const Level &a, const Level &b)
{
	return !coversNothing(a) && !coversNothing(b) && a.from < b.to &&
	       b.from < a.to;
}

Level carry(const Level &above, Object under, Step via, Window w)
{
	Level next {under, 0, 0, via, true, false, false};
	if (via == Step::fileSystem) {
		// Somewhere in the device: where, only the file system knows.
		next.to = coversNothing(above) ? 0 : toEnd;
	} else {
		next.from = addCapped(w.start, std::min(above.from, w.length));
		next.to = addCapped(w.start, std::min(above.to, w.length));
	}
	next.layered =
	    above.layered || via == Step::partition || via == Step::fileSystem;
	return next;
}

Level lift(const Level &under, Object above, Step via, Window w)
{
	const std::uint64_t from = std::max(under.from, w.start);
	const std::uint64_t to =
	    std::min(under.to, addCapped(w.start, w.length));
	// A partition of a disk this run holds cannot be claimed by another.
	const bool held = under.held && via == Step::partition;
	if (from >= to) {
		return {above, 0, 0, via, false, held, false};
	}
	return {above, from - w.start, to - w.start, via, false, held, false};
}

bool written(int srcFd, const struct stat &srcSt, std::size_t firstRead,
             const struct stat &dstSt, off_t dstOffset, Level &dst)
{
	std::uint64_t length = 0;
	if (!sourceLength(srcFd, srcSt, length)) {
		return false;
	}
	if (firstRead > length) {
		length = toEnd;
	}
	if (S_ISREG(dstSt.st_mode) && dstSt.st_size > 0) {
		dst = opened(dstSt, 0, toEnd);
	} else {
		const auto offset = static_cast<std::uint64_t>(dstOffset);
		dst = opened(dstSt, offset, addCapped(offset, length));
	}
	return true;
}

Level restOf(const Level &checked)
{
	Level rest = checked;
	rest.from = checked.to;
	rest.to = toEnd;
	return rest;
}

Overlap overlap(int srcFd, const Level &src, int dstFd, const Level &dst)
{
	static Tree s;
	static Tree d;
	s.visit[root] = {src, root, 0, srcFd, false, false};
	s.count = 1;
	d.visit[root] = {dst, root, 0, dstFd, false, false};
	d.count = 1;
	std::size_t sOld = 0;
	std::size_t dOld = 0;
	for (;;) {
		const Overlap v = compare(s, d, sOld, dOld);
		if (v != Overlap::none) {
			return v;
		}
		sOld = s.count;
		dOld = d.count;
		bool grew = false;
		for (Tree *t : {&s, &d}) {
			const Overlap g = grow(*t, grew);
			if (g != Overlap::none) {
				return g;
			}
		}
		if (!grew) {
			return Overlap::none;
		}
	}
}

InUse inUse(int dstFd, const Level &dst, const char *dstFile, Claims &claims)
{
	static Found f;
	f.level[0] = dst;
	f.count = 1;
	if (coversNothing(dst)) {
		return {Use::free, {}};
	}
	// The claim is held before the look, so that nothing can take it
	// between the two.
	if (!claims.tried && dst.object.kind == Kind::block) {
		const InUse held = holdDestination(dst.object, dstFile, claims);
		if (held.use != Use::free) {
			return held;
		}
	}
	f.level[0].held = holds(claims, dst.object);
	Doubts doubts {{Use::free, {}}, {Use::free, {}}};
	for (std::size_t i = 0; i < f.count; ++i) {
		const InUse v = examine(f, i, claims, i == 0 ? dstFd : -1,
		                        i == 0 ? dstFile : nullptr, doubts);
		if (v.use != Use::free) {
			return v;
		}
	}
	if (doubts.device.use != Use::free) {
		return doubts.device;
	}
	if (doubts.loop.use != Use::free) {
		return doubts.loop;
	}
	return holdFound(f, claims);
}
