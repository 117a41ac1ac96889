// SPDX-License-Identifier: MIT
//
// vastrel: copy the bytes of one file into another, from a byte offset of
// the destination. vastrel(1) is the reference for what each step does.

#include "storage.hpp"

#include <array>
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
static_assert(sizeof(long long) == sizeof(off_t),
              "the offset is read as a long long");

constexpr const char *usage = "vastrel <srcFile> <dstFile> [<dstOffset>]";
// Spelt so on purpose: scripts match the text.
constexpr const char *countMsg = "Incorect number of arguments!";
constexpr const char *notOffsetMsg =
    "vastrel: '%s' is not a decimal byte offset\n";
constexpr const char *sameFileMsg =
    "vastrel: '%s' and '%s' are the same file\n";
constexpr const char *overwritesMsg =
    "vastrel: writing '%s' would overwrite '%s'\n";
constexpr const char *unknownOverlapMsg =
    "vastrel: cannot tell whether writing '%s' would overwrite '%s'\n";
constexpr const char *inUseMsg = "vastrel: '%s' is in use\n";
constexpr const char *overwritesInUseMsg =
    "vastrel: writing '%s' would overwrite '%s', which is in use\n";
constexpr const char *cannotTellMsg =
    "vastrel: cannot tell whether '%s' is in use\n";
constexpr const char *unlistedMsg =
    "vastrel: cannot tell whether writing '%s' would overwrite a device in "
    "use\n";
constexpr const char *devNull = "/dev/null";
constexpr std::size_t bufSize = 8192;
constexpr mode_t dstMode = 0644;
constexpr int decimal = 10;
constexpr std::size_t linkSize = 4096 + 1;
constexpr std::size_t fdPathSize = 32;

// The destination as named and opened, and whether this run made it (and
// has not written to it yet), through a dangling symbolic link or not.
struct Destination {
	const char *path;
	int fd;
	bool created;
	bool viaLink;
	struct stat st;
};

[[noreturn]] static void die(const char *call)
{
	std::perror(call);
	std::exit(1);
}

// A file this run made is taken away again when the run fails before it
// wrote anything, so that a refusal leaves nothing behind. Only the file it
// made: the path must still lead to it. One made through a dangling link
// is found by its descriptor, and the link is left.
static void discard(const Destination &dst)
{
	static std::array<char, linkSize> made;
	const char *path = dst.path;
	if (dst.viaLink) {
		std::array<char, fdPathSize> fdPath {};
		static_cast<void>(std::snprintf(fdPath.data(), fdPath.size(),
		                                "/proc/self/fd/%d", dst.fd));
		const ssize_t n =
		    readlink(fdPath.data(), made.data(), made.size() - 1);
		if (n <= 0) {
			return;
		}
		made[static_cast<std::size_t>(n)] = '\0';
		path = made.data();
	}
	struct stat st {};
	if (dst.created && stat(path, &st) == 0 && st.st_dev == dst.st.st_dev &&
	    st.st_ino == dst.st.st_ino) {
		static_cast<void>(unlink(path));
	}
}

[[noreturn]] static void fail(const char *call, const Destination &dst)
{
	std::perror(call);
	discard(dst);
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

// The offset argument's value: blanks, an optional sign, then decimal
// digits and nothing after them, as strtoll reads them. Text that is not an
// offset ends the run; a value below 0 or beyond off_t is out of range,
// never clamped.
static off_t offsetArg(const char *text)
{
	char *end = nullptr;
	errno = 0;
	const long long offset = std::strtoll(text, &end, decimal);
	if (end == text || *end != '\0') {
		static_cast<void>(std::fprintf(stderr, notOffsetMsg, text));
		std::exit(1);
	}
	if (errno == ERANGE || offset < 0) {
		errno = EINVAL;
		die("lseek");
	}
	return static_cast<off_t>(offset);
}

// Opens the destination for writing, and makes it when it is missing;
// says whether this run made it. A dangling symbolic link is followed and
// its target made, as open(2) makes it.
static int openDestination(Destination &dst)
{
	dst.created = true;
	int fd = open(dst.path, O_WRONLY | O_CREAT | O_EXCL, dstMode);
	if (fd != -1 || errno != EEXIST) {
		return fd;
	}
	dst.created = false;
	fd = open(dst.path, O_WRONLY);
	if (fd != -1 || errno != ENOENT) {
		return fd;
	}
	fd = open(dst.path, O_WRONLY | O_CREAT, dstMode);
	dst.created = fd != -1;
	dst.viaLink = dst.created;
	return fd;
}

// A pipe or a terminal refuses the seek, and /dev/null takes it but stays
// at 0. Only at offset 0 does a stream start where asked, and the copy go on.
static void seekTo(int fd, off_t offset, const Destination &dst)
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
		discard(dst);
		std::exit(1);
	}
}

// Nothing is left to do if even the report cannot be written.
[[noreturn]] static void refuse(Overlap how, const char *srcFile,
                                const Destination &dst)
{
	if (how == Overlap::sameFile) {
		static_cast<void>(
		    std::fprintf(stderr, sameFileMsg, srcFile, dst.path));
	} else if (how == Overlap::overwrites) {
		static_cast<void>(
		    std::fprintf(stderr, overwritesMsg, dst.path, srcFile));
	} else {
		static_cast<void>(
		    std::fprintf(stderr, unknownOverlapMsg, dst.path, srcFile));
	}
	discard(dst);
	std::exit(1);
}

// Names the device in use, or the one whose state cannot be told, by its
// node; the destination as given when that is the one.
[[noreturn]] static void refuseInUse(const InUse &used, const Destination &dst)
{
	const char *name = used.name[0] != '\0' ? used.name.data() : dst.path;
	if (used.use == Use::itself) {
		static_cast<void>(std::fprintf(stderr, inUseMsg, dst.path));
	} else if (used.use == Use::other) {
		static_cast<void>(
		    std::fprintf(stderr, overwritesInUseMsg, dst.path, name));
	} else if (used.use == Use::unknown) {
		static_cast<void>(std::fprintf(stderr, cannotTellMsg, name));
	} else {
		static_cast<void>(std::fprintf(stderr, unlistedMsg, dst.path));
	}
	discard(dst);
	std::exit(1);
}

// The source and the written bytes share no storage, and nothing that
// shows those bytes is in use; otherwise the run ends here. The open
// descriptors are compared, not the paths, so that nothing can change
// between the check and the copy.
static void checkStorage(int srcFd, const Level &src, const char *srcFile,
                         const Level &written, const Destination &dst,
                         Claims &claims)
{
	const Overlap shared = overlap(srcFd, src, dst.fd, written);
	if (shared == Overlap::failed) {
		fail("ioctl", dst);
	}
	if (shared != Overlap::none) {
		refuse(shared, srcFile, dst);
	}
	const InUse used = inUse(dst.fd, written, dst.path, claims);
	if (used.use == Use::failed) {
		fail("ioctl", dst);
	}
	if (used.use != Use::free) {
		refuseInUse(used, dst);
	}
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
// taken for a full device. Returns how much was written: less than n on a
// failure, errno saying why.
static std::size_t writeAll(int fd, const char *p, std::size_t n)
{
	std::size_t done = 0;
	while (done < n) {
		const ssize_t w = write(fd, p + done, n - done);
		if (w == 0) {
			errno = ENOSPC;
		}
		if (w <= 0) {
			break;
		}
		done += static_cast<std::size_t>(w);
	}
	return done;
}

// Writes one block of the copy, or ends the run: a file that took no byte
// of it is no copy, and goes if this run made it.
static void writeBlock(int fd, const char *p, std::size_t n,
                       const Destination &dst)
{
	const std::size_t done = writeAll(fd, p, n);
	if (done == n) {
		return;
	}
	if (done == 0) {
		fail("write", dst);
	}
	die("write");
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
	Destination dst {argv[2], -1, false, false, {}};
	dst.fd = openDestination(dst);
	if (dst.fd == -1) {
		die("creat");
	}
	if (fstat(dst.fd, &dst.st) == -1) {
		fail("fstat", dst);
	}
	Level range {};
	if (!written(srcFd, srcSt, static_cast<std::size_t>(n), dst.st,
	             dstOffset, range)) {
		fail("ioctl", dst);
	}
	const Level src = opened(srcSt, 0, toEnd);
	// Kept out of the stack, which may be as small as 32 KiB.
	static Claims claims {};
	claims.fd = dst.fd;
	checkStorage(srcFd, src, argv[1], range, dst, claims);
	// A device is written through the descriptor that holds its claim.
	const int dstFd = claims.fd;

	seekTo(dstFd, dstOffset, dst);
	if (S_ISREG(dst.st.st_mode) && n > 0 &&
	    beyondFileSizeLimit(dstOffset)) {
		errno = EFBIG;
		fail("write", dst);
	}
	// A file that is empty already, a new one above all, is not
	// truncated: on ext4 a truncated file is flushed when it is closed.
	if (S_ISREG(dst.st.st_mode) && dst.st.st_size > 0 &&
	    ftruncate(dstFd, 0) == -1) {
		die("ftruncate");
	}

	auto at = static_cast<std::uint64_t>(dstOffset);
	while (n > 0) {
		const auto len = static_cast<std::size_t>(n);
		// A source that grew since it was measured: what it would write
		// beyond the checked bytes is checked before it is written.
		if (addCapped(at, len) > range.to) {
			range = restOf(range);
			checkStorage(srcFd, src, argv[1], range, dst, claims);
		}
		writeBlock(dstFd, buf.data(), len, dst);
		// From now on the file holds what the run was asked to copy,
		// and stays.
		dst.created = false;
		at = addCapped(at, len);
		n = read(srcFd, buf.data(), buf.size());
		if (n < 0) {
			die("read");
		}
	}

	// A write-back to a card or disk that fails is heard only by fsync;
	// files are left to the system's write-back, as cp and dd leave them.
	if (S_ISBLK(dst.st.st_mode) && fsync(dstFd) == -1) {
		die("fsync");
	}
	// Some file systems (NFS, quotas) report a failed write-back only at
	// close. The source needs no close: the exit releases it.
	if (close(dstFd) == -1) {
		die("close");
	}
	std::exit(0);
}
