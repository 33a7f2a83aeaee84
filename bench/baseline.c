/*
 * The floor zub's psync engine is held against: one thread issuing 4 KiB
 * random preads on one file, doing nothing per I/O beyond one monotonic clock
 * read and one step of a cheap generator. Whatever zub spends on top of this
 * is its own overhead.
 *
 * usage: baseline [-s seconds] [-n count] FILE
 *        baseline -m FILE
 * Prints "iops=<IOPS> ios=<count> seconds=<elapsed>" on one line; with -m,
 * only "resident=<percent>", the share of the file's pages in the page cache.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "bench.h"

static int parse_u64(const char *s, uint64_t *val)
{
	char *end;

	errno = 0;
	unsigned long long v = strtoull(s, &end, 10);
	if (errno || end == s || *end || s[0] == '-')
		return -1;
	*val = v;
	return 0;
}

static void usage(const char *prog)
{
	fprintf(stderr, "usage: %s [-s seconds] [-n count] FILE\n       %s -m FILE\n", prog, prog);
	exit(2);
}

/* Share of a file's pages that are in the page cache, by mincore over a mapping of it. */
static int resident(const char *path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;

	if (fd < 0 || fstat(fd, &st)) {
		fprintf(stderr, "baseline: %s: %s\n", path, strerror(errno));
		return 1;
	}
	long page = sysconf(_SC_PAGESIZE);
	size_t len = (size_t) st.st_size, pages = (len + (size_t) page - 1) / (size_t) page;
	void *map = len ? mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0) : NULL;
	unsigned char *vec = calloc(pages ? pages : 1, 1);
	size_t in = 0;

	if ((len && map == MAP_FAILED) || !vec || (len && mincore(map, len, vec))) {
		fprintf(stderr, "baseline: mincore %s: %s\n", path, strerror(errno));
		return 1;
	}
	for (size_t i = 0; i < pages; i++)
		in += vec[i] & 1;
	printf("resident=%.2f\n", pages ? 100.0 * (double) in / (double) pages : 100.0);
	return 0;
}

int main(int argc, char **argv)
{
	uint64_t seconds = 0, count = 0;
	int c;

	int check = 0;

	while ((c = getopt(argc, argv, "s:n:m")) != -1) {
		switch (c) {
		case 'm':
			check = 1;
			break;
		case 's':
			if (parse_u64(optarg, &seconds) || seconds > 86400)
				usage(argv[0]);
			break;
		case 'n':
			if (parse_u64(optarg, &count))
				usage(argv[0]);
			break;
		default:
			usage(argv[0]);
		}
	}
	if (optind != argc - 1)
		usage(argv[0]);
	if (check)
		return resident(argv[optind]);
	/* neither limit given: a short run rather than an endless one */
	if (!seconds && !count)
		seconds = 10;

	const char *path = argv[optind];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "baseline: %s: %s\n", path, strerror(errno));
		return 1;
	}

	struct stat st;
	uint64_t size;
	if (fstat(fd, &st)) {
		fprintf(stderr, "baseline: fstat %s: %s\n", path, strerror(errno));
		return 1;
	}
	size = (uint64_t) st.st_size;
	if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size)) {
		fprintf(stderr, "baseline: BLKGETSIZE64 %s: %s\n", path, strerror(errno));
		return 1;
	}
	uint64_t nblocks = size / BS;
	if (!nblocks) {
		fprintf(stderr, "baseline: %s: smaller than %u bytes\n", path, BS);
		return 1;
	}

	void *buf;
	if (posix_memalign(&buf, BS, BS)) {
		fprintf(stderr, "baseline: out of memory\n");
		return 1;
	}

	uint64_t seed = now_ns() | 1;
	uint64_t start = now_ns();
	uint64_t end = seconds ? start + seconds * 1000000000u : UINT64_MAX;
	uint64_t ios = 0, t = start;

	while (!count || ios < count) {
		off_t off = (off_t) ((next_rand(&seed) % nblocks) * BS);
		ssize_t ret = pread(fd, buf, BS, off);

		if (ret != (ssize_t) BS) {
			if (ret < 0)
				fprintf(stderr, "baseline: pread at %lld: %s\n",
					(long long) off, strerror(errno));
			else
				fprintf(stderr, "baseline: short read at %lld: %zd bytes\n",
					(long long) off, ret);
			return 1;
		}
		ios++;
		t = now_ns();
		if (t >= end)
			break;
	}

	double elapsed = (double) (t - start) / 1e9;
	printf("iops=%.1f ios=%" PRIu64 " seconds=%.3f\n",
	       elapsed > 0 ? (double) ios / elapsed : 0.0, ios, elapsed);
	free(buf);
	close(fd);
	return 0;
}
