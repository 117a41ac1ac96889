// SPDX-License-Identifier: MIT
//
// floor: the least a guarded copy costs. It reads /proc/partitions to its
// end, asks each loop device it lists for its status (what the device
// shows), then copies as vastrel copies: floor <srcFile> <dstFile>
// [<dstOffset>]. The answers are not used: the benchmark times the work,
// and no guard can do less of it for a file that a loop device may show.

#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define LOOP_MAJOR 7

// The table lists only devices that have a size: a line for each attached
// loop device, whatever the count of loop names.
static char table[1 << 20];
static char buf[8192];

static void die(const char *call)
{
	perror(call);
	exit(1);
}

static size_t readTable(void)
{
	size_t len = 0;
	ssize_t n;
	int fd = open("/proc/partitions", O_RDONLY);

	if (fd == -1)
		die("open");
	while ((n = read(fd, table + len, sizeof(table) - 1 - len)) > 0)
		len += (size_t)n;
	if (n == -1)
		die("read");
	if (len == sizeof(table) - 1) {
		fprintf(stderr, "floor: /proc/partitions is too long\n");
		exit(1);
	}
	close(fd);
	table[len] = '\0';
	return len;
}

// A line of the table that names a loop device, "loopN", under major 7.
static int loopLine(const char *line, char *name)
{
	unsigned maj, min;
	unsigned long long blocks;

	if (sscanf(line, "%u %u %llu %63s", &maj, &min, &blocks, name) != 4 ||
	    maj != LOOP_MAJOR || strncmp(name, "loop", 4) != 0)
		return 0;
	return name[4] != '\0' &&
	       strspn(name + 4, "0123456789") == strlen(name + 4);
}

static void askLoops(void)
{
	char *line = table;
	char *end = table + readTable();
	char name[64], node[80];
	struct loop_info64 info;
	int fd;

	while (line < end) {
		char *next = strchr(line, '\n');

		if (next == NULL)
			next = end;
		else
			*next++ = '\0';
		if (loopLine(line, name)) {
			snprintf(node, sizeof(node), "/dev/%s", name);
			fd = open(node, O_RDONLY);
			if (fd != -1) {
				ioctl(fd, LOOP_GET_STATUS64, &info);
				close(fd);
			}
		}
		line = next;
	}
}

int main(int argc, char *argv[])
{
	off_t offset = 0;
	int src, dst;
	ssize_t n;
	struct stat st;

	if (argc < 3 || argc > 4) {
		fprintf(stderr, "usage: floor srcFile dstFile [dstOffset]\n");
		return 1;
	}
	if (argc == 4)
		offset = (off_t)strtoll(argv[3], NULL, 10);

	askLoops();

	if ((src = open(argv[1], O_RDONLY)) == -1)
		die("open");
	if ((dst = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644)) == -1)
		die("creat");
	if (fstat(dst, &st) == -1)
		die("fstat");
	if (lseek(dst, offset, SEEK_SET) != offset)
		die("lseek");
	while ((n = read(src, buf, sizeof(buf))) > 0) {
		ssize_t done = 0;

		while (done < n) {
			ssize_t w = write(dst, buf + done, (size_t)(n - done));

			if (w <= 0)
				die("write");
			done += w;
		}
	}
	if (n == -1)
		die("read");
	// As vastrel does: a device's write-back is waited for, a file's not.
	if (S_ISBLK(st.st_mode) && fsync(dst) == -1)
		die("fsync");
	if (close(dst) == -1)
		die("close");
	return 0;
}
