/*
 * Hashes a key four bytes at a time, scrambling each block before it enters h, then mixes in the
 * length and spreads the bits.
 */
#include "crc/murmur3.h"
#include "crc/crc_util.h"

static inline uint32_t murmur3_scramble(uint32_t k)
{
	k *= 0xcc9e2d51;
	k = rol32(k, 15);
	return k * 0x1b873593;
}

uint32_t murmurhash3(const void *key, uint32_t len, uint32_t seed)
{
	const uint8_t *p = static_cast<const uint8_t *>(key);
	const uint32_t nblocks = len / 4;
	uint32_t h = seed;
	uint32_t k = 0;

	for (uint32_t i = 0; i < nblocks; i++, p += 4) {
		h ^= murmur3_scramble(get_le32(p));
		h = rol32(h, 13);
		h = h * 5 + 0xe6546b64;
	}

	// The tail is xored in without the rotate and multiply-add of full blocks; a multiple of four
	// skips it.
	switch (len & 3) {
	case 3:
		k ^= (uint32_t)p[2] << 16;
		[[fallthrough]];
	case 2:
		k ^= (uint32_t)p[1] << 8;
		[[fallthrough]];
	case 1:
		k ^= p[0];
		h ^= murmur3_scramble(k);
	}

	h ^= len;
	h ^= h >> 16;
	h *= 0x85ebca6b;
	h ^= h >> 13;
	h *= 0xc2b2ae35;
	h ^= h >> 16;
	return h;
}
