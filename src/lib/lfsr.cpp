#include "lib/lfsr.h"

const uint8_t lfsr_taps[64][ZUB_MAX_TAPS] = {
	{0}, {0}, {0},
	{3, 2},
	{4, 3},
	{5, 3},
	{6, 5},
	{7, 6},
	{8, 6, 5, 4},
	{9, 5},
	{10, 7},
	{11, 9},
	{12, 6, 4, 1},
	{13, 4, 3, 1},
	{14, 5, 3, 1},
	{15, 14},
	{16, 15, 13, 4},
	{17, 14},
	{18, 11},
	{19, 6, 2, 1},
	{20, 17},
	{21, 19},
	{22, 21},
	{23, 18},
	{24, 23, 22, 17},
	{25, 22},
	{26, 6, 2, 1},
	{27, 5, 2, 1},
	{28, 25},
	{29, 27},
	{30, 6, 4, 1},
	{31, 28},
	{32, 31, 29, 1},
	{33, 20},
	{34, 27, 2, 1},
	{35, 33},
	{36, 25},
	{37, 5, 4, 3, 2, 1},
	{38, 6, 5, 1},
	{39, 35},
	{40, 38, 21, 19},
	{41, 38},
	{42, 41, 20, 19},
	{43, 42, 38, 37},
	{44, 43, 18, 17},
	{45, 44, 42, 41},
	{46, 45, 26, 25},
	{47, 42},
	{48, 47, 21, 20},
	{49, 40},
	{50, 49, 24, 23},
	{51, 50, 36, 35},
	{52, 49},
	{53, 52, 38, 37},
	{54, 53, 18, 17},
	{55, 31},
	{56, 55, 35, 34},
	{57, 50},
	{58, 39},
	{59, 58, 38, 37},
	{60, 59},
	{61, 60, 46, 45},
	{62, 61, 6, 5},
	{63, 62},
};

static inline void lfsr_steps(struct zub_lfsr *fl, unsigned int steps)
{
	uint64_t v = fl->last_val;

	while (steps--)
		v = ((v >> 1) | fl->cached_bit) ^ ((v & 1) ? 0 : fl->xormask);
	fl->last_val = v;
}

static inline uint64_t lfsr_mask(const struct zub_lfsr *fl)
{
	return (fl->cached_bit << 1) - 1;
}

/*
 * With spin s every output takes s + 1 steps, which revisits the same
 * values early when s + 1 shares a factor with the period. One extra step
 * after each full cycle of strides moves on to values not yet seen.
 */
static uint64_t lfsr_cycle_length(unsigned int width, unsigned int spin)
{
	uint64_t period = (1ULL << width) - 1;
	uint64_t div = spin + 1;
	uint64_t x = period / div, y = period % div;

	if (!spin)
		return 1;
	for (uint64_t i = 1; i <= spin; i++) {
		if ((y * i) % div == 0)
			return x * i + (y * i) / div + 1;
	}
	return 1;
}

int lfsr_reset(struct zub_lfsr *fl, uint64_t seed)
{
	uint64_t mask = lfsr_mask(fl);

	fl->num_vals = 0;
	fl->last_val = seed & mask;
	/* all ones is the state the register never leaves */
	return fl->last_val == mask ? 1 : 0;
}

int lfsr_init(struct zub_lfsr *fl, uint64_t nums, uint64_t seed, unsigned int spin)
{
	unsigned int width = 3;

	/* an empty range has no values to hand out */
	if (!nums)
		return 1;
	while (width < 64 && (1ULL << width) <= nums)
		width++;
	if (width >= 64)
		return 1;

	fl->max_val = nums - 1;
	fl->xormask = 0;
	for (int i = 0; i < ZUB_MAX_TAPS && lfsr_taps[width][i]; i++)
		fl->xormask |= 1ULL << (lfsr_taps[width][i] - 1);
	fl->cached_bit = 1ULL << (width - 1);

	if (spin > LFSR_MAX_SPIN)
		return 1;
	fl->spin = spin;

	uint64_t k = lfsr_cycle_length(width, spin);

	fl->cycle_length = k;
	fl->cached_cycle_length = k - 1;

	return lfsr_reset(fl, seed);
}

int lfsr_next(struct zub_lfsr *fl, uint64_t *off)
{
	if (fl->num_vals++ > fl->max_val)
		return 1;

	do {
		if (fl->cycle_length && !--fl->cycle_length) {
			lfsr_steps(fl, fl->spin + 2);
			fl->cycle_length = fl->cached_cycle_length;
		} else {
			lfsr_steps(fl, fl->spin + 1);
		}
	} while (fl->last_val > fl->max_val);

	*off = fl->last_val;
	return 0;
}
