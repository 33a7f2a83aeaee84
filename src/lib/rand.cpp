/*
 * Seeds the combined Tausworthe generators and fills buffers with bytes that follow from one
 * 64-bit seed. A state has to be initialised before its first draw. The fills that take a state
 * draw a seed from it, pass it to their double-underscore counterpart, which uses no generator,
 * and return it. Calling that counterpart with the same seed and arguments rebuilds the same
 * bytes.
 */
#include "lib/rand.h"

#include <cstring>

/* Components below these minima would fall into the generator's zero cycles. */
static inline uint64_t raise_min(uint64_t x, uint64_t m)
{
	return x < m ? x + m : x;
}

static void __init_rand32(struct taus88_state *st, uint32_t seed)
{
	// Each later component mixes in the one before it, so the order matters. Seed 0x37db71 cancels
	// to 0 here and is raised to 1.
	st->s1 = (uint32_t)raise_min((uint32_t)(0x37db71U ^ seed), 1);
	st->s2 = (uint32_t)raise_min((uint32_t)((st->s1 * 69069U) ^ seed), 7);
	st->s3 = (uint32_t)raise_min((uint32_t)((st->s2 * 69069U) ^ seed), 15);

	for (int i = 0; i < 6; i++)
		__rand32(st);
}

static void __init_rand64(struct taus258_state *st, uint64_t seed)
{
	const uint64_t mult = 6906969069ULL;

	st->s1 = raise_min(0x553b6f2811ULL ^ seed, 1);
	st->s2 = raise_min((st->s1 * mult) ^ seed, 7);
	st->s3 = raise_min((st->s2 * mult) ^ seed, 15);
	st->s4 = raise_min((st->s3 * mult) ^ seed, 33);
	st->s5 = raise_min((st->s4 * mult) ^ seed, 49);

	for (int i = 0; i < 6; i++)
		__rand64(st);
}

void init_rand_seed(struct frand_state *state, uint64_t seed, bool use64)
{
	state->use64 = use64;
	// The 32-bit generator gets just the low half of seed, so seeds that differ only above bit 31
	// give the same sequence.
	if (use64)
		__init_rand64(&state->state64, seed);
	else
		__init_rand32(&state->state32, (uint32_t)seed);
}

void init_rand(struct frand_state *state, bool use64)
{
	init_rand_seed(state, 1, use64);
}

static inline void put_le64(unsigned char *p, uint64_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	memcpy(p, &v, sizeof(v));
#else
	for (int i = 0; i < 8; i++)
		p[i] = (unsigned char)(v >> (8 * i));
#endif
}

void __fill_random_buf(void *buf, unsigned int len, uint64_t seed)
{
	const uint64_t g = ZUB_GOLDEN_RATIO_64;
	unsigned char *p = (unsigned char *)buf;
	uint64_t a = seed, b = 2 * seed, c = 3 * seed, d = 5 * seed;

	/* four independent lanes so the multiplications overlap */
	while (len >= 32) {
		put_le64(p, a);
		put_le64(p + 8, b);
		put_le64(p + 16, c);
		put_le64(p + 24, d);
		a *= g;
		b *= g;
		c *= g;
		d *= g;
		p += 32;
		len -= 32;
	}
	// Lane a alone continues here, so bytes past the last full 32 depend on len: 45 is 32, then 8,
	// then the low 5 bytes of a.
	while (len >= 8) {
		put_le64(p, a);
		a *= g;
		p += 8;
		len -= 8;
	}
	for (unsigned int i = 0; i < len; i++)
		p[i] = (unsigned char)(a >> (8 * i));
}

static uint64_t draw_buf_seed(struct frand_state *state)
{
	// One 32-bit draw would leave the upper half of the seed zero; the product of two can reach
	// it.
	uint64_t r1 = __rand(state);
	uint64_t r2 = __rand(state);

	return r1 * r2;
}

uint64_t fill_random_buf(struct frand_state *state, void *buf, unsigned int len)
{
	uint64_t seed = draw_buf_seed(state);

	__fill_random_buf(buf, len, seed);
	return seed;
}

/* The filler: the pattern restarted from its first byte, or zeros. */
static void fill_filler(unsigned char *p, unsigned int len, const char *pattern,
			unsigned int pbytes)
{
	if (!pattern || !pbytes) {
		memset(p, 0, len);
		return;
	}

	unsigned int done = len < pbytes ? len : pbytes;

	memcpy(p, pattern, done);
	/* double the filled prefix each round */
	while (done < len) {
		// n never exceeds done, so source and target do not overlap. With pbytes 3 and len 10,
		// done goes 3, 6, 10.
		unsigned int n = len - done < done ? len - done : done;

		memcpy(p + done, p, n);
		done += n;
	}
}

void __fill_random_buf_percentage(uint64_t seed, void *buf, unsigned int percentage,
				  unsigned int segment, unsigned int len,
				  const char *pattern, unsigned int pbytes)
{
	unsigned char *p = (unsigned char *)buf;

	if (percentage == 100) {
		fill_filler(p, len, pattern, pbytes);
		return;
	}

	if (!len)
		return;
	/* a zero segment would make no progress; treat it as one segment */
	if (!segment || segment > len)
		segment = len;

	// Random bytes per segment: 4096 at 30 percent gives 2867, leaving 1229 for filler. The
	// percentage must not exceed 100, as the unsigned subtraction would wrap.
	uint64_t r = (uint64_t)segment * (100 - percentage) / 100;

	for (;;) {
		unsigned int this_len = r < len ? (unsigned int)r : len;

		// The seed restarts with each segment, so full segments get equal random parts.
		__fill_random_buf(p, this_len, seed);
		p += this_len;
		len -= this_len;
		if (!len)
			break;

		uint64_t filler = segment - r;
		/* a tail of 8 bytes or less is not worth another random part */
		if (len < filler || len - filler <= 8)
			filler = len;

		fill_filler(p, (unsigned int)filler, pattern, pbytes);
		p += filler;
		len -= (unsigned int)filler;
		if (!len)
			break;
	}
}

uint64_t fill_random_buf_percentage(struct frand_state *state, void *buf,
				    unsigned int percentage, unsigned int segment,
				    unsigned int len, const char *pattern,
				    unsigned int pbytes)
{
	uint64_t seed = draw_buf_seed(state);

	__fill_random_buf_percentage(seed, buf, percentage, segment, len, pattern, pbytes);
	return seed;
}
