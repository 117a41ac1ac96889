// SPDX-License-Identifier: MIT
//
// Made-up storage behind system.hpp, for testing the storage decisions
// without root: each fact says what one object lies on, whether it is
// claimed, and how looking at it goes. What lies on an object is found from
// the facts of the objects that lie on it, as sysfs finds it.

#ifndef VASTREL_TESTS_FAKE_SYSTEM_HPP
#define VASTREL_TESTS_FAKE_SYSTEM_HPP

#include "../src/system.hpp"

#include <string>
#include <vector>

namespace fake {

struct Fact {
	std::string name; // its node, "/dev/" + name
	Object object;
	Look down = Look::nothing; // what below() answers
	Beneath beneath {};        // what lies under it, when found
	Claim claim = Claim::free;
	bool seen = false;        // seenClaimed()
	bool unlisted = false;    // its partitions cannot be listed
	bool loopsUnseen = false; // the loop devices over it cannot be listed
};

// The world the decisions see; each test sets it.
void set(std::vector<Fact> facts);
// How often claimOf() was asked.
int claimsAsked();

} // namespace fake

#endif
