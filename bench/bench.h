/* What the bare loops of the benchmark share: the block size, the clock and the offsets. */
#ifndef ZUB_BENCH_H
#define ZUB_BENCH_H

#include <stdint.h>
#include <time.h>

#define BS 4096u

static inline uint64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t) ts.tv_sec * 1000000000u + (uint64_t) ts.tv_nsec;
}

/* xorshift64*: a few instructions per draw, far below the cost of the read */
static inline uint64_t next_rand(uint64_t *s)
{
	uint64_t x = *s;

	x ^= x >> 12;
	x ^= x << 25;
	x ^= x >> 27;
	*s = x;
	return x * 0x2545F4914F6CDD1DULL;
}

#endif
