// SPDX-License-Identifier: MIT
//
// The faces of a file on an overlay. mountinfo names each overlay's layers
// in its super options; a file of the overlay is taken to the file of a
// layer by its path below the mount, and a file of a layer to the
// overlay's by its path below the layer, each name looked up as the
// overlay looks it up: the upper layer first, then each lower one in turn,
// no symbolic link followed, no mount crossed. A face found is known by its
// device and inode, and held open for the rest of the run, so that later
// looks at it go through that descriptor, never through a name again.

#include "overlay.hpp"

#include "readers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::string_view overlayType = "overlay";
constexpr std::string_view upperKey = "upperdir=";
constexpr std::string_view lowerKey = "lowerdir=";
constexpr std::string_view addedLowerKey = "lowerdir+=";
constexpr std::string_view dataKey = "datadir+=";
constexpr std::string_view deleted = " (deleted)";
constexpr unsigned described = STATX_TYPE | STATX_INO | STATX_MNT_ID;
constexpr std::uint64_t startsOn = UINT64_MAX; // the mount a look starts on
constexpr std::size_t maxFaces = 64;
constexpr std::size_t maxFolders = 256;
constexpr std::size_t maxOverlays = 512;
constexpr std::size_t selfSize = 32;

struct Face {
	Object object;
	int fd;
};

// A folder above a file, with the length of its path in the file's path
// ("/" the root's, 0): what follows is the file's path below that folder.
struct Folder {
	dev_t dev;
	ino_t ino;
	std::size_t length;
};

// The faces held for the run; and what a look fills: the folders above a
// file, the overlays looked in, the file's path, a layer's folder for each
// of the two walks of layers that may run at once, and a mount's point,
// root or a path below it.
struct Tables {
	Bounded<Face, maxFaces> held;
	Bounded<Folder, maxFolders> folders;
	Bounded<dev_t, maxOverlays> done;
	Path path;
	Path layer;
	Path shownLayer;
	Path mount;
};
Tables tables;

// A line of mountinfo: its mount's id, and the rest.
struct Line {
	std::uint64_t id;
	Mount m;
};

// What a name leads to, looked up in a layer or below a mount point: a
// regular file; nothing; something else in its way (a whiteout, a symbolic
// link, a file where a folder should be, a folder), which hides the layers
// under it; or what cannot be told.
enum class Entry { file, absent, other, unseen };

// What fd is open on: its type, device, inode and mount.
bool describe(int fd, struct statx &sx)
{
	return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, described,
	             &sx) == 0 &&
	       (sx.stx_mask & described) == described;
}

Object fileOf(const struct statx &sx)
{
	return {Kind::file, makedev(sx.stx_dev_major, sx.stx_dev_minor),
	        static_cast<ino_t>(sx.stx_ino)};
}

// The path of what fd is open on, as this process sees it; false where it
// has none here (deleted, or out of this process's root).
bool pathOf(int fd, Path &path)
{
	std::array<char, selfSize> self {};
	static_cast<void>(
	    std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd));
	const ssize_t n = readlink(self.data(), path.data(), path.size());
	if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
		return false;
	}
	path[static_cast<std::size_t>(n)] = '\0';
	const std::string_view p(path.data(), static_cast<std::size_t>(n));
	return p.starts_with('/') && !p.ends_with(deleted);
}

// The next line of mountinfo that is an overlay's, moving at past it.
bool nextOverlay(std::string_view &at, Line &l)
{
	std::string_view text;
	while (nextLine(at, text)) {
		std::string_view rest = text;
		if (decimal(nextField(rest), l.id) && parseMount(text, l.m) &&
		    l.m.type == overlayType) {
			return true;
		}
	}
	return false;
}

bool anyOverlay(std::string_view at)
{
	Line l {};
	return nextOverlay(at, l);
}

// Looks rel ("/a/b"; "" for at itself) up from at (-1 for a folder that
// could not be opened), which is closed here, as an overlay looks a name
// up in a layer: every component on the mount whose id is mnt, or on at's
// own for startsOn, no symbolic link followed. A file found is left open
// in fd.
Entry lookUp(int at, std::string_view rel, std::uint64_t mnt, int &fd)
{
	std::array<char, NAME_MAX + 1> name {};
	struct statx sx {};
	Entry e = Entry::unseen;
	while (at != -1 && describe(at, sx)) {
		mnt = mnt == startsOn ? sx.stx_mnt_id : mnt;
		if (sx.stx_mnt_id != mnt) {
			break;
		}
		while (rel.starts_with('/')) {
			rel.remove_prefix(1);
		}
		if (rel.empty() || !S_ISDIR(sx.stx_mode)) {
			e = rel.empty() && S_ISREG(sx.stx_mode) ? Entry::file
			                                        : Entry::other;
			break;
		}
		const std::string_view part = slice(rel, 0, rel.find('/'));
		rel.remove_prefix(part.size());
		if (part.size() >= name.size()) {
			break;
		}
		std::copy_n(part.data(), part.size(), name.data());
		name[part.size()] = '\0';
		const int next =
		    openat(at, name.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
		if (next == -1) {
			e = errno == ENOENT ? Entry::absent : Entry::unseen;
			break;
		}
		static_cast<void>(close(at));
		at = next;
	}
	if (e == Entry::file) {
		fd = at;
	} else if (at != -1) {
		static_cast<void>(close(at));
	}
	return e;
}

// A layer's folder, opened to look in; -1 for a path that is not absolute,
// which is relative to where the overlay was mounted from, not known here.
int openLayer(const Path &dir)
{
	return dir[0] == '/'
	           ? open(dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)
	           : -1;
}

// A value as the overlay reads upperdir= and the items of lowerdir=: a
// backslash takes the next character as it is. The value may lie in path
// itself, as each character is read before it can be written over.
bool unslash(std::string_view value, Path &path)
{
	std::size_t n = 0;
	for (std::size_t i = 0; i < value.size(); ++i, ++n) {
		if (value[i] == '\\' && i + 1 < value.size()) {
			++i;
		}
		if (n + 1 >= path.size()) {
			return false;
		}
		path[n] = value[i];
	}
	path[n] = '\0';
	return n > 0;
}

// Whether every file of the overlay lies at the same path in its layer:
// data-only layers and metacopy keep a file's bytes elsewhere, and renamed
// folders (redirect_dir=on) keep their files under their old names.
bool mapped(std::string_view options)
{
	while (!options.empty()) {
		const std::string_view o = nextOption(options);
		if (o.starts_with(dataKey) || o == "metacopy=on" ||
		    o == "redirect_dir=on" ||
		    (o.starts_with(lowerKey) &&
		     o.find("::") != std::string_view::npos)) {
			return false;
		}
	}
	return true;
}

// The folder of an overlay's layer n, the upper one first, each name with
// the escapes of mountinfo and of the overlay undone: lowerdir= lists them
// split by ':', it and upperdir= escaping each by a backslash; lowerdir+=
// names one as it is. Found; none past the last one; cannotTell for a name
// that does not fit.
Look layer(std::string_view options, std::size_t n, Path &dir)
{
	for (const std::string_view first : {upperKey, lowerKey}) {
		for (std::string_view at = options; !at.empty();) {
			const std::string_view o = nextOption(at);
			const bool added =
			    first == lowerKey && o.starts_with(addedLowerKey);
			const std::string_view key =
			    added ? addedLowerKey : first;
			if (!o.starts_with(key)) {
				continue;
			}
			if (!unescape(slice(o, key.size()), dir)) {
				return Look::cannotTell;
			}
			for (std::string_view list = dir.data();
			     !list.empty();) {
				std::size_t end =
				    key == lowerKey ? 0 : list.size();
				while (end < list.size() && list[end] != ':') {
					end += list[end] == '\\' ? 2U : 1U;
				}
				if (n-- == 0) {
					return added || unslash(
					                    slice(list, 0, end),
					                    dir)
					           ? Look::found
					           : Look::cannotTell;
				}
				list = slice(list, end + 1);
			}
			if (key == upperKey) {
				break;
			}
		}
	}
	return Look::none;
}

// The file an overlay shows at rel: its upper layer's, or else the first
// lower layer's that has the name.
Entry shown(std::string_view options, std::string_view rel, int &fd)
{
	Path &dir = tables.shownLayer;
	Look next = Look::none;
	for (std::size_t n = 0; (next = layer(options, n, dir)) == Look::found;
	     ++n) {
		const Entry e = lookUp(openLayer(dir), rel, startsOn, fd);
		if (e != Entry::absent) {
			return e;
		}
	}
	return next == Look::none ? Entry::absent : Entry::unseen;
}

// path below a folder at ("/" or "/sub"), as a path from that folder;
// false where path is not below it.
bool below(std::string_view at, std::string_view path, std::string_view &rel)
{
	if (at != "/" && (!path.starts_with(at) || (path.size() > at.size() &&
	                                            path[at.size()] != '/'))) {
		return false;
	}
	rel = slice(path, at == "/" ? 0 : at.size());
	return true;
}

// Keeps a face found, open as fd (O_PATH): read-only where it opens so,
// for the looks that read it; and adds it to the list once from first on.
Look keep(const Object &o, int fd, Links &list, std::size_t first)
{
	struct statx sx {};
	const bool seen = describe(fd, sx);
	const Object face = fileOf(sx);
	if (!seen || same(face, o) || faceDescriptor(face) != -1) {
		static_cast<void>(close(fd));
		if (!seen || same(face, o)) {
			return seen ? Look::none : Look::cannotTell;
		}
	} else {
		int readFd = -1;
		const Look r =
		    reopen(fd, O_RDONLY | O_NOCTTY | O_NONBLOCK, face, readFd);
		if (r == Look::found) {
			static_cast<void>(close(fd));
			fd = readFd;
		}
		if (r == Look::cannotTell || !tables.held.push({face, fd})) {
			static_cast<void>(close(fd));
			return Look::cannotTell;
		}
	}
	for (std::size_t i = first; i < list.count; ++i) {
		if (same(list.item[i].object, face)) {
			return Look::found;
		}
	}
	return list.push({face, Step::face, {0, toEnd}}) ? Look::found
	                                                 : Look::cannotTell;
}

// The file at path, on the overlay mount whose id is mnt: the file of a
// layer it shows, left open in fd.
Look layerFileAt(std::string_view table, std::string_view path,
                 std::uint64_t mnt, int &fd)
{
	Path &rel = tables.mount;
	Line l {};
	bool found = false;
	while (!found && nextOverlay(table, l)) {
		found = l.id == mnt;
	}
	std::string_view tail;
	if (!found || !mapped(l.m.options) || !unescape(l.m.mountPoint, rel) ||
	    !below(rel.data(), path, tail) || !unescape(l.m.root, rel)) {
		return Look::cannotTell;
	}
	// The file's path from the root of the layers: the mount's root, and
	// the path below its mount point.
	const std::string_view root = rel.data();
	const std::size_t n = root == "/" ? 0 : root.size();
	if (n + tail.size() >= rel.size()) {
		return Look::cannotTell;
	}
	std::copy_n(tail.data(), tail.size(), rel.begin() + n);
	rel[n + tail.size()] = '\0';
	return shown(l.m.options, rel.data(), fd) == Entry::file
	           ? Look::found
	           : Look::cannotTell;
}

// The folders above the file at path, which is absolute.
bool foldersAbove(Path &path)
{
	tables.folders.count = 0;
	for (std::size_t end = std::strlen(path.data()); end > 0;) {
		end = std::string_view(path.data(), end).rfind('/');
		const std::size_t cut = end == 0 ? 1 : end;
		const char c = path[cut];
		path[cut] = '\0';
		struct stat st {};
		const bool seen = stat(path.data(), &st) == 0;
		path[cut] = c;
		if (!seen ||
		    !tables.folders.push({st.st_dev, st.st_ino, end})) {
			return false;
		}
	}
	return true;
}

// Whether the layer's folder dir is one of the folders above a file: found,
// with the length of its path in the file's; cannotTell where it cannot be
// opened.
Look folderAbove(const Path &dir, std::size_t &length)
{
	const int fd = openLayer(dir);
	struct stat st {};
	const bool seen = fd != -1 && fstat(fd, &st) == 0;
	if (fd != -1) {
		static_cast<void>(close(fd));
	}
	for (const Folder &f : tables.folders) {
		if (seen && f.dev == st.st_dev && f.ino == st.st_ino) {
			length = f.length;
			return Look::found;
		}
	}
	return seen ? Look::none : Look::cannotTell;
}

// The file of the overlay m that shows o, which lies at rel in one of its
// layers, left open in fd: none where another file stands in its way (an
// upper file hides a lower one); where it does show o, its file at a mount
// of that overlay here. Any mount of it shows the same file; one covered by
// another mount, or whose path leads elsewhere, is passed over.
Look overlayFileAt(const Object &o, const Mount &m, std::string_view rel,
                   int &fd)
{
	Path &spot = tables.mount;
	const Entry e = shown(m.options, rel, fd);
	if (e != Entry::file) {
		return e == Entry::unseen ? Look::cannotTell : Look::none;
	}
	struct statx sx {};
	const bool seen = describe(fd, sx);
	static_cast<void>(close(fd));
	if (!seen || !same(fileOf(sx), o)) {
		return seen ? Look::none : Look::cannotTell;
	}
	bool shows = false;
	std::string_view table;
	if (!mountLines(table)) {
		return Look::cannotTell;
	}
	Line l {};
	while (nextOverlay(table, l)) {
		std::string_view inMount;
		if (l.m.dev != m.dev || !unescape(l.m.root, spot) ||
		    !below(spot.data(), rel, inMount)) {
			continue;
		}
		shows = true;
		const int at = unescape(l.m.mountPoint, spot)
		                   ? open(spot.data(), O_PATH | O_CLOEXEC)
		                   : -1;
		const Entry there = lookUp(at, inMount, l.id, fd);
		if (there == Entry::file) {
			return Look::found;
		}
		// The overlay shows it, but not there: it changed meanwhile.
		if (there != Entry::unseen) {
			return Look::cannotTell;
		}
	}
	return shows ? Look::cannotTell : Look::none;
}

// o, at path, as a file of a layer: the files of the overlays here that
// show it; cannotTell where a layer cannot be reached, as it may hold o.
Look overlayFilesOf(const Object &o, std::string_view table, Path &path,
                    Links &list)
{
	Bounded<dev_t, maxOverlays> &done = tables.done;
	const std::size_t first = list.count;
	done.count = 0;
	if (!foldersAbove(path)) {
		return Look::cannotTell;
	}
	Look look = Look::none;
	Line l {};
	while (nextOverlay(table, l)) {
		if (std::find(done.begin(), done.end(), l.m.dev) !=
		    done.end()) {
			continue;
		}
		if (!done.push(l.m.dev)) {
			return Look::cannotTell;
		}
		Look next = Look::none;
		for (std::size_t n = 0;
		     (next = layer(l.m.options, n, tables.layer)) ==
		     Look::found;
		     ++n) {
			std::size_t length = 0;
			int fd = -1;
			Look at = folderAbove(tables.layer, length);
			// In two layers at once (one inside the other), it may
			// show at two paths.
			if (at == Look::found) {
				at = mapped(l.m.options)
				         ? overlayFileAt(
				               o, l.m,
				               slice(path.data(), length), fd)
				         : Look::cannotTell;
			}
			at = at == Look::found ? keep(o, fd, list, first) : at;
			if (at == Look::cannotTell) {
				return at;
			}
			look = at == Look::found ? at : look;
		}
		if (next == Look::cannotTell) {
			return next;
		}
	}
	return look;
}

} // namespace

Look layerFace(const Object &o, int fd, Links &list)
{
	// An overlay's files have numbers of no device.
	if (o.kind != Kind::file || major(o.dev) != 0) {
		return Look::none;
	}
	const int held = fd != -1 ? fd : faceDescriptor(o);
	const int by = held != -1 ? held : backingFile(o);
	std::string_view table;
	struct statfs fs {};
	struct statx sx {};
	int layerFd = -1;
	Look look = Look::cannotTell;
	if (by == -1 || fstatfs(by, &fs) != 0) {
		// Nothing to look at it by: none only without an overlay.
		look = mountLines(table) && !anyOverlay(table)
		           ? Look::none
		           : Look::cannotTell;
	} else if (static_cast<std::uint32_t>(fs.f_type) !=
	           OVERLAYFS_SUPER_MAGIC) {
		look = Look::none;
	} else if (mountLines(table) && pathOf(by, tables.path) &&
	           describe(by, sx) &&
	           layerFileAt(table, tables.path.data(), sx.stx_mnt_id,
	                       layerFd) == Look::found) {
		look = keep(o, layerFd, list, list.count);
	}
	if (by != held) {
		static_cast<void>(close(by));
	}
	return look;
}

Look overlayFaces(const Object &o, int fd, Links &list)
{
	std::string_view table;
	if (o.kind != Kind::file) {
		return Look::none;
	}
	if (!mountLines(table)) {
		return Look::cannotTell;
	}
	if (!anyOverlay(table)) {
		return Look::none;
	}
	const int held = fd != -1 ? fd : faceDescriptor(o);
	const int by = held != -1 ? held : backingFile(o);
	const Look look = by != -1 && pathOf(by, tables.path)
	                      ? overlayFilesOf(o, table, tables.path, list)
	                      : Look::cannotTell;
	if (by != held) {
		static_cast<void>(close(by));
	}
	return look;
}

int faceDescriptor(const Object &o)
{
	for (const Face &f : tables.held) {
		if (same(f.object, o)) {
			return f.fd;
		}
	}
	return -1;
}
