// SPDX-License-Identifier: MIT
//
// Fresh folders and files for the black-box tests: a folder per case,
// removed with everything in it, the files and fifos written into it and
// read back, and known bytes to fill them with.

#ifndef VASTREL_TESTS_FILES_HPP
#define VASTREL_TESTS_FILES_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// Bytes that differ from block to block, so that a block written twice, left
// out or put in the wrong place shows. Another seed gives other bytes.
std::string pattern(std::size_t n, std::uint32_t seed = 2463534242U);
std::string zeros(std::size_t n);

// A fresh folder per case, removed with everything in it afterwards; what is
// mounted inside it is unmounted first, so that nothing is left behind.
struct TempDir {
	std::string path;
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	TempDir(TempDir &&) = delete;
	TempDir &operator=(TempDir &&) = delete;
	[[nodiscard]] std::string operator/(const std::string &name) const
	{
		return path + "/" + name;
	}
};

// Set-up that fails throws, and GoogleTest reports the test as failed.
void writeFile(const std::string &path, const std::string &bytes);
// A fifo with its reading end open (non-blocking), so that the tool can open
// the other end; the descriptor is returned.
int makeFifo(const std::string &path);
// The bytes of a regular file; nullopt when there is none at the path.
std::optional<std::string> contents(const std::string &path);

// The lines of a text, without their line ends.
std::vector<std::string> splitLines(const std::string &text);

// For the harness's own parts, not for the tests.
namespace detail {
// Throws what failed, with errno's text.
[[noreturn]] void fail(const std::string &what);
// Reads what a descriptor holds until its end (or, non-blocking, until it
// has nothing more).
std::string drain(int fd);
} // namespace detail

} // namespace harness

#endif
