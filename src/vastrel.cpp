// SPDX-License-Identifier: MIT
//
// vastrel: copy the bytes of one file into another, from a byte offset of
// the destination.
//
//	vastrel <srcFile> <dstFile> [<dstOffset>]
//
// The source is read from its first byte to its end. The destination is
// created, or emptied when it exists (a device is neither: it keeps its size
// and every byte outside the copied range), and the source's bytes are
// written into it from byte <dstOffset> (0 when none is given); the bytes
// before the offset read as zeros, and form a hole where the file system
// allows. Every failed system call is reported on standard error under its
// own name. The exit status is 0 only when every source byte landed where it
// was asked to, and 1 otherwise.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= sizeof(std::int64_t),
              "offsets beyond 2 GiB need a 64-bit off_t");

constexpr const char *usage = "vastrel <srcFile> <dstFile> [<dstOffset>]";
constexpr const char *countMsg = "Incorect number of arguments!";
constexpr std::size_t bufSize = 8192;
constexpr mode_t dstMode = 0644;
constexpr int decimal = 10;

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

	// The offset is read like atoi, but in 64 bits: blanks, a sign, then
	// digits up to the first non-digit; no digits give 0. A value beyond
	// the 64-bit range is clamped to it, so the seek or the write fails and
	// says so, rather than the data landing somewhere else.
	off_t dstOffset = 0;
	if (argc > 3) {
		dstOffset =
		    static_cast<off_t>(std::strtoll(argv[3], nullptr, decimal));
	}

	// The source is opened first, so that a source that cannot be opened
	// leaves the destination as it was.
	const int srcFd = open(argv[1], O_RDONLY);
	if (srcFd == -1) {
		std::perror("open");
		std::exit(1);
	}

	// Creating the destination empties it, so when both name the same file
	// (the same path, a hard link or a symbolic link) the source would be
	// lost before a byte of it is read. A destination that does not exist
	// yet cannot be the source; any other reason stat fails is met and
	// reported by creat below.
	struct stat srcSt {};
	if (fstat(srcFd, &srcSt) == -1) {
		std::perror("fstat");
		std::exit(1);
	}
	struct stat dstSt {};
	if (stat(argv[2], &dstSt) == 0 && dstSt.st_dev == srcSt.st_dev &&
	    dstSt.st_ino == srcSt.st_ino) {
		// Nothing is left to do if even standard error is gone.
		static_cast<void>(std::fprintf(
		    stderr, "vastrel: '%s' and '%s' are the same file\n",
		    argv[1], argv[2]));
		std::exit(1);
	}

	// The first block is read before the destination is touched: a source
	// that cannot be read at all (a directory, an I/O error) must not cost
	// the destination what it holds.
	std::array<char, bufSize> buf;
	ssize_t n = read(srcFd, buf.data(), buf.size());
	if (n < 0) {
		std::perror("read");
		std::exit(1);
	}

	// A new file gets 0644 less the umask; an existing one keeps its mode.
	// A block device is not emptied: it keeps its size and its bytes.
	const int dstFd = creat(argv[2], dstMode);
	if (dstFd == -1) {
		std::perror("creat");
		std::exit(1);
	}

	// The seek is made even at offset 0, so that a destination that cannot
	// seek is reported. A pipe or a terminal refuses it; /dev/null and
	// /dev/zero take it and stay at 0, which is no more a position than a
	// pipe has, so it is reported as one ("Illegal seek"), not with
	// whatever stale error number there is. At offset 0 the copy still goes
	// on, since a stream starts at 0; at any other offset the bytes would
	// land in the wrong place, so nothing is written. A result of -1 is a
	// failure even when -1 is the offset asked for.
	const off_t pos = lseek(dstFd, dstOffset, SEEK_SET);
	if (pos == -1 || pos != dstOffset) {
		if (pos != -1) {
			errno = ESPIPE;
		}
		std::perror("lseek");
		if (dstOffset != 0) {
			std::exit(1);
		}
	}

	while (n > 0) {
		// A write may take only part of the block (a pipe whose writer
		// is stopped and continued, a file at its size limit); the rest
		// goes out with further writes, so the next block lands right
		// after. A failed write ends the copy: every later block would
		// land in the wrong place.
		for (ssize_t done = 0; done < n;) {
			const ssize_t w =
			    write(dstFd, buf.data() + done,
			          static_cast<std::size_t>(n - done));
			if (w < 0) {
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

	// Some file systems (NFS, quotas) report a failed write-back only when
	// the file is closed. The source needs no close: the exit releases it.
	if (close(dstFd) == -1) {
		std::perror("close");
		std::exit(1);
	}
	std::exit(0);
}
