// SPDX-License-Identifier: MIT

#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <ranges>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

// Steps a 32-bit xorshift generator once per byte and keeps its low eight bits, so equal arguments
// give equal bytes and a shorter result is a prefix of a longer one. With seed 1, x goes 1, 8193,
// 8193, 270369 (0x42021), and the first byte is 0x21. Seed 0 stays at 0 and gives zero bytes
// throughout.
std::string pattern(std::size_t n, std::uint32_t seed)
{
	std::string s(n, '\0');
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

namespace {

// Reads errno when it is called, so it must follow the failed call before anything else can change
// errno.
[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads what a descriptor holds until its end (or, non-blocking, until it
// has nothing more).
std::string drain(int fd)
{
	std::string all;
	std::array<char, 65536> buf {};
	for (;;) {
		const ssize_t n = read(fd, buf.data(), buf.size());
		// A read error ends the loop just as the end of the data does. That is what makes a
		// non-blocking FIFO work: an empty one gives 0 with no writer left and -1 with a writer
		// still there.
		if (n <= 0) {
			return all;
		}
		all.append(buf.data(), static_cast<std::size_t>(n));
	}
}

// Takes the names directly in dir, without descending. The set has no order of its own to worry
// about, so two listings compare with ==.
std::set<std::string> listing(const std::string &dir)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir)) {
		names.insert(e.path().filename().string());
	}
	return names;
}

// All the bytes of a file or a device.
std::string deviceBytes(const std::string &path);

} // namespace

TempDir::TempDir()
{
	const char *tmp = std::getenv("TMPDIR");
	std::string tmpl =
	    std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
	    "/vastrel-test.XXXXXX";
	// mkdtemp overwrites the six X in place, which is why the template is a writable string and
	// not a literal.
	if (mkdtemp(tmpl.data()) == nullptr) {
		fail("mkdtemp");
	}
	// The destructor matches this path against the mount table, which holds resolved paths; with a
	// link left in TMPDIR no mount would match.
	path = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir()
{
	// Mounts inside the folder, innermost (latest) first; remove_all
	// would stop at the first one and leave the folder behind.
	std::vector<std::string> mounts;
	// The slash keeps a sibling out: without it, a folder ending in ".abc" would also claim the
	// mounts of one ending in ".abcd".
	const std::string inside = path + "/";
	for (const std::string &line :
	     splitLines(contents("/proc/self/mounts").value_or(""))) {
		// The mount point is the second field. In "tmpfs /tmp/a/m tmpfs rw 0 0", from is 6, the
		// next space is at 14, and the 8 characters between are the point.
		const std::size_t from = line.find(' ') + 1;
		const std::string point =
		    line.substr(from, line.find(' ', from) - from);
		if (point.starts_with(inside)) {
			mounts.push_back(point);
		}
	}
	std::reverse(mounts.begin(), mounts.end());
	for (const std::string &m : mounts) {
		// MNT_DETACH takes the mount out of the tree even while something still uses it, so that
		// remove_all can go on.
		static_cast<void>(umount2(m.c_str(), MNT_DETACH));
	}
	// With an error code, a failed removal is not thrown out of the destructor, which would end
	// the whole test program.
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
	// close stands first so that the descriptor is released after a short write too.
	if (close(fd) != 0 || n != static_cast<ssize_t>(bytes.size())) {
		fail(path);
	}
}

// Returns the read end, which the caller closes. O_NONBLOCK lets the open return with no writer
// there yet, and the waiting reader in turn lets a writer open at once. check reads only after the
// run, so the output has to fit the pipe's buffer or the writer blocks until the deadline.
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
	// Checked before the open, since opening a FIFO for reading could block. Links are followed,
	// so a link to a device counts as no regular file.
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

// ended builds its text for a normal exit with this too, so an expected status compares as a
// string with Result::how.
std::string exited(int status)
{
	return "exit " + std::to_string(status);
}

namespace {

std::string ended(int wstatus)
{
	if (WIFEXITED(wstatus)) {
		return exited(WEXITSTATUS(wstatus));
	}
	if (WIFSIGNALED(wstatus)) {
		return "signal " + std::to_string(WTERMSIG(wstatus)) + " (" +
		       strsignal(WTERMSIG(wstatus)) + ")";
	}
	return "wait status " + std::to_string(wstatus);
}

// Splits at white space and knows no quoting. Blank text gives an empty list, which underEmulator
// takes to mean that there is no emulator.
std::vector<std::string> words(const std::string &text)
{
	std::vector<std::string> w;
	std::istringstream in(text);
	for (std::string s; in >> s;) {
		w.push_back(s);
	}
	return w;
}

std::string replaceDir(std::string s, const std::string &dir)
{
	const std::string key = "{dir}";
	// The search goes on after the inserted text, so a folder name that held "{dir}" itself would
	// not be expanded again and again.
	for (std::size_t at = s.find(key); at != std::string::npos;
	     at = s.find(key, at + dir.size())) {
		s.replace(at, key.size(), dir);
	}
	return s;
}

// Forks and execs file (searched on PATH; argv[0] when empty) in dir, with
// standard input from /dev/null and both output streams into pipes. The
// child leads a process group of its own, so that a hung run is killed
// whole.
Running spawn(const std::string &dir, std::vector<std::string> argvWords,
              const Child &child, std::string file = "")
{
	// These pointers lead into the strings of argvWords, which must therefore neither change nor
	// go away before the exec.
	std::vector<char *> argv;
	argv.reserve(argvWords.size() + 1);
	for (std::string &w : argvWords) {
		argv.push_back(w.data());
	}
	argv.push_back(nullptr);
	if (file.empty()) {
		file = argvWords.at(0);
	}

	std::array<int, 2> out {};
	std::array<int, 2> err {};
	// The pipe ends close at the exec, while the copies that dup2 makes on 1 and 2 stay open. The
	// tool thus holds no stray write end that would delay the end of a stream.
	if (pipe2(out.data(), O_CLOEXEC) != 0 ||
	    pipe2(err.data(), O_CLOEXEC) != 0) {
		fail("pipe2");
	}
	const pid_t pid = fork();
	if (pid == -1) {
		fail("fork");
	}
	if (pid == 0) {
		const int nul = open("/dev/null", O_RDONLY);
		// Opened before the chdir and the change of user: a relative path counts from the test's
		// own folder, and the test's own rights apply. The unused pipe then reads as empty.
		const int outFd = child.stdoutTo.empty()
		                      ? out[1]
		                      : open(child.stdoutTo.c_str(), O_WRONLY);
		const rlimit lim {child.fileSizeLimit, child.fileSizeLimit};
		// Any step that fails ends the child with 127, which the parent sees as "exit 127", the
		// same as for a failed exec.
		if (setpgid(0, 0) != 0 || nul == -1 || dup2(nul, 0) == -1 ||
		    outFd == -1 || dup2(outFd, 1) == -1 ||
		    dup2(err[1], 2) == -1 || chdir(dir.c_str()) != 0 ||
		    setrlimit(RLIMIT_FSIZE, &lim) != 0) {
			_exit(127);
		}
		umask(child.umask);
		// The user goes last: once setuid has given up root, setgroups and setgid would be
		// refused.
		if (child.user &&
		    (setgroups(0, nullptr) != 0 || setgid(*child.user) != 0 ||
		     setuid(*child.user) != 0)) {
			_exit(127);
		}
		// LeakSanitizer cannot work under ptrace, so a sanitized build
		// run under strace does without it.
		if (!child.strace.empty() &&
		    setenv("ASAN_OPTIONS", "detect_leaks=0", 1) != 0) {
			_exit(127);
		}
		// A shell user under "ulimit -f" who wants the error, not the
		// SIGXFSZ that kills the process, ignores the signal this way.
		if (child.fileSizeLimit != RLIM_INFINITY) {
			static_cast<void>(signal(SIGXFSZ, SIG_IGN));
		}
		execvp(file.c_str(), argv.data());
		// Reached when the exec failed. _exit leaves alone the exit handlers and unflushed output
		// that the fork copied from the test program.
		_exit(127);
	}
	// Set on both sides, so that the group exists before either goes on, whichever runs first.
	// After the child's exec this call fails, which does no harm as the child has done it by then.
	static_cast<void>(setpgid(pid, pid));
	// While the parent held a write end, finish would never see the end of that stream.
	close(out[1]);
	close(err[1]);
	return {pid, out[0], err[0]};
}

// Why a user other than the owner cannot reach a file (run it, or enter a
// folder): a folder on the way that others may not enter, or the file
// itself. Empty when every one lets others through.
std::string unreachable(uid_t user, const std::string &path)
{
	std::filesystem::path p = std::filesystem::absolute(path);
	// Walks from the file up to the root, which itself is not looked at. Ownership by the user is
	// enough, and group bits do not count. A folder of root's with mode 0700 stops user 65534;
	// with 0755 it lets that user through.
	for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
		struct stat st {};
		if (stat(p.c_str(), &st) != 0 ||
		    (st.st_uid != user && (st.st_mode & S_IXOTH) == 0)) {
			return "user " + std::to_string(user) +
			       " cannot reach " + p.string();
		}
	}
	return "";
}

} // namespace

const std::string &toolPath()
{
	static const std::string path = VASTREL_BIN;
	return path;
}

const std::vector<std::string> &emulator()
{
	static const std::vector<std::string> w = words(VASTREL_EMULATOR);
	return w;
}

bool underEmulator()
{
	return !emulator().empty();
}

// An empty string means that nothing is missing, the convention that unreachable, privateMounts
// and loopMissing follow as well.
std::string straceMissing()
{
	if (std::string(STRACE_BIN).empty()) {
		return "no strace at build time";
	}
	if (underEmulator()) {
		return "strace would trace the emulator, not the tool";
	}
	return "";
}

// Gives the front of a command line; the caller appends the program and its arguments. For {0, 2}
// the script is: exec 0<&- 2<&- "$@". The last word, "sh", fills $0, so that the appended words
// are exactly "$@". Because of exec the program keeps the shell's process id, which finish waits
// for.
std::vector<std::string> closingShell(const std::vector<int> &fds)
{
	std::string script = "exec";
	for (const int fd : fds) {
		script.append(" ").append(std::to_string(fd)).append("<&-");
	}
	return {"/bin/sh", "-c", script + " \"$@\"", "sh"};
}

// Builds the command from the outside in: strace, the shell that closes descriptors, the emulator,
// the tool, its arguments. With closed = {0} and arguments a and b, it runs /bin/sh -c 'exec 0<&-
// "$@"' sh, then the tool's path, a and b.
Running start(const std::string &dir, const std::vector<std::string> &args,
              const Child &child)
{
	std::vector<std::string> argv;
	if (!child.strace.empty()) {
		argv = {STRACE_BIN, "-qq", "-o", "/dev/null"};
		bool path = false;
		for (const std::string &a : child.strace) {
			// A path that strace follows is given as the link in
			// the folder resolves, as the tool's descriptor shows
			// it.
			std::string word = replaceDir(a, dir);
			std::error_code ec;
			const std::filesystem::path real =
			    std::filesystem::canonical(word, ec);
			argv.push_back(path && !ec ? real.string() : word);
			// Remembers for the next word whether this one was "-P"; just the word after it is
			// resolved, and one that cannot be resolved is passed as written.
			path = a == "-P";
		}
		argv.emplace_back("--");
	}
	if (!child.closed.empty()) {
		const std::vector<std::string> shell =
		    closingShell(child.closed);
		argv.insert(argv.end(), shell.begin(), shell.end());
	}
	if (child.strace.empty() && underEmulator()) {
		// The emulator passes the tool the argv[0] it is told to.
		argv.insert(argv.end(), emulator().begin(), emulator().end());
		argv.emplace_back("-0");
		argv.push_back(child.argv0);
	}
	// Run directly, the tool gets the argv[0] asked for.
	const bool direct = argv.empty();
	// Behind a wrapper this word is what the wrapper has to run, so it must be the tool's path and
	// not argv0.
	argv.push_back(direct ? child.argv0 : toolPath());
	argv.insert(argv.end(), args.begin(), args.end());
	return spawn(dir, argv, child, direct ? toolPath() : "");
}

Running startProgram(const std::string &dir,
                     const std::vector<std::string> &argv)
{
	return spawn(dir, argv, {});
}

// Takes over the Running: it closes both descriptors and reaps the child, so it may be called once
// for each start. One deadline covers the output and the exit together.
Result finish(const Running &r)
{
	using clock = std::chrono::steady_clock;
	const auto deadline = clock::now() + std::chrono::seconds(childSeconds);
	Result res;
	// Both pipes are watched at once. Reading one to its end first could hang, with the child
	// blocked on the other, full one.
	std::array<pollfd, 2> fds {
	    {{r.outFd, POLLIN, 0}, {r.errFd, POLLIN, 0}}};
	std::array<std::string *, 2> into {&res.out, &res.err};
	int open = 2;
	bool timedOut = false;
	while (open > 0) {
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(
		        deadline - clock::now())
		        .count();
		if (left <= 0) {
			timedOut = true;
			break;
		}
		const int ready =
		    poll(fds.data(), fds.size(), static_cast<int>(left));
		if (ready < 0 && errno != EINTR) {
			break;
		}
		for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
			// poll skips entries with a negative descriptor, which is how a finished stream is
			// left out. revents may also show a hang-up that was not asked for; the read below
			// then finds the remaining bytes or the end.
			if (fds[i].fd < 0 || fds[i].revents == 0) {
				continue;
			}
			std::array<char, 4096> buf {};
			const ssize_t n =
			    read(fds[i].fd, buf.data(), buf.size());
			if (n > 0) {
				into[i]->append(buf.data(),
				                static_cast<std::size_t>(n));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				--open;
			}
		}
	}
	// Both streams are closed when the child ends, but a child may close
	// them and go on; its exit is waited for until the same deadline.
	int wstatus = 0;
	pid_t got = 0;
	while (!timedOut) {
		// Asked before the clock is looked at, so a child that has ended by the deadline is not
		// called timed out. 0 means still running, -1 an error.
		got = waitpid(r.pid, &wstatus, WNOHANG);
		if (got != 0 || clock::now() >= deadline) {
			timedOut = got == 0;
			break;
		}
		usleep(1000);
	}
	for (const pollfd &p : fds) {
		if (p.fd >= 0) {
			close(p.fd);
		}
	}
	if (timedOut) {
		// The negative id addresses the whole group that spawn set up, so helpers such as strace
		// or a shell die with the tool. The wait below then reaps the child.
		kill(-r.pid, SIGKILL);
		while (waitpid(r.pid, &wstatus, 0) == -1 && errno == EINTR) {
		}
		res.how = "timed out after " + std::to_string(childSeconds) +
		          " s, killed";
		return res;
	}
	res.how = got == -1 ? "waitpid: " + std::string(std::strerror(errno))
	                    : ended(wstatus);
	return res;
}

Result run(const std::string &dir, const std::vector<std::string> &args,
           const Child &child)
{
	return finish(start(dir, args, child));
}

namespace {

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
	for (std::size_t from = open + 1; from < close;) {
		std::size_t comma = line.find(", ", from);
		// The last argument ends at the parenthesis; from then passes close and the loop ends.
		comma =
		    comma == std::string::npos || comma > close ? close : comma;
		arg.push_back(line.substr(from, comma - from));
		from = comma + 2;
	}
	// Takes the text up to the next space, so a failure keeps its -1 and loses the error name.
	// With no space left, the huge length is cut to the rest of the line.
	std::string result =
	    line.substr(eq + 2, line.find(' ', eq + 2) - eq - 2);
	// lseek(fd, offset, whence) = position; on i386 it is
	// _llseek(fd, offset, [position], whence) = 0.
	if (call == "_llseek" && arg.size() == 4) {
		const std::size_t shown = arg[2].size();
		// "[8192]" has 6 characters, and the 4 after the bracket are the position. A result other
		// than 0 is a failure and stays as it is.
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

// A final newline adds no empty line, but empty lines inside count: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> splitLines(const std::string &text)
{
	std::vector<std::string> lines;
	std::size_t from = 0;
	while (from < text.size()) {
		std::size_t end = text.find('\n', from);
		end = end == std::string::npos ? text.size() : end;
		lines.push_back(text.substr(from, end - from));
		from = end + 1;
	}
	return lines;
}

std::vector<std::string> traceSummary(const std::string &trace)
{
	std::vector<std::string> seen;
	for (const std::string &line : splitLines(trace)) {
		seen.push_back(summary(line));
	}
	return seen;
}

ErrTest oneOf(std::vector<std::string> texts)
{
	return [texts = std::move(texts)](const std::string &err,
	                                  const Stage & /*stage*/) {
		return std::ranges::find(texts, err) != texts.end();
	};
}

// A failed row is named, not dumped byte by byte.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// Runs one row: it prepares the folder, records its state, runs the tool and compares what is
// left. Skips and fatal assertions return from here, so set-up must leave its clean-up to dir and
// stage.
void check(const Case &c)
{
	if (const std::string why = straceMissing();
	    !c.child.strace.empty() && !why.empty()) {
		GTEST_SKIP() << why;
	}
	if (c.ownMounts) {
		SKIP_IF_REASON(privateMounts());
	}
	const TempDir dir;
	const auto inDir = [](const std::string &p) {
		return p.empty() || p[0] != '/';
	};
	if (c.src) {
		writeFile(dir / c.args.at(0), *c.src);
	}
	if (c.dst) {
		writeFile(dir / c.args.at(1), *c.dst);
	}
	// Declared after dir and so destroyed before it: swap and mounts are gone when the folder is
	// removed.
	Stage stage {dir};
	if (c.setup) {
		ASSERT_NO_FATAL_FAILURE(c.setup(stage));
	}
	SKIP_IF_REASON(stage.skip);
	if (c.child.user) {
		SKIP_IF_REASON(unreachable(*c.child.user, toolPath()));
		SKIP_IF_REASON(unreachable(*c.child.user, dir.path));
	}
	// What the set-up wrote through a device may still wait in its cache.
	if (!c.patched.empty()) {
		sync();
	}
	std::vector<std::string> before;
	for (const Patch &p : c.patched) {
		before.push_back(deviceBytes(dir / p.path));
	}
	// The reader has to exist before the run, and the FIFO before the listing, or it would count
	// as an unexpected file.
	const int reader = c.fifoDst ? makeFifo(dir / c.args.at(1)) : -1;
	std::set<std::string> made = listing(dir.path);

	const Result r = run(dir.path, c.args, c.child);

	// Nothing but the destination may appear in the folder (and strace's
	// record of the run).
	if (c.dstAfter && c.args.size() > 1 && inDir(c.args[1])) {
		// The listing shows top-level names, so the first part of the path is added: "out" for
		// "./out", "m" for "m/f".
		made.insert(std::filesystem::path(c.args[1])
		                .lexically_normal()
		                .begin()
		                ->string());
	}
	std::set<std::string> now = listing(dir.path);
	now.erase("trace");
	EXPECT_EQ(now, made) << "the folder holds other files than expected";

	EXPECT_EQ(r.out, c.out);
	if (c.errTest) {
		EXPECT_TRUE(c.errTest(r.err, stage)) << r.err;
	} else {
		EXPECT_EQ(r.err, c.err);
	}
	EXPECT_EQ(r.how, exited(c.status));
	if (c.fifoDst) {
		EXPECT_EQ(drain(reader), c.dstAfter.value_or(""));
		close(reader);
	} else if (c.args.size() > 1 && inDir(c.args[1]) &&
	           std::ranges::find(c.patched, c.args[1], &Patch::path) ==
	               c.patched.end()) {
		const auto after = contents(dir / c.args[1]);
		// Also catches a destination that should not have been created. A link to a device has no
		// contents here, so its row leaves dstAfter unset.
		EXPECT_EQ(after.has_value(), c.dstAfter.has_value());
		if (after && c.dstAfter) {
			// Compared whole, but without printing kilobytes of
			// bytes.
			EXPECT_EQ(after->size(), c.dstAfter->size());
			EXPECT_TRUE(*after == *c.dstAfter)
			    << "destination bytes differ";
		}
	}
	if (c.dstMode) {
		struct stat st {};
		ASSERT_EQ(stat((dir / c.args.at(1)).c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777U, *c.dstMode);
	}
	if (c.src && inDir(c.args.at(0)) && c.args.at(0) != c.args.at(1)) {
		EXPECT_TRUE(contents(dir / c.args[0]) == c.src)
		    << "source changed";
	}
	if (!c.calls.empty()) {
		std::vector<std::string> calls;
		for (const std::string &line :
		     splitLines(contents(dir / "trace").value_or(""))) {
			const std::string call = line.substr(0, line.find('('));
			// Recording starts at the first write, so a row need not list the calls that come
			// before it.
			if (call == "write" || !calls.empty()) {
				calls.push_back(call);
			}
		}
		EXPECT_EQ(calls, c.calls);
	}
	// What a failed run wrote to a device may still wait in its cache.
	if (!c.patched.empty()) {
		sync();
	}
	for (std::size_t i = 0; i < c.patched.size(); ++i) {
		const Patch &p = c.patched[i];
		std::string expected = before[i];
		// Offset 4096 with 3000 bytes changes bytes 4096 to 7095; empty bytes demand an unchanged
		// image. Each patch starts from its own snapshot, so two patches of one path would each
		// reject the other's bytes.
		expected.replace(p.at, p.bytes.size(), p.bytes);
		const std::string after = deviceBytes(dir / p.path);
		EXPECT_EQ(after.size(), expected.size()) << p.path;
		EXPECT_TRUE(after == expected) << p.path << ": bytes differ";
	}
}

// Moves the calling process into a mount namespace of its own for the rest of its life, so it must
// come before the mounts that are to stay hidden from the system.
std::string privateMounts()
{
	if (unshare(CLONE_NEWNS) != 0) {
		return std::string("no mount namespace of its own: unshare: ") +
		       std::strerror(errno);
	}
	// The new namespace starts as a copy that may still share mount events with the old one;
	// without this, the tests' mounts would spread back.
	if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		return std::string("mount --make-rprivate /: ") +
		       std::strerror(errno);
	}
	return "";
}

// The folder must not exist yet. Nothing is recorded for unmounting; inside a TempDir, its
// destructor takes care of that.
void mountTmpfs(const std::string &path, const std::string &options)
{
	if (mkdir(path.c_str(), 0755) != 0 ||
	    mount("vastrel-test", path.c_str(), "tmpfs", 0, options.c_str()) !=
	        0) {
		fail("tmpfs on " + path);
	}
}

// Reports failure through why instead of throwing. On success path and fd are set and why stays
// empty. The offset and size limit, in bytes, choose the window of the backing file that the
// device shows; a limit of 0 reaches to its end.
LoopDevice::LoopDevice(const std::string &backing, std::uint64_t offset,
                       std::uint64_t sizeLimit)
{
	if (geteuid() != 0) {
		why = "attaching a loop device needs root";
		return;
	}
	const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (file == -1 || control == -1) {
		why = std::string(file == -1 ? backing : "/dev/loop-control") +
		      ": " + std::strerror(errno);
	}
	// A test running beside this one may take the same free device
	// first; then the next free one is asked for.
	for (int tries = 0; why.empty() && tries < 100; ++tries) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		if (n < 0) {
			why = std::string("LOOP_CTL_GET_FREE: ") +
			      std::strerror(errno);
			break;
		}
		const std::string dev = "/dev/loop" + std::to_string(n);
		const int devFd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
		if (devFd == -1) {
			why = dev + ": " + std::strerror(errno);
			break;
		}
		loop_config config {};
		config.fd = static_cast<__u32>(file);
		config.info.lo_offset = offset;
		config.info.lo_sizelimit = sizeLimit;
		// With partition scanning on, the kernel removes the
		// partitions when it detaches the device (it finds none of
		// its own: this kernel reads no partition tables).
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN;
		if (ioctl(devFd, LOOP_CONFIGURE, &config) == 0) {
			// Kept open on purpose: with LO_FLAGS_AUTOCLEAR the kernel detaches the device at its
			// last close.
			fd = devFd;
			path = dev;
			break;
		}
		// Saved first, since close may change errno. EBUSY leaves why empty, which lets the loop
		// try again; any other error fills it and ends the loop.
		const int err = errno;
		close(devFd);
		if (err != EBUSY) {
			why = std::string("LOOP_CONFIGURE: ") +
			      std::strerror(err);
		}
	}
	if (path.empty() && why.empty()) {
		why = "every free loop device was taken by another";
	}
	if (file != -1) {
		// An attached device holds its own reference to the backing file, so this descriptor is no
		// longer needed.
		close(file);
	}
	if (control != -1) {
		close(control);
	}
}

LoopDevice::~LoopDevice()
{
	if (fd != -1) {
		close(fd);
	}
}

std::string loopMissing(const LoopDevice &dev)
{
	return dev.path.empty() ? "no loop device: " + dev.why : "";
}

// start and length are in bytes. For partition 1 of /dev/loop3 the result is /dev/loop3p1.
std::string addPartition(const LoopDevice &dev, int number, off_t start,
                         off_t length)
{
	blkpg_partition part {};
	part.start = start;
	part.length = length;
	part.pno = number;
	blkpg_ioctl_arg arg {BLKPG_ADD_PARTITION, 0, sizeof part, &part};
	if (ioctl(dev.fd, BLKPG, &arg) != 0) {
		fail("BLKPG_ADD_PARTITION on " + dev.path);
	}
	return dev.path + "p" + std::to_string(number);
}

// The device belongs to loops and stays attached as long as the stage lives. On false, skip holds
// the reason and the set-up should return, as check then skips the row.
bool Stage::loop(const std::string &name, const std::string &backing,
                 std::uint64_t offset, std::uint64_t sizeLimit)
{
	const LoopDevice &dev = loops.emplace_back(backing, offset, sizeLimit);
	skip = loopMissing(dev);
	if (!skip.empty()) {
		return false;
	}
	link(name, dev.path);
	return true;
}

Stage::~Stage()
{
	// Swap goes first, while the paths it was turned on by can still be reached through the
	// mounts. The loop devices close after this body, when neither swap nor mounts hold them.
	for (const std::string &s : swaps) {
		static_cast<void>(swapoff(s.c_str()));
	}
	// Innermost (latest) first.
	for (std::size_t i = mounts.size(); i > 0; --i) {
		static_cast<void>(umount2(mounts[i - 1].c_str(), MNT_DETACH));
	}
}

// Gives the link's own text, one step and not fully resolved, or an empty string when it cannot be
// read.
std::string Stage::target(const std::string &name) const
{
	std::error_code ec;
	return std::filesystem::read_symlink(dir / name, ec).string();
}

bool Stage::swapOn(const std::string &device)
{
	if (::swapon(device.c_str(), 0) != 0) {
		skip = "swapon " + device + ": " + std::strerror(errno);
		return false;
	}
	// Recorded for the destructor once it is on; a test that turns it off itself clears the entry.
	swaps.push_back(device);
	return true;
}

// Covers path with an empty tmpfs. The row needs ownMounts, or the folder would vanish for the
// whole system. It is recorded because a path such as /sys lies outside the test folder, where
// TempDir does not unmount.
void Stage::hide(const std::string &path)
{
	if (mount("vastrel-test", path.c_str(), "tmpfs", 0, "size=64k") != 0) {
		fail("tmpfs over " + path);
	}
	mounts.push_back(path);
}

void Stage::link(const std::string &name, const std::string &target) const
{
	if (symlink(target.c_str(), (dir / name).c_str()) != 0) {
		fail("symlink " + name);
	}
}

bool loopAttached(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	loop_info64 info {};
	// The status request fails on a loop device with no backing file, so its success is the answer
	// and info goes unused.
	const bool attached = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
	close(fd);
	return attached;
}

namespace {

std::string deviceBytes(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		// Errors come back as text in place of the bytes, so check reports a mismatch instead of
		// stopping with an exception.
		return "open " + path + ": " + std::strerror(errno);
	}
	// Seeking to the end works for files and block devices alike, whereas stat shows size 0 for a
	// block device.
	const off_t size = lseek(fd, 0, SEEK_END);
	std::string bytes(static_cast<std::size_t>(std::max(size, off_t {0})),
	                  '\0');
	const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
	close(fd);
	if (n != static_cast<ssize_t>(bytes.size())) {
		return "short read of " + path;
	}
	return bytes;
}

} // namespace

} // namespace harness
