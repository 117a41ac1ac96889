// SPDX-License-Identifier: MIT
//
// The readers of sysfs and /proc text, in-process over files in a fresh
// folder: what each takes apart, and where each stops.

#include "../src/readers.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using harness::TempDir;
using harness::writeFile;

// An Attr keeps room for a terminator, and a text must also leave one byte free to show that it
// ended: attrSize - 2 characters are taken, attrSize - 1 are refused.
TEST(Text, AnAttributeIsReadWholeOrNotAtAll)
{
	const TempDir dir;
	Attr a {};
	writeFile(dir / "size", "2048\n");
	ASSERT_TRUE(readText((dir / "size").c_str(), a));
	EXPECT_EQ(std::string(a.data()), "2048\n");
	writeFile(dir / "empty", "");
	EXPECT_FALSE(readText((dir / "empty").c_str(), a));
	EXPECT_FALSE(readText((dir / "missing").c_str(), a));
	writeFile(dir / "full", std::string(attrSize - 1, 'x'));
	EXPECT_FALSE(readText((dir / "full").c_str(), a))
	    << "a text that fills the buffer may go on beyond it";
	writeFile(dir / "fits", std::string(attrSize - 2, 'x'));
	EXPECT_TRUE(readText((dir / "fits").c_str(), a));
	// With "/x/" and the newline this text is 304 bytes, and the newline is still in the buffer
	// until chomp drops it.
	Path p {};
	const std::string longName(300, 'n');
	writeFile(dir / "backing", "/x/" + longName + "\n");
	ASSERT_TRUE(readText((dir / "backing").c_str(), p));
	EXPECT_EQ(chomp(p.data()), "/x/" + longName)
	    << "a path longer than 255 bytes is kept whole";
}

// A device's holders in sysfs are a folder of links; any entry but "."
// and ".." is a holder, named by it. A folder that cannot be read tells
// nothing, not that there is none.
TEST(Text, AFolderListsSomethingOrNothing)
{
	const TempDir dir;
	Path name {};
	ASSERT_EQ(mkdir((dir / "holders").c_str(), 0755), 0);
	EXPECT_EQ(firstEntry((dir / "holders").c_str(), name), Look::none);
	// The test does not make the link's target, so the entry must be reported by its own name, not
	// by what it leads to.
	ASSERT_EQ(symlink("../../dm-0", (dir / "holders/dm-0").c_str()), 0);
	EXPECT_EQ(firstEntry((dir / "holders").c_str(), name), Look::found);
	EXPECT_STREQ(name.data(), "dm-0");
	EXPECT_EQ(firstEntry((dir / "missing").c_str(), name),
	          Look::cannotTell);
	writeFile(dir / "file", "x");
	EXPECT_EQ(firstEntry((dir / "file").c_str(), name), Look::cannotTell)
	    << "not a folder";
}

// A file that is not there is told apart from one that cannot be read
// whole, so that absence alone reads as nothing there.
TEST(Text, WhyAReadFailed)
{
	const TempDir dir;
	Attr a {};
	// Cleared first, so that the ENOENT below must come from this read and not from an earlier
	// call.
	errno = 0;
	EXPECT_FALSE(readText((dir / "missing").c_str(), a));
	EXPECT_EQ(errno, ENOENT);
	// A read that returns no bytes is a success to the system and sets no errno, so ENODATA has to
	// come from the reader itself.
	writeFile(dir / "empty", "");
	EXPECT_FALSE(readText((dir / "empty").c_str(), a));
	EXPECT_EQ(errno, ENODATA);
	writeFile(dir / "long", std::string(attrSize, '1'));
	EXPECT_FALSE(readText((dir / "long").c_str(), a));
	EXPECT_EQ(errno, EFBIG);
	// Linux lets a folder be opened for reading and fails the read, so the system's own error must
	// reach the caller unchanged.
	EXPECT_FALSE(readText(dir.path.c_str(), a)) << "a folder";
	EXPECT_EQ(errno, EISDIR);
}

TEST(Text, NumbersAndDeviceNumbers)
{
	std::uint64_t v = 0;
	EXPECT_TRUE(decimal("18446744073709551615\n", v));
	EXPECT_EQ(v, UINT64_MAX);
	EXPECT_FALSE(decimal("18446744073709551616", v)) << "too large";
	// The C library's strtoull would accept a leading blank or sign, and would turn "-1" into the
	// largest value. Here one newline at the end is all that may stand beside the digits.
	for (const char *bad : {"", "\n", " 1", "-1", "+1", "1x", "1 2"}) {
		EXPECT_FALSE(decimal(bad, v)) << "'" << bad << "'";
	}
	dev_t d = 0;
	EXPECT_TRUE(deviceNumber("259:3\n", d));
	EXPECT_EQ(d, makedev(259, 3));
	// The last major number is 2^32; cut to 32 bits it would become 0 and name another device
	// instead of being refused.
	for (const char *bad :
	     {"259", "259:", ":3", "259:3x", "4294967296:0"}) {
		EXPECT_FALSE(deviceNumber(bad, d)) << "'" << bad << "'";
	}
}

TEST(Text, TheNodeAUeventNames)
{
	EXPECT_EQ(
	    devName("MAJOR=259\nMINOR=3\nDEVNAME=loop0p1\nDEVTYPE=partition\n"),
	    "loop0p1");
	// A uevent need not name a node; the result is then empty.
	EXPECT_EQ(devName("MAJOR=8\nMINOR=0\n"), "");
	EXPECT_EQ(devName("XDEVNAME=sda\n"), "") << "only a line of its own";
}

TEST(Text, EscapedPathsAreUndone)
{
	Path p {};
	// The escapes are three octal digits: 040 is 32, a blank; 012 is 10, a newline; 134 is 92, a
	// backslash.
	ASSERT_TRUE(unescape("/tmp/a\\040b\\012c\\134d", p));
	EXPECT_EQ(std::string(p.data()), "/tmp/a b\nc\\d");
	ASSERT_TRUE(unescape("/a\\04", p));
	EXPECT_EQ(std::string(p.data()), "/a\\04") << "not an escape: kept";
	// Refused rather than cut short, since a shortened path could name another file.
	EXPECT_FALSE(unescape(std::string(nameSize, 'x'), p)) << "too long";
}

// A mountinfo line whose mount point has a blank, with optional fields,
// and one of btrfs, whose device number is anonymous and whose source
// names its device.
TEST(Text, MountinfoLines)
{
	const TempDir dir;
	// The lines hold one optional field, one and none before the lone "-", so the type and source
	// must be found from that dash, not by a fixed position.
	writeFile(
	    dir / "mountinfo",
	    "36 35 98:0 / /mnt\\040one rw,noatime master:1 - ext3 /dev/root "
	    "rw,errors=continue\n"
	    "40 36 0:53 /sub /m rw shared:7 - btrfs /dev/loop3p2 rw\n"
	    "41 36 0:54 / /e rw - erofs /tmp/e.erofs ro\n");
	// The views taken below point into this buffer, so it must outlive them; static storage also
	// keeps it off the stack.
	static Table t;
	ASSERT_TRUE(readText((dir / "mountinfo").c_str(), t));
	std::string_view at = t.data();
	std::string_view line;
	Mount m {};
	ASSERT_TRUE(nextLine(at, line));
	ASSERT_TRUE(parseMount(line, m));
	EXPECT_EQ(m.dev, makedev(98, 0));
	EXPECT_EQ(m.root, "/");
	// The mount point is still escaped as in the table; undoing that is left to unescape.
	EXPECT_EQ(m.mountPoint, "/mnt\\040one");
	EXPECT_EQ(m.type, "ext3");
	EXPECT_EQ(m.source, "/dev/root");
	EXPECT_EQ(m.options, "rw,errors=continue");
	ASSERT_TRUE(nextLine(at, line));
	ASSERT_TRUE(parseMount(line, m));
	EXPECT_EQ(m.dev, makedev(0, 53));
	EXPECT_EQ(m.root, "/sub");
	EXPECT_EQ(m.type, "btrfs");
	EXPECT_EQ(m.source, "/dev/loop3p2");
	ASSERT_TRUE(nextLine(at, line));
	ASSERT_TRUE(parseMount(line, m));
	EXPECT_EQ(m.source, "/tmp/e.erofs");
	// The newline that ends the last line does not start a fourth, empty one.
	EXPECT_FALSE(nextLine(at, line));
	EXPECT_FALSE(parseMount("36 35 98 / /mnt rw - ext3 /dev/root rw", m));
	EXPECT_FALSE(parseMount("36 35 98:0 / /mnt rw", m)) << "no type";
}

TEST(Text, SwapsAndPartitions)
{
	Swap s {};
	EXPECT_FALSE(
	    parseSwap("Filename\t\t\t\tType\t\tSize\t\tUsed\tPriority", s))
	    << "the heading";
	// Runs of blanks and tabs both count as one separator, and the path keeps its escape.
	ASSERT_TRUE(parseSwap(
	    "/tmp/my\\040swap                file\t\t1020\t0\t-2", s));
	EXPECT_EQ(s.path, "/tmp/my\\040swap");
	EXPECT_EQ(s.type, "file");
	Partition p {};
	// /proc/partitions opens with a heading and an empty line; the parser must turn both down, as
	// nextLine hands them over like others.
	EXPECT_FALSE(parsePartition("major minor  #blocks  name", p));
	EXPECT_FALSE(parsePartition("", p));
	ASSERT_TRUE(parsePartition("   7        0    1048576 loop0", p));
	EXPECT_EQ(p.dev, makedev(7, 0));
	EXPECT_EQ(p.name, "loop0");
	ASSERT_TRUE(parsePartition(" 259        1       4096 loop0p1", p));
	EXPECT_EQ(p.name, "loop0p1");
}

TEST(Text, LinesAndFields)
{
	std::string_view at = "a b\n\nc";
	std::string_view line;
	// Both readers consume the view they are given: nextLine moves at past the line, nextField
	// shortens line from the front.
	ASSERT_TRUE(nextLine(at, line));
	EXPECT_EQ(nextField(line), "a");
	EXPECT_EQ(nextField(line), "b");
	EXPECT_EQ(nextField(line), "");
	// The empty line counts as a line, so the end of the text shows in the returned bool and not
	// in an empty view.
	ASSERT_TRUE(nextLine(at, line));
	EXPECT_EQ(line, "");
	ASSERT_TRUE(nextLine(at, line));
	EXPECT_EQ(line, "c");
	EXPECT_FALSE(nextLine(at, line));
	EXPECT_EQ(slice("abc", 5), "") << "past the end, without throwing";
	// The third argument is a length, not an end: from 1 to an end of 1 there would be nothing.
	EXPECT_EQ(slice("abc", 1, 1), "b");
}

} // namespace
