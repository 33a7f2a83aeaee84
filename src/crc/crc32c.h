#ifndef ZUB_CRC32C_H
#define ZUB_CRC32C_H

#include <cstddef>
#include <cstdint>

/*
 * CRC-32C (Castagnoli), initial value 0xffffffff and no final inversion.
 * zub_crc32c takes the processor instruction once crc32c_intel_probe() found
 * it, else the table form; both give the same value.
 */
extern bool crc32c_intel_available;
extern bool crc32c_probed;

void crc32c_intel_probe(void);
uint32_t crc32c_sw(const void *buf, size_t len);
/* Only valid to call when crc32c_intel_available is set. */
uint32_t crc32c_intel(const void *buf, size_t len);

static inline uint32_t zub_crc32c(const void *buf, size_t len)
{
	if (crc32c_intel_available)
		return crc32c_intel(buf, len);
	return crc32c_sw(buf, len);
}

#endif
