#ifndef ZUB_BLOOM_H
#define ZUB_BLOOM_H

#include <cstdint>

/*
 * Bloom filter of `nentries` bits answering "maybe seen" or "certainly
 * new" from five independent hashes. No lock of its own: callers serialise.
 */
struct bloom {
	uint64_t nentries;
	uint32_t *map;
};

/* A filter of `entries` bits (at least 1); null when that cannot be had. */
struct bloom *bloom_new(uint64_t entries);
void bloom_free(struct bloom *b);

/*
 * True when all five bits of `data` were already set; with `set` the bits
 * are set as well, so the answer is about the state before this call.
 */
bool bloom_string(struct bloom *b, const char *data, uint32_t len, bool set);

#endif
