#ifndef ZUB_SMALLOC_H
#define ZUB_SMALLOC_H

#include <cstddef>
#include <cstdint>

/*
 * Allocator over pools of shared anonymous memory, so that the parent and
 * the job processes forked from it see the same records. Memory is zeroed.
 */

/* Data size asked for each pool that sinit() adds. */
extern uint32_t smalloc_pool_size;

/*
 * Adds up to 8 pools of smalloc_pool_size bytes. 0 when at least one pool
 * was added; ENOSPC when the pool table is full, ENOMEM when no pool could
 * be mapped (both logged).
 */
int sinit(void);
void scleanup(void);

/* Sets the size of later pools from an --alloc-size value in KiB: 0 or EINVAL. */
int smalloc_set_alloc_size(uint64_t kib);

void *smalloc(size_t size);
void *scalloc(size_t nmemb, size_t size);
char *smalloc_strdup(const char *str);
void sfree(void *ptr);
void smalloc_debug(size_t size);

#endif
