// SPDX-License-Identifier: MIT
//
// The faces of a file on an overlay. mountinfo names each overlay's layers
// in its super options; a file of the overlay is taken to the file of a
// layer by its path below the mount, and a file of a layer to the
// overlay's by its path below the layer, each name looked up as the
// overlay looks it up: the upper layer first, then each lower one in turn,
// no symbolic link followed, no mount crossed. A face found is known by its
// device and inode, and tables.held open for the rest of the run, so that later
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
constexpr std::size_t maxFaces = 64;
constexpr std::size_t maxFolders = 256;
constexpr std::size_t maxOverlays = 512;
constexpr std::size_t selfSize = 32;

// A face found, and the descriptor that holds it.
struct Face {
	Object object;
	int fd;
};

// The layers of an overlay as its super options name them, the upper one
// first, each with the escapes of mountinfo and of the overlay undone:
// lowerdir= lists them split by ':' (each escaped by a backslash),
// lowerdir+= names one each.
struct Layers {
	std::string_view options;
	std::string_view left; // the options not read yet for lower layers
	std::string_view list; // what is left of a lowerdir= list
	Path text;             // that list
	bool upperRead;
};

// The tables.folders above the file at path, each with the length of its own
// path in it ("/" the root's, 0), so that what follows is the file's path below
// that folder.
struct Folder {
	dev_t dev;
	ino_t ino;
	std::size_t length;
};

// What the overlay looks keep and fill, in one place: the faces tables.held for
// the run, one list of layers for each of the two walks that may run at
// once, the tables.folders above a file, and the paths each look builds.
struct Tables {
	Bounded<Face, maxFaces> held;
	Layers shownLayers;
	Layers anyLayers;
	Bounded<Folder, maxFolders> folders;
	Bounded<dev_t, maxOverlays> overlaysDone; // overlays looked in
	Path shownDir;     // the folder of a layer a file is looked for in
	Path layerPoint;   // the mount point of a layer's file system
	Path layerRoot;    // the folder of it that is mounted
	Path layerRel;     // a file's path below that folder
	Path overlayPoint; // an overlay's mount point
	Path overlayRoot;  // the folder of it that is mounted
	Path layersDir;    // a layer a file is looked for in
	Path layerPath;    // a file's path, for its layer's face
	Path overlaysPath; // a file's path, for its overlays' faces
};
Tables tables;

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

// Looks rel ("/a/b"; "" for start itself) up from start, which is closed
// here, as an overlay looks a name up in a layer: every component on the
// mount whose id is mnt, no symbolic link followed. A file found is left
// open in fd.
Entry lookUp(int start, std::string_view rel, std::uint64_t mnt, int &fd)
{
	std::array<char, NAME_MAX + 1> name {};
	struct statx sx {};
	int at = start;
	Entry e = Entry::file;
	for (;;) {
		if (!describe(at, sx) || sx.stx_mnt_id != mnt) {
			e = Entry::unseen;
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
			e = Entry::unseen;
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
	} else {
		static_cast<void>(close(at));
	}
	return e;
}

// Looks rel up in the layer whose folder is dir. A path that is not
// absolute is relative to where the overlay was mounted from, which is not
// known here.
Entry inLayer(const Path &dir, std::string_view rel, int &fd)
{
	const int start =
	    dir[0] == '/' ? open(dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)
	                  : -1;
	struct statx sx {};
	if (start == -1 || !describe(start, sx)) {
		if (start != -1) {
			static_cast<void>(close(start));
		}
		return Entry::unseen;
	}
	return lookUp(start, rel, sx.stx_mnt_id, fd);
}

// The next option of a list such as "rw,lowerdir=/l,upperdir=/u", moving
// at past it.
std::string_view nextOption(std::string_view &at)
{
	const std::size_t comma = at.find(',');
	const std::string_view option = slice(at, 0, comma);
	at = comma == std::string_view::npos ? std::string_view()
	                                     : slice(at, comma + 1);
	return option;
}

// A value as the overlay reads upperdir= and the items of lowerdir=: a
// backslash takes the next character as it is.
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
// tables.folders (redirect_dir=on) keep their files under their old names.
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

void start(Layers &l, std::string_view options)
{
	l.options = options;
	l.left = options;
	l.list = {};
	l.upperRead = false;
}

// The upper layer's folder: found, none for an overlay without one,
// cannotTell for a name that does not fit.
Look upperOf(Layers &l, Path &dir)
{
	for (std::string_view at = l.options; !at.empty();) {
		const std::string_view o = nextOption(at);
		if (o.starts_with(upperKey)) {
			return unescape(slice(o, upperKey.size()), l.text) &&
			               unslash(l.text.data(), dir)
			           ? Look::found
			           : Look::cannotTell;
		}
	}
	return Look::none;
}

// The next layer's folder, the upper one first: found, none after the last
// one, cannotTell for a name that does not fit.
Look nextLayer(Layers &l, Path &dir)
{
	if (!l.upperRead) {
		l.upperRead = true;
		const Look upper = upperOf(l, dir);
		if (upper != Look::none) {
			return upper;
		}
	}
	while (l.list.empty()) {
		if (l.left.empty()) {
			return Look::none;
		}
		const std::string_view o = nextOption(l.left);
		if (o.starts_with(addedLowerKey)) {
			return unescape(slice(o, addedLowerKey.size()), dir)
			           ? Look::found
			           : Look::cannotTell;
		}
		if (o.starts_with(lowerKey)) {
			if (!unescape(slice(o, lowerKey.size()), l.text)) {
				return Look::cannotTell;
			}
			l.list = l.text.data();
		}
	}
	std::size_t end = 0;
	while (end < l.list.size() && l.list[end] != ':') {
		end += l.list[end] == '\\' ? 2U : 1U;
	}
	const std::string_view item = slice(l.list, 0, end);
	l.list = slice(l.list, end + 1);
	return unslash(item, dir) ? Look::found : Look::cannotTell;
}

// The file an overlay shows at rel: its upper layer's, or else the first
// lower layer's that has the name.
Entry shown(const Mount &m, std::string_view rel, int &fd)
{
	Path &dir = tables.shownDir;
	Layers &l = tables.shownLayers;
	start(l, m.options);
	Look next = Look::none;
	while ((next = nextLayer(l, dir)) == Look::found) {
		const Entry e = inLayer(dir, rel, fd);
		if (e != Entry::absent) {
			return e;
		}
	}
	return next == Look::none ? Entry::absent : Entry::unseen;
}

// A line of mountinfo: its mount's id, and the rest.
struct Line {
	std::uint64_t id;
	Mount m;
};

bool parseLine(std::string_view text, Line &l)
{
	std::string_view rest = text;
	return decimal(nextField(rest), l.id) && parseMount(text, l.m);
}

bool anyOverlay(std::string_view at)
{
	std::string_view text;
	Line l {};
	while (nextLine(at, text)) {
		if (parseLine(text, l) && l.m.type == overlayType) {
			return true;
		}
	}
	return false;
}

// rel below a mount whose root is root ("/" or "/sub"), as a path below
// its mount point; false where the mount does not show rel.
bool below(std::string_view root, std::string_view rel,
           std::string_view &inMount)
{
	if (root == "/") {
		inMount = rel;
		return true;
	}
	if (!rel.starts_with(root) ||
	    (rel.size() > root.size() && rel[root.size()] != '/')) {
		return false;
	}
	inMount = slice(rel, root.size());
	return true;
}

// One look for the faces of o: the lines of mountinfo, and the list the
// faces go to, from `first` on.
struct Search {
	Object o;
	std::string_view mounts;
	Links *list;
	std::size_t first;
};

// Keeps a face found, open as fd (O_PATH): read-only where it can be
// opened so, for the looks that read it; and adds it to the list once.
Look keep(const Search &s, int fd)
{
	const Object &o = s.o;
	Links &list = *s.list;
	const std::size_t first = s.first;
	struct statx sx {};
	if (!describe(fd, sx)) {
		static_cast<void>(close(fd));
		return Look::cannotTell;
	}
	const Object face = fileOf(sx);
	if (same(face, o)) {
		static_cast<void>(close(fd));
		return Look::none;
	}
	if (faceDescriptor(face) != -1) {
		static_cast<void>(close(fd));
	} else {
		std::array<char, selfSize> self {};
		static_cast<void>(std::snprintf(self.data(), self.size(),
		                                "/proc/self/fd/%d", fd));
		const int readFd = open(
		    self.data(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		struct stat st {};
		if (readFd != -1 &&
		    (fstat(readFd, &st) == -1 || st.st_dev != face.dev ||
		     st.st_ino != face.ino)) {
			static_cast<void>(close(readFd));
			static_cast<void>(close(fd));
			return Look::cannotTell;
		}
		if (readFd != -1) {
			static_cast<void>(close(fd));
			fd = readFd;
		}
		if (!tables.held.push({face, fd})) {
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

// o, at path on the overlay mount whose id is mnt: the file of a layer it
// shows.
Look layerFileAt(const Search &s, const Path &path, std::uint64_t mnt)
{
	Path &point = tables.layerPoint;
	Path &root = tables.layerRoot;
	Path &rel = tables.layerRel;
	std::string_view table = s.mounts;
	std::string_view text;
	Line l {};
	bool found = false;
	while (!found && nextLine(table, text)) {
		found = parseLine(text, l) && l.id == mnt;
	}
	if (!found || l.m.type != overlayType ||
	    !unescape(l.m.mountPoint, point) || !unescape(l.m.root, root) ||
	    !mapped(l.m.options)) {
		return Look::cannotTell;
	}
	const std::string_view p = path.data();
	const std::string_view at = point.data();
	const std::string_view r = root.data();
	if (at != "/" && (!p.starts_with(at) ||
	                  (p.size() > at.size() && p[at.size()] != '/'))) {
		return Look::cannotTell;
	}
	const std::string_view tail = slice(p, at == "/" ? 0 : at.size());
	const int n =
	    std::snprintf(rel.data(), rel.size(), "%.*s%.*s",
	                  static_cast<int>(r == "/" ? 0 : r.size()), r.data(),
	                  static_cast<int>(tail.size()), tail.data());
	if (n < 0 || static_cast<std::size_t>(n) >= rel.size()) {
		return Look::cannotTell;
	}
	int fd = -1;
	return shown(l.m, rel.data(), fd) == Entry::file ? keep(s, fd)
	                                                 : Look::cannotTell;
}

bool foldersAbove(Path &path)
{
	tables.folders.count = 0;
	std::size_t end = std::strlen(path.data());
	while (end > 0) {
		end = std::string_view(path.data(), end).rfind('/');
		if (end == std::string_view::npos) {
			return false;
		}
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

// The file of the overlay m that shows o, which lies at rel in one of its
// layers: none where another file stands in its way (an upper file hides a
// lower one); where it does show o, its file at a mount point of that
// overlay here.
Look overlayFileAt(const Search &s, const Mount &m, std::string_view rel)
{
	Path &point = tables.overlayPoint;
	Path &root = tables.overlayRoot;
	int fd = -1;
	const Entry e = shown(m, rel, fd);
	if (e != Entry::file) {
		return e == Entry::unseen ? Look::cannotTell : Look::none;
	}
	struct statx sx {};
	const bool seen = describe(fd, sx);
	static_cast<void>(close(fd));
	if (!seen) {
		return Look::cannotTell;
	}
	if (!same(fileOf(sx), s.o)) {
		return Look::none;
	}
	// Any mount of that overlay shows the same file; one covered by
	// another mount, or whose path leads elsewhere, is passed over.
	bool shows = false;
	std::string_view table = s.mounts;
	std::string_view text;
	Line l {};
	while (nextLine(table, text)) {
		std::string_view inMount;
		if (!parseLine(text, l) || l.m.type != overlayType ||
		    l.m.dev != m.dev || !unescape(l.m.root, root) ||
		    !below(root.data(), rel, inMount)) {
			continue;
		}
		shows = true;
		const int at = unescape(l.m.mountPoint, point)
		                   ? open(point.data(), O_PATH | O_CLOEXEC)
		                   : -1;
		const Entry there =
		    at == -1 ? Entry::unseen : lookUp(at, inMount, l.id, fd);
		if (there == Entry::file) {
			return keep(s, fd);
		}
		// The overlay shows it, but not there: it changed meanwhile.
		if (there != Entry::unseen) {
			return Look::cannotTell;
		}
	}
	return shows ? Look::cannotTell : Look::none;
}

// The files of the overlay m that show o, where o lies in its layers: none
// where it lies in none; cannotTell where a layer cannot be reached, as it
// may hold o.
Look inLayersOf(const Search &s, const Mount &m, const Path &path)
{
	Path &dir = tables.layersDir;
	Layers &l = tables.anyLayers;
	start(l, m.options);
	Look look = Look::none;
	Look next = Look::none;
	while ((next = nextLayer(l, dir)) == Look::found) {
		const int fd =
		    dir[0] == '/'
		        ? open(dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)
		        : -1;
		struct stat st {};
		const bool seen = fd != -1 && fstat(fd, &st) == 0;
		if (fd != -1) {
			static_cast<void>(close(fd));
		}
		if (!seen) {
			return Look::cannotTell;
		}
		const Folder *f = std::find_if(
		    tables.folders.begin(), tables.folders.end(),
		    [&st](const Folder &x) {
			    return x.dev == st.st_dev && x.ino == st.st_ino;
		    });
		if (f == tables.folders.end()) {
			continue;
		}
		// In two layers at once (one inside the other), it may
		// show at two paths.
		const Look at =
		    mapped(m.options)
		        ? overlayFileAt(s, m, slice(path.data(), f->length))
		        : Look::cannotTell;
		if (at == Look::cannotTell) {
			return at;
		}
		look = at == Look::found ? at : look;
	}
	return next == Look::cannotTell ? next : look;
}

// o, at path, as a file of a layer: the files of the overlays here that
// show it.
Look overlayFilesOf(const Search &s, Path &path)
{
	Bounded<dev_t, maxOverlays> &done = tables.overlaysDone;
	if (!foldersAbove(path)) {
		return Look::cannotTell;
	}
	done.count = 0;
	Look look = Look::none;
	std::string_view at = s.mounts;
	std::string_view text;
	Line line {};
	while (nextLine(at, text)) {
		if (!parseLine(text, line) || line.m.type != overlayType ||
		    std::find(done.begin(), done.end(), line.m.dev) !=
		        done.end()) {
			continue;
		}
		if (!done.push(line.m.dev)) {
			return Look::cannotTell;
		}
		const Look in = inLayersOf(s, line.m, path);
		if (in == Look::cannotTell) {
			return in;
		}
		look = in == Look::found ? in : look;
	}
	return look;
}

// A descriptor to look at o by: fd, the one tables.held of a face found, or one
// opened by the path sysfs names of a loop device's backing (opened true).
int lookBy(const Object &o, int fd, bool &opened)
{
	const int own = fd != -1 ? fd : faceDescriptor(o);
	opened = own == -1;
	return opened ? backingFile(o) : own;
}

} // namespace

Look layerFace(const Object &o, int fd, Links &list)
{
	// An overlay's files have numbers of no device.
	if (o.kind != Kind::file || major(o.dev) != 0) {
		return Look::none;
	}
	Path &path = tables.layerPath;
	std::string_view table;
	bool opened = false;
	const int by = lookBy(o, fd, opened);
	struct statfs fs {};
	struct statx sx {};
	Look look = Look::cannotTell;
	if (by == -1 || fstatfs(by, &fs) != 0) {
		// Nothing to look at it by: none only without an overlay.
		look = mountLines(table) && !anyOverlay(table)
		           ? Look::none
		           : Look::cannotTell;
	} else if (static_cast<std::uint32_t>(fs.f_type) !=
	           OVERLAYFS_SUPER_MAGIC) {
		look = Look::none;
	} else if (mountLines(table) && pathOf(by, path) && describe(by, sx)) {
		look = layerFileAt({o, table, &list, list.count}, path,
		                   sx.stx_mnt_id);
	}
	if (opened && by != -1) {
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
	Path &path = tables.overlaysPath;
	bool opened = false;
	const int by = lookBy(o, fd, opened);
	const Look look =
	    by != -1 && pathOf(by, path)
	        ? overlayFilesOf({o, table, &list, list.count}, path)
	        : Look::cannotTell;
	if (opened && by != -1) {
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
