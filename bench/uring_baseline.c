/*
 * The floor zub's io_uring engine is held against: one thread keeping a
 * ring full of 4 KiB random reads of one file, on a ring set up as zub sets
 * its own up (same flags, depth rounded up to a power of 2, plain reads),
 * handing the kernel the same batches a zub job with
 * iodepth_batch_submit=B and iodepth_batch_complete_min=B hands it, and
 * reading the clock once per submission and once per reap as zub does.
 * Nothing else is done per I/O.
 *
 * usage: uring_baseline [-s seconds] [-d depth] [-b batch] FILE
 * Prints "iops=<IOPS> ios=<count> seconds=<elapsed>" on one line.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/io_uring.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bench.h"

static void usage(const char *prog)
{
	fprintf(stderr, "usage: %s [-s seconds] [-d depth] [-b batch] FILE\n", prog);
	exit(2);
}

static unsigned long parse(const char *s, const char *prog, unsigned long max)
{
	char *end;
	unsigned long v;

	errno = 0;
	v = strtoul(s, &end, 10);
	if (errno || end == s || *end || !v || v > max)
		usage(prog);
	return v;
}

static void die(const char *what)
{
	fprintf(stderr, "uring_baseline: %s: %s\n", what, strerror(errno));
	exit(1);
}

struct ring {
	int fd;
	unsigned *sq_head, *sq_tail, *sq_mask, *sq_array;
	unsigned *cq_head, *cq_tail, *cq_mask;
	struct io_uring_sqe *sqes;
	struct io_uring_cqe *cqes;
};

/* The flags zub asks for, dropped in zub's order while the kernel refuses them. */
static void ring_setup(struct ring *r, unsigned entries)
{
	unsigned flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN |
			 IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
	struct io_uring_params p;
	char *sq, *cq;

	for (;;) {
		memset(&p, 0, sizeof(p));
		p.flags = flags;
		p.cq_entries = entries;
		r->fd = (int) syscall(__NR_io_uring_setup, entries, &p);
		if (r->fd >= 0 || errno != EINVAL)
			break;
		if (flags & IORING_SETUP_DEFER_TASKRUN)
			flags &= ~(IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SINGLE_ISSUER);
		else if (flags & IORING_SETUP_COOP_TASKRUN)
			flags &= ~IORING_SETUP_COOP_TASKRUN;
		else if (flags & IORING_SETUP_CQSIZE)
			flags &= ~IORING_SETUP_CQSIZE;
		else
			break;
	}
	if (r->fd < 0)
		die("io_uring_setup");

	sq = mmap(NULL, p.sq_off.array + p.sq_entries * sizeof(unsigned), PROT_READ | PROT_WRITE,
		  MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQ_RING);
	r->sqes = mmap(NULL, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
		       MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQES);
	cq = mmap(NULL, p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe),
		  PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_CQ_RING);
	if (sq == MAP_FAILED || r->sqes == MAP_FAILED || cq == MAP_FAILED)
		die("mmap");
	r->sq_head = (unsigned *) (sq + p.sq_off.head);
	r->sq_tail = (unsigned *) (sq + p.sq_off.tail);
	r->sq_mask = (unsigned *) (sq + p.sq_off.ring_mask);
	r->sq_array = (unsigned *) (sq + p.sq_off.array);
	r->cq_head = (unsigned *) (cq + p.cq_off.head);
	r->cq_tail = (unsigned *) (cq + p.cq_off.tail);
	r->cq_mask = (unsigned *) (cq + p.cq_off.ring_mask);
	r->cqes = (struct io_uring_cqe *) (cq + p.cq_off.cqes);
}

static int enter(struct ring *r, unsigned submit, unsigned wait)
{
	int ret;

	do {
		ret = (int) syscall(__NR_io_uring_enter, r->fd, submit, wait,
				    IORING_ENTER_GETEVENTS, NULL, 0);
	} while (ret < 0 && (errno == EINTR || errno == EAGAIN));
	return ret;
}

int main(int argc, char **argv)
{
	unsigned long seconds = 10, depth = 32, batch = 1;
	int c;

	while ((c = getopt(argc, argv, "s:d:b:")) != -1) {
		switch (c) {
		case 's':
			seconds = parse(optarg, argv[0], 86400);
			break;
		case 'd':
			depth = parse(optarg, argv[0], 4096);
			break;
		case 'b':
			batch = parse(optarg, argv[0], 4096);
			break;
		default:
			usage(argv[0]);
		}
	}
	if (optind != argc - 1 || batch > depth)
		usage(argv[0]);

	const char *path = argv[optind];
	int fd = open(path, O_RDONLY);
	struct stat st;

	if (fd < 0 || fstat(fd, &st))
		die(path);
	uint64_t nblocks = (uint64_t) st.st_size / BS;
	if (!nblocks) {
		fprintf(stderr, "uring_baseline: %s: smaller than %u bytes\n", path, BS);
		return 1;
	}

	unsigned entries = 1;
	while (entries < depth)
		entries <<= 1;
	struct ring r;
	ring_setup(&r, entries);

	char *bufs;
	unsigned *free_slots = calloc(depth, sizeof(unsigned));
	if (posix_memalign((void **) &bufs, BS, depth * BS) || !free_slots)
		die("memory");
	for (unsigned i = 0; i < depth; i++)
		free_slots[i] = i;

	uint64_t seed = now_ns() | 1, ios = 0, clock_sink = 0;
	uint64_t start = now_ns(), end = start + seconds * 1000000000ull, t = start;
	unsigned nr_free = (unsigned) depth, queued = 0, inflight = 0;

	for (;;) {
		/* keep the ring full, handing the kernel batches of `batch` */
		while (nr_free) {
			unsigned slot = free_slots[--nr_free];
			unsigned tail = *r.sq_tail;
			struct io_uring_sqe *sqe = &r.sqes[slot];

			memset(sqe, 0, sizeof(*sqe));
			sqe->opcode = IORING_OP_READ;
			sqe->fd = fd;
			sqe->addr = (uint64_t) (uintptr_t) (bufs + (size_t) slot * BS);
			sqe->len = BS;
			sqe->off = (next_rand(&seed) % nblocks) * BS;
			sqe->user_data = slot;
			r.sq_array[tail & *r.sq_mask] = slot;
			__atomic_store_n(r.sq_tail, tail + 1, __ATOMIC_RELEASE);
			if (++queued == batch) {
				int ret = enter(&r, queued, 0);

				if (ret < 0)
					die("io_uring_enter");
				clock_sink += now_ns();
				inflight += (unsigned) ret;
				queued -= (unsigned) ret;
			}
		}

		/* reap at least a batch, everything that is there */
		unsigned head = *r.cq_head, got = 0;
		for (;;) {
			unsigned avail = __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE) - head;

			if (avail >= batch || (avail && avail == inflight))
				break;
			if (enter(&r, 0, batch - avail) < 0)
				die("io_uring_enter");
		}
		while (head != __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE)) {
			struct io_uring_cqe *cqe = &r.cqes[head & *r.cq_mask];

			if (cqe->res != (int) BS) {
				fprintf(stderr, "uring_baseline: read answered %d\n", cqe->res);
				return 1;
			}
			free_slots[nr_free++] = (unsigned) cqe->user_data;
			head++;
			got++;
		}
		__atomic_store_n(r.cq_head, head, __ATOMIC_RELEASE);
		inflight -= got;
		ios += got;
		t = now_ns();
		if (t >= end)
			break;
	}

	double elapsed = (double) (t - start) / 1e9;
	printf("iops=%.1f ios=%" PRIu64 " seconds=%.3f\n",
	       elapsed > 0 ? (double) ios / elapsed : 0.0, ios, elapsed);
	return clock_sink == 1 ? 1 : 0;
}
