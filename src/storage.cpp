// SPDX-License-Identifier: MIT
//
// Each side of the copy is a chain of levels, from the file or device that
// was opened down to the storage under it, each level with the byte range
// the side covers there. For the shared-storage check the chains are
// followed one level at a time, on both sides, until they meet; where they
// first meet decides. For the in-use check every object that shows the
// written bytes, below the destination and above each of those, is tested.

#include "storage.hpp"

#include "system.hpp"

#include <array>
#include <cstddef>

namespace {

struct Chain {
	std::array<Level, maxDepth> level;
	std::size_t depth;
	bool ended;
	int fd; // the open descriptor of level 0
};

bool empty(const Level &l)
{
	return l.from >= l.to;
}

std::uint64_t smaller(std::uint64_t a, std::uint64_t b)
{
	return a < b ? a : b;
}

std::uint64_t larger(std::uint64_t a, std::uint64_t b)
{
	return a > b ? a : b;
}

// Adds the next level to the chain; false when a call failed or the chain
// goes deeper than is followed (then tooDeep is set). Nothing below, and
// nothing that could be seen, both end the chain.
bool extend(Chain &c, bool &tooDeep)
{
	const Level &last = c.level[c.depth - 1];
	Beneath b {};
	switch (below(last.object, c.depth == 1 ? c.fd : -1, b)) {
	case Look::failed:
		return false;
	case Look::nothing:
	case Look::unseen:
		c.ended = true;
		return true;
	case Look::found:
		break;
	}
	if (c.depth == c.level.size()) {
		tooDeep = true;
		return false;
	}
	c.level[c.depth] = carry(last, b.object, b.via, b.window);
	++c.depth;
	return true;
}

// What the first level the two chains share says. Two files of one file
// system share its device first, and are two files there.
Overlap decide(const Level &s, const Level &d)
{
	if (s.via == Step::named && d.via == Step::named) {
		return Overlap::sameFile;
	}
	if ((s.via == Step::fileSystem && d.via == Step::fileSystem) ||
	    !meets(s, d)) {
		return Overlap::none;
	}
	return s.layered || d.layered ? Overlap::overwrites : Overlap::sameFile;
}

// Below a level two chains share they follow the same levels, as each
// object has one level under it; so the first shared level found in the
// source's order is also the first in the destination's.
bool meet(const Chain &src, const Chain &dst, Overlap &verdict)
{
	for (std::size_t i = 0; i < src.depth; ++i) {
		for (std::size_t j = 0; j < dst.depth; ++j) {
			if (same(src.level[i].object, dst.level[j].object)) {
				verdict = decide(src.level[i], dst.level[j]);
				return true;
			}
		}
	}
	return false;
}

constexpr std::size_t maxFound = 64;

// Every object found to show the written bytes, each once.
struct Found {
	std::array<Level, maxFound> level;
	std::size_t count;
};

// False when there is no room left.
bool add(Found &f, const Level &l)
{
	if (empty(l)) {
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

// An exclusive open of a disk also fails while one of its partitions is
// claimed, and that of a partition while its disk is. So a disk that is
// held is held through its partitions when one of them is free (a claimed
// disk would make them all busy), or when each busy one is seen to be
// claimed itself; it is held as a whole when it has none, and when a busy
// partition may owe that to the disk. `up` is what lies on the disk, its
// partitions as `parts` says they were listed.
Claim wholeDisk(const AboveList &up, Look parts)
{
	if (parts != Look::found) {
		return Claim::held;
	}
	bool untested = false;
	bool unexplained = false;
	for (std::size_t i = 0; i < up.count; ++i) {
		const Object &p = up.item[i].object;
		if (up.item[i].via != Step::partition) {
			continue;
		}
		const Claim c = claimOf(p, nullptr);
		if (c == Claim::free) {
			return Claim::free;
		}
		untested = untested || c == Claim::unknown;
		unexplained =
		    unexplained || (c == Claim::held && !seenClaimed(p));
	}
	if (untested) {
		return Claim::unknown;
	}
	return unexplained ? Claim::held : Claim::free;
}

// Whether a block device is claimed, a disk as wholeDisk() tells.
Claim claimed(const Object &o, const char *path, const AboveList &up,
              Look parts)
{
	if (o.kind != Kind::block) {
		return Claim::free;
	}
	const Claim c = claimOf(o, path);
	return c == Claim::held ? wholeDisk(up, parts) : c;
}

// Adds what lies under l, and what lies on it (up) where it shows l's
// bytes; full is set when there is no room left. A file's own file system
// is not followed: it manages its device.
Look neighbours(const Level &l, int fd, const AboveList &up, Found &f,
                bool &full)
{
	if (l.object.kind != Kind::file) {
		Beneath b {};
		const Look down = below(l.object, fd, b);
		if (down == Look::failed) {
			return down;
		}
		full = down == Look::found &&
		       !add(f, carry(l, b.object, b.via, b.window));
	}
	for (std::size_t i = 0; i < up.count && !full; ++i) {
		const Above &a = up.item[i];
		full = !add(f, lift(l, a.object, a.via, a.window));
	}
	return Look::found;
}

} // namespace

std::uint64_t plus(std::uint64_t a, std::uint64_t b)
{
	return a > toEnd - b ? toEnd : a + b;
}

Level named(const struct stat &st, std::uint64_t from, std::uint64_t to)
{
	Object o {Kind::other, st.st_dev, st.st_ino};
	if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
		o = {S_ISBLK(st.st_mode) ? Kind::block : Kind::character,
		     st.st_rdev, 0};
	} else if (S_ISREG(st.st_mode)) {
		o.kind = Kind::file;
	}
	return {o, from, to, Step::named, false};
}

bool same(const Object &a, const Object &b)
{
	return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

bool meets(const Level &a, const Level &b)
{
	return !empty(a) && !empty(b) && a.from < b.to && b.from < a.to;
}

Level carry(const Level &above, Object under, Step via, Window w)
{
	Level next {under, 0, 0, via, true};
	if (via == Step::fileSystem) {
		// Somewhere in the device: where, only the file system knows.
		next.to = empty(above) ? 0 : toEnd;
	} else {
		next.from = plus(w.start, smaller(above.from, w.length));
		next.to = plus(w.start, smaller(above.to, w.length));
	}
	next.layered =
	    above.layered || via == Step::partition || via == Step::fileSystem;
	return next;
}

Level lift(const Level &under, Object above, Step via, Window w)
{
	const std::uint64_t from = larger(under.from, w.start);
	const std::uint64_t to = smaller(under.to, plus(w.start, w.length));
	if (from >= to) {
		return {above, 0, 0, via, false};
	}
	return {above, from - w.start, to - w.start, via, false};
}

Level written(std::uint64_t length, const struct stat &dstSt, off_t dstOffset)
{
	if (S_ISREG(dstSt.st_mode) && dstSt.st_size > 0) {
		return named(dstSt, 0, toEnd);
	}
	const auto offset = static_cast<std::uint64_t>(dstOffset);
	return named(dstSt, offset, plus(offset, length));
}

Overlap overlap(int srcFd, const Level &src, int dstFd, const Level &dst)
{
	Chain s {{src}, 1, false, srcFd};
	Chain d {{dst}, 1, false, dstFd};
	for (;;) {
		Overlap verdict = Overlap::none;
		if (meet(s, d, verdict)) {
			return verdict;
		}
		if (s.ended && d.ended) {
			return Overlap::none;
		}
		bool tooDeep = false;
		for (Chain *c : {&s, &d}) {
			if (!c->ended && !extend(*c, tooDeep)) {
				return tooDeep ? Overlap::tooDeep
				               : Overlap::failed;
			}
		}
	}
}

InUse inUse(int dstFd, const Level &dst, const char *dstFile)
{
	Found f {{dst}, 1};
	InUse verdict {Busy::free, dst.object};
	if (empty(dst)) {
		return verdict;
	}
	for (std::size_t i = 0; i < f.count; ++i) {
		const Level l = f.level[i];
		const bool isDst = i == 0;
		const int fd = isDst ? dstFd : -1;
		AboveList up {};
		const Look parts = partitionsOf(l.object, up);
		if (parts == Look::failed ||
		    loopsOver(l.object, fd, up) == Look::failed) {
			return {Busy::failed, l.object};
		}
		const Claim c =
		    claimed(l.object, isDst ? dstFile : nullptr, up, parts);
		if (c == Claim::held) {
			return {isDst ? Busy::named : Busy::other, l.object};
		}
		if (c == Claim::unknown && verdict.busy == Busy::free) {
			verdict = {Busy::unknown, l.object};
		}
		bool full = false;
		if (neighbours(l, fd, up, f, full) == Look::failed) {
			return {Busy::failed, l.object};
		}
		if (full) {
			return {Busy::unknown, l.object};
		}
	}
	return verdict;
}
