#ifndef ZUB_PCRANDOM_H
#define ZUB_PCRANDOM_H

/*
 * The flash preconditioning offset order. UNBUILT(pcrandom): there is no
 * order state, so the order is always exhausted (pcrandom=1 is refused
 * before a job runs).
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
