#ifndef ZUB_IEEE754_H
#define ZUB_IEEE754_H

#include <cstdint>

/*
 * Portable floating-point encoding for the wire: a value becomes the IEEE 754
 * bit pattern of a format with bits total bits and expbits exponent bits
 * (64 and 11 for binary64), independent of the host's own layout.
 */
uint64_t pack754(long double f, unsigned int bits, unsigned int expbits);
long double unpack754(uint64_t i, unsigned int bits, unsigned int expbits);

#endif
