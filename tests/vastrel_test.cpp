// Black-box tests of the vastrel binary. Every case runs the built tool as a
// child process in a fresh folder of real files, then compares its standard
// output, standard error, exit status (a signal is reported as such) and the
// destination's bytes exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t block = 8192;
constexpr off_t gib = off_t {1} << 30;

// Bytes that differ from block to block, so that a block written twice, left
// out or put in the wrong place shows.
std::string pattern(std::size_t n)
{
	std::string s(n, '\0');
	std::uint32_t x = 2463534242U;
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

// A fresh folder per case, removed with everything in it afterwards.
struct TempDir {
	std::string path;
	TempDir()
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl =
		    std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
		    "/vastrel-test.XXXXXX";
		if (mkdtemp(tmpl.data()) == nullptr) {
			throw std::runtime_error(
			    "mkdtemp: " + std::string(std::strerror(errno)));
		}
		path = std::filesystem::canonical(tmpl).string();
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	[[nodiscard]] std::string operator/(const std::string &name) const
	{
		return path + "/" + name;
	}
};

[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Test set-up that fails throws, and GoogleTest reports the test as failed.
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

// A fifo with its reading end open, so that the tool can open the other.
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

// The bytes of a regular file; nullopt when there is none at the path.
std::optional<std::string> contents(const std::string &path)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
		return std::nullopt;
	}
	std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return std::nullopt;
	}
	std::size_t got = 0;
	while (got < bytes.size()) {
		const ssize_t n =
		    read(fd, bytes.data() + got, bytes.size() - got);
		if (n <= 0) {
			break;
		}
		got += static_cast<std::size_t>(n);
	}
	close(fd);
	bytes.resize(got);
	return bytes;
}

// Reads what a non-blocking descriptor holds until it has nothing more.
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

// How a child ended, in words, so that a crash reads as one.
std::string exited(int status)
{
	return "exit " + std::to_string(status);
}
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

struct Result {
	std::string out;
	std::string err;
	std::string how; // "exit N" or "signal N (name)"
};

// How the child is started, besides its arguments.
struct Child {
	mode_t umask = 022;
	rlim_t fileSizeLimit = RLIM_INFINITY;
	// Run under strace with these arguments, "{dir}" standing for the
	// case's folder: its fault injection reaches errors no file can give
	// to root.
	std::vector<std::string> strace {};
	std::string argv0 = "vastrel";
};

struct Running {
	pid_t pid;
	int outFd;
	int errFd;
};

std::string replaceDir(std::string s, const std::string &dir)
{
	const std::string key = "{dir}";
	for (std::size_t at = s.find(key); at != std::string::npos;
	     at = s.find(key, at + dir.size())) {
		s.replace(at, key.size(), dir);
	}
	return s;
}

// Starts the tool in dir with the given arguments (after argv[0]).
Running start(const std::string &dir, const std::vector<std::string> &args,
              const Child &child)
{
	std::vector<std::string> words;
	std::string file = VASTREL_BIN;
	if (!child.strace.empty()) {
		file = STRACE_BIN;
		words = {"strace", "-qq", "-o", "/dev/null"};
		for (const std::string &a : child.strace) {
			words.push_back(replaceDir(a, dir));
		}
		words.emplace_back("--");
		words.emplace_back(VASTREL_BIN);
	} else {
		words.push_back(child.argv0);
	}
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (std::string &w : words) {
		argv.push_back(w.data());
	}
	argv.push_back(nullptr);

	std::array<int, 2> out {};
	std::array<int, 2> err {};
	if (pipe2(out.data(), O_CLOEXEC) != 0 ||
	    pipe2(err.data(), O_CLOEXEC) != 0) {
		throw std::runtime_error("pipe2");
	}
	const pid_t pid = fork();
	if (pid == -1) {
		throw std::runtime_error("fork");
	}
	if (pid == 0) {
		const int nul = open("/dev/null", O_RDONLY);
		const rlimit lim {child.fileSizeLimit, child.fileSizeLimit};
		if (nul == -1 || dup2(nul, 0) == -1 || dup2(out[1], 1) == -1 ||
		    dup2(err[1], 2) == -1 || chdir(dir.c_str()) != 0 ||
		    setrlimit(RLIMIT_FSIZE, &lim) != 0) {
			_exit(127);
		}
		umask(child.umask);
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
		execv(file.c_str(), argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	return {pid, out[0], err[0]};
}

// Collects both output streams until the child closes them, and its status.
Result finish(const Running &r)
{
	Result res;
	std::array<pollfd, 2> fds {
	    {{r.outFd, POLLIN, 0}, {r.errFd, POLLIN, 0}}};
	std::array<std::string *, 2> into {&res.out, &res.err};
	int open = 2;
	while (open > 0) {
		if (poll(fds.data(), fds.size(), -1) < 0) {
			if (errno == EINTR) {
				continue;
			}
			break;
		}
		for (std::size_t i = 0; i < fds.size(); ++i) {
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
	int wstatus = 0;
	while (waitpid(r.pid, &wstatus, 0) == -1 && errno == EINTR) {
	}
	res.how = ended(wstatus);
	return res;
}

Result run(const std::string &dir, const std::vector<std::string> &args,
           const Child &child = {})
{
	return finish(start(dir, args, child));
}

std::set<std::string> listing(const std::string &dir)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir)) {
		names.insert(e.path().filename().string());
	}
	return names;
}

// One run of the tool: args[0] is the source, args[1] the destination.
// The source and the destination, where given, are written before the run;
// nullopt leaves the path as it is (a missing file, or what setup made).
// Afterwards the destination must hold dstAfter exactly (nullopt: no file
// there) and the source must be unchanged. A path outside the folder, such
// as /dev/full, is not read back. A destination made a pipe (fifoDst) is
// read from its other end, which the test holds open.
struct Case {
	std::string name;
	std::vector<std::string> args;
	std::optional<std::string> src;
	std::optional<std::string> dst;
	std::string out;
	std::string err;
	int status;
	std::optional<std::string> dstAfter;
	Child child {};
	std::function<void(const TempDir &)> setup {};
	bool fifoDst = false;
};

void check(const Case &c)
{
	SCOPED_TRACE(c.name);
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
	if (c.setup) {
		c.setup(dir);
	}
	const int reader = c.fifoDst ? makeFifo(dir / c.args.at(1)) : -1;

	const Result r = run(dir.path, c.args, c.child);

	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.how, exited(c.status));
	if (c.fifoDst) {
		EXPECT_EQ(drain(reader), c.dstAfter.value_or(""));
		close(reader);
	} else if (c.args.size() > 1 && inDir(c.args[1])) {
		const auto after = contents(dir / c.args[1]);
		EXPECT_EQ(after.has_value(), c.dstAfter.has_value());
		if (after && c.dstAfter) {
			// Compared whole, but without printing kilobytes of
			// bytes.
			EXPECT_EQ(after->size(), c.dstAfter->size());
			EXPECT_TRUE(*after == *c.dstAfter)
			    << "destination bytes differ";
		}
	}
	if (c.src && inDir(c.args.at(0)) && c.args.at(0) != c.args.at(1)) {
		EXPECT_TRUE(contents(dir / c.args[0]) == c.src)
		    << "source changed";
	}
}

void checkAll(const std::vector<Case> &cases)
{
	for (const Case &c : cases) {
		check(c);
	}
}

constexpr const char *usageText = "vastrel <srcFile> <dstFile> [<dstOffset>]";
constexpr const char *countText = "Incorect number of arguments!";

// Too few arguments: a text on standard output with no line end, the status,
// and no file made or changed. The folder holds one file, "src", throughout.
TEST(Arguments, TooFewPrintTheirTextAndTouchNothing)
{
	struct Row {
		std::string name;
		std::vector<std::string> args;
		std::string argv0;
		std::string out;
		std::string how;
	};
	const std::vector<Row> rows = {
	    {"no arguments", {}, "vastrel", usageText, exited(0)},
	    {"usage names the tool, not argv[0]",
	     {},
	     "/opt/other",
	     usageText,
	     exited(0)},
	    {"one argument", {"src"}, "vastrel", countText, exited(1)},
	    {"one argument, a new name",
	     {"dst"},
	     "vastrel",
	     countText,
	     exited(1)},
	    {"one empty argument", {""}, "vastrel", countText, exited(1)},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const TempDir dir;
		writeFile(dir / "src", "abc");
		Child child;
		child.argv0 = row.argv0;
		const Result r = run(dir.path, row.args, child);
		EXPECT_EQ(r.out, row.out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.how, row.how);
		EXPECT_EQ(listing(dir.path), std::set<std::string> {"src"});
		EXPECT_EQ(contents(dir / "src"), "abc");
	}
}

// Copies that succeed: the destination is the offset's zeros, then the
// source, and nothing of what it held before; nothing is printed.
TEST(Copy, PlacesTheSourceAtTheOffset)
{
	const std::string ten = "0123456789";
	const auto ok = [](std::string name, std::vector<std::string> args,
	                   std::optional<std::string> src,
	                   std::optional<std::string> dst, std::string after) {
		return Case {std::move(name),
		             std::move(args),
		             std::move(src),
		             std::move(dst),
		             "",
		             "",
		             0,
		             std::move(after)};
	};
	checkAll({
	    ok("empty source", {"src", "dst"}, "", std::nullopt, ""),
	    ok("one byte", {"src", "dst"}, "x", std::nullopt, "x"),
	    ok("a block less one", {"src", "dst"}, pattern(block - 1),
	       std::nullopt, pattern(block - 1)),
	    ok("one block", {"src", "dst"}, pattern(block), std::nullopt,
	       pattern(block)),
	    ok("a block and one byte", {"src", "dst"}, pattern(block + 1),
	       std::nullopt, pattern(block + 1)),
	    ok("several blocks", {"src", "dst"}, pattern(5 * block + 7),
	       std::nullopt, pattern(5 * block + 7)),
	    ok("a megabyte at an odd offset", {"src", "dst", "4097"},
	       pattern(1 << 20), std::nullopt, zeros(4097) + pattern(1 << 20)),
	    ok("offset 0", {"src", "dst", "0"}, ten, std::nullopt, ten),
	    ok("offset 100", {"src", "dst", "100"}, ten, std::nullopt,
	       zeros(100) + ten),
	    ok("several blocks at offset 100", {"src", "dst", "100"},
	       pattern(3 * block + 1), std::nullopt,
	       zeros(100) + pattern(3 * block + 1)),
	    ok("empty source at offset 100", {"src", "dst", "100"}, "",
	       std::nullopt, ""),
	    ok("offset with no digits is 0", {"src", "dst", "abc"}, ten,
	       std::nullopt, ten),
	    ok("empty offset is 0", {"src", "dst", ""}, ten, std::nullopt, ten),
	    ok("digits then junk", {"src", "dst", "12abc"}, ten, std::nullopt,
	       zeros(12) + ten),
	    ok("blank and plus sign", {"src", "dst", " +7"}, ten, std::nullopt,
	       zeros(7) + ten),
	    ok("tab and leading zeros", {"src", "dst", "\t007"}, ten,
	       std::nullopt, zeros(7) + ten),
	    ok("minus zero", {"src", "dst", "-0"}, ten, std::nullopt, ten),
	    ok("hex is not read", {"src", "dst", "0x10"}, ten, std::nullopt,
	       ten),
	    ok("arguments after the fourth are ignored",
	       {"src", "dst", "3", "9", "--help"}, ten, std::nullopt,
	       zeros(3) + ten),
	    ok("longer destination fully replaced", {"src", "dst", "5"}, ten,
	       std::string(50000, 'x'), zeros(5) + ten),
	    ok("longer destination, no offset", {"src", "dst"}, ten,
	       pattern(3 * block), ten),
	    ok("longer destination, empty source", {"src", "dst", "9"}, "",
	       pattern(block), ""),
	    ok("a lone dash is a file name", {"-", "--"}, ten, std::nullopt,
	       ten),
	    ok("an option-like name is a file name", {"--help", "-v", "2"}, ten,
	       std::nullopt, zeros(2) + ten),
	});
}

// Offsets past 2 and 4 GiB: the length is exact, the source sits at the
// offset, and the zeros before it are a hole that takes almost no space.
// Everything before the first data block is proven zero by being a hole, so
// only the data block and the source are read back.
TEST(Copy, LargeOffsetsLeaveAHole)
{
	struct Row {
		std::string offsetText;
		off_t offset;
		std::size_t size;
	};
	const std::vector<Row> rows = {
	    {"2147483648", 2 * gib, 10},
	    {"2147483647", 2 * gib - 1, block + 1},
	    {"4294967296", 4 * gib, 3 * block},
	    {"5368709123", 5 * gib + 3, 100},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.offsetText);
		const TempDir dir;
		const std::string src = pattern(row.size);
		writeFile(dir / "src", src);
		const Result r = run(dir.path, {"src", "dst", row.offsetText});
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.how, exited(0));

		const int fd =
		    open((dir / "dst").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_NE(fd, -1);
		struct stat st {};
		ASSERT_EQ(fstat(fd, &st), 0);
		EXPECT_EQ(st.st_size,
		          row.offset + static_cast<off_t>(row.size));
		EXPECT_LT(st.st_blocks * 512,
		          static_cast<blkcnt_t>(row.size) + (1 << 20))
		    << "the offset's zeros take space";
		const off_t data = lseek(fd, 0, SEEK_DATA);
		ASSERT_GE(data, 0);
		ASSERT_LE(data, row.offset);
		const auto span = static_cast<std::size_t>(st.st_size - data);
		ASSERT_LT(span, std::size_t {1} << 24);
		std::string tail(span, '\1');
		ASSERT_EQ(pread(fd, tail.data(), span, data),
		          static_cast<ssize_t>(span));
		close(fd);
		EXPECT_TRUE(tail ==
		            zeros(static_cast<std::size_t>(row.offset - data)) +
		                src)
		    << "bytes from the first data block on differ";
	}
}

// A new destination gets 0644 less the umask; an existing one keeps its mode.
TEST(Copy, DestinationMode)
{
	struct Row {
		std::string name;
		mode_t umask;
		std::optional<mode_t> existing;
		mode_t expected;
	};
	const std::vector<Row> rows = {
	    {"new, umask 022", 022, std::nullopt, 0644},
	    {"new, umask 077", 077, std::nullopt, 0600},
	    {"new, umask 0", 0, std::nullopt, 0644},
	    {"existing 0600 kept", 022, 0600, 0600},
	    {"existing 0755 kept under umask 077", 077, 0755, 0755},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const TempDir dir;
		writeFile(dir / "src", "abc");
		if (row.existing) {
			writeFile(dir / "dst", "old bytes");
			ASSERT_EQ(chmod((dir / "dst").c_str(), *row.existing),
			          0);
		}
		Child child;
		child.umask = row.umask;
		const Result r = run(dir.path, {"src", "dst"}, child);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.how, exited(0));
		struct stat st {};
		ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, row.expected);
		EXPECT_EQ(contents(dir / "dst"), "abc");
	}
}

// Every failure: its one report, status 1 (or 0 where the bytes still landed
// where asked), and the files as they are left.
TEST(Failure, ReportsAndStatus)
{
	const std::string ten = "0123456789";
	const std::string big = pattern(2 * block + 3616);
	const auto mkdirIn = [](const char *name) {
		return [name](const TempDir &d) {
			ASSERT_EQ(mkdir((d / name).c_str(), 0755), 0);
		};
	};
	const auto fault = [](std::vector<std::string> args) {
		Child child;
		child.strace = std::move(args);
		return child;
	};
	Child sizeLimit;
	sizeLimit.fileSizeLimit = 10000;

	checkAll({
	    {"missing source, destination untouched",
	     {"nosrc", "dst", "4"},
	     std::nullopt,
	     "keep me",
	     "",
	     "open: No such file or directory\n",
	     1,
	     "keep me"},
	    {"missing source, no destination made",
	     {"nosrc", "dst"},
	     std::nullopt,
	     std::nullopt,
	     "",
	     "open: No such file or directory\n",
	     1,
	     std::nullopt},
	    {"same path",
	     {"src", "src"},
	     ten,
	     std::nullopt,
	     "",
	     "vastrel: 'src' and 'src' are the same file\n",
	     1,
	     ten},
	    {"same path, another spelling",
	     {"src", "./src", "3"},
	     ten,
	     std::nullopt,
	     "",
	     "vastrel: 'src' and './src' are the same file\n",
	     1,
	     ten},
	    {"hard link",
	     {"src", "link"},
	     ten,
	     std::nullopt,
	     "",
	     "vastrel: 'src' and 'link' are the same file\n",
	     1,
	     ten,
	     {},
	     [](const TempDir &d) {
		     ASSERT_EQ(link((d / "src").c_str(), (d / "link").c_str()),
		               0);
	     }},
	    {"symbolic link",
	     {"src", "sym"},
	     ten,
	     std::nullopt,
	     "",
	     "vastrel: 'src' and 'sym' are the same file\n",
	     1,
	     ten,
	     {},
	     [](const TempDir &d) {
		     ASSERT_EQ(symlink("src", (d / "sym").c_str()), 0);
	     }},
	    {"missing folder",
	     {"src", "nodir/dst"},
	     big,
	     std::nullopt,
	     "",
	     "creat: No such file or directory\n",
	     1,
	     std::nullopt},
	    {"directory as destination",
	     {"src", "dstdir"},
	     ten,
	     std::nullopt,
	     "",
	     "creat: Is a directory\n",
	     1,
	     std::nullopt,
	     {},
	     mkdirIn("dstdir")},
	    {"directory as source",
	     {"srcdir", "dst"},
	     std::nullopt,
	     "old",
	     "",
	     "read: Is a directory\n",
	     1,
	     "",
	     {},
	     mkdirIn("srcdir")},
	    {"negative offset",
	     {"src", "dst", "-5"},
	     ten,
	     "old",
	     "",
	     "lseek: Invalid argument\n",
	     1,
	     ""},
	    {"offset below the 64-bit range",
	     {"src", "dst", "-99999999999999999999"},
	     ten,
	     std::nullopt,
	     "",
	     "lseek: Invalid argument\n",
	     1,
	     ""},
	    {"pipe at offset 0: reported, copied",
	     {"src", "fifo"},
	     ten,
	     std::nullopt,
	     "",
	     "lseek: Illegal seek\n",
	     0,
	     ten,
	     {},
	     {},
	     true},
	    {"pipe at offset 5: nothing written",
	     {"src", "fifo", "5"},
	     ten,
	     std::nullopt,
	     "",
	     "lseek: Illegal seek\n",
	     1,
	     "",
	     {},
	     {},
	     true},
	    {"full device",
	     {"src", "/dev/full"},
	     big,
	     std::nullopt,
	     "",
	     "write: No space left on device\n",
	     1,
	     std::nullopt},
	    {"file size limit in the middle of a block",
	     {"src", "dst"},
	     big,
	     std::nullopt,
	     "",
	     "write: File too large\n",
	     1,
	     big.substr(0, 10000),
	     sizeLimit},
	    {"file size limit below the offset",
	     {"src", "dst", "20000"},
	     ten,
	     std::nullopt,
	     "",
	     "write: File too large\n",
	     1,
	     "",
	     sizeLimit},
	    {"read fails in the middle",
	     {"src", "dst", "1"},
	     big,
	     std::nullopt,
	     "",
	     "read: Input/output error\n",
	     1,
	     zeros(1) + big.substr(0, block),
	     fault({"-P", "{dir}/src", "-e", "trace=read", "-e",
	            "inject=read:error=EIO:when=2"})},
	    {"write fails in the middle",
	     {"src", "dst"},
	     big,
	     std::nullopt,
	     "",
	     "write: Input/output error\n",
	     1,
	     big.substr(0, block),
	     fault({"-P", "{dir}/dst", "-e", "trace=write", "-e",
	            "inject=write:error=EIO:when=2"})},
	    {"close fails",
	     {"src", "dst"},
	     big,
	     std::nullopt,
	     "",
	     "close: Input/output error\n",
	     1,
	     big,
	     fault({"-P", "{dir}/dst", "-e", "trace=close", "-e",
	            "inject=close:error=EIO"})},
	});
}

// An offset beyond the 64-bit range is clamped to it, not wrapped round to a
// small one: the run fails where the file system draws its line, and writes
// nothing. Where that is differs: ext4 refuses the seek ("lseek: Invalid
// argument"); tmpfs takes it and refuses the write, as too large or as
// running past the 64-bit range ("write: Invalid argument").
TEST(Failure, OffsetBeyondTheRangeIsClamped)
{
	for (const std::string text :
	     {"9223372036854775807", "9223372036854775808",
	      "18446744073709551617", "99999999999999999999999"}) {
		SCOPED_TRACE(text);
		const TempDir dir;
		writeFile(dir / "src", "0123456789");
		const Result r = run(dir.path, {"src", "dst", text});
		EXPECT_EQ(r.out, "");
		const bool oneReport = r.err.find('\n') == r.err.size() - 1 &&
		                       (r.err.starts_with("lseek: ") ||
		                        r.err.starts_with("write: "));
		EXPECT_TRUE(oneReport) << r.err;
		EXPECT_EQ(r.how, exited(1));
		EXPECT_EQ(contents(dir / "dst"), "");
	}
}

// A writer on a pipe that is stopped and continued gets short writes; each
// is completed, so the reader sees every byte once and in order.
TEST(Failure, ShortWritesAreCompleted)
{
	const TempDir dir;
	const std::string src = pattern(2 << 20);
	writeFile(dir / "src", src);
	const int reader = makeFifo(dir / "fifo");
	const Running child = start(dir.path, {"src", "fifo"}, {});

	// Read a little at a time, so the writer keeps meeting a full pipe,
	// and stop and continue it while it waits there.
	std::string got;
	std::array<char, 3000> buf {};
	for (;;) {
		pollfd p {reader, POLLIN, 0};
		if (poll(&p, 1, -1) < 0) {
			continue;
		}
		const ssize_t n = read(reader, buf.data(), buf.size());
		if (n == 0) {
			break;
		}
		if (n < 0) {
			if (errno != EAGAIN) {
				ADD_FAILURE()
				    << "read: " << std::strerror(errno);
				break;
			}
			continue;
		}
		got.append(buf.data(), static_cast<std::size_t>(n));
		kill(child.pid, SIGSTOP);
		kill(child.pid, SIGCONT);
	}
	close(reader);
	const Result r = finish(child);
	EXPECT_EQ(r.err, "lseek: Illegal seek\n");
	EXPECT_EQ(r.how, exited(0));
	EXPECT_EQ(got.size(), src.size());
	EXPECT_TRUE(got == src) << "bytes lost or repeated";
}

// An strace line such as 'read(3, ""..., 8192)   = 8192' (traced with
// "-s 0", so no buffer contents) as "read 8192 = 8192": the call, its byte
// count and its result. A line of another form is kept whole.
std::string summary(const std::string &line)
{
	const std::size_t open = line.find('(');
	const std::size_t close = line.find(')');
	const std::size_t comma = line.rfind(", ", close);
	const std::size_t eq = line.find("= ", close);
	if (open == std::string::npos || close == std::string::npos ||
	    comma == std::string::npos || eq == std::string::npos) {
		return line;
	}
	return line.substr(0, open) + " " +
	       line.substr(comma + 2, close - comma - 2) + " = " +
	       line.substr(eq + 2, line.find(' ', eq + 2) - eq - 2);
}

// When nothing goes wrong, each block is one read of 8192 bytes and one
// write of exactly what the read gave, and the source is read to its end.
TEST(Copy, OneReadAndOneWritePerBlock)
{
	for (const std::size_t size : {std::size_t {0}, std::size_t {1}, block,
	                               block + 1, 3 * block + 5}) {
		SCOPED_TRACE(size);
		const TempDir dir;
		writeFile(dir / "src", pattern(size));
		Child child;
		child.strace = {"-o", "{dir}/trace",     "-s", "0",
		                "-P", "{dir}/src",       "-P", "{dir}/dst",
		                "-e", "trace=read,write"};
		const Result r = run(dir.path, {"src", "dst", "9"}, child);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.how, exited(0));
		EXPECT_EQ(contents(dir / "dst"),
		          zeros(size ? 9 : 0) + pattern(size));

		std::vector<std::string> expected;
		for (std::size_t left = size; left > 0;) {
			const std::size_t n = std::min(left, block);
			expected.push_back("read 8192 = " + std::to_string(n));
			expected.push_back("write " + std::to_string(n) +
			                   " = " + std::to_string(n));
			left -= n;
		}
		expected.emplace_back("read 8192 = 0");

		std::vector<std::string> seen;
		const std::string trace = contents(dir / "trace").value_or("");
		std::size_t from = 0;
		while (from < trace.size()) {
			std::size_t end = trace.find('\n', from);
			end = end == std::string::npos ? trace.size() : end;
			seen.push_back(summary(trace.substr(from, end - from)));
			from = end + 1;
		}
		EXPECT_EQ(seen, expected);
	}
}

} // namespace
