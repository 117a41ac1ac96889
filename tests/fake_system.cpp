// SPDX-License-Identifier: MIT

#include "fake_system.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace fake {

namespace {

std::vector<Fact> &world()
{
	static std::vector<Fact> facts;
	return facts;
}

int &asked()
{
	static int n = 0;
	return n;
}

const Fact *find(const Object &o)
{
	const auto it = std::ranges::find_if(
	    world(), [&o](const Fact &f) { return same(f.object, o); });
	return it == world().end() ? nullptr : &*it;
}

// Appends every object that lies on o through the given step.
Look onTop(const Object &o, Step via, AboveList &list)
{
	Look look = Look::nothing;
	for (const Fact &f : world()) {
		if (f.down != Look::found || f.beneath.via != via ||
		    !same(f.beneath.object, o)) {
			continue;
		}
		if (list.count == list.item.size()) {
			return Look::unseen;
		}
		list.item[list.count] = {f.object, via, f.beneath.window};
		++list.count;
		look = Look::found;
	}
	return look;
}

} // namespace

void set(std::vector<Fact> facts)
{
	world() = std::move(facts);
	asked() = 0;
}

int claimsAsked()
{
	return asked();
}

} // namespace fake

using fake::find;

Look below(const Object &o, int /*fd*/, Beneath &b)
{
	const fake::Fact *f = find(o);
	if (f == nullptr) {
		return Look::nothing;
	}
	b = f->beneath;
	return f->down;
}

Look partitionsOf(const Object &o, AboveList &list)
{
	const fake::Fact *f = find(o);
	if (f != nullptr && f->unlisted) {
		return Look::unseen;
	}
	return fake::onTop(o, Step::partition, list);
}

Look loopsOver(const Object &o, int /*fd*/, AboveList &list)
{
	const fake::Fact *f = find(o);
	if (f != nullptr && f->loopsUnseen) {
		return Look::unseen;
	}
	return fake::onTop(o, Step::loop, list);
}

Claim claimOf(const Object &o, const char * /*path*/)
{
	++fake::asked();
	const fake::Fact *f = find(o);
	return f == nullptr || o.kind != Kind::block ? Claim::free : f->claim;
}

bool seenClaimed(const Object &o)
{
	const fake::Fact *f = find(o);
	return f != nullptr && f->seen;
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
