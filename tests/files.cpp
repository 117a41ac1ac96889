// SPDX-License-Identifier: MIT

#include "files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

using detail::drain;
using detail::fail;

// Makes the bytes, folders and files that the tests work on, and reads them back. Set-up that
// fails goes through detail::fail(), which throws with errno's text; contents() gives nullopt
// instead, and the TempDir destructor ignores errors. That destructor also leans on contents(),
// drain() and splitLines() to find in /proc/self/mounts what is still mounted inside the folder.
std::string pattern(std::size_t n, std::uint32_t seed)
{
	std::string s(n, '\0');
	// A 32-bit xorshift, of which each byte takes the low eight bits: seed 1 gives 270369, or
	// 0x42021, and so the byte 0x21. Seed 0 would stay 0 and give only zero bytes.
	std::uint32_t x = seed;
	for (char &c : s) {
		x ^= x << 13U;
		x ^= x >> 17U;
		x ^= x << 5U;
		c = static_cast<char>(x & 0xffU);
	}
	return s;
}

std::string zeros(std::size_t n)
{
	return std::string(n, '\0');
}

namespace detail {

[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string drain(int fd)
{
	std::string all;
	std::array<char, 65536> buf {};
	for (;;) {
		const ssize_t n = read(fd, buf.data(), buf.size());
		if (n <= 0) {
			return all;
		}
		all.append(buf.data(), static_cast<std::size_t>(n));
	}
}

} // namespace detail

TempDir::TempDir()
{
	const char *tmp = std::getenv("TMPDIR");
	std::string tmpl =
	    std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
	    "/vastrel-test.XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr) {
		fail("mkdtemp");
	}
	// The mounts table lists resolved paths, so the destructor's prefix test needs a path without
	// symbolic links.
	path = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir()
{
	// Mounts inside the folder, innermost (latest) first; remove_all
	// would stop at the first one and leave the folder behind.
	std::vector<std::string> mounts;
	// The slash keeps a sibling folder whose name merely begins the same from matching.
	const std::string inside = path + "/";
	for (const std::string &line :
	     splitLines(contents("/proc/self/mounts").value_or(""))) {
		const std::size_t from = line.find(' ') + 1;
		const std::string point =
		    line.substr(from, line.find(' ', from) - from);
		if (point.starts_with(inside)) {
			mounts.push_back(point);
		}
	}
	std::reverse(mounts.begin(), mounts.end());
	for (const std::string &m : mounts) {
		static_cast<void>(umount2(m.c_str(), MNT_DETACH));
	}
	// The error code keeps a failed removal from throwing out of a destructor.
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string &path, const std::string &bytes)
{
	const int fd =
	    open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd == -1) {
		fail(path);
	}
	const ssize_t n = write(fd, bytes.data(), bytes.size());
	if (close(fd) != 0 || n != static_cast<ssize_t>(bytes.size())) {
		fail(path);
	}
}

int makeFifo(const std::string &path)
{
	if (mkfifo(path.c_str(), 0644) != 0) {
		fail(path);
	}
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		fail(path);
	}
	return fd;
}

std::optional<std::string> contents(const std::string &path)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
		return std::nullopt;
	}
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return std::nullopt;
	}
	// Read to the end, not to the size: files in /proc show size 0.
	std::string bytes = drain(fd);
	close(fd);
	return bytes;
}

std::vector<std::string> splitLines(const std::string &text)
{
	std::vector<std::string> lines;
	std::size_t from = 0;
	while (from < text.size()) {
		std::size_t end = text.find('\n', from);
		// A last line without a line end still counts: "a\n\nb" gives a, an empty line and b,
		// while "a\n" gives a alone.
		end = end == std::string::npos ? text.size() : end;
		lines.push_back(text.substr(from, end - from));
		from = end + 1;
	}
	return lines;
}

} // namespace harness
