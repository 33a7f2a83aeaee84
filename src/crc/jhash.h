#ifndef ZUB_JHASH_H
#define ZUB_JHASH_H

#include <cstdint>

/*
 * Placeholder body until the checksum component lands its lookup3 form;
 * callers rely only on the signature and on equal input giving equal hashes.
 */
static inline uint32_t jhash(const void *key, uint32_t length, uint32_t initval)
{
	const unsigned char *p = static_cast<const unsigned char *>(key);
	uint32_t h = 2166136261U ^ initval;

	for (uint32_t i = 0; i < length; i++)
		h = (h ^ p[i]) * 16777619U;
	return h;
}

#endif
