#ifndef ZUB_MEMALIGN_H
#define ZUB_MEMALIGN_H

#include <cstddef>

typedef void *(*malloc_fn)(size_t size);
typedef void (*free_fn)(void *ptr);

/*
 * Aligned allocation through any allocator (the heap, the shared-memory
 * pools). alignment must be a power of two. The distance back to the raw block
 * is kept in 4 bytes right after the caller's size bytes, so the same size must
 * be given to __zub_memfree.
 */
void *__zub_memalign(size_t alignment, size_t size, malloc_fn fn);
void __zub_memfree(void *ptr, size_t size, free_fn fn);

#endif
