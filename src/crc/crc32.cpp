/*
 * Folds bytes through a compile-time table; the top byte of crc, XORed with the input byte, picks
 * each entry.
 */
#include "crc/crc32.h"
#include "crc/crc_util.h"

static constexpr auto crc32_table = crc_table_plain<uint32_t>(0x04c11db7, 32);

uint32_t zub_crc32(const void *buf, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	uint32_t crc = 0;

	while (len--)
		crc = (crc << 8) ^ crc32_table[(crc >> 24) ^ *p++];
	return crc;
}
