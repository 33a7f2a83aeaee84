/*
 * Counts bits with the compiler's popcount builtin; the byte is zero-extended first.
 */
#include "lib/hweight.h"

unsigned int hweight8(uint8_t w)
{
	return static_cast<unsigned int>(__builtin_popcount(w));
}
