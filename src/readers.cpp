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
constexpr std::array<const char *, 4> procPaths {
    "/proc/self/mountinfo", "/proc/swaps", "/proc/partitions",
    "/proc/filesystems"};

struct Kept {
	bool read;
	bool readable;
	Table text;
};

// What the readers keep: the note of the last look that could not tell,
// the tables of /proc, and the buffers of two readers.
struct Tables {
	Blindness blindness;
	std::array<Kept, procPaths.size()> kept;
	Folder firstEntries;
	Path ancestor; // a folder above a path not there
};
constinit Tables tables {};

// The file system a path of /proc or /sys must lie on; 0 for another path.
std::uint32_t kernelFs(std::string_view path)
{
	if (path.starts_with("/proc/")) {
		return PROC_SUPER_MAGIC;
	}
	return path.starts_with("/sys/") ? SYSFS_MAGIC : 0;
}

bool isOn(int fd, std::uint32_t fs)
{
	struct statfs st {};
	return fstatfs(fd, &st) == 0 &&
	       static_cast<std::uint32_t>(st.f_type) == fs;
}

// Copies a text into a Name, cut where it does not fit.
void copyName(std::string_view from, Name &to)
{
	const std::size_t n = std::min(from.size(), to.size() - 1);
	std::copy_n(from.data(), n, to.data());
	to[n] = '\0';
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
	// An empty folder mounted over /sys shows nothing.
	Path &up = tables.ancestor;
	copyName(path, up);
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

// A device number of its two decimal halves.
bool device(std::string_view majText, std::string_view minText, dev_t &dev)
{
	std::uint64_t maj = 0;
	std::uint64_t min = 0;
	if (!decimal(majText, maj) || !decimal(minText, min) ||
	    maj > UINT32_MAX || min > UINT32_MAX) {
		return false;
	}
	dev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
	return true;
}

template <auto parse, typename Row> bool rowOf(std::string_view &at, Row &row)
{
	std::string_view line;
	while (nextLine(at, line)) {
		if (parse(line, row)) {
			return true;
		}
	}
	return false;
}

} // namespace

void noteBlind(Blind blind, int err, const char *name)
{
	tables.blindness.blind = blind;
	tables.blindness.err = err;
	copyName(name, tables.blindness.name);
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

void forgetBlindness()
{
	tables.blindness.blind = Blind::none;
}

const Blindness &blindness()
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

// A read that fills the buffer is taken as one that does not fit.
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

// Each table has a heading, so that even an empty one reads.
bool procTable(Proc table, std::string_view &at)
{
	const auto i = static_cast<std::size_t>(table);
	Kept &t = tables.kept[i];
	if (!t.read) {
		t.read = true;
		t.readable = readText(procPaths[i], t.text);
	}
	at = t.readable ? std::string_view(t.text.data()) : std::string_view();
	return t.readable;
}

bool openFolder(const char *dir, Folder &f)
{
	f.fd = openKernel(dir, O_RDONLY | O_DIRECTORY);
	f.n = 0;
	f.at = 0;
	return f.fd != -1;
}

const char *nextEntry(Folder &f)
{
	for (;;) {
		if (f.at < f.n) {
			const auto *e = reinterpret_cast<const dirent64 *>(
			    f.buf.data() + f.at);
			f.at += e->d_reclen;
			if (e->d_name[0] != '.') {
				return static_cast<const char *>(e->d_name);
			}
			continue;
		}
		f.n = getdents64(f.fd, f.buf.data(), f.buf.size());
		f.at = 0;
		if (f.n <= 0) {
			return nullptr;
		}
	}
}

Look closeFolder(Folder &f, Look look)
{
	static_cast<void>(close(f.fd));
	return f.n < 0 ? Look::cannotTell : look;
}

Look firstEntry(const char *dir, Path &name)
{
	Folder &f = tables.firstEntries;
	if (!openFolder(dir, f)) {
		return Look::cannotTell;
	}
	const char *entry = nextEntry(f);
	if (entry != nullptr) {
		copyName(entry, name);
	}
	return closeFolder(f, entry != nullptr ? Look::found : Look::none);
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
	return colon != std::string_view::npos &&
	       device(slice(text, 0, colon), slice(text, colon + 1), dev);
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
	const std::string_view maj = nextField(line);
	const std::string_view min = nextField(line);
	static_cast<void>(nextField(line));
	p.name = nextField(line);
	return device(maj, min, p.dev) && !p.name.empty();
}

bool nextRow(std::string_view &at, Mount &m)
{
	return rowOf<parseMount>(at, m);
}

bool nextRow(std::string_view &at, Swap &s)
{
	return rowOf<parseSwap>(at, s);
}

bool nextRow(std::string_view &at, Partition &p)
{
	return rowOf<parsePartition>(at, p);
}

bool shows(const struct stat &st, const Object &o)
{
	switch (o.kind) {
	case Kind::block:
		return S_ISBLK(st.st_mode) && st.st_rdev == o.dev;
	case Kind::fileSystem:
		return st.st_dev == o.dev;
	default:
		return st.st_dev == o.dev && st.st_ino == o.ino;
	}
}

int openAs(const char *path, int flags, const Object &o)
{
	const int fd = open(path, flags | O_CLOEXEC);
	struct stat st {};
	if (fd != -1 && (fstat(fd, &st) == -1 || !shows(st, o))) {
		static_cast<void>(close(fd));
		errno = ENODEV;
		return -1;
	}
	return fd;
}

int reopen(int fd, const Object &o, int flags)
{
	std::array<char, sizeof "/proc/self/fd/-2147483648"> self {};
	static_cast<void>(
	    std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd));
	return openAs(self.data(), flags, o);
}

std::string_view nextOption(std::string_view &at)
{
	const std::size_t comma = at.find(',');
	const std::string_view option = slice(at, 0, comma);
	at = comma == std::string_view::npos ? std::string_view()
	                                     : slice(at, comma + 1);
	return option;
}
