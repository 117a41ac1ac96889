// SPDX-License-Identifier: MIT
//
// Data, runs and set-ups that several suites of black-box tests use: the
// tool's refusal texts, the ways a caller closes standard descriptors, runs
// under strace, and file systems made on loop devices.

#ifndef VASTREL_TESTS_FIXTURES_HPP
#define VASTREL_TESTS_FIXTURES_HPP

#include "harness.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace fixtures {

using harness::Child;
using harness::Stage;

constexpr const char *ten = "0123456789";
constexpr std::uint64_t mib = 1 << 20;

// 20,000 bytes: two whole blocks and a short third, so that a failure at
// the second read or write leaves exactly one block behind, and the last
// block is not a whole one.
std::string threeBlocks();

// The refusals of a copy onto its own source, for the paths as given.
std::string sameFile(const std::string &src, const std::string &dst);
std::string overwrites(const std::string &dst, const std::string &src);
// Why the tool finds a device or a file in use, in its words, for the case
// whose stage it is given.
using Why = std::function<std::string(const Stage &)>;
// A file system mounted on the folder `at` of the case's folder, named by its
// absolute path, as the tool's mountinfo shows it: in the case's own mount
// namespace, the path the set-up mounted it on.
Why mountedOn(const std::string &at);
Why swapArea();
Why btrfsMember();
// Claimed by an exclusive open of another process, or mounted only in
// another mount namespace.
Why heldExclusively();
// The refusals of a write over a device in use, and of one whose state
// cannot be told; a device is named by where the link `link` of the case's
// folder leads, as the tool names it by its node.
harness::ErrTest inUse(const std::string &dst, Why why);
harness::ErrTest overwritesInUse(const std::string &dst,
                                 const std::string &link, Why why);
// why is the reason the report gives, after the colon, as "sysfs is not
// mounted"; none where no look failed.
harness::ErrTest cannotTell(const std::string &link, Why why = {});
// The reason where a node could not be opened as a user: "only root can
// open 'NODE'", NODE where the link `link` of the case's folder leads.
Why onlyRoot(const std::string &link);
// A cannot-tell report that begins with head and gives why.
harness::ErrTest cannotTellWhy(Why head, Why why);

// Each way a caller may close standard descriptors, and its words for a
// case's name.
std::vector<std::pair<std::vector<int>, std::string>>
closedStandardDescriptors();

Child traced(std::vector<std::string> args);
// A run under strace that makes the named calls on one path fail as fault
// says ("error=EIO:when=2", "retval=0").
Child inject(const std::string &path, const std::string &calls,
             const std::string &fault);
// As inject, for a path as the tool names it (relative to the case's
// folder, or through a symbolic link), which strace matches both as it is
// written and as it resolves; `more` are strace arguments of the row's own.
// strace notes on standard error what such a path resolved to.
Child injectNamed(const std::string &path, const std::string &calls,
                  const std::string &fault,
                  const std::vector<std::string> &more = {});
// Standard error that is `err` after strace's notes of the paths it
// resolved.
harness::ErrTest afterStraceNotes(const std::string &err);
// A run with the given standard descriptors closed.
Child closing(std::vector<int> fds, Child child = {});

// An ext4 file system (4 KiB blocks) made on the device linked as `name`,
// mounted at "m" without access times (so that reading a file writes
// nothing), holding f, fSize known bytes; synced, so that nothing is left
// to write back.
constexpr std::size_t fSize = 100000;
std::string fBytes();
void ext4At(Stage &s, const std::string &name);
// Writes m/f and syncs the file system mounted at m.
void holdF(Stage &s);
// e.img, 16 MiB, on a loop device linked as "dev", with ext4 on it.
void ext4OnLoopDevice(Stage &s);

// The bytes from..from+n of a pattern of the given size and seed.
std::string slice(std::size_t size, std::uint32_t seed, std::size_t from,
                  std::size_t n);

// d.img, a disk image of 16 MiB of known bytes with a DOS partition table:
// partition 1 from 1 MiB to 5 MiB, partition 2 from 5 MiB to 15 MiB.
constexpr std::size_t diskSize = 16 * mib;
constexpr std::uint32_t diskSeed = 7;
constexpr std::size_t p1Start = mib;
constexpr std::size_t p1Size = 4 * mib;
constexpr std::size_t p2Start = 5 * mib;
constexpr std::size_t p2Size = 10 * mib;

// Where a partition lies: its start and size in bytes.
struct Extent {
	std::size_t start;
	std::size_t size;
};

// A disk image of 16 MiB of known bytes with a DOS partition table.
std::string mbrImage(const std::vector<Extent> &parts, std::uint32_t seed);
std::string diskImage();
// d.img on a loop device linked as "disk", its partitions added as partx -a
// adds them, linked as "p1" and "p2".
void partitionedDisk(Stage &s);

// b.img, a disk image like d.img with three partitions and gaps between
// them: p1 from 1 to 5 MiB, p2 from 6 to 10 MiB, p3 from 11 to 15 MiB.
constexpr std::size_t q1 = mib;
constexpr std::size_t q2 = 6 * mib;
constexpr std::size_t q3 = 11 * mib;
constexpr std::size_t qSize = 4 * mib;
constexpr std::uint32_t busySeed = 12;
std::string busyImage();

// Makes a swap area on the device linked as `name` and turns it on.
void swapAt(Stage &s, const std::string &name);
// b.img on a loop device linked as "disk", its partitions as "p1" to "p3":
// ext4 on p1 mounted at "m", swap on p2, p3 free.
void busyDisk(Stage &s);
// The busy disk and "win", a loop device over the disk from `offset` on.
std::function<void(Stage &)> windowOfBusyDisk(std::size_t offset);

// Why the tool cannot place a file on btrfs here, empty where it can: the
// emulator a cross-built tool runs under does not pass the btrfs ioctls
// through to the kernel.
std::string btrfsFilesMissing();

// s.img, 1 MiB, on a loop device linked as "dev", swapped on.
void swapImage(Stage &s);
// u.img, 16 MiB, on a loop device linked as "under", and a loop device over
// that one linked as "dev", with ext4 on it, mounted.
void underAMountedLoop(Stage &s);
// b1.img and b2.img, sparse, on loop devices linked as "b1" and "b2", with
// a btrfs mirrored over both (data and metadata RAID1), mounted at "m" and
// holding f.
void btrfsMirror(Stage &s);
// D.img (4 MiB, a pattern from seed) on a loop device "D", and "W", a loop
// device over D's second MiB; false where they cannot be made.
bool loopWithAWindow(Stage &s, std::uint32_t seed);
// A node t/D of D that the user `owner` owns, on a tmpfs of the case's, so
// that /dev is left as it was.
void userNodeOfD(Stage &s, uid_t owner);

// A block node `name` for the device `dev` in "t", a tmpfs of the case's
// folder made at the first call (a folder mounted nodev could not open
// it), so that a tool that removes or writes what it should not takes only
// the case's own node; returns its path in the folder, "t/name".
std::string nodeIn(Stage &s, const std::string &name, dev_t dev);
// The device number of the node or link `name` of the case's folder.
dev_t deviceOf(const Stage &s, const std::string &name);

// A btrfs made over the devices linked (or noded) as `devices` in the
// folder, with `options` for mkfs.btrfs before them (such as "-d",
// "raid1"), mounted at `at` without access times; skip says why where it
// cannot be made here.
void btrfsOver(Stage &s, const std::vector<std::string> &devices,
               const std::string &at,
               const std::vector<std::string> &options = {});

// An erofs image `name` of a folder "tree" holding f (fBytes()); skip says
// why where it cannot be made.
void erofsImage(Stage &s, const std::string &name);
// Mounts the erofs image `image` of the case's folder at the new folder
// `at`, straight from the file (no loop device between), as mount(2) does
// since Linux 6.12; skip says why where it cannot.
void erofsMount(Stage &s, const std::string &image, const std::string &at);
// e.erofs, made by erofsImage(), mounted at "m" by erofsMount().
void erofsFromFile(Stage &s);

// The reason of a report that an erofs is mounted from a file in another
// mount namespace, which may be the file.
constexpr const char *hiddenErofs =
    ": an erofs is mounted from a file out of sight\n";

// A child process that runs inChild (system calls only: the test process
// may be anything), which makes something in a namespace of its own, and
// then keeps that namespace, and so what it made, until it is let go (when
// this ends) or a minute has passed. The test's own namespace never sees
// it.
class HeldElsewhere {
      public:
	HeldElsewhere() = default;
	HeldElsewhere(const HeldElsewhere &) = delete;
	HeldElsewhere &operator=(const HeldElsewhere &) = delete;
	HeldElsewhere(HeldElsewhere &&) = delete;
	HeldElsewhere &operator=(HeldElsewhere &&) = delete;
	// Closes what the child waits on, and waits for it to end, killing it
	// at the wait's bound.
	~HeldElsewhere();
	// What inChild returned (0 or more), or -errno where it failed or the
	// child could not be had.
	int start(const std::function<int()> &inChild);

      private:
	pid_t pid_ = -1;
	int go_ = -1;
};

// Waits, at most until the deadline, until pred() holds; true if it did.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::steady_clock::time_point deadline)
{
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		usleep(200);
	}
	return true;
}

} // namespace fixtures

#endif
