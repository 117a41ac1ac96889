// SPDX-License-Identifier: MIT
//
// The words both the storage decisions and the looks at the system speak:
// the objects storage is made of, how one lies on another, and where.

#ifndef VASTREL_OBJECTS_HPP
#define VASTREL_OBJECTS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <sys/types.h>

constexpr std::uint64_t toEnd = std::numeric_limits<std::uint64_t>::max();

// A file system is known by its files' st_dev: its device's, or an
// anonymous one where it has no device of its own (tmpfs, btrfs, NFS).
enum class Kind { file, block, character, fileSystem, other };

// How an object was reached from the one above it. A face is the same file
// seen through another mount: an overlay's file and its layer's file.
enum class Step { opened, loop, partition, fileSystem, face };

// A file (its file system's number and its inode), or a device or file
// system (its own number, inode 0).
struct Object {
	Kind kind;
	dev_t dev;
	ino_t ino;
};

// The bytes [from, to) of an object.
struct Range {
	std::uint64_t from;
	std::uint64_t to;
};

// An object next to another, and the bytes of the lower the upper shows.
struct Link {
	Object object;
	Step via;
	Range window;
};

// What a look answers: none only where the system says there is nothing.
enum class Look { found, none, cannotTell };

// A list with room for N items, which says when it is full.
template <typename T, std::size_t N> struct Bounded {
	std::array<T, N> item;
	std::size_t count;

	bool push(const T &t)
	{
		if (count == N) {
			return false;
		}
		item[count++] = t;
		return true;
	}
	T *begin() { return item.data(); }
	T *end() { return item.data() + count; }
	[[nodiscard]] const T *begin() const { return item.data(); }
	[[nodiscard]] const T *end() const { return item.data() + count; }
};

inline bool same(const Object &a, const Object &b)
{
	return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

// a + b, or toEnd where the sum would not fit.
inline std::uint64_t addCapped(std::uint64_t a, std::uint64_t b)
{
	return a > toEnd - b ? toEnd : a + b;
}

// A device's node ("/dev/sdb1"), or a path a table names.
constexpr std::size_t nameSize = 4096 + 16;
using Name = std::array<char, nameSize>;

// Why a device or a file is in use, as far as the system shows it, and the
// mount point or the holder's name.
enum class Why { exclusive, mounted, swap, btrfsMember, holder };
struct Reason {
	Why why;
	Name text;
};

// Why a look could not tell, and the node or path it was about; none where
// no look failed (a table or a stack too big).
enum class Blind {
	none,
	failed,       // a look failed, err says how
	notRoot,      // a node only root may open
	noSysfs,      // /sys is not sysfs
	noProc,       // /proc is not procfs
	tooManyFiles, // no descriptor left
	outOfReach,   // a loop device whose backing cannot be reached
	hiddenErofs,  // an erofs mounted from a file out of this one's sight
};
struct Blindness {
	Blind blind;
	int err;
	Name name;
};

// The last look since forgetBlindness() that could not tell, and why, as
// the looks note it.
void forgetBlindness();
const Blindness &blindness();

#endif
