#ifndef ZUB_LIB_UDIV_H
#define ZUB_LIB_UDIV_H

#include <cstdint>

/*
 * n / d. Block sizes and alignments are nearly always powers of
 * two, and a shift is much cheaper than a 64-bit divide on the per-I/O path;
 * for unsigned values both give the same quotient. A zero divisor still
 * divides, so it fails as it always did.
 */
static inline uint64_t udiv_fast(uint64_t n, uint64_t d)
{
	if (d && !(d & (d - 1)))
		return n >> __builtin_ctzll(d);
	return n / d;
}

#endif
