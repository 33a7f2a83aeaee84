#ifndef ZUB_HWEIGHT_H
#define ZUB_HWEIGHT_H

#include <cstdint>

/* Number of set bits of a byte. */
unsigned int hweight8(uint8_t w);

#endif
