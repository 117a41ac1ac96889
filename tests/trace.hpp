// SPDX-License-Identifier: MIT
//
// The tool run under strace, whose fault injection reaches errors that no
// file gives to root: whether strace can see the tool's own calls here, the
// words that start it, and its record read back as one summary per call.

#ifndef VASTREL_TESTS_TRACE_HPP
#define VASTREL_TESTS_TRACE_HPP

#include <string>
#include <vector>

namespace harness {

// Why strace cannot show the tool's own system calls (there is none, or the
// tool runs under an emulator, whose calls it would see); empty when it can.
std::string straceMissing();

// The words that start strace with the given arguments, "{dir}" standing
// for dir, before the words of the command it runs and traces.
std::vector<std::string> straceCommand(const std::string &dir,
                                       const std::vector<std::string> &args);

// strace's trace of the tool, one summary per call, of the form "read 8192
// = 10", "write 10 = 10" or "lseek 9 SEEK_SET = 9" (i386's _llseek is read
// as lseek). Lines of another form are kept whole.
std::vector<std::string> traceSummary(const std::string &trace);

} // namespace harness

#endif
