#ifndef ZUB_JHASH_H
#define ZUB_JHASH_H

#include <cstdint>

/*
 * The lookup3 hash in its jhash form, with a, b and c
 * starting from the 32-bit golden ratio 0x61c88647 + length + initval.
 */
uint32_t jhash(const void *key, uint32_t length, uint32_t initval);

#endif
