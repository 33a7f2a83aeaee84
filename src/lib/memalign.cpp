#include "lib/memalign.h"

#include <cassert>
#include <cstdint>
#include <cstring>

void *__zub_memalign(size_t alignment, size_t size, malloc_fn fn)
{
	uint32_t distance;
	uintptr_t raw, aligned;
	void *block;

	assert(!(alignment & (alignment - 1)));

	/* Room for the worst misalignment (alignment - 1) and the 4-byte footer. */
	if (alignment > SIZE_MAX - 3 || size > SIZE_MAX - 3 - alignment)
		return nullptr;
	block = fn(size + alignment + 3);
	if (!block)
		return nullptr;

	raw = reinterpret_cast<uintptr_t>(block);
	aligned = alignment ? (raw + alignment - 1) & ~(uintptr_t)(alignment - 1) : raw;
	distance = static_cast<uint32_t>(aligned - raw);
	/* The footer sits at any byte position; memcpy keeps it an unaligned store. */
	memcpy(reinterpret_cast<char *>(aligned) + size, &distance, sizeof(distance));
	return reinterpret_cast<void *>(aligned);
}

void __zub_memfree(void *ptr, size_t size, free_fn fn)
{
	uint32_t distance;

	if (!ptr)
		return;
	memcpy(&distance, static_cast<char *>(ptr) + size, sizeof(distance));
	fn(static_cast<char *>(ptr) - distance);
}
