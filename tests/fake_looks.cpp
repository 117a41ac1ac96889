// SPDX-License-Identifier: MIT

#include "fake_looks.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace fake {

namespace {

// All that the fakes answer from and record, in one place: set() fills facts and answers, the
// counters and the two lists grow as the code under test asks.
struct World {
	std::vector<Fact> facts;
	Answers answers;
	int claims = 0;
	int listings = 0;
	std::vector<Object> held {};
	std::vector<Object> looked {};
	Loops loops {};
};

World &world()
{
	static World w;
	return w;
}

// A fact whose shows is not Look::found counts too, whatever lies beneath it, so that a loop
// device that cannot be read still gets its row in loopDevices().
bool isLoop(const Fact &f)
{
	return (f.beneath.size() == 1 && f.beneath[0].via == Step::loop) ||
	       f.shows != Look::found;
}

} // namespace

// The pointer leads into the facts themselves, so it holds only until the next set().
const Fact *find(const Object &o)
{
	const auto it = std::ranges::find_if(
	    world().facts, [&o](const Fact &f) { return same(f.object, o); });
	return it == world().facts.end() ? nullptr : &*it;
}

// Starts a case afresh, so that claims held and looks counted in one case do not reach the next.
// The loops need no clearing, as loopDevices() empties them before it fills them.
void set(std::vector<Fact> facts, Answers answers)
{
	World &w = world();
	w.facts = std::move(facts);
	w.answers = answers;
	w.claims = 0;
	w.listings = 0;
	w.held.clear();
	w.looked.clear();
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

void looking(const Object &o)
{
	world().looked.push_back(o);
}

} // namespace

// As the kernel has it: a claim held on a disk makes each of its
// partitions busy to every other, and one held on a partition its disk.
bool busyThroughHeld(const Object &o)
{
	const Object *disk = diskOf(o);
	// Two partitions of one disk do not block each other: with p1 held, its disk is busy, but p2
	// matches none of the three tests.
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

// Counts calls of under() and partitionsOf() alike, the two that record what they look at.
int looksAt(const Object &o)
{
	return static_cast<int>(std::ranges::count_if(
	    world().looked, [&o](const Object &x) { return same(x, o); }));
}

const std::vector<Object> &held()
{
	return world().held;
}

} // namespace fake

using fake::find;

Look under(const Object &o, int /*fd*/, Links &list)
{
	fake::looking(o);
	const fake::Fact *f = find(o);
	if (f == nullptr) {
		return Look::none;
	}
	// Blindness goes before down, so a blind object gives no links even where its fact lists some.
	if (f->blind) {
		return Look::cannotTell;
	}
	if (f->down == Look::found) {
		for (const Link &n : f->beneath) {
			if (!list.push(n)) {
				return Look::cannotTell;
			}
		}
	}
	return f->down;
}

Look partitionsOf(const Object &o, Links &list)
{
	fake::looking(o);
	if (o.kind != Kind::block) {
		return Look::none;
	}
	const fake::Fact *on = find(o);
	// A look set to anything but found is the answer as it stands; otherwise the partitions are
	// gathered from the facts that name this object as their disk.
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
		// The link is turned round: the fact leads from partition to disk, the list from disk to
		// partition, with the same window.
		if (!list.push(
		        {f.object, Step::partition, f.beneath[0].window})) {
			return Look::cannotTell;
		}
		look = Look::found;
	}
	return look;
}

Look loopDevices(const Loops *&loops)
{
	fake::World &w = fake::world();
	++w.listings;
	// The list is shared and rebuilt by each call, so a pointer given out earlier shows the new
	// rows.
	w.loops.count = 0;
	for (const fake::Fact &f : w.facts) {
		if (!fake::isLoop(f)) {
			continue;
		}
		Loop l {f.object, f.shows, {}, Blind::none, 0};
		if (f.shows == Look::found) {
			l.backing = f.beneath[0];
		}
		// A full list ends the call before the caller's pointer is set.
		if (!w.loops.push(l)) {
			return Look::cannotTell;
		}
	}
	loops = &w.loops;
	return w.answers.loopListing;
}

Look othersHold(int /*fd*/)
{
	return fake::world().answers.others;
}

Look claimOf(const Object &o, const char * /*path*/)
{
	// Counted before the kind is looked at, so asking about something that is no block device
	// counts as well.
	++fake::world().claims;
	if (o.kind != Kind::block) {
		return Look::none;
	}
	if (fake::busyThroughHeld(o)) {
		return Look::found;
	}
	const fake::Fact *f = find(o);
	return f == nullptr ? Look::none : f->claim;
}

Look hold(const Object &o, int /*fd*/, int &held)
{
	const fake::Fact *f = find(o);
	held = 100;
	// A taken object is refused before claimOf(), so this refusal does not raise the count of
	// claims; every other hold does.
	if (f != nullptr && f->taken) {
		return Look::found;
	}
	const Look c = claimOf(o, nullptr);
	// Only a claim that was granted is recorded. A second hold of the same block device then finds
	// it busy through held and adds nothing.
	if (c == Look::none) {
		fake::world().held.push_back(o);
	}
	return c;
}

void forgetBlindness() {}

const Blindness &blindness()
{
	static const Blindness none {};
	return none;
}

Look cacheUnit(const Object & /*o*/, int /*fd*/, std::uint64_t &unit)
{
	unit = fake::world().answers.unit;
	return fake::world().answers.unitLook;
}

Look seenClaimed(const Object &o, Reason &why)
{
	const fake::Fact *f = find(o);
	// The reason is written even where nothing is seen: exclusive, with an empty text.
	why.why =
	    f != nullptr && f->seen == Look::found ? f->why : Why::exclusive;
	why.text[0] = '\0';
	if (f != nullptr && f->seen == Look::found) {
		static_cast<void>(std::snprintf(why.text.data(),
		                                why.text.size(), "/m/%s",
		                                f->name.c_str()));
	}
	return f == nullptr ? Look::none : f->seen;
}

Look fileInUse(const Object &o, int /*fd*/, Reason &why, Name &path)
{
	const fake::Fact *f = find(o);
	if (f == nullptr) {
		return Look::none;
	}
	// Reason and path are filled in whatever asFile says; without a fact both stay as the caller
	// had them.
	why.why = f->why;
	static_cast<void>(std::snprintf(why.text.data(), why.text.size(),
	                                "/m/%s", f->name.c_str()));
	static_cast<void>(
	    std::snprintf(path.data(), path.size(), "%s", f->name.c_str()));
	return f->asFile;
}

Look fileBackedMounts()
{
	return fake::world().answers.fileMounts;
}

Look layerFace(const Object &o, int /*fd*/, Links &list)
{
	const fake::Fact *f = find(o);
	if (f == nullptr || f->layered != Look::found) {
		return f == nullptr ? Look::none : f->layered;
	}
	return list.push({f->layer, Step::face, {0, toEnd}}) ? Look::found
	                                                     : Look::cannotTell;
}

Look overlayFaces(const Object &o, int /*fd*/, Links &list)
{
	const fake::Fact *f = find(o);
	if (f == nullptr || f->overlaid != Look::found) {
		return f == nullptr ? Look::none : f->overlaid;
	}
	// An object overlaid with no faces listed still answers found, with nothing added.
	for (const Object &face : f->shownBy) {
		if (!list.push({face, Step::face, {0, toEnd}})) {
			return Look::cannotTell;
		}
	}
	return Look::found;
}

int faceDescriptor(const Object & /*o*/)
{
	return -1;
}

void nodeOf(const Object &o, Name &node)
{
	const fake::Fact *f = find(o);
	static_cast<void>(
	    std::snprintf(node.data(), node.size(), "/dev/%s",
	                  f != nullptr ? f->name.c_str() : "unknown"));
}
