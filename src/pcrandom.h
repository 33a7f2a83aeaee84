#ifndef ZUB_PCRANDOM_H
#define ZUB_PCRANDOM_H

/*
 * The flash preconditioning offset order. Its order state is not built yet,
 * so the order is always exhausted.
 */
#include <cstdint>

struct pcr_info;
struct zub_file;

/* 0 with the next block in *b, non-zero when the order is exhausted. */
static inline int pcrandom_get_next_offset(struct pcr_info *, struct zub_file *, uint64_t *)
{
	return 1;
}

#endif
