// SPDX-License-Identifier: MIT
//
// What other work on a shared machine holds that a user cannot look at: a
// loop device whose backing the user cannot reach, a swap area or a file
// system mounted from a path the user cannot reach. The tool run as that
// user rightly cannot tell what such a thing shows, and refuses a copy it
// would otherwise make, or names that doubt first; a row run as a user that
// meets one is run again once it is gone, and skips if it stays.

#ifndef VASTREL_TESTS_SHARED_HPP
#define VASTREL_TESTS_SHARED_HPP

#include "devices.hpp"
#include "processes.hpp"

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

// The first such thing that is not the case's own (its loop devices, their
// partitions, paths in its folder), in words; empty when there is none.
std::string unseenBy(uid_t user, const Stage &s);

// The device a "cannot tell whether 'NODE' is in use" report names, with or
// without a reason after it; empty for any other text.
std::string untestable(const std::string &err);
// Whether a report names a loop device, or a partition of one, that is not
// one of the case's own: on a shared machine another test may hold one
// whose backing cannot be identified, and that one may be named first.
bool namesAnotherLoop(const std::string &node, const Stage &s);

// A run as a user that others' devices may hold up. Where it ends with
// status 1 and a "cannot tell" report that `expected` does not accept,
// `kept` says that it left the case's files as they were, and a loop device
// not the case's is named or unseenBy() finds something, it is run again
// once that is gone, until a deadline. held says what still stood in the
// way then (the row then skips, with sharedMachine in front), and is empty
// when the run stands.
struct PastOthers {
	Result r;
	std::string held;
};
PastOthers runPastOthers(const Stage &s, const std::vector<std::string> &args,
                         const Child &child,
                         const std::function<bool(const Result &)> &expected,
                         const std::function<bool()> &kept);

} // namespace harness

#endif
