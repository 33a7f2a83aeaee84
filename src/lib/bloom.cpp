/*
 * Remembers which data was seen, as bits picked by several hash functions, and reports whether
 * some data may have been seen before. bloom_string runs each row of the hash table over the data
 * and takes the result modulo the filter size as a bit number. Bits are only ever set here, so a
 * filter fills up until it is freed.
 */
#include <cstdlib>
#include <xxhash.h>
#include "compiler.h"
#include "crc/crc32c.h"
#include "crc/fnv.h"
#include "crc/jhash.h"
#include "crc/murmur3.h"
#include "lib/bloom.h"
#include "smalloc.h"

#define BLOOM_SEED	0x8989

struct bloom_hash {
	uint32_t seed;
	uint32_t (*fn)(const void *data, uint32_t len, uint32_t seed);
};

static uint32_t bloom_xxhash(const void *data, uint32_t len, uint32_t seed)
{
	return XXH32(data, len, seed);
}

static uint32_t bloom_crc32c(const void *data, uint32_t len, uint32_t)
{
	return zub_crc32c(data, len);
}

static uint32_t bloom_fnv(const void *data, uint32_t len, uint32_t seed)
{
	return (uint32_t)fnv(data, len, seed);
}

static const struct bloom_hash hashes[] = {
	{ BLOOM_SEED, jhash },
	{ BLOOM_SEED, bloom_xxhash },
	{ BLOOM_SEED, murmurhash3 },
	{ BLOOM_SEED, bloom_crc32c },
	{ BLOOM_SEED, bloom_fnv },
};

#define N_HASHES	ZUB_ARRAY_SIZE(hashes)

/* Jobs in forked processes share the filter, so it lives in the shared pools. */
static void *bloom_zalloc(size_t nmemb, size_t size)
{
	return scalloc(nmemb, size);
}

static void bloom_zfree(void *p)
{
	sfree(p);
}

struct bloom *bloom_new(uint64_t entries)
{
	struct bloom *b;
	uint64_t words;

	/* Bits are picked modulo the size, so an empty map has no bit to pick. */
	if (!entries)
		return nullptr;

	crc32c_intel_probe();

	b = static_cast<struct bloom *>(bloom_zalloc(1, sizeof(*b)));
	if (!b)
		return nullptr;

	// Rounded up to whole 32-bit words, so 33 bits take 2.
	words = entries / 32 + (entries % 32 != 0);
	b->nentries = entries;
	b->map = static_cast<uint32_t *>(bloom_zalloc(words, sizeof(uint32_t)));
	if (!b->map) {
		bloom_zfree(b);
		return nullptr;
	}
	return b;
}

void bloom_free(struct bloom *b)
{
	if (!b)
		return;
	bloom_zfree(b->map);
	bloom_zfree(b);
}

bool bloom_string(struct bloom *b, const char *data, uint32_t len, bool set)
{
	unsigned int was_set = 0;

	for (size_t i = 0; i < N_HASHES; i++) {
		// In a filter of 1000 bits a hash of 70123 picks bit 123, which is bit 27 of word 3.
		uint64_t bit = hashes[i].fn(data, len, hashes[i].seed) % b->nentries;
		uint32_t *word = &b->map[bit / 32];
		uint32_t m = 1U << (bit % 32);

		// Without set, one clear bit settles the data as new. With set the loop goes on to mark
		// the rest; the clear bit was not counted, so was_set ends below N_HASHES even if a later
		// hash picks the same bit.
		if (*word & m)
			was_set++;
		else if (!set)
			return false;
		if (set)
			*word |= m;
	}
	return was_set == N_HASHES;
}
