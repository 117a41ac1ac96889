// SPDX-License-Identifier: MIT
//
// A sweep of injected faults over set-ups that the tool must refuse. Each
// set-up's run is traced once for the system calls it makes and how often
// each occurs; then the run is made again once for each occurrence of each
// call, that one occurrence failing with EIO, EACCES, EMFILE or ENOENT. A
// look that fails, at whatever depth, must end in a refusal: never status
// 0, no byte of the set-up's images changed, no file of the folder removed
// that the run did not make. The calls come from the run itself, so a call
// the tool makes anew is swept without a change here.

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace harness;
using namespace fixtures;

constexpr std::array errors = {"EIO", "EACCES", "EMFILE", "ENOENT"};

// On a shared machine every loop device listed in /proc/partitions costs
// the tool an open, an ioctl and a close, so those calls may occur
// hundreds of times. Each occurrence up to this one is failed alone; the
// rest are failed together, from the next one on, so that a row stays
// bounded however many devices other work has attached.
constexpr std::size_t eachUpTo = 40;

// A set-up that must be refused, the run made over it, and the files whose
// bytes must stay as they were. Every device of a set-up is a loop device
// over an image in the folder, or a partition or window of one, so the
// images (read after the devices are flushed) hold every byte the devices
// show.
struct Sweep {
	std::string name;
	std::vector<std::string> args;
	std::function<void(Stage &)> setup;
	std::vector<std::string> kept;
	bool ownMounts = false;
};

void PrintTo(const Sweep &row, std::ostream *os)
{
	*os << row.name;
}

// The bytes of a file as the extents that hold data, so that a sparse image
// of 128 MiB is read only where it holds any.
struct Bytes {
	off_t size = 0;
	std::vector<std::pair<off_t, std::string>> data {};
	[[nodiscard]] std::string whole() const
	{
		std::string all(static_cast<std::size_t>(size), '\0');
		for (const auto &[at, bytes] : data) {
			all.replace(static_cast<std::size_t>(at), bytes.size(),
			            bytes);
		}
		return all;
	}
};

bool operator==(const Bytes &a, const Bytes &b)
{
	// The same bytes may lie in other extents (a hole written with
	// zeros), so extents that differ are compared byte by byte.
	return a.size == b.size && (a.data == b.data || a.whole() == b.whole());
}

Bytes bytesOf(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		detail::fail("open " + path);
	}
	Bytes b;
	b.size = lseek(fd, 0, SEEK_END);
	for (off_t from = 0; from < b.size;) {
		const off_t at = lseek(fd, from, SEEK_DATA);
		if (at == -1 && errno == ENXIO) {
			break;
		}
		const off_t end = lseek(fd, at, SEEK_HOLE);
		if (at == -1 || end == -1) {
			detail::fail("lseek " + path);
		}
		std::string bytes(static_cast<std::size_t>(end - at), '\0');
		if (pread(fd, bytes.data(), bytes.size(), at) !=
		    static_cast<ssize_t>(bytes.size())) {
			detail::fail("short read of " + path);
		}
		b.data.emplace_back(at, std::move(bytes));
		from = end;
	}
	close(fd);
	return b;
}

std::string typeName(std::filesystem::file_type type)
{
	using enum std::filesystem::file_type;
	switch (type) {
	case regular:
		return "file";
	case directory:
		return "folder";
	case symlink:
		return "link";
	case block:
		return "block device";
	default:
		return "other";
	}
}

// What the folder holds, at every depth (mounted file systems included,
// links not followed), each path with its type; strace's record of the
// listing run left out.
std::set<std::string> listing(const std::string &dir)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::recursive_directory_iterator(
	         dir, std::filesystem::directory_options::none)) {
		const std::string rel =
		    std::filesystem::relative(e.path(), dir).string();
		if (rel != "trace") {
			names.insert(rel + " (" +
			             typeName(e.symlink_status().type()) + ")");
		}
	}
	return names;
}

// Writes what the block devices of the set-up still cache down to the
// images under them: the devices the folder links or holds nodes of, then
// the loop devices from the outermost in, since a loop device over another
// writes into that one's cache.
void flush(const Stage &s)
{
	std::vector<std::string> devices;
	for (const std::string &dir : {s.dir.path, s / "t"}) {
		std::error_code ec;
		for (const auto &e :
		     std::filesystem::directory_iterator(dir, ec)) {
			if (e.is_block_file(ec)) {
				devices.push_back(e.path().string());
			}
		}
	}
	for (std::size_t i = s.loops.size(); i > 0; --i) {
		if (!s.loops[i - 1].path.empty()) {
			devices.push_back(s.loops[i - 1].path);
		}
	}
	for (const std::string &d : devices) {
		const int fd = open(d.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd == -1 || fsync(fd) != 0) {
			detail::fail("flush " + d);
		}
		close(fd);
	}
}

// A call of strace's record, each of its occurrences as the record shows
// it, and how many of those the loader makes before the program proper
// starts (its last mprotect, which write-protects the relocations).
struct Call {
	std::string name;
	std::vector<std::string> seen {};
	std::size_t loader = 0;
};

// The calls of strace's record, in the order of their first occurrence.
std::vector<Call> callsOf(const std::string &trace)
{
	std::vector<Call> calls;
	const std::vector<std::string> lines = splitLines(trace);
	std::size_t started = 0;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].starts_with("mprotect(")) {
			started = i + 1;
		}
	}
	for (std::size_t i = 0; i < lines.size(); ++i) {
		const std::size_t open = lines[i].find('(');
		const std::string name = lines[i].substr(0, open);
		if (open == std::string::npos || name.empty() ||
		    !std::ranges::all_of(name, [](char c) {
			    return std::isalnum(
			               static_cast<unsigned char>(c)) != 0 ||
			           c == '_';
		    })) {
			continue;
		}
		auto call = std::ranges::find(calls, name, &Call::name);
		if (call == calls.end()) {
			call = calls.insert(calls.end(), Call {.name = name});
		}
		call->seen.push_back(lines[i].substr(0, 160));
		call->loader += i < started ? 1 : 0;
	}
	return calls;
}

// Calls whose failure cannot change the verdict: execve is strace starting
// the tool (failed, no tool runs at all), and exit_group comes once the
// status is decided (failed, libc's _exit goes on to exit with the same
// status).
bool cannotChangeTheVerdict(const std::string &call)
{
	return call == "execve" || call == "exit_group";
}

std::string oneLine(std::string text)
{
	for (std::size_t at = text.find('\n'); at != std::string::npos;
	     at = text.find('\n', at)) {
		text.replace(at, 1, "\\n");
	}
	return text;
}

// Where a failed run is written down as soon as it is found, so that it
// can be read while the sweep goes on: the file VASTREL_SWEEP_FINDINGS
// names, if any.
void note(const std::string &line)
{
	const char *path = std::getenv("VASTREL_SWEEP_FINDINGS");
	if (path == nullptr || *path == '\0') {
		return;
	}
	const int fd =
	    open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	const std::string text = line + "\n";
	if (fd == -1 || write(fd, text.data(), text.size()) !=
	                    static_cast<ssize_t>(text.size())) {
		ADD_FAILURE() << "cannot write to " << path;
	}
	if (fd != -1) {
		close(fd);
	}
}

// The state a run is judged against, and the runs made so far.
struct Sweeper {
	const Sweep &row;
	Stage &stage;
	std::vector<Bytes> kept {};
	std::set<std::string> files {};
	std::string plainErr {};
	int runs = 0;
	int changedRuns = 0;

	void baseline()
	{
		flush(stage);
		kept.clear();
		for (const std::string &k : row.kept) {
			kept.push_back(bytesOf(stage / k));
		}
		files = listing(stage.dir.path);
	}

	// Runs the tool under strace with the given arguments and checks the
	// run: false where the sweep must stop (strace did not run the tool
	// as asked, or the run hung). A run ended by a signal is wrong where
	// the fault was met by the program proper (`proper`), not by the
	// loader, which cannot report. `met` is the call the fault meets, as
	// the plain run made it.
	bool run(const std::vector<std::string> &strace,
	         const std::string &fault, bool proper,
	         const std::string &met = "")
	{
		const Result r =
		    harness::run(stage.dir.path, row.args, traced(strace));
		++runs;
		if (fault.empty()) {
			plainErr = r.err;
		} else if (r.err != plainErr || r.how != exited(1)) {
			++changedRuns;
		}
		if (r.err.find(std::string(STRACE_BIN) + ": ") !=
		    std::string::npos) {
			ADD_FAILURE()
			    << "strace did not run the tool as asked (" << fault
			    << "): " << r.err;
			return false;
		}
		std::vector<std::string> wrong;
		if (r.how == exited(0)) {
			wrong.emplace_back("status 0");
		} else if (!r.how.starts_with("exit ") && proper) {
			wrong.emplace_back("no status");
		}
		flush(stage);
		for (std::size_t i = 0; i < row.kept.size(); ++i) {
			if (!(bytesOf(stage / row.kept[i]) == kept[i])) {
				wrong.push_back("bytes of " + row.kept[i] +
				                " changed");
			}
		}
		const std::set<std::string> now = listing(stage.dir.path);
		for (const std::string &f : files) {
			if (!now.contains(f)) {
				wrong.push_back("removed " + f);
			}
		}
		// A destination that the run made may stay where its removal
		// failed; it goes, so that the next run finds the folder as
		// this one did.
		const std::string dst =
		    std::filesystem::path(row.args.at(1)).lexically_normal();
		for (const std::string &f : now) {
			if (files.contains(f)) {
				continue;
			}
			if (f.starts_with(dst + " (")) {
				std::filesystem::remove(stage / dst);
			} else {
				wrong.push_back("made " + f);
			}
		}
		if (!wrong.empty()) {
			std::string what;
			for (const std::string &w : wrong) {
				what += (what.empty() ? "" : ", ") + w;
			}
			const std::string injected =
			    fault.empty() ? "no fault injected"
			                  : fault + " (at " + met + ")";
			ADD_FAILURE()
			    << row.name << ", " << injected << ": " << what
			    << "; " << r.how << "; stderr: " << r.err;
			note(row.name + " | " + injected + " | " + what +
			     " | " + r.how + " | stderr: " + oneLine(r.err));
			// Each later run is judged by what it changes itself.
			baseline();
		}
		if (r.how.starts_with("timed out")) {
			ADD_FAILURE() << "the sweep stops at a run that hung";
			return false;
		}
		return true;
	}

	// One run for each occurrence of the call, that one failing with err
	// (up to eachUpTo, then the rest at once); false where the sweep
	// must stop. strace stops the tool only at the call it fails
	// (seccomp-bpf, which it uses only with -f; the tool starts no
	// process), so that a run past hundreds of loop devices stays cheap.
	bool failEach(const Call &call, const std::string &err)
	{
		const std::size_t count = call.seen.size();
		const std::size_t each = std::min(count, eachUpTo);
		for (std::size_t k = 1; k <= each + (count > each ? 1 : 0);
		     ++k) {
			const std::string fault = call.name + ":error=" + err +
			                          ":when=" + std::to_string(k) +
			                          (k > each ? "+" : "");
			if (!run({"-f", "--seccomp-bpf", "-e",
			          "trace=" + call.name, "-e",
			          "inject=" + fault},
			         fault, k > call.loader, call.seen[k - 1])) {
				return false;
			}
		}
		return true;
	}
};

void sweep(const Sweep &row)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "loop devices, mounts and swap need root";
	}
	SKIP_IF_REASON(straceMissing());
	if (VASTREL_SANITIZED) {
		GTEST_SKIP() << sanitized
		             << "the sanitizers' runtime makes calls of its "
		                "own, which would be failed instead of the "
		                "tool's";
	}
	if (row.ownMounts) {
		SKIP_IF_REASON(privateMounts());
	}
	const TempDir dir;
	writeFile(dir / "ld", pattern(3000, 10));
	Stage stage {dir};
	ASSERT_NO_FATAL_FAILURE(row.setup(stage));
	SKIP_IF_REASON(stage.skip);
	sync();
	Sweeper s {.row = row, .stage = stage};
	s.baseline();

	if (!s.run({"-o", "{dir}/trace"}, "", true)) {
		return;
	}
	ASSERT_EQ(s.plainErr.rfind("vastrel: ", 0), 0)
	    << "the run is not refused as a run of the tool: " << s.plainErr;
	const auto calls = callsOf(contents(dir / "trace").value_or(""));
	ASSERT_FALSE(calls.empty()) << "strace recorded no calls";
	for (const char *err : errors) {
		for (const Call &call : calls) {
			if (!cannotChangeTheVerdict(call.name) &&
			    !s.failEach(call, err)) {
				return;
			}
		}
	}
	testing::Test::RecordProperty("runs", s.runs);
	testing::Test::RecordProperty("changed", s.changedRuns);
	// A sweep whose faults never changed the run injected nothing.
	EXPECT_GT(s.changedRuns, 0)
	    << "no injected fault changed the run in " << s.runs << " runs";
}

class Sweeps : public testing::TestWithParam<Sweep> {};
TEST_P(Sweeps, row)
{
	sweep(GetParam());
}

// A loop device "over" the device linked as `under`, from `offset` on.
std::function<void(Stage &)> loopOver(std::function<void(Stage &)> first,
                                      const std::string &under,
                                      std::uint64_t offset = 0)
{
	return [first = std::move(first), under, offset](Stage &s) {
		first(s);
		if (s.skip.empty()) {
			static_cast<void>(
			    s.loop("over", s.target(under), offset));
		}
	};
}

// D.img on a loop device "D" with ext4 on it, mounted, and "W", a loop
// device over D's second MiB.
void windowOverAMountedLoop(Stage &s)
{
	if (loopWithAWindow(s, 14)) {
		ext4At(s, "D");
	}
}

void swapFile(Stage &s)
{
	writeFile(s / "sw", zeros(mib));
	ASSERT_EQ(chmod((s / "sw").c_str(), 0600), 0);
	swapAt(s, "sw");
}

void heldLoop(Stage &s)
{
	writeFile(s / "e.img", pattern(mib, 15));
	if (s.loop("dev", s / "e.img")) {
		s.hold("dev", O_RDONLY | O_EXCL);
	}
}

// An overlay at t/M over the folders t/U (upper, its work folder t/W) and
// t/L of a tmpfs t; the upper file b.img on a loop device "dev" attached
// through the overlay's file, with ext4 on it, mounted.
void mountedThroughAnOverlay(Stage &s)
{
	mountTmpfs(s / "t", "size=64m");
	for (const char *d : {"t/U", "t/W", "t/L", "t/M"}) {
		ASSERT_EQ(mkdir((s / d).c_str(), 0755), 0);
	}
	writeFile(s / "t/U/b.img", zeros(16 * mib));
	const std::string options = "lowerdir=" + s / "t/L" +
	                            ",upperdir=" + s / "t/U" +
	                            ",workdir=" + s / "t/W";
	if (mount("vastrel-test", (s / "t/M").c_str(), "overlay", 0,
	          options.c_str()) != 0) {
		s.skip =
		    std::string("mount -t overlay: ") + std::strerror(errno);
		return;
	}
	if (s.loop("dev", s / "t/M/b.img")) {
		ext4At(s, "dev");
	}
}

std::vector<Sweep> rows()
{
	const std::vector<std::string> mirror = {"b1.img", "b2.img"};
	// clang-format off
	return {
	    {.name = "a mounted loop device's image written", .args = {"ld", "e.img"},
	     .setup = ext4OnLoopDevice, .kept = {"e.img"}, .ownMounts = true},
	    // Longer than the partition, the disk is refused by its size too.
	    {.name = "a disk copied into its own partition", .args = {"disk", "p1"},
	     .setup = partitionedDisk, .kept = {"d.img"}},
	    {.name = "a partition copied into its own disk", .args = {"p1", "disk", "512"},
	     .setup = partitionedDisk, .kept = {"d.img"}},
	    {.name = "a window over a mounted loop device written", .args = {"ld", "W"},
	     .setup = windowOverAMountedLoop, .kept = {"D.img"}, .ownMounts = true},
	    {.name = "a window over a member of a btrfs mirror written", .args = {"ld", "over"},
	     .setup = loopOver(btrfsMirror, "b1", mib), .kept = mirror, .ownMounts = true},
	    {.name = "a window over a member of a btrfs mirror copied into a file of it",
	     .args = {"over", "m/copy"}, .setup = loopOver(btrfsMirror, "b1", mib),
	     .kept = {"m/f"}, .ownMounts = true},
	    {.name = "a member's image of a btrfs mirror written", .args = {"ld", "b2.img"},
	     .setup = btrfsMirror, .kept = mirror, .ownMounts = true},
	    {.name = "an active swap file written", .args = {"ld", "sw"}, .setup = swapFile,
	     .kept = {"sw"}},
	    {.name = "the image of a loop device with an active swap area written",
	     .args = {"ld", "s.img"}, .setup = swapImage, .kept = {"s.img"}},
	    {.name = "an erofs image mounted straight from the file written",
	     .args = {"ld", "e.erofs"}, .setup = erofsFromFile, .kept = {"e.erofs"},
	     .ownMounts = true},
	    {.name = "a loop device another program holds exclusively written",
	     .args = {"ld", "dev"}, .setup = heldLoop, .kept = {"e.img"}},
	    {.name = "a loop device over a mounted loop device written", .args = {"ld", "over"},
	     .setup = loopOver(ext4OnLoopDevice, "dev"), .kept = {"e.img"}, .ownMounts = true},
	    {.name = "a loop device under a mounted loop device written", .args = {"ld", "under"},
	     .setup = underAMountedLoop, .kept = {"u.img"}, .ownMounts = true},
	    {.name = "a mounted partition written through its disk",
	     .args = {"ld", "disk", std::to_string(q1 + mib)}, .setup = busyDisk,
	     .kept = {"b.img"}, .ownMounts = true},
	    {.name = "a mounted loop device's image written through its other face on an overlay",
	     .args = {"ld", "t/U/b.img", std::to_string(mib)}, .setup = mountedThroughAnOverlay,
	     .kept = {"t/U/b.img"}, .ownMounts = true},
	    {.name = "a swap partition written through its disk",
	     .args = {"ld", "disk", std::to_string(q2 + mib)}, .setup = busyDisk,
	     .kept = {"b.img"}, .ownMounts = true},
	};
	// clang-format on
}
INSTANTIATE_TEST_SUITE_P(Sweep, Sweeps, testing::ValuesIn(rows()),
                         rowName<Sweep>);

} // namespace
