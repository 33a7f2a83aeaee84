#ifndef ZUB_FNV_H
#define ZUB_FNV_H

#include <cstddef>
#include <cstdint>

/*
 * 64-bit FNV-1-style hash over 8-byte little-endian words; a 1-7 byte tail
 * is taken as one big-endian number. `hval` is the start value.
 */
uint64_t fnv(const void *buf, size_t len, uint64_t hval);

#endif
