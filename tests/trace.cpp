// SPDX-License-Identifier: MIT

#include "trace.hpp"

#include "files.hpp"
#include "processes.hpp"
#include "skips.hpp"

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace harness {

namespace {

std::string replaceDir(std::string s, const std::string &dir)
{
	const std::string key = "{dir}";
	// The search goes on behind the inserted text, so a dir that itself holds the key cannot make
	// the loop endless.
	for (std::size_t at = s.find(key); at != std::string::npos;
	     at = s.find(key, at + dir.size())) {
		s.replace(at, key.size(), dir);
	}
	return s;
}

// One strace line, traced with "-s 0" so that no buffer contents show.
std::string summary(const std::string &line)
{
	const std::size_t open = line.find('(');
	const std::size_t close = line.find(')');
	const std::size_t eq = line.find("= ", close);
	if (open == std::string::npos || close == std::string::npos ||
	    eq == std::string::npos) {
		return line;
	}
	std::string call = line.substr(0, open);
	std::vector<std::string> arg;
	// For read(3, ""..., 8192) = 10 this yields three arguments, and the summary is "read 8192 =
	// 10". At the last one comma is close, so from passes close and the loop ends.
	for (std::size_t from = open + 1; from < close;) {
		std::size_t comma = line.find(", ", from);
		comma =
		    comma == std::string::npos || comma > close ? close : comma;
		arg.push_back(line.substr(from, comma - from));
		from = comma + 2;
	}
	// Cut at the first blank, so a failure shown as "-1 EIO (...)" gives "-1"; without a blank,
	// substr stops at the end of the line.
	std::string result =
	    line.substr(eq + 2, line.find(' ', eq + 2) - eq - 2);
	// lseek(fd, offset, whence) = position; on i386 it is
	// _llseek(fd, offset, [position], whence) = 0.
	if (call == "_llseek" && arg.size() == 4) {
		// The position stands in brackets: "[9]" gives "9". A result other than 0 is a failure and
		// is kept.
		const std::size_t shown = arg[2].size();
		result = result == "0" && shown > 2
		             ? arg[2].substr(1, shown - 2)
		             : result;
		return "lseek " + arg[1] + " " + arg[3] + " = " + result;
	}
	// i386's ftruncate64 is ftruncate.
	if (call == "ftruncate64") {
		call = "ftruncate";
	}
	if (call == "lseek" && arg.size() == 3) {
		return "lseek " + arg[1] + " " + arg[2] + " = " + result;
	}
	if (arg.empty()) {
		return line;
	}
	return call + " " + arg.back() + " = " + result;
}

} // namespace

std::string straceMissing()
{
	if (std::string(STRACE_BIN).empty()) {
		return "no strace at build time";
	}
	if (underEmulator()) {
		return std::string(emulated) +
		       "strace would trace it, not the tool";
	}
	return "";
}

std::vector<std::string> straceCommand(const std::string &dir,
                                       const std::vector<std::string> &args)
{
	// Without -o the trace would mix with the tool's stderr. A later -o among args takes over, as
	// the sweep's "{dir}/trace" does.
	std::vector<std::string> argv = {STRACE_BIN, "-qq", "-o", "/dev/null"};
	bool path = false;
	for (const std::string &a : args) {
		// A path that strace follows is given as the link in the
		// folder resolves, as the tool's descriptor shows it.
		std::string word = replaceDir(a, dir);
		std::error_code ec;
		// Tried on each word, options too, so a failure goes to ec instead of throwing and the
		// word is used as given.
		const std::filesystem::path real =
		    std::filesystem::canonical(word, ec);
		argv.push_back(path && !ec ? real.string() : word);
		// Holds for one word, the operand right after -P.
		path = a == "-P";
	}
	// Ends strace's options, so that the command the caller appends is not read as more of them.
	argv.emplace_back("--");
	return argv;
}

std::vector<std::string> traceSummary(const std::string &trace)
{
	std::vector<std::string> seen;
	for (const std::string &line : splitLines(trace)) {
		seen.push_back(summary(line));
	}
	return seen;
}

} // namespace harness
