/*
 * Computes a reflected CRC-16 bytewise through a compile-time table.
 */
#include "crc/crc16.h"
#include "crc/crc_util.h"

static constexpr auto crc16_table = crc_table_reflected<uint16_t>(0x8005, 16);

uint16_t zub_crc16(const void *buf, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	uint16_t crc = 0;

	// Entry 0 is 0, so leading zero bytes leave crc at 0.
	while (len--)
		crc = (crc >> 8) ^ crc16_table[(crc ^ *p++) & 0xff];
	return crc;
}
