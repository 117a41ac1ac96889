// SPDX-License-Identifier: MIT

#include "shared.hpp"

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace harness {

namespace {

constexpr const char *cannotTellHead = "vastrel: cannot tell whether ";

// A path as /proc's tables write it, with a space, a tab, a newline or a
// backslash as an octal escape.
std::string unescaped(const std::string &field)
{
	std::string path;
	for (std::size_t i = 0; i < field.size(); ++i) {
		const auto octal = [&field](std::size_t at) {
			return at < field.size() && field[at] >= '0' &&
			       field[at] <= '7';
		};
		if (field[i] == '\\' && octal(i + 1) && octal(i + 2) &&
		    octal(i + 3)) {
			path += static_cast<char>(((field[i + 1] - '0') << 6) |
			                          ((field[i + 2] - '0') << 3) |
			                          (field[i + 3] - '0'));
			i += 3;
		} else {
			path += field[i];
		}
	}
	return path;
}

// The whitespace-separated fields of a line.
std::vector<std::string> fields(const std::string &line)
{
	std::vector<std::string> out;
	std::size_t at = 0;
	while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
		const std::size_t end = line.find_first_of(" \t", at);
		out.push_back(line.substr(at, end - at));
		at = end;
	}
	return out;
}

bool inCase(const std::string &path, const Stage &s)
{
	return path.starts_with(s.dir.path + "/");
}

// Whether a node is one of the case's loop devices or a partition of one.
bool caseLoop(const std::string &node, const Stage &s)
{
	return std::ranges::any_of(s.loops, [&node](const LoopDevice &d) {
		return !d.path.empty() && node.starts_with(d.path) &&
		       (node.size() == d.path.size() ||
		        node[d.path.size()] == 'p');
	});
}

// Why stat(2) of `path` by `user` (and the group of the same number, with
// no others) fails with EACCES: a folder on the way it may not enter; with
// `missing`, also where there is no such path here. Empty where it would
// not fail so.
std::string statFails(uid_t user, const std::string &path, bool missing)
{
	const std::filesystem::path p(path);
	std::filesystem::path dir = p.root_path();
	for (const std::filesystem::path &part : p.relative_path()) {
		struct stat st {};
		if (stat(dir.c_str(), &st) != 0) {
			return missing ? path + " is not there" : "";
		}
		const mode_t x = st.st_uid == user   ? S_IXUSR
		                 : st.st_gid == user ? S_IXGRP
		                                     : S_IXOTH;
		if (S_ISDIR(st.st_mode) && (st.st_mode & x) == 0) {
			return "user " + std::to_string(user) +
			       " may not enter " + dir.string();
		}
		dir /= part;
	}
	struct stat st {};
	return missing && stat(path.c_str(), &st) != 0 ? path + " is not there"
	                                               : "";
}

// A loop device the user cannot tell apart from one over any file: the
// user may not open its node, and the backing sysfs names is deleted or
// cannot be looked up.
std::string unseenLoop(uid_t user, const Stage &s)
{
	std::error_code ec;
	for (const auto &e :
	     std::filesystem::directory_iterator("/sys/block", ec)) {
		const std::string name = e.path().filename().string();
		const std::string node = "/dev/" + name;
		if (!name.starts_with("loop") || caseLoop(node, s)) {
			continue;
		}
		std::string backing =
		    contents(e.path() / "loop/backing_file").value_or("");
		if (backing.ends_with('\n')) {
			backing.pop_back();
		}
		if (backing.empty()) {
			continue;
		}
		const std::string why = backing.ends_with(" (deleted)")
		                            ? "deleted"
		                            : statFails(user, backing, true);
		if (!why.empty()) {
			return std::string("loop device ")
			    .append(node)
			    .append(" over ")
			    .append(backing)
			    .append(": ")
			    .append(why);
		}
	}
	return "";
}

// A swap area, or a file system mounted from a path, whose path the user
// cannot look up: it may be any device or file.
std::string unseenSwap(uid_t user, const Stage &s)
{
	const std::vector<std::string> lines =
	    splitLines(contents("/proc/swaps").value_or(""));
	for (std::size_t i = 1; i < lines.size(); ++i) {
		const std::vector<std::string> f = fields(lines[i]);
		const std::string path = f.empty() ? "" : unescaped(f[0]);
		if (!path.starts_with('/') || inCase(path, s) ||
		    caseLoop(path, s)) {
			continue;
		}
		const std::string why = statFails(user, path, false);
		if (!why.empty()) {
			return std::string("swap area ")
			    .append(path)
			    .append(": ")
			    .append(why);
		}
	}
	return "";
}

std::string unseenMount(uid_t user, const Stage &s)
{
	for (const std::string &line :
	     splitLines(contents("/proc/self/mountinfo").value_or(""))) {
		const std::vector<std::string> f = fields(line);
		const auto dash = std::ranges::find(f, "-");
		if (f.size() < 5 || f.end() - dash < 3) {
			continue;
		}
		const std::string point = unescaped(f[4]);
		const std::string source = unescaped(*(dash + 2));
		if (!source.starts_with('/') || inCase(point, s) ||
		    inCase(source, s) || caseLoop(source, s)) {
			continue;
		}
		const std::string why = statFails(user, source, false);
		if (!why.empty()) {
			return std::string("file system mounted from ")
			    .append(source)
			    .append(": ")
			    .append(why);
		}
	}
	return "";
}

} // namespace

std::string unseenBy(uid_t user, const Stage &s)
{
	std::string what = unseenLoop(user, s);
	what = what.empty() ? unseenSwap(user, s) : what;
	return what.empty() ? unseenMount(user, s) : what;
}

std::string untestable(const std::string &err)
{
	const std::string head = "vastrel: cannot tell whether '";
	const std::string tail = "' is in use";
	const std::size_t end = err.find(tail);
	if (!err.starts_with(head) || end == std::string::npos ||
	    end < head.size() || !err.ends_with("\n")) {
		return "";
	}
	const std::string why = err.substr(end + tail.size());
	if (why != "\n" && !why.starts_with(": ")) {
		return "";
	}
	return err.substr(head.size(), end - head.size());
}

bool namesAnotherLoop(const std::string &node, const Stage &s)
{
	const std::string prefix = "/dev/loop";
	return node.starts_with(prefix) && node.size() > prefix.size() &&
	       node.find_first_not_of("0123456789p", prefix.size()) ==
	           std::string::npos &&
	       !caseLoop(node, s);
}

PastOthers runPastOthers(const Stage &s, const std::vector<std::string> &args,
                         const Child &child,
                         const std::function<bool(const Result &)> &expected,
                         const std::function<bool()> &kept)
{
	using Clock = std::chrono::steady_clock;
	const auto deadline = Clock::now() + std::chrono::seconds(childSeconds);
	PastOthers p;
	for (;;) {
		p.r = run(s.dir.path, args, child);
		p.held.clear();
		if (!child.user || p.r.how != exited(1) ||
		    !p.r.err.starts_with(cannotTellHead) || expected(p.r) ||
		    !kept()) {
			return p;
		}
		const uid_t user = *child.user;
		std::string other = untestable(p.r.err);
		other = namesAnotherLoop(other, s) ? other : "";
		p.held = other.empty() ? unseenBy(user, s)
		                       : "another's loop device " + other;
		if (p.held.empty()) {
			return p;
		}
		const auto gone = [&] {
			return other.empty() ? unseenBy(user, s) != p.held
			                     : !loopAttached(other);
		};
		while (!gone()) {
			if (Clock::now() >= deadline) {
				return p;
			}
			usleep(50000);
		}
	}
}

} // namespace harness
