// SPDX-License-Identifier: MIT
//
// Black-box tests of the moments between the tool's open of a device, the
// guard's look at it and the copy: strace holds the tool up at one call
// (delay_enter), the test waits until it sees the tool stopped there, in
// /proc, and then mounts, unmounts and claims what the guard looks at; and
// after the run the status, standard error and bytes tell whether the claim
// the tool holds kept the device from others to the end.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

// How long strace holds the tool up at each window, in microseconds: long
// enough for the test's few mounts and opens, short enough for a quick
// suite.
constexpr const char *delay = "2000000";

// A call of the tool that strace holds up, and what the test does while
// the tool is stopped there. The call is the first of its name on the
// destination's descriptor, or, for "openat", the claim asked again
// through /proc/self/fd/N of that descriptor.
struct Window {
	std::string call;
	std::function<void(Stage &)> act;
};

// One run held up at each window in turn; it must end with status 0 and
// nothing on standard error but strace's notes, and the image under the
// destination must hold from its start to `upTo` (all where 0) what it held
// once the first window's act was done, with the source where the copy lands
// (image.bytes is the source, image.at the offset).
struct Race {
	std::string name;
	std::function<void(Stage &)> setup;
	std::string dst; // the link in the folder that the tool writes
	Patch image;
	std::vector<Window> windows;
	std::size_t upTo = 0;
};

void PrintTo(const Race &r, std::ostream *os)
{
	*os << r.name;
}

// The numbers of the windows' calls, this machine's and i386's
// (asm/unistd_32.h), which a 32-bit tool on an x86_64 machine makes.
struct Call {
	const char *name;
	long nr;
	long i386;
};
constexpr std::array<Call, 3> numbers = {{{"openat", SYS_openat, 295},
                                          {"ioctl", SYS_ioctl, 54},
                                          {"write", SYS_write, 4}}};

// Whether the tool is an i386 program run on an x86_64 machine: its ELF
// header's class (byte 4) and machine (bytes 18 and 19).
bool i386Tool()
{
#if defined(__x86_64__)
	std::ifstream in(toolPath(), std::ios::binary);
	std::array<char, 20> h {};
	in.read(h.data(), h.size());
	return in && h[4] == 1 && h[18] == 3 && h[19] == 0;
#else
	return false;
#endif
}

// The number of a call as the tool makes it; -1 for one not in the table.
long numberOf(const std::string &call)
{
	static const bool i386 = i386Tool();
	for (const Call &c : numbers) {
		if (call == c.name) {
			return i386 ? c.i386 : c.nr;
		}
	}
	return -1;
}

// Where a process is stopped in a call: its number and first three
// arguments, as /proc/PID/syscall shows them; nullopt while it runs.
struct Stop {
	long nr;
	std::array<std::uint64_t, 3> arg;
};

std::optional<Stop> stopOf(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
	std::string nr;
	std::array<std::string, 3> arg;
	if (!(in >> nr >> arg[0] >> arg[1] >> arg[2]) || nr == "running") {
		return std::nullopt;
	}
	Stop s {std::strtol(nr.c_str(), nullptr, 10), {}};
	for (std::size_t i = 0; i < arg.size(); ++i) {
		s.arg.at(i) = std::strtoull(arg.at(i).c_str(), nullptr, 16);
	}
	return s;
}

// Where descriptor fd of a process leads.
std::string fdTarget(pid_t pid, std::uint64_t fd)
{
	std::error_code ec;
	return std::filesystem::read_symlink("/proc/" + std::to_string(pid) +
	                                         "/fd/" + std::to_string(fd),
	                                     ec)
	    .string();
}

// The text at addr in a process's memory, up to its NUL (or 255 bytes).
std::string textAt(pid_t pid, std::uint64_t addr)
{
	std::array<char, 256> buf {};
	const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
	const int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return "";
	}
	const ssize_t n =
	    pread(fd, buf.data(), buf.size() - 1, static_cast<off_t>(addr));
	close(fd);
	return n > 0 ? std::string(buf.data()) : "";
}

// The child of strace that runs the tool; -1 until it has been started.
// strace forks other children of its own to try ptrace with, so the one
// that runs the built tool is looked for.
pid_t toolUnder(pid_t strace)
{
	std::error_code ec;
	const std::filesystem::path tool =
	    std::filesystem::canonical(toolPath(), ec);
	for (const auto &e : std::filesystem::directory_iterator("/proc")) {
		const std::string pid = e.path().filename();
		std::ifstream in(e.path() / "stat");
		std::string stat;
		std::getline(in, stat);
		const std::size_t end = stat.rfind(") ");
		if (pid.find_first_not_of("0123456789") != std::string::npos ||
		    end == std::string::npos) {
			continue;
		}
		std::istringstream fields(stat.substr(end + 2));
		std::string state;
		pid_t ppid = 0;
		if (fields >> state >> ppid && ppid == strace &&
		    std::filesystem::read_symlink(e.path() / "exe", ec) ==
		        tool) {
			return static_cast<pid_t>(std::stol(pid));
		}
	}
	return -1;
}

// Whether the tool is stopped in the window's call on the device `node`.
bool stoppedAt(pid_t tool, const std::string &node, const Window &w)
{
	const std::optional<Stop> s = stopOf(tool);
	if (!s || s->nr != numberOf(w.call)) {
		return false;
	}
	if (w.call != "openat") {
		return fdTarget(tool, s->arg[0]) == node;
	}
	const std::string self = "/proc/self/fd/";
	const std::string path = textAt(tool, s->arg[1]);
	return (s->arg[2] & O_EXCL) != 0 && path.starts_with(self) &&
	       fdTarget(tool, std::strtoull(path.c_str() + self.size(), nullptr,
	                                    10)) == node;
}

// Where the tool is, in words, for a window it did not reach.
std::string where(pid_t tool)
{
	const std::optional<Stop> s = stopOf(tool);
	if (!s) {
		return "not stopped in a call";
	}
	return "stopped in call " + std::to_string(s->nr) + " (" +
	       std::to_string(s->arg[0]) + ", " + std::to_string(s->arg[1]) +
	       ", " + std::to_string(s->arg[2]) + ")";
}

// The strace arguments that hold the tool up at each window's call.
Child heldUp(const Race &r)
{
	std::vector<std::string> args = {"-P", "{dir}/" + r.dst};
	std::string calls;
	std::vector<std::string> injects;
	for (const Window &w : r.windows) {
		calls += (calls.empty() ? "" : ",") + w.call;
		injects.insert(injects.end(),
		               {"-e", "inject=" + w.call +
		                          ":delay_enter=" + delay + ":when=1"});
		// The claim's path names the destination's descriptor, the
		// first or one of the next few the tool opens. strace notes
		// on standard error what such a path resolves to in its own
		// process.
		for (int fd = 3; w.call == "openat" && fd < 10; ++fd) {
			args.push_back("--trace-path=/proc/self/fd/" +
			               std::to_string(fd));
		}
	}
	args.insert(args.end(), {"-e", "trace=" + calls});
	args.insert(args.end(), injects.begin(), injects.end());
	return traced(args);
}

// What an exclusive open of `name` by the test, a program other than the
// tool, meets: "EBUSY" and the like, or "claimed" where it claimed the
// device (which it lets go again at once).
std::string claimBy(const Stage &s, const std::string &name)
{
	const int fd = open((s / name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
	if (fd == -1) {
		return strerrorname_np(errno);
	}
	close(fd);
	return "claimed";
}

// What a mount of the ext4 on `name` at the folder `at` meets: "EBUSY" and
// the like, or "mounted" (and it is unmounted again at once).
std::string mountBy(const Stage &s, const std::string &name,
                    const std::string &at)
{
	if (mount((s / name).c_str(), (s / at).c_str(), "ext4", MS_NOATIME,
	          nullptr) != 0) {
		return strerrorname_np(errno);
	}
	static_cast<void>(umount2((s / at).c_str(), 0));
	return "mounted";
}

// The ext4 of ext4OnLoopDevice, unmounted: a device that is free, with a
// file system that could be mounted.
void unmountedExt4(Stage &s)
{
	ext4OnLoopDevice(s);
	if (s.skip.empty()) {
		ASSERT_EQ(umount2((s / "m").c_str(), 0), 0);
	}
}

// The disk of partitionedDisk with ext4 on p1, mounted at "m": the disk is
// busy through p1, and p2 is free.
void p1Mounted(Stage &s)
{
	partitionedDisk(s);
	if (s.skip.empty()) {
		ext4At(s, "p1");
	}
}

class Races : public testing::TestWithParam<Race> {};

TEST_P(Races, row)
{
	const Race &r = GetParam();
	SKIP_IF_REASON(straceMissing());
	SKIP_IF_REASON(privateMounts());
	const TempDir dir;
	Stage s {dir};
	ASSERT_NO_FATAL_FAILURE(r.setup(s));
	SKIP_IF_REASON(s.skip);
	writeFile(s / "src", r.image.bytes);
	const std::string node = s.target(r.dst);
	const auto deadline = std::chrono::steady_clock::now() +
	                      std::chrono::seconds(childSeconds / 2);

	const Running run = start(
	    dir.path, {"src", r.dst, std::to_string(r.image.at)}, heldUp(r));
	pid_t tool = -1;
	std::string before;
	if (!waitFor([&] { return (tool = toolUnder(run.pid)) != -1; },
	             deadline)) {
		ADD_FAILURE() << "strace started no tool";
	}
	for (std::size_t i = 0; tool != -1 && i < r.windows.size(); ++i) {
		const Window &w = r.windows[i];
		if (!waitFor([&] { return stoppedAt(tool, node, w); },
		             deadline)) {
			ADD_FAILURE()
			    << "the tool did not stop at its " << w.call
			    << " on " << r.dst << ": " << where(tool);
			break;
		}
		w.act(s);
		// What the act saw is only worth something while the tool is
		// still held up.
		EXPECT_TRUE(stoppedAt(tool, node, w))
		    << "the tool went on from its " << w.call
		    << " before the test was done";
		if (i == 0) {
			sync();
			before = contents(s / r.image.path).value_or("");
		}
	}
	const Result res = finish(run);

	EXPECT_EQ(res.out, "");
	EXPECT_TRUE(afterStraceNotes("")(res.err, s)) << res.err;
	EXPECT_EQ(res.how, exited(0));
	ASSERT_FALSE(before.empty()) << "no window was reached";
	sync();
	const std::string after = contents(s / r.image.path).value_or("");
	std::string expected = before;
	expected.replace(r.image.at, r.image.bytes.size(), r.image.bytes);
	const std::size_t n = r.upTo == 0 ? expected.size() : r.upTo;
	EXPECT_EQ(after.size(), expected.size());
	EXPECT_TRUE(after.substr(0, n) == expected.substr(0, n))
	    << r.image.path << ": bytes differ";
}

// A boot loader written into the gap before p1, at 512, up to p1's first
// page; the disk is busy through p1.
Patch loader()
{
	return {.path = "d.img", .at = 512, .bytes = pattern(4096, 5)};
}

std::vector<Race> rows()
{
	const auto unmount = [](Stage &s) {
		EXPECT_EQ(umount2((s / "m").c_str(), 0), 0)
		    << std::strerror(errno);
	};
	const auto claimed = [](Stage &s) {
		EXPECT_EQ(claimBy(s, "dev"), "EBUSY");
	};
	const auto neitherClaimedNorMounted = [](Stage &s) {
		EXPECT_EQ(claimBy(s, "dev"), "EBUSY");
		EXPECT_EQ(mountBy(s, "dev", "m"), "EBUSY");
	};
	// The run holds the free partition that told it the disk is busy
	// only through its partitions, so that none can claim the disk whole.
	const auto p2Held = [](Stage &s) {
		EXPECT_EQ(claimBy(s, "p2"), "EBUSY");
		EXPECT_EQ(claimBy(s, "disk"), "EBUSY");
	};
	// p1 unmounted during the copy, after the guard found the disk busy
	// only through p1: the disk stays out of another's whole claim to the
	// end, as the run holds the claim of the free partition p2.
	const auto p1Unmounted = [](Stage &s) {
		EXPECT_EQ(umount2((s / "m").c_str(), 0), 0)
		    << std::strerror(errno);
		EXPECT_EQ(claimBy(s, "disk"), "EBUSY");
	};
	const Patch at1m = {.path = "e.img", .at = mib, .bytes = pattern(5000)};
	// clang-format off
	return {
	    // The open for writing is refused its claim, the ext4 being
	    // mounted; it is unmounted before the guard looks, at the first
	    // call on the descriptor after the open. A tool that took no
	    // claim after such an open would find the device free and copy
	    // with none, and the claim at the write would be the test's.
	    {.name = "busy when opened, free when looked at", .setup = ext4OnLoopDevice,
	     .dst = "dev", .image = at1m,
	     .windows = {{"ioctl", unmount}, {"write", claimed}}},
	    // Unmounted just as the claim is asked again through the
	    // descriptor: the run takes it and keeps it. A tool that looked
	    // before it held would see the mount and refuse.
	    {.name = "busy when opened, free when its claim is asked again",
	     .setup = ext4OnLoopDevice, .dst = "dev", .image = at1m,
	     .windows = {{"openat", unmount}, {"write", claimed}}},
	    // Claimed at the open: neither a claim nor a mount of another
	    // gets in, before the guard's look or at the copy.
	    {.name = "free when opened, claimed meanwhile", .setup = unmountedExt4,
	     .dst = "dev", .image = at1m,
	     .windows = {{"ioctl", neitherClaimedNorMounted},
	                 {"write", neitherClaimedNorMounted}}},
	    // p2 is not written over, but its claim is the run's to the end:
	    // while it is held the disk cannot be claimed whole, as p1 may be
	    // unmounted meanwhile. p2 lies past upTo.
	    {.name = "a free partition held while the gap is written",
	     .setup = p1Mounted, .dst = "disk", .image = loader(),
	     .windows = {{"write", p2Held}}, .upTo = p2Start},
	    {.name = "a partition unmounted, then the disk claimed whole, during the copy",
	     .setup = p1Mounted, .dst = "disk", .image = loader(),
	     .windows = {{"write", p1Unmounted}}, .upTo = p2Start},
	};
	// clang-format on
}
INSTANTIATE_TEST_SUITE_P(Race, Races, testing::ValuesIn(rows()), rowName<Race>);

} // namespace
