// SPDX-License-Identifier: MIT
//
// Made-up storage behind looks.hpp, for testing the storage decisions
// without root: each fact says what one object lies on, whether it is
// claimed, and how looking at it goes. What lies on an object is found from
// the facts of the objects that lie on it, as sysfs finds it; the loop
// devices are the facts that lie on something through a loop step.

#ifndef VASTREL_TESTS_FAKE_SYSTEM_HPP
#define VASTREL_TESTS_FAKE_SYSTEM_HPP

#include "../src/erofs.hpp"
#include "../src/looks.hpp"
#include "../src/overlay.hpp"

#include <string>
#include <vector>

namespace fake {

struct Fact {
	std::string name; // its node, "/dev/" + name
	Object object;
	Look down = Look::none;       // what under() answers
	std::vector<Link> beneath {}; // what lies under it, when found
	Look claim = Look::none;      // claimOf(): found when another holds it
	Look seen = Look::none;       // seenClaimed()
	Why why = Why::exclusive;     // and why, when found
	Look parts = Look::found;     // how listing the partitions on it goes
	Look shows = Look::found;     // a loop device: whether what it shows
	                              // can be told
	Look asFile = Look::none;     // fileInUse(): swapped on, mounted from
	bool taken = false;           // hold() finds it taken by another
	bool blind = false; // under() cannot tell, though beneath still says
	                    // where it lies to partitionsOf() and the kernel
	Look layered = Look::none;      // layerFace(): found gives layer
	Object layer {};                // the file of a layer it shows
	Look overlaid = Look::none;     // overlayFaces(): found gives shownBy
	std::vector<Object> shownBy {}; // the overlays' files that show it
};

// How the world answers besides its facts.
struct Answers {
	Look loopListing = Look::found; // loopDevices()
	Look others = Look::found;      // othersHold()
	std::uint64_t unit = 1;         // cacheUnit() of every block device
	Look unitLook = Look::found;    // and whether it can be told
	Look fileMounts = Look::none;   // fileBackedMounts()
};

// The world the decisions see; each test sets it.
void set(std::vector<Fact> facts, Answers answers = {});
// How often claimOf() was asked, loopDevices(), and under() or
// partitionsOf() of one object.
int claimsAsked();
int listingsAsked();
int looksAt(const Object &o);
// The claims this run took.
const std::vector<Object> &held();
// Whether a claim this run holds makes o busy, as the kernel has it.
bool busyThroughHeld(const Object &o);

} // namespace fake

#endif
