// SPDX-License-Identifier: MIT
//
// vastrel: copy the bytes of one file into another, from a byte offset of
// the destination.
//
//	vastrel <srcFile> <dstFile> [<dstOffset>]
//
// The source is read from its first byte to its end, and its bytes are
// written into the destination from byte <dstOffset> on (0 when none is
// given). A destination file is created, or emptied when it exists, and the
// bytes before the offset read as zeros, forming a hole where the file
// system allows; a device is neither emptied nor grown, and keeps every byte
// outside the copied range. Every failed system call is reported on standard
// error under its own name. The exit status is 0 only when every source byte
// landed where it was asked to (on a block device: reached the device), and
// 1 otherwise. A run that is refused or fails before the first byte is
// written leaves an existing destination as it was.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= sizeof(std::int64_t),
              "offsets beyond 2 GiB need a 64-bit off_t");

constexpr const char *usage = "vastrel <srcFile> <dstFile> [<dstOffset>]";
constexpr const char *countMsg = "Incorect number of arguments!";
constexpr const char *devNull = "/dev/null";
constexpr std::size_t bufSize = 8192;
constexpr mode_t dstMode = 0644;
constexpr int decimal = 10;

static bool sameInode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the device and inode numbers of the file behind a loop device in
// place of the device's own, so that the device compares equal to that
// file. Anything else, a loop device with no file attached included, keeps
// its own. -1, with errno set, when the device cannot say.
static int toBackingFile(int fd, struct stat &st)
{
	if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != LOOP_MAJOR) {
		return 0;
	}
	loop_info64 info {};
	if (ioctl(fd, LOOP_GET_STATUS64, &info) == -1) {
		return errno == ENXIO ? 0 : -1;
	}
	st.st_dev = static_cast<dev_t>(info.lo_device);
	st.st_ino = static_cast<ino_t>(info.lo_inode);
	return 0;
}

// Whether the two open descriptors are one file, so that writing the one
// overwrites the other while it is read: the same inode (one path, a hard
// or a symbolic link), one device under two names, or a loop device and the
// file behind it, or two loop devices over one file. -1, with errno set,
// when a loop device cannot say which file it is over.
static int sameFile(int srcFd, const struct stat &srcSt, int dstFd,
                    const struct stat &dstSt)
{
	if (sameInode(srcSt, dstSt)) {
		return 1;
	}
	const mode_t type = srcSt.st_mode & S_IFMT;
	if ((type == S_IFBLK || type == S_IFCHR) &&
	    type == (dstSt.st_mode & S_IFMT) &&
	    srcSt.st_rdev == dstSt.st_rdev) {
		return 1;
	}
	struct stat srcFile = srcSt;
	struct stat dstFile = dstSt;
	if (toBackingFile(srcFd, srcFile) == -1 ||
	    toBackingFile(dstFd, dstFile) == -1) {
		return -1;
	}
	if (sameInode(srcFile, dstSt) || sameInode(srcSt, dstFile) ||
	    sameInode(srcFile, dstFile)) {
		return 1;
	}
	return 0;
}

int main(int argc, char *argv[])
{
	// Both texts go out without a line end. Standard output is made
	// unbuffered first, so that printf writes the text at once with one
	// write instead of taking a buffer from the heap for it.
	if (argc == 1) {
		static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
		std::printf("%s", usage);
		std::exit(0);
	}
	// Also covers argc 0, an empty argument vector.
	if (argc <= 2) {
		static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
		std::printf("%s", countMsg);
		std::exit(1);
	}

	// Standard error is given its byte orientation before any report. An
	// unoriented stream makes perror write through a second stream on a
	// copy of the descriptor, which takes memory from the heap whenever
	// standard error is open for reading and writing, as a terminal is.
	static_cast<void>(std::fwide(stderr, -1));

	// Descriptors 0, 1 and 2 must be open before any file is: a file that
	// took the number of a closed standard error would get every report in
	// its bytes. One poll tells which are closed; each is opened onto
	// /dev/null, lowest first, since open takes the lowest free number. A
	// report that then goes to /dev/null is lost, but the status still
	// tells.
	std::array<pollfd, 3> stdFds {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
	if (poll(stdFds.data(), stdFds.size(), 0) == -1) {
		std::perror("poll");
		std::exit(1);
	}
	for (const pollfd &p : stdFds) {
		if ((p.revents & POLLNVAL) != 0 &&
		    open(devNull, O_RDWR) == -1) {
			std::perror("open");
			std::exit(1);
		}
	}

	// The offset is read like atoi, but in 64 bits: blanks, a sign, then
	// digits up to the first non-digit; no digits give 0. A value beyond
	// the 64-bit range is clamped to it, never wrapped round to a small
	// one. A negative offset is refused here, as the seek would refuse it,
	// so that no file is made or emptied for it.
	off_t dstOffset = 0;
	if (argc > 3) {
		dstOffset =
		    static_cast<off_t>(std::strtoll(argv[3], nullptr, decimal));
	}
	if (dstOffset < 0) {
		errno = EINVAL;
		std::perror("lseek");
		std::exit(1);
	}

	const int srcFd = open(argv[1], O_RDONLY);
	if (srcFd == -1) {
		std::perror("open");
		std::exit(1);
	}
	struct stat srcSt {};
	if (fstat(srcFd, &srcSt) == -1) {
		std::perror("fstat");
		std::exit(1);
	}

	// The first block is read before the destination is opened: a source
	// that cannot be read at all (a directory, an I/O error) must not cost
	// the destination what it holds, nor make one.
	std::array<char, bufSize> buf;
	ssize_t n = read(srcFd, buf.data(), buf.size());
	if (n < 0) {
		std::perror("read");
		std::exit(1);
	}

	// The destination is opened, or made with 0644 less the umask, but not
	// emptied yet; an existing file keeps its mode. The failure is reported
	// under "creat", the call that both makes and empties a file.
	const int dstFd = open(argv[2], O_WRONLY | O_CREAT, dstMode);
	if (dstFd == -1) {
		std::perror("creat");
		std::exit(1);
	}

	// Emptying the destination would lose the source when both are one
	// file. The open descriptors are compared, not the paths, so that
	// nothing can change between the check and the use.
	struct stat dstSt {};
	if (fstat(dstFd, &dstSt) == -1) {
		std::perror("fstat");
		std::exit(1);
	}
	const int same = sameFile(srcFd, srcSt, dstFd, dstSt);
	if (same == -1) {
		std::perror("ioctl");
		std::exit(1);
	}
	if (same == 1) {
		// Nothing is left to do if even the report cannot be written.
		static_cast<void>(std::fprintf(
		    stderr, "vastrel: '%s' and '%s' are the same file\n",
		    argv[1], argv[2]));
		std::exit(1);
	}

	// The seek is made even at offset 0, so that a destination that cannot
	// seek is reported. A pipe or a terminal refuses it; /dev/null and
	// /dev/zero take it and stay at 0, which is no more a position than a
	// pipe has, so a non-zero offset there is reported as one ("Illegal
	// seek"), not with whatever stale error number there is. At offset 0
	// the copy still goes on, since a stream starts at 0; at any other
	// offset the bytes would land in the wrong place, so nothing is
	// written.
	const off_t pos = lseek(dstFd, dstOffset, SEEK_SET);
	if (pos != dstOffset) {
		if (pos != -1) {
			errno = ESPIPE;
		}
		std::perror("lseek");
		if (dstOffset != 0) {
			std::exit(1);
		}
	}

	// Only now, open, known to be another file and positioned, is a
	// regular file emptied, so that a run refused or failed before this
	// point leaves it as it was. ftruncate leaves the position where the
	// seek put it. A file that is empty already, a new one above all, is
	// left alone: on ext4 a truncated file is flushed when it is closed.
	// Devices, pipes and terminals have nothing to empty.
	if (S_ISREG(dstSt.st_mode) && dstSt.st_size > 0 &&
	    ftruncate(dstFd, 0) == -1) {
		std::perror("ftruncate");
		std::exit(1);
	}

	while (n > 0) {
		// A write may take only part of the block (a pipe whose writer
		// is stopped and continued, a file at its size limit); the rest
		// goes out with further writes, so the next block lands right
		// after. A write that takes nothing would be tried again for
		// ever: it is taken for a full device. A failed write ends the
		// copy: every later block would land in the wrong place.
		for (ssize_t done = 0; done < n;) {
			const ssize_t w =
			    write(dstFd, buf.data() + done,
			          static_cast<std::size_t>(n - done));
			if (w == 0) {
				errno = ENOSPC;
			}
			if (w <= 0) {
				std::perror("write");
				std::exit(1);
			}
			done += w;
		}
		n = read(srcFd, buf.data(), buf.size());
		if (n < 0) {
			std::perror("read");
			std::exit(1);
		}
	}

	// What is written to a block device waits in the system's cache, and
	// a write-back that fails there is heard only by fsync: on a card or a
	// disk, status 0 must mean the bytes are on it. A file is left to the
	// system's write-back, as cp and dd leave it, so that a large copy does
	// not wait for the disk.
	if (S_ISBLK(dstSt.st_mode) && fsync(dstFd) == -1) {
		std::perror("fsync");
		std::exit(1);
	}

	// Some file systems (NFS, quotas) report a failed write-back only when
	// the file is closed. The source needs no close: the exit releases it.
	if (close(dstFd) == -1) {
		std::perror("close");
		std::exit(1);
	}
	std::exit(0);
}
