// SPDX-License-Identifier: MIT
//
// Whether a file is the image of an erofs mounted straight from it: the
// kernel reads such a file as the file system's device, and no table names
// it by its inode. The image's uuid gives the fsid the kernel gives that
// erofs; each erofs mounted from a file here is asked for its fsid through
// its mount point, and /sys/fs/erofs counts those mounted anywhere, so that
// one out of sight cannot be taken for none.

#include "erofs.hpp"

#include "readers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Where an image keeps its magic and its uuid.
constexpr off_t superAt = 1024;
constexpr std::uint32_t erofsMagic = 0xE0F5E1E2;
constexpr std::size_t uuidAt = 48;
constexpr std::size_t uuidSize = 16;
constexpr std::size_t maxSeen = 512;
constexpr std::size_t classPathSize = 256;

struct Tables {
	Folder instances;                // the folders of /sys/fs/erofs
	std::array<dev_t, maxSeen> seen; // erofs mounted from files here
};
constinit Tables tables {};

// Whether the kernel has erofs, as /proc/filesystems lists it.
Look erofsKnown()
{
	std::string_view at;
	std::string_view line;
	if (!procTable(Proc::filesystems, at)) {
		return Look::cannotTell;
	}
	while (nextLine(at, line)) {
		std::string_view field;
		std::string_view last;
		while (!(field = nextField(line)).empty()) {
			last = field;
		}
		if (last == "erofs") {
			return Look::found;
		}
	}
	return Look::none;
}

// How many erofs of the machine are mounted straight from a file: each has
// a folder in /sys/fs/erofs, named after its device where it has one. -1
// when it cannot be told.
int fileBacked()
{
	Folder &f = tables.instances;
	if (!openFolder("/sys/fs/erofs", f)) {
		// Not there: none only while the kernel has no erofs at all.
		return errno == ENOENT && erofsKnown() == Look::none ? 0 : -1;
	}
	int n = 0;
	while (const char *name = nextEntry(f)) {
		std::array<char, classPathSize> dev {};
		if (std::strcmp(name, "features") == 0 ||
		    (fits(std::snprintf(dev.data(), dev.size(),
		                        "/sys/class/block/%s", name),
		          dev) &&
		     access(dev.data(), F_OK) == 0)) {
			continue;
		}
		++n;
	}
	return closeFolder(f, Look::none) == Look::none ? n : -1;
}

// The fsid statfs gives an erofs that has no device: its uuid, folded as
// the kernel folds it. none when the file is no erofs image.
Look imageFsid(int fd, fsid_t &fsid)
{
	std::array<unsigned char, uuidAt + uuidSize> sb {};
	const ssize_t n = pread(fd, sb.data(), sb.size(), superAt);
	if (n == -1) {
		return Look::cannotTell;
	}
	std::uint32_t magic = 0;
	std::memcpy(&magic, sb.data(), sizeof magic);
	if (n != static_cast<ssize_t>(sb.size()) || magic != erofsMagic) {
		return Look::none;
	}
	std::array<std::uint32_t, 4> u {};
	std::memcpy(u.data(), sb.data() + uuidAt, uuidSize);
	fsid.__val[0] = static_cast<int>(u[0] ^ u[2]);
	fsid.__val[1] = static_cast<int>(u[1] ^ u[3]);
	return Look::found;
}

// Whether an erofs mounted from a file here has this fsid (none given:
// just count them), where, and by what path; nSeen counts those here.
Look mountedHere(const fsid_t *image, Reason *why, Name *path,
                 std::size_t &nSeen)
{
	std::array<dev_t, maxSeen> &seen = tables.seen;
	std::string_view at;
	Mount m {};
	nSeen = 0;
	if (!procTable(Proc::mounts, at)) {
		return Look::cannotTell;
	}
	while (nextRow(at, m)) {
		if (m.type != "erofs" || major(m.dev) != 0) {
			continue;
		}
		dev_t *end = seen.data() + nSeen;
		if (std::find(seen.data(), end, m.dev) == end) {
			if (nSeen == seen.size()) {
				return Look::cannotTell;
			}
			seen[nSeen++] = m.dev;
		}
		if (image == nullptr) {
			continue;
		}
		// The mount point may be covered by another mount since.
		struct statfs fs {};
		const int point = unescape(m.mountPoint, why->text)
		                      ? openAs(why->text.data(), O_PATH,
		                               {Kind::fileSystem, m.dev, 0})
		                      : -1;
		const bool visible = point != -1 && fstatfs(point, &fs) == 0;
		if (point != -1) {
			static_cast<void>(close(point));
		}
		if (!visible) {
			return Look::cannotTell;
		}
		if (fs.f_fsid.__val[0] == image->__val[0] &&
		    fs.f_fsid.__val[1] == image->__val[1]) {
			why->why = Why::mounted;
			return unescape(m.source, *path) ? Look::found
			                                 : Look::cannotTell;
		}
	}
	return Look::none;
}

} // namespace

Look fileBackedMounts()
{
	std::size_t seen = 0;
	const Look listed = mountedHere(nullptr, nullptr, nullptr, seen);
	const int n = fileBacked();
	if (listed == Look::cannotTell || n < 0) {
		return Look::cannotTell;
	}
	return seen > 0 || n > 0 ? Look::found : Look::none;
}

// cannotTell when an erofs mounted from a file cannot be looked at, here or
// in another mount namespace, or when /sys/fs/erofs and the mounts here do
// not agree.
Look erofsImage(int readFd, Reason &why, Name &path)
{
	std::size_t seen = 0;
	const Look listed = mountedHere(nullptr, nullptr, nullptr, seen);
	const int instances = fileBacked();
	if (listed == Look::none && seen == 0 && instances == 0) {
		return Look::none;
	}
	fsid_t image {};
	const Look isImage =
	    readFd == -1 ? Look::cannotTell : imageFsid(readFd, image);
	if (isImage != Look::found) {
		return isImage;
	}
	const Look here = mountedHere(&image, &why, &path, seen);
	if (here == Look::none && instances >= 0 &&
	    static_cast<std::size_t>(instances) != seen) {
		noteBlind(Blind::hiddenErofs, 0, "");
		return Look::cannotTell;
	}
	return here == Look::none && instances < 0 ? Look::cannotTell : here;
}
