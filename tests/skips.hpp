// SPDX-License-Identifier: MIT
//
// The words that begin the reason of a skip that is not for want of
// anything the machine could have: .ci/run lists every skip with its reason
// and fails on one without such words, or with words that its build does
// not allow, so that a row that could run here does not skip unseen.

#ifndef VASTREL_TESTS_SKIPS_HPP
#define VASTREL_TESTS_SKIPS_HPP

namespace harness {

// Other work's devices on a shared machine stand in the row's way.
constexpr const char *sharedMachine = "shared machine: ";
// The tool runs under an emulator, which hides or changes what the row
// needs.
constexpr const char *emulated = "under the emulator: ";
// The kernel was built without what the row needs (an XFS realtime
// device), which no package brings.
constexpr const char *notInKernel = "not in this kernel: ";
// The tool is built with sanitizers, whose runtime needs what the row
// takes away.
constexpr const char *sanitized = "sanitized build: ";

} // namespace harness

#endif
