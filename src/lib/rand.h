#ifndef ZUB_LIB_RAND_H
#define ZUB_LIB_RAND_H

/*
 * Reproducible pseudo-random numbers: L'Ecuyer's combined Tausworthe
 * generators (32-bit taus88, 64-bit taus258) and the fast fill of buffers
 * with data that can be regenerated later from one 64-bit seed.
 */
#include <cstdint>

/* Golden-ratio multiplier of the buffer fill and the index scrambling. */
#define ZUB_GOLDEN_RATIO_64	0x61c8864680b583ebULL

#define FRAND32_MAX	UINT32_MAX
#define FRAND64_MAX	UINT64_MAX

struct taus88_state {
	uint32_t s1, s2, s3;
};

struct taus258_state {
	uint64_t s1, s2, s3, s4, s5;
};

struct frand_state {
	uint32_t use64;
	union {
		struct taus88_state state32;
		struct taus258_state state64;
	};
};

void init_rand(struct frand_state *state, bool use64);
void init_rand_seed(struct frand_state *state, uint64_t seed, bool use64);

/* Tausworthe component step T(s; a, b, c, d) in the component's width. */
#define __TAUS_STEP(s, a, b, c, d)	((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))

static inline uint32_t __rand32(struct taus88_state *st)
{
	st->s1 = __TAUS_STEP(st->s1, 13, 19, 0xfffffffeU, 12);
	st->s2 = __TAUS_STEP(st->s2, 2, 25, 0xfffffff8U, 4);
	st->s3 = __TAUS_STEP(st->s3, 3, 11, 0xfffffff0U, 17);
	return st->s1 ^ st->s2 ^ st->s3;
}

static inline uint64_t __rand64(struct taus258_state *st)
{
	st->s1 = __TAUS_STEP(st->s1, 1, 53, 0xfffffffffffffffeULL, 10);
	st->s2 = __TAUS_STEP(st->s2, 24, 50, 0xfffffffffffffe00ULL, 5);
	st->s3 = __TAUS_STEP(st->s3, 3, 23, 0xfffffffffffff000ULL, 29);
	st->s4 = __TAUS_STEP(st->s4, 5, 24, 0xfffffffffffe0000ULL, 23);
	st->s5 = __TAUS_STEP(st->s5, 3, 33, 0xffffffffff800000ULL, 8);
	return st->s1 ^ st->s2 ^ st->s3 ^ st->s4 ^ st->s5;
}

static inline uint64_t __rand(struct frand_state *state)
{
	if (state->use64)
		return __rand64(&state->state64);
	return __rand32(&state->state32);
}

/* A double in (0, 1]; the +1 is done in floating point so it cannot wrap. */
static inline double __rand_0_1(struct frand_state *state)
{
	if (state->use64)
		return ((double)__rand64(&state->state64) + 1.0) / 18446744073709551616.0;
	return ((double)__rand32(&state->state32) + 1.0) / 4294967296.0;
}

/*
 * 1 / (rand max + 1): 2^-64 or 2^-32, since (double)UINT64_MAX + 1.0 is 2^64.
 * Scaling by a power of two is exact, so r * scale equals
 * r / (max + 1.0) bit for bit and spares a division per draw.
 */
static inline double rand_unit_scale(const struct frand_state *state)
{
	return state->use64 ? 0x1p-64 : 0x1p-32;
}

/* A value in [start, end]. */
static inline uint64_t rand_between(struct frand_state *state, uint64_t start, uint64_t end)
{
	uint64_t n = end - start + 1;
	uint64_t x;

	if (state->use64) {
		uint64_t r = __rand64(&state->state64);

		x = (uint64_t)((double)n * (double)r / 18446744073709551616.0);
		/* r close to 2^64 rounds up to exactly 1.0 in double */
		if (x >= n && n)
			x = n - 1;
	} else {
		uint32_t r = __rand32(&state->state32);

		/* r / 2^32 is exact and below 1, so x < n for every n */
		x = (uint64_t)((double)r / 4294967296.0 * (double)n);
	}
	return start + x;
}

void __fill_random_buf(void *buf, unsigned int len, uint64_t seed);
uint64_t fill_random_buf(struct frand_state *state, void *buf, unsigned int len);
void __fill_random_buf_percentage(uint64_t seed, void *buf, unsigned int percentage,
				  unsigned int segment, unsigned int len,
				  const char *pattern, unsigned int pbytes);
uint64_t fill_random_buf_percentage(struct frand_state *state, void *buf,
				    unsigned int percentage, unsigned int segment,
				    unsigned int len, const char *pattern,
				    unsigned int pbytes);

#endif
