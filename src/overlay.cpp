// SPDX-License-Identifier: MIT
//
// The faces of a file on an overlay. mountinfo names each overlay's layers
// in its super options; a file of the overlay is taken to the file of a
// layer by its path below the mount, and a file of a layer to the
// overlay's by its path below the layer, each path taken within its file
// system (the mount's root, then the path below the mount point), so that
// any mount of a folder names the same file. Each name is looked up as the
// overlay looks it up: the upper layer first, then each lower one in turn,
// no symbolic link followed, no mount crossed. A face found is known by its
// device and inode, and held open for the rest of the run, so that later
// looks at it go through that descriptor, never through a name again.

#include "overlay.hpp"

#include "readers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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
constexpr std::uint64_t anyMount = UINT64_MAX;
constexpr std::size_t maxFaces = 64;
constexpr std::size_t selfSize = 32;

// A file a look found, and the descriptor it is open as.
struct Face {
	Object object;
	int fd;
};

// The faces held for the run; and what a look fills: a file's path, a
// layer's folder (each found anew from the options, so that two walks of
// layers may run at once), and a mount's point, root or a path below it.
struct Tables {
	Bounded<Face, maxFaces> held;
	Path path;
	Path layer;
	Path mount;
	Path folder;
};
constinit Tables tables {};

// A line of mountinfo: its mount's id, and the rest.
struct Line {
	std::uint64_t id;
	Mount m;
};

// What a name leads to in a layer or below a mount point: a regular file;
// nothing; something else that hides the layers under it (a whiteout, a
// symbolic link, a folder, a file where a folder should be); or what
// cannot be told.
enum class Entry { file, absent, other, unseen };

// What fd is open on: its type, device, inode and mount.
bool describe(int fd, struct statx &sx)
{
	return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, described,
	             &sx) == 0 &&
	       (sx.stx_mask & described) == described;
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

// The size and times of what fd is open on.
bool timesOf(int fd, struct statx &sx)
{
	constexpr unsigned told = STATX_SIZE | STATX_MTIME | STATX_CTIME;
	return statx(fd, "", AT_EMPTY_PATH, told, &sx) == 0 &&
	       (sx.stx_mask & told) == told;
}

// Whether the layer's file open as face may be the one the overlay's file
// open as by shows: the overlay tells that file's size and times as its
// own. A name not found in an upper layer may leave a lower file of that
// name to be taken for it.
bool mayShow(int by, int face)
{
	struct statx a {};
	struct statx b {};
	return timesOf(by, a) && timesOf(face, b) && a.stx_size == b.stx_size &&
	       a.stx_mtime.tv_sec == b.stx_mtime.tv_sec &&
	       a.stx_mtime.tv_nsec == b.stx_mtime.tv_nsec &&
	       a.stx_ctime.tv_sec == b.stx_ctime.tv_sec &&
	       a.stx_ctime.tv_nsec == b.stx_ctime.tv_nsec;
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

// The line of mountinfo of the mount whose id is mnt.
bool mountById(std::string_view at, std::uint64_t mnt, Line &l)
{
	std::string_view text;
	while (nextLine(at, text)) {
		std::string_view rest = text;
		if (decimal(nextField(rest), l.id) && l.id == mnt) {
			return parseMount(text, l.m);
		}
	}
	return false;
}

constexpr open_how lookedUp {O_PATH | O_NOFOLLOW | O_CLOEXEC, 0,
                             RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV};

// Whether a folder of rel from at is seen to be none (a whiteout, a file, a
// symbolic link), as openat2's ENOTDIR or ELOOP says: only what is seen
// hides the layers under it, not an error alone.
bool inTheWay(int at, const char *rel)
{
	Path &folder = tables.folder;
	for (const char *end = std::strchr(rel, '/'); end != nullptr;
	     end = std::strchr(end + 1, '/')) {
		const auto n = static_cast<std::size_t>(end - rel);
		if (n >= folder.size()) {
			return false;
		}
		std::copy_n(rel, n, folder.begin());
		folder[n] = '\0';
		const int fd =
		    static_cast<int>(syscall(SYS_openat2, at, folder.data(),
		                             &lookedUp, sizeof lookedUp));
		struct statx sx {};
		const bool seen = fd != -1 && describe(fd, sx);
		if (fd != -1) {
			static_cast<void>(close(fd));
		}
		if (!seen || !S_ISDIR(sx.stx_mode)) {
			return seen;
		}
	}
	return false;
}

// Looks rel ("/a/b"; "" for at itself) up from at, which is closed here
// (-1 for a folder that could not be opened), as an overlay looks a name
// up in a layer: at on the mount whose id is mnt (anyMount for any), no
// symbolic link followed, no mount crossed. A file found is left open.
Entry lookUp(int at, const char *rel, std::uint64_t mnt, Face &f)
{
	while (*rel == '/') {
		++rel;
	}
	struct statx sx {};
	if (at == -1 || !describe(at, sx) ||
	    (mnt != anyMount && sx.stx_mnt_id != mnt)) {
		if (at != -1) {
			static_cast<void>(close(at));
		}
		return Entry::unseen;
	}
	f.fd = *rel == '\0'
	           ? at
	           : static_cast<int>(syscall(SYS_openat2, at, rel, &lookedUp,
	                                      sizeof lookedUp));
	const int err = errno;
	const bool hidden =
	    f.fd == -1 && (err == ENOTDIR || err == ELOOP) && inTheWay(at, rel);
	if (f.fd != at) {
		static_cast<void>(close(at));
	}
	if (f.fd == -1) {
		return err == ENOENT ? Entry::absent
		       : hidden      ? Entry::other
		                     : Entry::unseen;
	}
	const bool seen = describe(f.fd, sx);
	f.object = {Kind::file, makedev(sx.stx_dev_major, sx.stx_dev_minor),
	            static_cast<ino_t>(sx.stx_ino)};
	if (seen && S_ISREG(sx.stx_mode)) {
		return Entry::file;
	}
	static_cast<void>(close(f.fd));
	return seen ? Entry::other : Entry::unseen;
}

// The first name of a list split by sep into name, as the overlay reads
// upperdir= and lowerdir=: a backslash takes the next character as it is.
// The list moves past it; it may lie in name, each character being read
// before it can be written over.
bool unslash(std::string_view &list, char sep, Path &name)
{
	std::size_t n = 0;
	std::size_t i = 0;
	for (; i < list.size() && list[i] != sep; ++i, ++n) {
		if (list[i] == '\\' && i + 1 < list.size()) {
			++i;
		}
		if (n + 1 >= name.size()) {
			return false;
		}
		name[n] = list[i];
	}
	name[n] = '\0';
	list = slice(list, i + 1);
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

// The folder of layer n among those that the option o names under key, n
// counting down past them: found; none where it names fewer; cannotTell
// for a name that does not fit. lowerdir+= names one as it is.
Look named(std::string_view o, std::string_view key, std::size_t &n, Path &dir)
{
	if (!o.starts_with(key)) {
		return Look::none;
	}
	if (!unescape(slice(o, key.size()), dir)) {
		return Look::cannotTell;
	}
	if (key == addedLowerKey) {
		return n-- == 0 ? Look::found : Look::none;
	}
	for (std::string_view list = dir.data(); !list.empty();) {
		if (!unslash(list, key == lowerKey ? ':' : '\0', dir)) {
			return Look::cannotTell;
		}
		if (n-- == 0) {
			return Look::found;
		}
	}
	return Look::none;
}

// The folder of an overlay's layer n, the upper one first, then the lower
// ones in turn (the kernel names them by lowerdir= or else by lowerdir+=):
// found; none past the last one; cannotTell for a name that does not fit.
Look layer(std::string_view options, std::size_t n, Path &dir)
{
	for (const std::string_view key : {upperKey, lowerKey, addedLowerKey}) {
		for (std::string_view at = options; !at.empty();) {
			const Look l = named(nextOption(at), key, n, dir);
			if (l != Look::none) {
				return l;
			}
		}
	}
	return Look::none;
}

// The file the overlay m shows at rel: its upper layer's, or else the
// first lower layer's that has the name. Where a file was found at rel in
// layer `own`, none there, or no file, says it moved since.
Entry shown(const Mount &m, const char *rel, Face &f,
            std::size_t own = SIZE_MAX)
{
	Path &dir = tables.layer;
	Look next = Look::none;
	for (std::size_t n = 0;
	     (next = layer(m.options, n, dir)) == Look::found; ++n) {
		// A path that is not absolute is relative to where the
		// overlay was mounted from, which is not known here.
		const int at =
		    dir[0] == '/'
		        ? open(dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)
		        : -1;
		const Entry e = lookUp(at, rel, anyMount, f);
		if (n == own && e != Entry::file) {
			return Entry::unseen;
		}
		if (e != Entry::absent) {
			return e;
		}
	}
	return next == Look::none ? Entry::absent : Entry::unseen;
}

// path below a folder at ("/" or "/sub"), as the rest of path from that
// folder; false where path is not below it.
bool underPath(std::string_view at, const char *path, const char *&tail)
{
	const std::string_view p = path;
	if (at != "/" && (!p.starts_with(at) ||
	                  (p.size() > at.size() && p[at.size()] != '/'))) {
		return false;
	}
	tail = at == "/" ? path : path + at.size();
	return true;
}

// The path of what fd is open on within its file system, into path: the
// root of its mount, then its path below the mount point; and that mount's
// line of the table. A folder bound elsewhere names its files by paths that
// tell nothing of where they lie in their file system. false where the
// mount or the path cannot be found.
bool inFileSystem(std::string_view table, int fd, Path &path, Line &l)
{
	Path &at = tables.mount;
	struct statx sx {};
	const char *tail = nullptr;
	if (!pathOf(fd, path) || !describe(fd, sx) ||
	    !mountById(table, sx.stx_mnt_id, l) ||
	    !unescape(l.m.mountPoint, at) ||
	    !underPath(at.data(), path.data(), tail) ||
	    !unescape(l.m.root, at)) {
		return false;
	}
	const std::string_view root = at.data();
	const std::size_t n = root == "/" ? 0 : root.size();
	const std::size_t rest = std::strlen(tail);
	if (n + rest + 1 >= path.size()) {
		return false;
	}
	std::memmove(path.data() + n, tail, rest + 1);
	std::copy_n(root.data(), n, path.begin());
	if (path[0] == '\0') {
		path[0] = '/';
		path[1] = '\0';
	}
	return true;
}

// Keeps a face of o found: held read-only where it opens so, for the
// looks that read it; and added to the list once from first on.
Look keep(const Object &o, Face f, Links &list, std::size_t first)
{
	const bool fresh = !same(f.object, o) && faceDescriptor(f.object) == -1;
	// Where it cannot be opened to be read, the O_PATH descriptor holds it;
	// where it leads to another file, it changed since.
	const int readFd =
	    fresh ? reopen(f.fd, f.object, O_RDONLY | O_NOCTTY | O_NONBLOCK)
	          : -1;
	const bool changed = fresh && readFd == -1 && errno == ENODEV;
	if (!fresh || readFd != -1 || changed) {
		static_cast<void>(close(f.fd));
		f.fd = readFd;
	}
	if (changed || same(f.object, o)) {
		return changed ? Look::cannotTell : Look::none;
	}
	if (fresh && !tables.held.push(f)) {
		static_cast<void>(close(f.fd));
		return Look::cannotTell;
	}
	for (std::size_t i = first; i < list.count; ++i) {
		if (same(list.item[i].object, f.object)) {
			return Look::found;
		}
	}
	return list.push({f.object, Step::face, {0, toEnd}}) ? Look::found
	                                                     : Look::cannotTell;
}

// The file of a layer that the file of an overlay open as by shows: the
// one at its path in the overlay, looked up in the layers.
Look layerFileAt(std::string_view table, int by, Face &f)
{
	Line l {};
	if (!inFileSystem(table, by, tables.path, l) ||
	    l.m.type != overlayType || !mapped(l.m.options)) {
		return Look::cannotTell;
	}
	return shown(l.m, tables.path.data(), f) == Entry::file
	           ? Look::found
	           : Look::cannotTell;
}

// The path below a layer's folder dir of a file at path in the file system
// of the mount line `on`, each path within its file system: found; none
// where the file lies in no folder of dir's or in another file system;
// cannotTell where dir cannot be seen (as in shown(), only where it is
// absolute). dir is left as its path within its file system.
Look belowLayer(std::string_view table, Path &dir, const Path &path,
                const Line &on, const char *&rel)
{
	const int at = dir[0] == '/'
	                   ? open(dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)
	                   : -1;
	Line own {};
	const bool seen = at != -1 && inFileSystem(table, at, dir, own);
	if (at != -1) {
		static_cast<void>(close(at));
	}
	if (!seen) {
		return Look::cannotTell;
	}
	return own.m.dev == on.m.dev && underPath(dir.data(), path.data(), rel)
	           ? Look::found
	           : Look::none;
}

// The file of the overlay m that shows o, which lies at rel in its layer
// `own`: none where another file stands in its way (an upper file hides
// a lower one); where it does show o, its file at a mount of that overlay
// here. Any mount of it shows the same file; one covered by another mount,
// or whose path leads elsewhere, is passed over.
Look overlayFileAt(const Object &o, const Mount &m, const char *rel,
                   std::size_t own, Face &f)
{
	Path &spot = tables.mount;
	const Entry e =
	    mapped(m.options) ? shown(m, rel, f, own) : Entry::unseen;
	if (e == Entry::file) {
		static_cast<void>(close(f.fd));
	}
	// o lies at rel in a layer of m: where no layer has the name, it moved
	// meanwhile, or the look failed.
	if (e != Entry::file || !same(f.object, o)) {
		return e == Entry::unseen || e == Entry::absent
		           ? Look::cannotTell
		           : Look::none;
	}
	std::string_view table;
	if (!mountLines(table)) {
		return Look::cannotTell;
	}
	bool shows = false;
	Line l {};
	while (nextOverlay(table, l)) {
		const char *inMount = nullptr;
		if (l.m.dev != m.dev || !unescape(l.m.root, spot) ||
		    !underPath(spot.data(), rel, inMount)) {
			continue;
		}
		shows = true;
		const int at = unescape(l.m.mountPoint, spot)
		                   ? open(spot.data(), O_PATH | O_CLOEXEC)
		                   : -1;
		const Entry there = lookUp(at, inMount, l.id, f);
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

// The files of the overlay m that show o, at path within the file system
// of the mount line `on`, added to the list from first on; cannotTell where
// a layer cannot be reached, as it may hold o.
Look inLayersOf(const Object &o, const Mount &m, std::string_view table,
                const Line &on, Links &list, std::size_t first)
{
	Look look = Look::none;
	Look next = Look::none;
	for (std::size_t n = 0;
	     (next = layer(m.options, n, tables.layer)) == Look::found; ++n) {
		// In two layers at once (one inside the other), o may show
		// at two paths.
		Face f {};
		const char *rel = nullptr;
		Look at = belowLayer(table, tables.layer, tables.path, on, rel);
		at = at == Look::found ? overlayFileAt(o, m, rel, n, f) : at;
		at = at == Look::found ? keep(o, f, list, first) : at;
		if (at == Look::cannotTell) {
			return at;
		}
		look = at == Look::found ? at : look;
	}
	return next == Look::cannotTell ? next : look;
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
	Face f {};
	Look look = Look::cannotTell;
	if (by == -1 || fstatfs(by, &fs) != 0) {
		// Nothing to look at it by: none only without an overlay.
		look = mountLines(table) && !anyOverlay(table)
		           ? Look::none
		           : Look::cannotTell;
	} else if (static_cast<std::uint32_t>(fs.f_type) !=
	           OVERLAYFS_SUPER_MAGIC) {
		look = Look::none;
	} else if (mountLines(table) &&
	           layerFileAt(table, by, f) == Look::found) {
		if (mayShow(by, f.fd)) {
			look = keep(o, f, list, list.count);
		} else {
			static_cast<void>(close(f.fd));
		}
	}
	if (by != held) {
		static_cast<void>(close(by));
	}
	return look;
}

Look overlayFaces(const Object &o, int fd, Links &list)
{
	const std::size_t first = list.count;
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
	Line on {};
	const bool named = by != -1 && inFileSystem(table, by, tables.path, on);
	if (by != held) {
		static_cast<void>(close(by));
	}
	// Each mount of an overlay names its layers; a face found through
	// two mounts is added once.
	Look look = named ? Look::none : Look::cannotTell;
	Line l {};
	for (std::string_view at = table;
	     look != Look::cannotTell && nextOverlay(at, l);) {
		const Look in = inLayersOf(o, l.m, table, on, list, first);
		look = in == Look::none ? look : in;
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
