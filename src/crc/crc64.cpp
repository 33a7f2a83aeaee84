/*
 * Two reflected CRC-64 variants share one table-driven loop and differ in polynomial and
 * inversion.
 */
#include "crc/crc64.h"
#include "crc/crc_util.h"

static constexpr auto crc64_table =
	crc_table_reflected<uint64_t>(0xad93d23594c935a9ULL, 64);
static constexpr auto crc64_nvme_table =
	crc_table_reflected<uint64_t>(0xad93d23594c93659ULL, 64);

// Does no inversion itself, so callers apply their own before and after.
static uint64_t crc64_reflected(const std::array<uint64_t, 256> &t,
				uint64_t crc, const uint8_t *p, size_t len)
{
	while (len--)
		crc = (crc >> 8) ^ t[(crc ^ *p++) & 0xff];
	return crc;
}

uint64_t zub_crc64(const void *buf, size_t len)
{
	return crc64_reflected(crc64_table, 0,
			       static_cast<const uint8_t *>(buf), len);
}

uint64_t zub_crc64_nvme(uint64_t crc, const void *buf, size_t len)
{
	// With len 0 the two inversions cancel and the incoming crc comes back unchanged.
	return ~crc64_reflected(crc64_nvme_table, ~crc,
				static_cast<const uint8_t *>(buf), len);
}
