// SPDX-License-Identifier: MIT
//
// The copy's own arithmetic: what each side is, how long the source is,
// which bytes the copy writes, and whether a device has room for them.

#ifndef VASTREL_COPY_HPP
#define VASTREL_COPY_HPP

#include "objects.hpp"

#include <cstddef>
#include <cstdint>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

inline Object opened(const struct stat &st)
{
	if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
		return {S_ISBLK(st.st_mode) ? Kind::block : Kind::character,
		        st.st_rdev, 0};
	}
	return {S_ISREG(st.st_mode) ? Kind::file : Kind::other, st.st_dev,
	        st.st_ino};
}

// A file's size, a block device's size, toEnd for anything else. False
// when the device cannot say (errno is set).
inline bool lengthOf(int fd, const struct stat &st, std::uint64_t &length)
{
	length = toEnd;
	if (S_ISREG(st.st_mode)) {
		length = static_cast<std::uint64_t>(st.st_size);
	} else if (S_ISBLK(st.st_mode)) {
		return ioctl(fd, BLKGETSIZE64, &length) != -1;
	}
	return true;
}

// How long the source is: its size, unless its first read already holds
// more (as files in /proc do), or toEnd for a stream. False when a device
// cannot say its size.
inline bool sourceBytes(int srcFd, const struct stat &srcSt,
                        std::size_t firstRead, std::uint64_t &length)
{
	if (!lengthOf(srcFd, srcSt, length)) {
		return false;
	}
	length = firstRead > length ? toEnd : length;
	return true;
}

// The bytes the copy writes: a file that holds bytes is emptied first, so
// all of it; otherwise the source's length from the offset on.
inline Range written(off_t dstOffset, const struct stat &dstSt,
                     std::uint64_t srcLength)
{
	if (S_ISREG(dstSt.st_mode) && dstSt.st_size > 0) {
		return {0, toEnd};
	}
	const auto offset = static_cast<std::uint64_t>(dstOffset);
	return {offset, addCapped(offset, srcLength)};
}

// Whether a block-device destination has room for the source's `length`
// bytes from the offset on; false when the device cannot say its size.
inline bool roomFor(int dstFd, const struct stat &dstSt, off_t dstOffset,
                    std::uint64_t length, bool &room)
{
	std::uint64_t size = 0;
	room = true;
	if (!S_ISBLK(dstSt.st_mode) || length == toEnd) {
		return true;
	}
	if (!lengthOf(dstFd, dstSt, size)) {
		return false;
	}
	room = addCapped(static_cast<std::uint64_t>(dstOffset), length) <= size;
	return true;
}

#endif
