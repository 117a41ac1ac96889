// SPDX-License-Identifier: MIT

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fixtures {

using harness::addPartition;
using harness::finish;
using harness::pattern;
using harness::startProgram;
using harness::writeFile;
using harness::zeros;

// Builds what the black-box tests stand on: the messages they expect, the traced children they
// start, and stages with loop devices, partitions, file systems and swap areas. The message
// helpers return closures that run with the Stage at hand, since its paths are not known when a
// table of cases is written. A set-up the machine cannot provide puts its reason in s.skip and
// returns, so one that builds on another looks at s.skip before it goes on. HeldElsewhere instead
// keeps a state alive in a child process until it is destroyed.
std::string threeBlocks()
{
	return pattern(2 * harness::block + 3616);
}

std::string sameFile(const std::string &src, const std::string &dst)
{
	return "vastrel: '" + src + "' and '" + dst + "' are the same file\n";
}

std::string overwrites(const std::string &dst, const std::string &src)
{
	return "vastrel: writing '" + dst + "' would overwrite '" + src + "'\n";
}

Why mountedOn(const std::string &at)
{
	return [at](const Stage &s) { return "mounted on '" + (s / at) + "'"; };
}

Why swapArea()
{
	return [](const Stage & /*stage*/) { return "an active swap area"; };
}

Why btrfsMember()
{
	return [](const Stage & /*stage*/) {
		return "a member of a mounted btrfs";
	};
}

Why heldExclusively()
{
	return [](const Stage & /*stage*/) {
		return "held open exclusively by another program";
	};
}

// The whole of standard error has to match, its line end included, so an extra message fails the
// case as well.
harness::ErrTest inUse(const std::string &dst, Why why)
{
	return [dst, why = std::move(why)](const std::string &err,
	                                   const Stage &s) {
		return err ==
		       "vastrel: '" + dst + "' is in use: " + why(s) + "\n";
	};
}

// dst is printed as the case gave it, but link is resolved through the stage, as the message names
// the device behind it.
harness::ErrTest overwritesInUse(const std::string &dst,
                                 const std::string &link, Why why)
{
	return [dst, link, why = std::move(why)](const std::string &err,
	                                         const Stage &s) {
		return err == "vastrel: writing '" + dst +
		                  "' would overwrite '" + s.target(link) +
		                  "', which is in use: " + why(s) + "\n";
	};
}

// An empty why leaves out the colon and the reason, so the message ends after "in use".
harness::ErrTest cannotTell(const std::string &link, Why why)
{
	return [link, why = std::move(why)](const std::string &err,
	                                    const Stage &s) {
		return err == "vastrel: cannot tell whether '" +
		                  s.target(link) + "' is in use" +
		                  (why ? ": " + why(s) : "") + "\n";
	};
}

harness::ErrTest cannotTellWhy(Why head, Why why)
{
	return [head = std::move(head),
	        why = std::move(why)](const std::string &err, const Stage &s) {
		return err == head(s) + ": " + why(s) + "\n";
	};
}

Why onlyRoot(const std::string &link)
{
	return [link](const Stage &s) {
		return "only root can open '" + s.target(link) + "'";
	};
}

std::vector<std::pair<std::vector<int>, std::string>>
closedStandardDescriptors()
{
	return {{{0, 2}, " (0 and 2 closed)"},
	        {{1, 2}, " (1 and 2 closed)"},
	        {{0, 1, 2}, " (all three closed)"}};
}

Child traced(std::vector<std::string> args)
{
	Child child;
	child.strace = std::move(args);
	return child;
}

// The path filter keeps the fault off calls of the same name on other files. For example, path
// "out", calls "write" and fault "error=EIO" trace only write on out in the case's folder and make
// it fail with EIO.
Child inject(const std::string &path, const std::string &calls,
             const std::string &fault)
{
	return traced({"-P", "{dir}/" + path, "-e", "trace=" + calls, "-e",
	               "inject=" + calls + ":" + fault});
}

Child injectNamed(const std::string &path, const std::string &calls,
                  const std::string &fault,
                  const std::vector<std::string> &more)
{
	// Not -P, whose path the harness resolves: the tool opens it as
	// named.
	std::vector<std::string> args = {"--trace-path=" + path, "-e",
	                                 "trace=" + calls, "-e",
	                                 "inject=" + calls + ":" + fault};
	args.insert(args.end(), more.begin(), more.end());
	return traced(std::move(args));
}

// strace writes its notes on resolved paths to the same standard error as the tool, ahead of the
// tool's own words. They are taken off the front line by line, and the rest must equal err
// exactly.
harness::ErrTest afterStraceNotes(const std::string &err)
{
	return [err](const std::string &got, const Stage & /*stage*/) {
		const std::string note =
		    std::string(STRACE_BIN) + ": Requested path \"";
		std::string rest = got;
		while (rest.starts_with(note) &&
		       rest.find("\" resolved into \"") < rest.find('\n')) {
			rest.erase(0, rest.find('\n') + 1);
		}
		return rest == err;
	};
}

Child closing(std::vector<int> fds, Child child)
{
	child.closed = std::move(fds);
	return child;
}

std::string fBytes()
{
	return pattern(fSize, 11);
}

void ext4At(Stage &s, const std::string &name)
{
	if (std::string(MKFS_EXT4_BIN).empty()) {
		s.skip = "no mkfs.ext4 (e2fsprogs) at build time";
		return;
	}
	// Without lazy initialisation mkfs writes the inode tables and the journal in full; otherwise
	// the kernel would go on writing them in the background after the mount, while a test compares
	// the image.
	const harness::Result mkfs = finish(startProgram(
	    s.dir.path, {MKFS_EXT4_BIN, "-q", "-F", "-b", "4096", "-E",
	                 "lazy_itable_init=0,lazy_journal_init=0", name}));
	if (mkfs.how != harness::exited(0)) {
		s.skip = "mkfs.ext4: " + mkfs.how + ": " + mkfs.err;
		return;
	}
	// The mount point is always m and must not exist yet, so a stage can have one such file
	// system.
	ASSERT_EQ(mkdir((s / "m").c_str(), 0755), 0);
	if (mount((s / name).c_str(), (s / "m").c_str(), "ext4", MS_NOATIME,
	          nullptr) != 0) {
		s.skip = std::string("mount -t ext4: ") + std::strerror(errno);
		return;
	}
	holdF(s);
}

void holdF(Stage &s)
{
	writeFile(s / "m/f", fBytes());
	// syncfs takes any descriptor on the file system, here its root, and brings f down to the
	// device before the tool runs.
	const int fd = open((s / "m").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(syncfs(fd), 0);
	close(fd);
}

void ext4OnLoopDevice(Stage &s)
{
	writeFile(s / "e.img", zeros(16 * mib));
	if (s.loop("dev", s / "e.img")) {
		ext4At(s, "dev");
	}
}

// Cut from the pattern of the full size, so that it equals what an image filled with that size and
// seed holds at from.
std::string slice(std::size_t size, std::uint32_t seed, std::size_t from,
                  std::size_t n)
{
	return pattern(size, seed).substr(from, n);
}

// Fills a disk with known bytes and lays a partition table over its first sector. The table has
// room for four parts: 446 + 4 * 16 is 510, where the signature starts, so a fifth would be
// overwritten by it. Starts and sizes are counted in sectors of 512 bytes, so both should be
// multiples of that.
std::string mbrImage(const std::vector<Extent> &parts, std::uint32_t seed)
{
	std::string img = pattern(diskSize, seed);
	// The pattern's bytes would otherwise read as entries for partitions that are not there.
	std::fill_n(img.begin() + 446, 64, '\0');
	for (std::size_t n = 0; n < parts.size(); ++n) {
		const std::size_t at = 446 + 16 * n;
		img[at + 4] = '\x83';
		for (std::size_t i = 0; i < 4; ++i) {
			// Little-endian, lowest byte first: a start of 1 MiB is sector 2048, 0x800, stored as
			// 00 08 00 00.
			img[at + 8 + i] = static_cast<char>(
			    (parts[n].start / 512) >> (8 * i));
			img[at + 12 + i] =
			    static_cast<char>((parts[n].size / 512) >> (8 * i));
		}
	}
	img[510] = '\x55';
	img[511] = '\xaa';
	return img;
}

std::string diskImage()
{
	return mbrImage({{p1Start, p1Size}, {p2Start, p2Size}}, diskSeed);
}

void partitionedDisk(Stage &s)
{
	writeFile(s / "d.img", diskImage());
	if (!s.loop("disk", s / "d.img")) {
		return;
	}
	// A reference into s.loops, so no further loop device may be added while it is in use.
	const harness::LoopDevice &disk = s.loops.back();
	s.link("p1", addPartition(disk, 1, p1Start, p1Size));
	s.link("p2", addPartition(disk, 2, p2Start, p2Size));
}

std::string busyImage()
{
	return mbrImage({{q1, qSize}, {q2, qSize}, {q3, qSize}}, busySeed);
}

void swapAt(Stage &s, const std::string &name)
{
	if (std::string(MKSWAP_BIN).empty()) {
		s.skip = "no mkswap (util-linux) at build time";
		return;
	}
	const harness::Result r =
	    finish(startProgram(s.dir.path, {MKSWAP_BIN, "-q", name}));
	if (r.how != harness::exited(0)) {
		s.skip = "mkswap: " + r.how + ": " + r.err;
		return;
	}
	static_cast<void>(s.swapOn(s / name));
}

// Leaves three partitions in different states: p1 mounted as ext4, p2 swapped on, and p3 neither.
// The swap area is set up only when the mount went well.
void busyDisk(Stage &s)
{
	writeFile(s / "b.img", busyImage());
	if (!s.loop("disk", s / "b.img")) {
		return;
	}
	const harness::LoopDevice &disk = s.loops.back();
	s.link("p1", addPartition(disk, 1, q1, qSize));
	s.link("p2", addPartition(disk, 2, q2, qSize));
	s.link("p3", addPartition(disk, 3, q3, qSize));
	ext4At(s, "p1");
	if (s.skip.empty()) {
		swapAt(s, "p2");
	}
}

std::function<void(Stage &)> windowOfBusyDisk(std::size_t offset)
{
	return [offset](Stage &s) {
		busyDisk(s);
		if (s.skip.empty()) {
			// A second loop device over the first one's device, not over b.img, so that it reaches
			// the partitions through the disk.
			static_cast<void>(
			    s.loop("win", s.target("disk"), offset));
		}
	};
}

void swapImage(Stage &s)
{
	writeFile(s / "s.img", zeros(mib));
	if (s.loop("dev", s / "s.img")) {
		swapAt(s, "dev");
	}
}

// Stacks two loop devices and mounts the upper one, so u.img is in use only through a device on a
// device.
void underAMountedLoop(Stage &s)
{
	writeFile(s / "u.img", zeros(16 * mib));
	if (s.loop("under", s / "u.img") && s.loop("dev", s.target("under"))) {
		ext4At(s, "dev");
	}
}

std::string btrfsFilesMissing()
{
	return harness::underEmulator()
	           ? std::string(harness::emulated) +
	                 "it does not pass BTRFS_IOC_FS_INFO through"
	           : "";
}

void btrfsMirror(Stage &s)
{
	for (const char *img : {"b1.img", "b2.img"}) {
		writeFile(s / img, "");
		// Only the length is set, so the images are sparse and take up space just where mkfs and
		// the mount write.
		ASSERT_EQ(truncate((s / img).c_str(), 128 * mib), 0);
	}
	if (!s.loop("b1", s / "b1.img") || !s.loop("b2", s / "b2.img")) {
		return;
	}
	// With data and metadata both mirrored, the bytes of f lie on each of the two images.
	btrfsOver(s, {"b1", "b2"}, "m", {"-d", "raid1", "-m", "raid1"});
	if (s.skip.empty()) {
		holdF(s);
	}
}

bool loopWithAWindow(Stage &s, std::uint32_t seed)
{
	// The user must reach the folder.
	if (chmod(s.dir.path.c_str(), 0755) != 0) {
		harness::detail::fail("chmod " + s.dir.path);
	}
	writeFile(s / "D.img", pattern(4 * mib, seed));
	// W shows the second MiB of D: its byte 0 is byte 1048576 of D.img.
	return s.loop("D", s / "D.img") && s.loop("W", s.target("D"), mib, mib);
}

void userNodeOfD(Stage &s, uid_t owner)
{
	// The user gets a node of their own for the same device, so the owner of the system's node
	// stays as it is. nodeIn() makes it with mode 0600, which lets just the new owner, besides
	// root, open it.
	const std::string node = nodeIn(s, "D", deviceOf(s, "D"));
	if (chown((s / node).c_str(), owner, owner) != 0) {
		harness::detail::fail("chown " + node);
	}
}

// Runs inChild in a forked process and returns its number: negative is an errno, and anything else
// means the child now holds its state until the destructor runs. One pipe carries that number
// back, the other tells the child to end.
int HeldElsewhere::start(const std::function<int()> &inChild)
{
	std::array<int, 2> ready {};
	std::array<int, 2> go {};
	if (pipe2(ready.data(), O_CLOEXEC) != 0 ||
	    pipe2(go.data(), O_CLOEXEC) != 0) {
		return -errno;
	}
	pid_ = fork();
	if (pid_ == -1) {
		return -errno;
	}
	if (pid_ == 0) {
		// The child must drop its copy of the write end of go, or closing the parent's end would
		// never show as a hang-up.
		close(ready[0]);
		close(go[1]);
		const int n = inChild();
		if (write(ready[1], &n, sizeof n) != sizeof n || n < 0) {
			// _exit, not exit, so that the child does not flush output buffers copied from the
			// test program or run its exit handlers.
			_exit(1);
		}
		// Nothing is ever written to go: the poll wakes when the parent closes its end or dies.
		// The minute's limit ends the child in any case.
		pollfd p {go[0], POLLIN, 0};
		static_cast<void>(poll(&p, 1, 60 * 1000));
		_exit(0);
	}
	// With this copy closed, a child that dies before it answers gives an end of file, which read
	// reports as 0 bytes and start() as -ECHILD. A child that stays silent leaves -ETIMEDOUT.
	close(ready[1]);
	close(go[0]);
	go_ = go[1];
	pollfd p {ready[0], POLLIN, 0};
	int n = -ETIMEDOUT;
	if (poll(&p, 1, harness::childSeconds * 1000) == 1 &&
	    read(ready[0], &n, sizeof n) != sizeof n) {
		n = -ECHILD;
	}
	close(ready[0]);
	return n;
}

HeldElsewhere::~HeldElsewhere()
{
	// Closing go comes before the wait, for it is what tells the child to end.
	if (go_ != -1) {
		close(go_);
	}
	// A failed fork leaves -1 here, which kill would take as every process it may signal.
	if (pid_ <= 0) {
		return;
	}
	const pid_t pid = pid_;
	const auto deadline = std::chrono::steady_clock::now() +
	                      std::chrono::seconds(harness::childSeconds);
	const bool gone = waitFor(
	    [pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, deadline);
	if (!gone) {
		kill(pid, SIGKILL);
		// A killed child still has to be reaped, or it stays a zombie.
		static_cast<void>(waitpid(pid, nullptr, 0));
	}
}

std::string nodeIn(Stage &s, const std::string &name, dev_t dev)
{
	struct stat st {};
	// The first node of a stage mounts the tmpfs at t, and later ones share it. The path returned
	// is relative to the stage's folder, such as t/n, as the cases pass it to the tool.
	if (stat((s / "t").c_str(), &st) != 0) {
		harness::mountTmpfs(s / "t", "size=64k");
	}
	std::string node = "t/" + name;
	if (mknod((s / node).c_str(), S_IFBLK | 0600, dev) != 0) {
		harness::detail::fail("mknod " + node);
	}
	return node;
}

dev_t deviceOf(const Stage &s, const std::string &name)
{
	// stat follows links, so a name the stage linked to a device gives the device's own number.
	struct stat st {};
	if (stat((s / name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
		harness::detail::fail("no block device at " + name);
	}
	return st.st_rdev;
}

void btrfsOver(Stage &s, const std::vector<std::string> &devices,
               const std::string &at, const std::vector<std::string> &options)
{
	if (std::string(MKFS_BTRFS_BIN).empty()) {
		s.skip = "no mkfs.btrfs (btrfs-progs) at build time";
		return;
	}
	// This replaces whatever s.skip held, even with nothing, so a caller has to stop on an earlier
	// reason before it calls.
	s.skip = btrfsFilesMissing();
	if (!s.skip.empty()) {
		return;
	}
	// mkfs.btrfs registers each member with the kernel under the name it
	// is given, and a mount of several members opens them by those names
	// from wherever it runs: so each is named by its absolute path.
	std::vector<std::string> argv = {MKFS_BTRFS_BIN, "-q", "-f"};
	argv.insert(argv.end(), options.begin(), options.end());
	for (const std::string &d : devices) {
		argv.push_back(s / d);
	}
	const harness::Result mkfs = finish(startProgram(s.dir.path, argv));
	if (mkfs.how != harness::exited(0)) {
		s.skip = "mkfs.btrfs: " + mkfs.how + ": " + mkfs.err;
		return;
	}
	// The first device is the source of the mount and the others go in as options: b1 and b2 give
	// "device=" with the path of b2, and a single device gives none.
	std::string others;
	for (std::size_t i = 1; i < devices.size(); ++i) {
		others += (others.empty() ? "device=" : ",device=") +
		          (s / devices[i]);
	}
	ASSERT_EQ(mkdir((s / at).c_str(), 0755), 0);
	if (mount((s / devices.at(0)).c_str(), (s / at).c_str(), "btrfs",
	          MS_NOATIME, others.c_str()) != 0) {
		s.skip = std::string("mount -t btrfs: ") + std::strerror(errno);
		return;
	}
	// What the mount itself writes goes out now, not during the run.
	sync();
}

void erofsImage(Stage &s, const std::string &name)
{
	if (std::string(MKFS_EROFS_BIN).empty()) {
		s.skip = "no mkfs.erofs (erofs-utils) at build time";
		return;
	}
	// The folder tree must not exist yet, so a stage can make one such image.
	ASSERT_EQ(mkdir((s / "tree").c_str(), 0755), 0);
	writeFile(s / "tree/f", fBytes());
	const harness::Result mkfs = finish(startProgram(
	    s.dir.path, {MKFS_EROFS_BIN, "--quiet", name, "tree"}));
	if (mkfs.how != harness::exited(0)) {
		s.skip = "mkfs.erofs: " + mkfs.how + ": " + mkfs.err;
	}
}

void erofsMount(Stage &s, const std::string &image, const std::string &at)
{
	ASSERT_EQ(mkdir((s / at).c_str(), 0755), 0);
	// The source is the plain file, with no loop device between. A kernel that cannot mount it
	// that way makes the case skip rather than fail.
	if (mount((s / image).c_str(), (s / at).c_str(), "erofs", MS_RDONLY,
	          nullptr) != 0) {
		s.skip = std::string("mount -t erofs from a file: ") +
		         std::strerror(errno);
	}
}

void erofsFromFile(Stage &s)
{
	erofsImage(s, "e.erofs");
	if (s.skip.empty()) {
		erofsMount(s, "e.erofs", "m");
	}
}

} // namespace fixtures
