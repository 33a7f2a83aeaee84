#ifndef ZUB_NUM2STR_H
#define ZUB_NUM2STR_H

#include <cstddef>
#include <cstdint>

/* Unit suffixes of num2str, in the order of unitstr. */
enum n2s_unit {
	N2S_NONE = 0,
	N2S_PERSEC = 1,
	N2S_BYTE = 2,
	N2S_BIT = 3,
	N2S_BYTEPERSEC = 4,
	N2S_BITPERSEC = 5,
};

/*
 * Formats num, given in multiples of base (1, 1000, 1024, ...), into a new
 * string of about maxlen characters with a decimal (or, with pow2, binary)
 * prefix and the unit suffix. The caller frees the result; null when out of
 * memory.
 */
char *num2str(uint64_t num, int maxlen, int base, bool pow2, enum n2s_unit units);

/* Writes "%.2f %sB" with the largest binary prefix the value reaches. */
char *bytes2str_simple(char *buf, size_t bufsize, uint64_t bytes);

#endif
