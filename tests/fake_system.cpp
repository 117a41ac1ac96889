// SPDX-License-Identifier: MIT

#include "fake_system.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace fake {

namespace {

// Answers the storage questions of the code under test from a table of made-up facts instead of
// from the kernel. set() fills the one shared World and clears the counts and claims an earlier
// test left; the functions outside the namespace then look an object up with find(), or go over
// the facts to work out partitions and loop devices. hold() adds to the claims that
// busyThroughHeld() reads, so a later claimOf() can answer differently from an earlier one.
struct World {
	std::vector<Fact> facts;
	Answers answers;
	int claims = 0;
	int listings = 0;
	std::vector<Object> held {};
	Loops loops {};
};

World &world()
{
	static World w;
	return w;
}

// A device whose backing cannot be told counts too, whatever beneath says. So one whose shows is
// found has exactly one thing beneath, which loopDevices() relies on when it reads beneath[0].
bool isLoop(const Fact &f)
{
	return (f.beneath.size() == 1 && f.beneath[0].via == Step::loop) ||
	       f.shows != Look::found;
}

} // namespace

const Fact *find(const Object &o)
{
	const auto it = std::ranges::find_if(
	    world().facts, [&o](const Fact &f) { return same(f.object, o); });
	return it == world().facts.end() ? nullptr : &*it;
}

void set(std::vector<Fact> facts, Answers answers)
{
	world().facts = std::move(facts);
	world().answers = answers;
	world().claims = 0;
	world().listings = 0;
	world().held.clear();
}

namespace {

// The disk a partition lies on, or nothing.
const Object *diskOf(const Object &o)
{
	const Fact *f = find(o);
	return f != nullptr && f->down == Look::found &&
	               f->beneath.size() == 1 &&
	               f->beneath[0].via == Step::partition
	           ? &f->beneath[0].object
	           : nullptr;
}

} // namespace

// As the kernel has it: a claim held on a disk makes each of its
// partitions busy to every other, and one held on a partition its disk.
bool busyThroughHeld(const Object &o)
{
	const Object *disk = diskOf(o);
	// With p1 and p2 on one disk and p1 held, the disk is busy, being the disk of a held claim,
	// but p2 is not: it is not held itself, nor is its disk.
	return std::ranges::any_of(world().held, [&o, disk](const Object &h) {
		const Object *hDisk = diskOf(h);
		return same(h, o) || (disk != nullptr && same(*disk, h)) ||
		       (hDisk != nullptr && same(*hDisk, o));
	});
}

int claimsAsked()
{
	return world().claims;
}

int listingsAsked()
{
	return world().listings;
}

} // namespace fake

using fake::find;

Look under(const Object &o, int /*fd*/, Neighbours &list)
{
	const fake::Fact *f = find(o);
	if (f == nullptr) {
		return Look::none;
	}
	// Only a found look adds to the list; with another answer the caller's list stays as it was.
	if (f->down == Look::found) {
		for (const Neighbour &n : f->beneath) {
			if (!append(list, n)) {
				return Look::incomplete;
			}
		}
	}
	return f->down;
}

Look partitionsOf(const Object &o, Neighbours &list)
{
	// The fact of the object itself comes first: when its partitions cannot be listed, that answer
	// is given before the other facts are searched.
	const fake::Fact *on = find(o);
	if (on != nullptr && on->parts != Look::found) {
		return on->parts;
	}
	Look look = Look::none;
	for (const fake::Fact &f : fake::world().facts) {
		if (f.down != Look::found || f.beneath.size() != 1 ||
		    f.beneath[0].via != Step::partition ||
		    !same(f.beneath[0].object, o)) {
			continue;
		}
		if (!append(list,
		            {f.object, Step::partition, f.beneath[0].window})) {
			return Look::incomplete;
		}
		look = Look::found;
	}
	return look;
}

Look loopDevices(const Loops *&loops)
{
	fake::World &w = fake::world();
	++w.listings;
	w.loops.count = 0;
	for (const fake::Fact &f : w.facts) {
		if (!fake::isLoop(f)) {
			continue;
		}
		// The list is full: this returns before loops is set, so the caller's pointer is left as
		// it was.
		if (w.loops.count == w.loops.item.size()) {
			return Look::incomplete;
		}
		Loop &l = w.loops.item[w.loops.count++];
		l.device = f.object;
		l.look = f.shows;
		if (f.shows == Look::found) {
			l.backing = f.beneath[0];
		}
	}
	// The list lives in the world, so the next call overwrites what this pointer shows.
	loops = &w.loops;
	return w.answers.loopListing;
}

Look othersHold(int /*fd*/)
{
	return fake::world().answers.others;
}

Claim claimOf(const Object &o, const char * /*path*/)
{
	++fake::world().claims;
	const fake::Fact *f = find(o);
	// A claim this run holds goes before what the fact says.
	if (o.kind == Kind::block && fake::busyThroughHeld(o)) {
		return Claim::busy;
	}
	return f == nullptr || o.kind != Kind::block ? Claim::free : f->claim;
}

Claim hold(const Object &o, const char *path, bool /*write*/, int &fd)
{
	const fake::Fact *f = find(o);
	fd = 100;
	if (f != nullptr && f->taken) {
		return Claim::busy;
	}
	// Asking through claimOf() makes a hold count in claimsAsked() too, and makes a second hold of
	// the same block device busy.
	const Claim c = claimOf(o, path);
	if (c == Claim::free) {
		fake::world().held.push_back(o);
	}
	return c;
}

bool seenClaimed(const Object &o)
{
	const fake::Fact *f = find(o);
	return f != nullptr && f->seen;
}

Claim fileClaim(const Object &o, Node &name)
{
	const fake::Fact *f = find(o);
	if (f == nullptr) {
		return Claim::free;
	}
	static_cast<void>(
	    std::snprintf(name.data(), name.size(), "%s", f->name.c_str()));
	return f->asFile;
}

bool nodeOf(const Object &o, Node &node)
{
	const fake::Fact *f = find(o);
	return f != nullptr && std::snprintf(node.data(), node.size(),
	                                     "/dev/%s", f->name.c_str()) > 0;
}

bool sourceLength(int /*fd*/, const struct stat &st, std::uint64_t &length)
{
	length = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size)
	                             : toEnd;
	return true;
}
