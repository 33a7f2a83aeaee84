#include <cpuid.h>
#include <nmmintrin.h>
#include "crc/crc32c.h"
#include "crc/crc_util.h"

bool crc32c_intel_available;
bool crc32c_probed;

static constexpr auto crc32c_table = crc_table_reflected<uint32_t>(0x1edc6f41, 32);

uint32_t crc32c_sw(const void *buf, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	uint32_t crc = 0xffffffff;

	while (len--)
		crc = (crc >> 8) ^ crc32c_table[(crc ^ *p++) & 0xff];
	return crc;
}

/* Built for SSE4.2 on its own so the rest of the program runs anywhere. */
__attribute__((target("sse4.2")))
uint32_t crc32c_intel(const void *buf, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	uint64_t crc = 0xffffffff;
	uint32_t crc32;

	while (len >= 8) {
		uint64_t v;
		memcpy(&v, p, sizeof(v));
		crc = _mm_crc32_u64(crc, v);
		p += 8;
		len -= 8;
	}
	crc32 = (uint32_t)crc;
	while (len--)
		crc32 = _mm_crc32_u8(crc32, *p++);
	return crc32;
}

/*
 * Concurrent first callers all compute the same answer; the release store
 * of crc32c_probed makes the availability flag visible with it.
 */
void crc32c_intel_probe(void)
{
	unsigned int eax, ebx, ecx, edx;

	if (__atomic_load_n(&crc32c_probed, __ATOMIC_ACQUIRE))
		return;
	if (__get_cpuid(1, &eax, &ebx, &ecx, &edx))
		__atomic_store_n(&crc32c_intel_available, (ecx & (1U << 20)) != 0,
				 __ATOMIC_RELAXED);
	__atomic_store_n(&crc32c_probed, true, __ATOMIC_RELEASE);
}
