#ifndef ZUB_LIB_SCRAMBLE_H
#define ZUB_LIB_SCRAMBLE_H

#include <cstdint>
#include "lib/rand.h"

/*
 * Last step of every distribution draw: scatter the popular raw indexes over
 * the whole range (unless disabled), then shift and wrap into [0, nranges).
 */
static inline uint64_t scramble_index(uint64_t x, uint64_t rand_off, uint64_t nranges,
				      bool disable_hash)
{
	if (!disable_hash)
		x *= ZUB_GOLDEN_RATIO_64;
	/* an empty range has no index; 0 avoids the division by zero */
	if (!nranges)
		return 0;
	return (x + rand_off) % nranges;
}

/*
 * Conversion of a computed index to an integer: NaN and values outside the
 * 64-bit range (possible at the very ends of the formulas) stay defined.
 */
static inline uint64_t dist_to_u64(double v)
{
	if (!(v >= 0.0))
		return 0;
	if (v >= 18446744073709551616.0)
		return UINT64_MAX;
	return (uint64_t)v;
}

#endif
