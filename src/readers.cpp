// SPDX-License-Identifier: MIT
//
// The readers of what the kernel writes in /proc and /sys: each file is
// opened only where it lies on procfs or sysfs, read whole, and taken apart
// into numbers, names and the fields of a table's lines.

#include "readers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int base10 = 10;
constexpr int base8 = 8;
constexpr std::size_t escapeLength = 4; // "\040"

// The file system a path of /proc or /sys must lie on; 0 for another path.
std::uint32_t kernelFs(std::string_view path)
{
	if (path.starts_with("/proc/")) {
		return PROC_SUPER_MAGIC;
	}
	return path.starts_with("/sys/") ? SYSFS_MAGIC : 0;
}

// What the readers keep, in one place: the note of the last look that
// could not tell, and the folder a first entry is read from.
struct Tables {
	Blindness blindness;
	Dirents firstEntries;
	Path ancestor; // a folder above a path not there
};
Tables tables;

bool isOn(int fd, std::uint32_t fs)
{
	struct statfs st {};
	return fstatfs(fd, &st) == 0 &&
	       static_cast<std::uint32_t>(st.f_type) == fs;
}

// Reads a file whole into a buffer, ending it with a NUL; false when it
// cannot be read, is empty, or does not fit (a read that fills the buffer
// is taken as one that does not), errno saying which.
bool readWhole(const char *path, char *buf, std::size_t size)
{
	const int fd = openKernel(path, O_RDONLY);
	if (fd == -1) {
		return false;
	}
	std::size_t got = 0;
	ssize_t n = 0;
	while (got < size - 1 &&
	       (n = read(fd, buf + got, size - 1 - got)) > 0) {
		got += static_cast<std::size_t>(n);
	}
	// Only the open can say that the file is not there.
	const int err = n < 0      ? (errno == ENOENT ? EIO : errno)
	                : got == 0 ? ENODATA
	                           : EFBIG;
	static_cast<void>(close(fd));
	if (n < 0 || got == 0 || got == size - 1) {
		noteFailure(err, path);
		errno = err;
		return false;
	}
	buf[got] = '\0';
	return true;
}

bool isOctal(char c)
{
	return c >= '0' && c <= '7';
}

// Opens a path of /proc or /sys where it lies on procfs or sysfs; ENOENT
// only where the nearest folder above that is there does.
int openChecked(const char *path, int flags)
{
	const std::uint32_t fs = kernelFs(path);
	const int fd = open(path, flags | O_CLOEXEC);
	if (fd != -1 && (fs == 0 || isOn(fd, fs))) {
		return fd;
	}
	if (fd != -1) {
		static_cast<void>(close(fd));
		errno = EMEDIUMTYPE;
		return -1;
	}
	if (errno != ENOENT || fs == 0) {
		return -1;
	}
	// Not there, where the nearest folder above that is there is the
	// kernel's own: an empty folder mounted over /sys shows nothing.
	Path &up = tables.ancestor;
	const std::size_t n = std::min(std::strlen(path), up.size() - 1);
	std::copy_n(path, n, up.data());
	up[n] = '\0';
	for (char *slash = std::strrchr(up.data(), '/');
	     slash != nullptr && slash != up.data();
	     slash = std::strrchr(up.data(), '/')) {
		*slash = '\0';
		struct statfs st {};
		if (statfs(up.data(), &st) == 0) {
			errno = static_cast<std::uint32_t>(st.f_type) == fs
			            ? ENOENT
			            : EMEDIUMTYPE;
			return -1;
		}
		if (errno != ENOENT) {
			return -1;
		}
	}
	errno = EMEDIUMTYPE;
	return -1;
}

} // namespace

const dirent64 *nextEntry(int dirFd, Dirents &d)
{
	for (;;) {
		if (d.at < d.n) {
			const auto *e = reinterpret_cast<const dirent64 *>(
			    d.buf.data() + d.at);
			d.at += e->d_reclen;
			if (e->d_name[0] != '.') {
				return e;
			}
			continue;
		}
		d.n = getdents64(dirFd, d.buf.data(), d.buf.size());
		d.at = 0;
		if (d.n <= 0) {
			return nullptr;
		}
	}
}

void noteBlind(Blind blind, int err, const char *name)
{
	tables.blindness.blind = blind;
	tables.blindness.err = err;
	const std::size_t n =
	    std::min(std::strlen(name), tables.blindness.name.size() - 1);
	std::copy_n(name, n, tables.blindness.name.data());
	tables.blindness.name[n] = '\0';
}

void noteFailure(int err, const char *path)
{
	if (err == EMFILE || err == ENFILE) {
		noteBlind(Blind::tooManyFiles, err, "");
	} else if (err == EMEDIUMTYPE) {
		noteBlind(kernelFs(path) == PROC_SUPER_MAGIC ? Blind::noProc
		                                             : Blind::noSysfs,
		          err, "");
	} else {
		noteBlind(Blind::failed, err, path);
	}
}

void forgetBlind()
{
	tables.blindness.blind = Blind::none;
}

const Blindness &lastBlind()
{
	return tables.blindness;
}

int openKernel(const char *path, int flags)
{
	const int fd = openChecked(path, flags);
	if (fd == -1 && errno != ENOENT) {
		const int err = errno;
		noteFailure(err, path);
		errno = err;
	}
	return fd;
}

Look firstEntry(const char *dir, Path &name)
{
	const int dirFd = openKernel(dir, O_RDONLY | O_DIRECTORY);
	if (dirFd == -1) {
		return Look::cannotTell;
	}
	Dirents &d = tables.firstEntries;
	d = {};
	const dirent64 *e = nextEntry(dirFd, d);
	Look look = d.n < 0 ? Look::cannotTell : Look::none;
	if (e != nullptr) {
		const std::string_view entry =
		    static_cast<const char *>(e->d_name);
		const std::size_t n = std::min(entry.size(), name.size() - 1);
		std::copy_n(entry.data(), n, name.data());
		name[n] = '\0';
		look = Look::found;
	}
	static_cast<void>(close(dirFd));
	return look;
}

bool readAttr(const char *path, Attr &text)
{
	return readWhole(path, text.data(), text.size());
}

bool readPath(const char *path, Path &text)
{
	return readWhole(path, text.data(), text.size());
}

bool readTable(const char *path, Table &text)
{
	return readWhole(path, text.data(), text.size());
}

bool decimal(std::string_view text, std::uint64_t &value)
{
	text = chomp(text);
	// strtoull takes blanks and a sign, which sysfs never writes.
	if (text.empty() || text.size() >= attrSize || text[0] < '0' ||
	    text[0] > '9') {
		return false;
	}
	Attr copy {};
	std::copy_n(text.data(), text.size(), copy.data());
	char *stop = nullptr;
	errno = 0;
	value = std::strtoull(copy.data(), &stop, base10);
	return errno == 0 && *stop == '\0';
}

bool deviceNumber(std::string_view text, dev_t &dev)
{
	const std::size_t colon = text.find(':');
	std::uint64_t maj = 0;
	std::uint64_t min = 0;
	if (colon == std::string_view::npos ||
	    !decimal(slice(text, 0, colon), maj) ||
	    !decimal(slice(text, colon + 1), min) || maj > UINT32_MAX ||
	    min > UINT32_MAX) {
		return false;
	}
	dev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
	return true;
}

std::string_view chomp(std::string_view text)
{
	if (!text.empty() && text.back() == '\n') {
		text.remove_suffix(1);
	}
	return text;
}

std::string_view devName(std::string_view uevent)
{
	constexpr std::string_view key = "DEVNAME=";
	std::string_view line;
	while (nextLine(uevent, line)) {
		if (line.starts_with(key)) {
			return slice(line, key.size());
		}
	}
	return {};
}

bool unescape(std::string_view field, Path &path)
{
	std::size_t n = 0;
	for (std::size_t i = 0; i < field.size(); ++n) {
		if (n + 1 >= path.size()) {
			return false;
		}
		if (field[i] == '\\' && i + escapeLength <= field.size() &&
		    isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
		    isOctal(field[i + 3])) {
			path[n] =
			    static_cast<char>(((field[i + 1] - '0') * base8 +
			                       field[i + 2] - '0') *
			                          base8 +
			                      field[i + 3] - '0');
			i += escapeLength;
		} else {
			path[n] = field[i];
			++i;
		}
	}
	path[n] = '\0';
	return n > 0;
}

bool nextLine(std::string_view &at, std::string_view &line)
{
	if (at.empty()) {
		return false;
	}
	const std::size_t end = at.find('\n');
	line = slice(at, 0, end);
	at.remove_prefix(end == std::string_view::npos ? at.size() : end + 1);
	return true;
}

std::string_view nextField(std::string_view &line)
{
	const std::size_t start = line.find_first_not_of(" \t");
	if (start == std::string_view::npos) {
		line = {};
		return {};
	}
	line.remove_prefix(start);
	const std::size_t end = line.find_first_of(" \t");
	const std::string_view field = slice(line, 0, end);
	line.remove_prefix(end == std::string_view::npos ? line.size() : end);
	return field;
}

bool parseMount(std::string_view line, Mount &m)
{
	// ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE
	// SOURCE SUPEROPTIONS
	static_cast<void>(nextField(line));
	static_cast<void>(nextField(line));
	if (!deviceNumber(nextField(line), m.dev)) {
		return false;
	}
	m.root = nextField(line);
	m.mountPoint = nextField(line);
	std::string_view field;
	do {
		field = nextField(line);
	} while (!field.empty() && field != "-");
	m.type = nextField(line);
	m.source = nextField(line);
	m.options = nextField(line);
	return !m.mountPoint.empty() && !m.type.empty() && !m.source.empty();
}

bool parseSwap(std::string_view line, Swap &s)
{
	s.path = nextField(line);
	s.type = nextField(line);
	return s.path.starts_with('/') && !s.type.empty();
}

bool parsePartition(std::string_view line, Partition &p)
{
	std::uint64_t maj = 0;
	std::uint64_t min = 0;
	if (!decimal(nextField(line), maj) || !decimal(nextField(line), min) ||
	    maj > UINT32_MAX || min > UINT32_MAX) {
		return false;
	}
	static_cast<void>(nextField(line));
	p.name = nextField(line);
	p.dev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
	return !p.name.empty();
}

std::string_view nextOption(std::string_view &at)
{
	const std::size_t comma = at.find(',');
	const std::string_view option = slice(at, 0, comma);
	at = comma == std::string_view::npos ? std::string_view()
	                                     : slice(at, comma + 1);
	return option;
}

Look reopenToRead(int fd, const Object &o, int &readFd)
{
	constexpr std::size_t selfSize = 32; // "/proc/self/fd/" and a number
	std::array<char, selfSize> self {};
	static_cast<void>(
	    std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd));
	readFd =
	    open(self.data(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (readFd == -1) {
		return Look::none;
	}
	struct stat st {};
	if (fstat(readFd, &st) == 0 && st.st_dev == o.dev &&
	    st.st_ino == o.ino) {
		return Look::found;
	}
	static_cast<void>(close(readFd));
	readFd = -1;
	return Look::cannotTell;
}
