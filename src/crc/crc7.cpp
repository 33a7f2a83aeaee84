#include "crc/crc7.h"
#include "crc/crc_util.h"

/*
 * Indexed by (crc << 1) ^ byte: the 7-bit register sits in the top bits of
 * an 8-bit one, so the table is built with the polynomial shifted up by one
 * and each entry shifted back down to the next 7-bit crc.
 */
static constexpr std::array<uint8_t, 256> crc7_table = [] {
	std::array<uint8_t, 256> t{};
	const auto t8 = crc_table_plain<uint8_t>(0x09 << 1, 8);
	for (unsigned int i = 0; i < 256; i++)
		t[i] = t8[i] >> 1;
	return t;
}();

uint8_t zub_crc7(const void *buf, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	uint8_t crc = 0;

	while (len--)
		crc = crc7_table[(uint8_t)((crc << 1) ^ *p++)];
	return crc;
}
