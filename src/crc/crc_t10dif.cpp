/*
 * Continues an MSB-first 16-bit CRC from the caller's value, one table lookup per byte.
 */
#include "crc/crc_t10dif.h"
#include "crc/crc_util.h"

static constexpr auto t10dif_table = crc_table_plain<uint16_t>(0x8bb7, 16);

uint16_t zub_crc_t10dif(uint16_t crc, const void *buf, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);

	// With len 0 the loop is skipped and crc returns unchanged.
	while (len--)
		crc = (uint16_t)(crc << 8) ^ t10dif_table[((crc >> 8) ^ *p++) & 0xff];
	return crc;
}
