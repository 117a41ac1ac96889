// SPDX-License-Identifier: MIT
//
// What the black-box tests of vastrel share, in the one header they include:
// fresh folders and files (files.hpp), the tool run as a child process with
// every wait bounded (processes.hpp), the loop devices, partitions, mounts
// and swap that a case sets up (devices.hpp), runs under strace (trace.hpp),
// the table row that one run is checked against (cases.hpp), runs as a user
// that others' devices may hold up (shared.hpp), and the words that mark a
// skip CI allows (skips.hpp); and the tool's own sizes and texts.

#ifndef VASTREL_TESTS_HARNESS_HPP
#define VASTREL_TESTS_HARNESS_HPP

#include "cases.hpp"     // IWYU pragma: export
#include "devices.hpp"   // IWYU pragma: export
#include "files.hpp"     // IWYU pragma: export
#include "processes.hpp" // IWYU pragma: export
#include "shared.hpp"    // IWYU pragma: export
#include "skips.hpp"     // IWYU pragma: export
#include "trace.hpp"     // IWYU pragma: export

#include <cstddef>

#include <sys/types.h>

namespace harness {

constexpr std::size_t block = 8192;
constexpr off_t gib = off_t {1} << 30;
constexpr const char *usageText = "vastrel <srcFile> <dstFile> [<dstOffset>]";
constexpr const char *countText = "Incorect number of arguments!";

} // namespace harness

#endif
