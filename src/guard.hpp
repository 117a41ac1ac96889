// SPDX-License-Identifier: MIT
//
// The two questions asked of storage before anything is written: do the
// source and the destination share it, and is anything that shows the
// written bytes in use? Both are decided over one graph of what looks.hpp
// reports; the claims the run holds while it writes are taken here too.

#ifndef VASTREL_GUARD_HPP
#define VASTREL_GUARD_HPP

#include "objects.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

// One side of the copy: the object opened, its descriptor, and the bytes of
// it that the copy reads or writes.
struct Side {
	Object object;
	int fd;
	Range range;
};

enum class Refusal {
	none,
	sameFile,     // one file, device or window of a file under two names
	overwrites,   // a partition or a file system lies between the two
	sharedUnseen, // whether they share storage cannot be told
	inUse,        // the destination itself is in use
	otherInUse,   // another device or file that shows the bytes is
	useUnseen,    // a device that shows the bytes cannot be tested
	listUnseen,   // not all that shows the bytes could be listed
};

// What the guard says, the node it names (empty for the destination as
// given), why it is in use, and, where it cannot tell, the look that failed
// for it. The texts are the guard's, NUL-terminated, until its next call.
struct Verdict {
	Refusal refusal;
	std::string_view name;
	const Reason &why;
	const Blindness &blind;
};

// The claims this run holds until it ends: the destination's own where
// its open took it, and those the guard took.
constexpr std::size_t maxHeld = 1024;
struct Claims {
	Bounded<Object, maxHeld> held;
};

// Levels followed down each side, counting the object opened.
constexpr std::size_t maxDepth = 16;

// Whether the copy may write `dst.range`: nothing shared with the source,
// nothing in use that shows it. A block-device destination whose claim the
// run does not hold yet has it taken first, through dst.fd; those of the
// devices found to show the bytes are taken after the look.
Verdict guard(const Side &src, const Side &dst, Claims &claims);

#endif
