/*
 * Multiplies the running hash by FNV_PRIME, then xors in each word; a zero length returns hval
 * unchanged.
 */
#include "crc/fnv.h"
#include "crc/crc_util.h"

#define FNV_PRIME	0x100000001b3ULL

uint64_t fnv(const void *buf, size_t len, uint64_t hval)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);

	for (; len >= 8; len -= 8, p += 8) {
		hval *= FNV_PRIME;
		hval ^= get_le64(p);
	}
	if (len) {
		uint64_t tail = 0;

		// Bytes 01 02 give 0x0102.
		while (len--)
			tail = (tail << 8) | *p++;
		hval *= FNV_PRIME;
		hval ^= tail;
	}
	return hval;
}
