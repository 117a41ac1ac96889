// SPDX-License-Identifier: MIT
//
// vastrel: copy the bytes of one file into another, from a byte offset of
// the destination. vastrel(1) is the reference for what each step does.

#include "copy.hpp"
#include "guard.hpp"
#include "looks.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr const char *notThereMsg =
    "vastrel: '%s' is not there; no file is made in /dev\n";
constexpr const char *devUnseenMsg =
    "vastrel: cannot tell whether '%s' is in /dev; no file is made\n";

constexpr const char *devNull = "/dev/null";
constexpr std::size_t bufSize = 8192;
constexpr mode_t dstMode = 0644;
constexpr int decimal = 10;

// The destination as named: the folder it is in, held open so that it is
// made and removed there whatever the path leads to later, and its name
// in that folder; as opened, whether this run made it (and has not written
// to it yet), and whether the open took a device's claim.
struct Destination {
	const char *path;
	int dirFd;
	const char *base;
	int fd;
	bool created;
	bool claimed;
	struct stat st;
};

[[noreturn]] static void die(const char *call)
{
	std::perror(call);
	std::exit(1);
}

// A file this run made is taken away again when the run fails before it
// wrote anything, so that a refusal leaves nothing behind. Only the file it
// made, and only in the folder it made it in: the name must still be that
// file there.
static void discard(const Destination &dst)
{
	struct stat st {};
	if (dst.created &&
	    fstatat(dst.dirFd, dst.base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    st.st_dev == dst.st.st_dev && st.st_ino == dst.st.st_ino) {
		static_cast<void>(unlinkat(dst.dirFd, dst.base, 0));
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

// Opens the folder the destination is in; its name there is what follows
// the last slash. A path that ends in a slash is opened as it is, where
// open(2) refuses it. Like the other functions here with a path or a line
// on their stack, it is kept out of main's frame, on which the guard runs
// in a stack that may be 32 KiB.
[[gnu::noinline]] static int openFolder(Destination &dst)
{
	std::array<char, PATH_MAX> dir {'.'};
	const char *slash = std::strrchr(dst.path, '/');
	dst.base = dst.path;
	if (slash != nullptr && slash[1] != '\0') {
		const auto len = std::max<std::size_t>(
		    1, static_cast<std::size_t>(slash - dst.path));
		if (len >= dir.size()) {
			errno = ENAMETOOLONG;
			return -1;
		}
		std::copy_n(dst.path, len, dir.data());
		dir[len] = '\0';
		dst.base = slash + 1;
	}
	return open(dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether the dangling symbolic link that the destination's name is leads,
// link by link, into a folder on a devtmpfs: none where it leads into a
// folder that is not there (where nothing can be made either); cannotTell
// where the links do not end.
[[gnu::noinline]] static Look linkIntoDev(const Destination &dst)
{
	constexpr std::size_t maxHops = 40; // as many as the kernel follows
	// Each link is read into the buffer the name read from is not in.
	std::array<std::array<char, PATH_MAX>, 2> targets {};
	int dirFd = dst.dirFd;
	const char *name = dst.base;
	Look inDev = Look::cannotTell;
	for (std::size_t hop = 0; hop < maxHops; ++hop) {
		std::array<char, PATH_MAX> &target = targets[hop % 2];
		const ssize_t n =
		    readlinkat(dirFd, name, target.data(), target.size() - 1);
		if (n <= 0) {
			inDev = onDevtmpfs(dirFd);
			break;
		}
		target[static_cast<std::size_t>(n)] = '\0';
		char *slash = std::strrchr(target.data(), '/');
		name = slash == nullptr ? target.data() : slash + 1;
		if (slash == nullptr) {
			continue;
		}
		const bool top = slash == target.data();
		*slash = '\0';
		const int next = openat(dirFd, top ? "/" : target.data(),
		                        O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (dirFd != dst.dirFd) {
			static_cast<void>(close(dirFd));
		}
		dirFd = next;
		if (dirFd == -1) {
			return Look::none;
		}
	}
	if (dirFd != dst.dirFd) {
		static_cast<void>(close(dirFd));
	}
	return inDev;
}

// Opens the destination for writing in its folder, and makes it when it is
// missing; says whether this run made it, which only O_EXCL proves. A
// device is opened exclusively, which claims it; one that another holds is
// opened without, and left to the guard. A dangling symbolic link is
// followed and its target made, as open(2) makes it; that file is not taken
// for the run's own, as another may have made it between the opens. On a
// devtmpfs nothing is made, through a link neither: a device that is not
// there is no file to make (inDev then says so).
static int openDestination(Destination &dst, Look &inDev)
{
	int fd = -1;
	if (inDev == Look::none) {
		fd = openat(dst.dirFd, dst.base, O_WRONLY | O_CREAT | O_EXCL,
		            dstMode);
		dst.created = fd != -1;
		if (fd != -1 || errno != EEXIST) {
			return fd;
		}
	}
	fd = openat(dst.dirFd, dst.base, O_WRONLY | O_EXCL);
	dst.claimed = fd != -1;
	if (fd == -1 && errno == EBUSY) {
		fd = openat(dst.dirFd, dst.base, O_WRONLY);
	}
	if (fd != -1 || errno != ENOENT || inDev != Look::none) {
		return fd;
	}
	inDev = linkIntoDev(dst);
	if (inDev != Look::none) {
		errno = ENOENT;
		return -1;
	}
	return openat(dst.dirFd, dst.base, O_WRONLY | O_CREAT, dstMode);
}

// The status of a file just made, or of the file opened. A file this run
// made whose status cannot be had is taken away again where its name shows
// an empty file of this user's: nothing else can be so made in between.
static void statDestination(Destination &dst)
{
	if (fstat(dst.fd, &dst.st) == 0) {
		return;
	}
	const int err = errno;
	struct stat st {};
	if (dst.created &&
	    fstatat(dst.dirFd, dst.base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == geteuid()) {
		static_cast<void>(unlinkat(dst.dirFd, dst.base, 0));
	}
	errno = err;
	die("fstat");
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

// Opens the folder, then the destination in it, or ends the run: a name
// that is not there in a devtmpfs is no device, and is not made.
static void makeDestination(Destination &dst)
{
	dst.dirFd = openFolder(dst);
	if (dst.dirFd == -1) {
		die("creat");
	}
	Look inDev = onDevtmpfs(dst.dirFd);
	dst.fd = openDestination(dst, inDev);
	if (dst.fd == -1 && errno == ENOENT && inDev != Look::none) {
		static_cast<void>(std::fprintf(
		    stderr, inDev == Look::found ? notThereMsg : devUnseenMsg,
		    dst.path));
		std::exit(1);
	}
	if (dst.fd == -1) {
		die("creat");
	}
	statDestination(dst);
}

// The written pages [from, to) are dropped from the device's cache, so that
// no later write of a neighbour through it brings back bytes that a
// partition has changed since. Only clean whole pages go, so the range is
// rounded out; dropping them is hygiene, not the copy.
static void dropPages(int fd, std::uint64_t from, std::uint64_t to)
{
	const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
	const std::uint64_t mask = ~(page - 1); // a page is a power of two
	from &= mask;
	static_cast<void>(posix_fadvise(
	    fd, static_cast<off_t>(from),
	    static_cast<off_t>(addCapped(to - from, page - 1) & mask),
	    POSIX_FADV_DONTNEED));
}

// Why a report's refusal is so, in pieces written one after the other: a
// text, a name the system gave (a mount point, a node, a path), a text,
// and an error's description.
struct Because {
	const char *before;
	const char *name;
	const char *after;
	const char *error;
};

// Why something is in use, as the system shows it.
static Because inUseWhy(const Reason &r)
{
	const char *text = r.text.data();
	switch (r.why) {
	case Why::exclusive:
		return {": held open exclusively by another program", "", "",
		        ""};
	case Why::mounted:
		return {": mounted on '", text, "'", ""};
	case Why::swap:
		return {": an active swap area", "", "", ""};
	case Why::btrfsMember:
		return {": a member of a mounted btrfs", "", "", ""};
	case Why::holder:
		return {": held by '", text, "'", ""};
	}
	return {"", "", "", ""};
}

// Why what the guard had to see could not be seen, in words a user acts
// on; nothing where no look failed.
static Because blindWhy(const Blindness &b)
{
	const char *name = b.name.data();
	switch (b.blind) {
	case Blind::none:
		break;
	case Blind::failed:
		return name[0] != '\0'
		           ? Because {": '", name, "': ", std::strerror(b.err)}
		           : Because {": ", "", "", std::strerror(b.err)};
	case Blind::notRoot:
		return {": only root can open '", name, "'", ""};
	case Blind::noSysfs:
		return {": sysfs is not mounted", "", "", ""};
	case Blind::noProc:
		return {": /proc is not mounted", "", "", ""};
	case Blind::tooManyFiles:
		return {": too many files open", "", "", ""};
	case Blind::hiddenErofs:
		return {": an erofs is mounted from a file out of sight", "",
		        "", ""};
	case Blind::outOfReach:
		return {": the backing file of '", name, "' is out of reach",
		        ""};
	}
	return {"", "", "", ""};
}

// Says why the run is refused, in one line on standard error: texts around
// the source and the destination as given, or the device or file found,
// then why.
[[gnu::noinline]] static void report(const Verdict &v, const char *srcFile,
                                     const char *dstFile)
{
	const char *found = !v.name.empty() ? v.name.data() : dstFile;
	struct Text {
		const char *before;
		const char *first;
		const char *between;
		const char *second;
		const char *after;
	} t {"", "", "", "", ""};
	Because why {"", "", "", ""};
	switch (v.refusal) {
	case Refusal::none:
		return;
	case Refusal::sameFile:
		t = {"vastrel: '", srcFile, "' and '", dstFile,
		     "' are the same file"};
		break;
	case Refusal::overwrites:
		t = {"vastrel: writing '", dstFile, "' would overwrite '",
		     srcFile, "'"};
		break;
	case Refusal::sharedUnseen:
		t = {"vastrel: cannot tell whether writing '", dstFile,
		     "' would overwrite '", srcFile, "'"};
		why = blindWhy(v.blind);
		break;
	case Refusal::inUse:
		t = {"vastrel: '", dstFile, "' is in use", "", ""};
		why = inUseWhy(v.why);
		break;
	case Refusal::otherInUse:
		t = {"vastrel: writing '", dstFile, "' would overwrite '",
		     found, "', which is in use"};
		why = inUseWhy(v.why);
		break;
	case Refusal::useUnseen:
		t = {"vastrel: cannot tell whether '", found, "' is in use", "",
		     ""};
		why = blindWhy(v.blind);
		break;
	case Refusal::listUnseen:
		t = {"vastrel: cannot tell whether writing '", dstFile,
		     "' would overwrite a device in use", "", ""};
		why = blindWhy(v.blind);
		break;
	}
	static_cast<void>(std::fprintf(
	    stderr, "%s%s%s%s%s%s%s%s%s\n", t.before, t.first, t.between,
	    t.second, t.after, why.before, why.name, why.after, why.error));
}

// The source and the written bytes share no storage, and nothing that
// shows those bytes is in use; otherwise the run ends here, saying why.
// The open descriptors are compared, not the paths, so that nothing can
// change between the check and the copy. Nothing is left to do if even
// the report cannot be written.
static void checkStorage(const Side &src, const char *srcFile, const Side &side,
                         const Destination &dst, Claims &claims)
{
	const Verdict v = guard(src, side, claims);
	if (v.refusal == Refusal::none) {
		return;
	}
	report(v, srcFile, dst.path);
	discard(dst);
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

// Writes one block of the copy, or ends the run. A write may take only part
// of it (a pipe whose writer is stopped and continued); one that takes
// nothing would be tried for ever, so it is taken for a full device. A file
// that took no byte of the block is no copy, and goes if this run made it.
static void writeBlock(int fd, const char *p, std::size_t n,
                       const Destination &dst)
{
	for (std::size_t done = 0; done < n;) {
		const ssize_t w = write(fd, p + done, n - done);
		if (w == 0) {
			errno = ENOSPC;
		}
		if (w <= 0 && done == 0) {
			fail("write", dst);
		}
		if (w <= 0) {
			die("write");
		}
		done += static_cast<std::size_t>(w);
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
	Destination dst {argv[2], -1, nullptr, -1, false, false, {}};
	makeDestination(dst);
	std::uint64_t srcLength = 0;
	if (!sourceBytes(srcFd, srcSt, static_cast<std::size_t>(n),
	                 srcLength)) {
		fail("ioctl", dst);
	}
	const Side src {opened(srcSt), srcFd, {0, toEnd}};
	Side side {opened(dst.st), dst.fd,
	           written(dstOffset, dst.st, srcLength)};
	// Kept out of the stack, which may be as small as 32 KiB.
	static Claims claims {};
	if (dst.claimed && S_ISBLK(dst.st.st_mode)) {
		static_cast<void>(claims.held.push(side.object));
	}
	checkStorage(src, argv[1], side, dst, claims);
	const int dstFd = dst.fd;

	seekTo(dstFd, dstOffset, dst);
	// A device too small for the source loses nothing to a copy that
	// could not end well.
	bool room = true;
	if (!roomFor(dstFd, dst.st, dstOffset, srcLength, room)) {
		fail("ioctl", dst);
	}
	if (!room) {
		errno = ENOSPC;
		fail("write", dst);
	}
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
		if (addCapped(at, len) > side.range.to) {
			side.range = {side.range.to, toEnd};
			checkStorage(src, argv[1], side, dst, claims);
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
	if (S_ISBLK(dst.st.st_mode)) {
		dropPages(dstFd, static_cast<std::uint64_t>(dstOffset), at);
	}
	// Some file systems (NFS, quotas) report a failed write-back only at
	// close. The source needs no close: the exit releases it.
	if (close(dstFd) == -1) {
		die("close");
	}
	std::exit(0);
}
