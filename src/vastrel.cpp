// SPDX-License-Identifier: MIT
//
// vastrel: copy the bytes of one file into another, from a byte offset of
// the destination. vastrel(1) is the reference for what each step does.

#include "storage.hpp"
#include "system.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= sizeof(std::int64_t),
              "offsets beyond 2 GiB need a 64-bit off_t");

constexpr const char *usage = "vastrel <srcFile> <dstFile> [<dstOffset>]";
// Spelt so on purpose: scripts match the text.
constexpr const char *countMsg = "Incorect number of arguments!";
constexpr const char *notOffsetMsg =
    "vastrel: '%s' is not a decimal byte offset\n";
constexpr const char *sameFileMsg =
    "vastrel: '%s' and '%s' are the same file\n";
constexpr const char *overwritesMsg =
    "vastrel: writing '%s' would overwrite '%s'\n";
constexpr const char *tooDeepMsg =
    "vastrel: cannot tell whether writing '%s' would overwrite '%s'\n";
constexpr const char *inUseMsg = "vastrel: '%s' is in use\n";
constexpr const char *overwritesInUseMsg =
    "vastrel: writing '%s' would overwrite '%s', which is in use\n";
constexpr const char *cannotTellMsg =
    "vastrel: cannot tell whether '%s' is in use\n";
constexpr const char *devNull = "/dev/null";
constexpr std::size_t bufSize = 8192;
constexpr mode_t dstMode = 0644;
constexpr off_t maxOffset = std::numeric_limits<off_t>::max();
constexpr int decimal = 10;
// The largest offset as its leading digits and its last one, so that the
// digits are checked against it without a division at run time (which a
// 32-bit machine does in a library routine).
constexpr off_t maxTenth = maxOffset / decimal;
constexpr off_t maxLastDigit = maxOffset % decimal;

[[noreturn]] static void die(const char *call)
{
	std::perror(call);
	std::exit(1);
}

// Writes one of the two fixed texts and ends the run. Standard output is
// unbuffered, so that printf writes the text with one write instead of
// taking a buffer for it from the heap.
[[noreturn]] static void say(const char *text, int status)
{
	static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
	if (std::printf("%s", text) < 0) {
		die("write");
	}
	std::exit(status);
}

// A file that took the number of a closed standard error would get every
// report in its bytes, so each closed one is opened onto /dev/null first,
// lowest first, as open takes the lowest free number.
static void openStandardDescriptors()
{
	std::array<pollfd, 3> stdFds {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
	if (poll(stdFds.data(), stdFds.size(), 0) == -1) {
		die("poll");
	}
	for (const pollfd &p : stdFds) {
		if ((p.revents & POLLNVAL) != 0 &&
		    open(devNull, O_RDWR) == -1) {
			die("open");
		}
	}
}

// As isspace in the C locale, the tool's, without one more libc function
// for the loader to bind at every start.
static bool isSpace(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

enum class OffsetText { number, notNumber, outOfRange };

// Blanks, an optional sign, then decimal digits and nothing after them;
// a value below 0 or beyond off_t is out of range, never clamped.
static OffsetText readOffset(const char *text, off_t &offset)
{
	while (isSpace(*text)) {
		++text;
	}
	const bool negative = *text == '-';
	if (*text == '+' || *text == '-') {
		++text;
	}
	if (std::isdigit(static_cast<unsigned char>(*text)) == 0) {
		return OffsetText::notNumber;
	}
	bool tooLarge = false;
	offset = 0;
	for (; std::isdigit(static_cast<unsigned char>(*text)) != 0; ++text) {
		const int digit = *text - '0';
		tooLarge = tooLarge || offset > maxTenth ||
		           (offset == maxTenth && digit > maxLastDigit);
		offset = tooLarge ? 0 : offset * decimal + digit;
	}
	if (*text != '\0') {
		return OffsetText::notNumber;
	}
	return tooLarge || (negative && offset != 0) ? OffsetText::outOfRange
	                                             : OffsetText::number;
}

// The offset argument's value; text that is not an offset ends the run.
static off_t offsetArg(const char *text)
{
	off_t offset = 0;
	const OffsetText read = readOffset(text, offset);
	if (read == OffsetText::notNumber) {
		static_cast<void>(std::fprintf(stderr, notOffsetMsg, text));
		std::exit(1);
	}
	if (read == OffsetText::outOfRange) {
		errno = EINVAL;
		die("lseek");
	}
	return offset;
}

// A pipe or a terminal refuses the seek, and /dev/null takes it but stays
// at 0. Only at offset 0 does a stream start where asked, and the copy go on.
static void seekTo(int fd, off_t offset)
{
	const off_t pos = lseek(fd, offset, SEEK_SET);
	if (pos == offset) {
		return;
	}
	if (pos != -1) {
		errno = ESPIPE;
	}
	std::perror("lseek");
	if (offset != 0) {
		std::exit(1);
	}
}

// Nothing is left to do if even the report cannot be written.
[[noreturn]] static void refuse(Overlap how, const char *srcFile,
                                const char *dstFile)
{
	if (how == Overlap::sameFile) {
		static_cast<void>(
		    std::fprintf(stderr, sameFileMsg, srcFile, dstFile));
	} else if (how == Overlap::overwrites) {
		static_cast<void>(
		    std::fprintf(stderr, overwritesMsg, dstFile, srcFile));
	} else {
		static_cast<void>(
		    std::fprintf(stderr, tooDeepMsg, dstFile, srcFile));
	}
	std::exit(1);
}

// Names the device in use, or the one whose state cannot be told, by its
// node; the destination as given when that is the one.
[[noreturn]] static void refuseInUse(const InUse &used, const char *dstFile)
{
	Node node {};
	const char *name = nodeOf(used.object, node) ? node.data() : dstFile;
	if (used.busy == Busy::named) {
		static_cast<void>(std::fprintf(stderr, inUseMsg, dstFile));
	} else if (used.busy == Busy::other) {
		static_cast<void>(
		    std::fprintf(stderr, overwritesInUseMsg, dstFile, name));
	} else {
		static_cast<void>(std::fprintf(stderr, cannotTellMsg, name));
	}
	std::exit(1);
}

// The first write would fail at a file size limit (ulimit -f) that the
// offset reaches: known now, before the file is emptied.
static bool beyondFileSizeLimit(off_t offset)
{
	rlimit lim {};
	return getrlimit(RLIMIT_FSIZE, &lim) == 0 &&
	       lim.rlim_cur != RLIM_INFINITY &&
	       static_cast<rlim_t>(offset) >= lim.rlim_cur;
}

// A write may take only part of a block (a pipe whose writer is stopped and
// continued); one that takes nothing would be tried for ever, so it is
// taken for a full device.
static void writeAll(int fd, const char *p, std::size_t n)
{
	while (n > 0) {
		const ssize_t w = write(fd, p, n);
		if (w == 0) {
			errno = ENOSPC;
		}
		if (w <= 0) {
			die("write");
		}
		p += w;
		n -= static_cast<std::size_t>(w);
	}
}

int main(int argc, char *argv[])
{
	// An unoriented standard error makes perror write through a second
	// stream, which takes heap memory when it is open read-write.
	static_cast<void>(std::fwide(stderr, -1));

	if (argc == 1) {
		say(usage, 0);
	}
	if (argc <= 2) { // also an empty argument vector
		say(countMsg, 1);
	}
	openStandardDescriptors();

	const off_t dstOffset = argc > 3 ? offsetArg(argv[3]) : 0;

	const int srcFd = open(argv[1], O_RDONLY);
	if (srcFd == -1) {
		die("open");
	}
	struct stat srcSt {};
	if (fstat(srcFd, &srcSt) == -1) {
		die("fstat");
	}
	// Read before the destination is opened: a source that cannot be read
	// at all must not cost the destination anything.
	std::array<char, bufSize> buf;
	ssize_t n = read(srcFd, buf.data(), buf.size());
	if (n < 0) {
		die("read");
	}

	// Not emptied yet; reported as "creat", the call that makes or
	// empties a destination.
	const int dstFd = open(argv[2], O_WRONLY | O_CREAT, dstMode);
	if (dstFd == -1) {
		die("creat");
	}
	struct stat dstSt {};
	if (fstat(dstFd, &dstSt) == -1) {
		die("fstat");
	}
	std::uint64_t srcLength = 0;
	if (!sourceLength(srcFd, srcSt, srcLength)) {
		die("ioctl");
	}
	const Level dstRange = written(srcLength, dstSt, dstOffset);
	// The open descriptors are compared, not the paths, so that nothing
	// can change between the check and the copy.
	const Overlap shared =
	    overlap(srcFd, named(srcSt, 0, toEnd), dstFd, dstRange);
	if (shared == Overlap::failed) {
		die("ioctl");
	}
	if (shared != Overlap::none) {
		refuse(shared, argv[1], argv[2]);
	}
	const InUse used = inUse(dstFd, dstRange, argv[2]);
	if (used.busy == Busy::failed) {
		die("ioctl");
	}
	if (used.busy != Busy::free) {
		refuseInUse(used, argv[2]);
	}

	seekTo(dstFd, dstOffset);
	if (S_ISREG(dstSt.st_mode) && n > 0 && beyondFileSizeLimit(dstOffset)) {
		errno = EFBIG;
		die("write");
	}
	// A file that is empty already, a new one above all, is not
	// truncated: on ext4 a truncated file is flushed when it is closed.
	if (S_ISREG(dstSt.st_mode) && dstSt.st_size > 0 &&
	    ftruncate(dstFd, 0) == -1) {
		die("ftruncate");
	}

	while (n > 0) {
		writeAll(dstFd, buf.data(), static_cast<std::size_t>(n));
		n = read(srcFd, buf.data(), buf.size());
		if (n < 0) {
			die("read");
		}
	}

	// A write-back to a card or disk that fails is heard only by fsync;
	// files are left to the system's write-back, as cp and dd leave them.
	if (S_ISBLK(dstSt.st_mode) && fsync(dstFd) == -1) {
		die("fsync");
	}
	// Some file systems (NFS, quotas) report a failed write-back only at
	// close. The source needs no close: the exit releases it.
	if (close(dstFd) == -1) {
		die("close");
	}
	std::exit(0);
}
