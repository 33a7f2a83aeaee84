#ifndef ZUB_MURMUR3_H
#define ZUB_MURMUR3_H

#include <cstdint>

/* MurmurHash3, x86 32-bit form (little-endian 4-byte blocks). */
uint32_t murmurhash3(const void *key, uint32_t len, uint32_t seed);

#endif
