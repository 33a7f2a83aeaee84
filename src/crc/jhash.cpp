/*
 * Hashes a byte string by adding it to three 32-bit words, 12 bytes at a time, with __jhash_mix
 * between groups and __jhash_final once after the tail. The result is c, the last word that
 * __jhash_final changes.
 */
#include "crc/jhash.h"
#include "crc/crc_util.h"

#define JHASH_GOLDEN_RATIO	0x61c88647

// The arguments are read and assigned many times, so they must be plain variables.
#define __jhash_mix(a, b, c)				\
	do {						\
		a -= c; a ^= rol32(c, 4);  c += b;	\
		b -= a; b ^= rol32(a, 6);  a += c;	\
		c -= b; c ^= rol32(b, 8);  b += a;	\
		a -= c; a ^= rol32(c, 16); c += b;	\
		b -= a; b ^= rol32(a, 19); a += c;	\
		c -= b; c ^= rol32(b, 4);  b += a;	\
	} while (0)

#define __jhash_final(a, b, c)				\
	do {						\
		c ^= b; c -= rol32(b, 14);		\
		a ^= c; a -= rol32(c, 11);		\
		b ^= a; b -= rol32(a, 25);		\
		c ^= b; c -= rol32(b, 16);		\
		a ^= c; a -= rol32(c, 4);		\
		b ^= a; b -= rol32(a, 14);		\
		c ^= b; c -= rol32(b, 24);		\
	} while (0)

uint32_t jhash(const void *key, uint32_t length, uint32_t initval)
{
	const uint8_t *k = static_cast<const uint8_t *>(key);
	uint32_t a, b, c;

	a = b = c = JHASH_GOLDEN_RATIO + length + initval;

	/* The last 1-12 bytes always go through the tail and the final mix. */
	while (length > 12) {
		a += get_le32(k);
		b += get_le32(k + 4);
		c += get_le32(k + 8);
		__jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}

	// Length 29 mixes two groups and arrives here with 5: k[4] goes into b, then the cases fall
	// through and build a from k[3] down to k[0].
	switch (length) {
	case 12: c += (uint32_t)k[11] << 24; [[fallthrough]];
	case 11: c += (uint32_t)k[10] << 16; [[fallthrough]];
	case 10: c += (uint32_t)k[9] << 8; [[fallthrough]];
	case 9:  c += k[8]; [[fallthrough]];
	case 8:  b += (uint32_t)k[7] << 24; [[fallthrough]];
	case 7:  b += (uint32_t)k[6] << 16; [[fallthrough]];
	case 6:  b += (uint32_t)k[5] << 8; [[fallthrough]];
	case 5:  b += k[4]; [[fallthrough]];
	case 4:  a += (uint32_t)k[3] << 24; [[fallthrough]];
	case 3:  a += (uint32_t)k[2] << 16; [[fallthrough]];
	case 2:  a += (uint32_t)k[1] << 8; [[fallthrough]];
	case 1:  a += k[0];
		__jhash_final(a, b, c);
		break;
	// Reached only for an empty key, which returns the start value unmixed.
	case 0:
		break;
	}
	return c;
}
