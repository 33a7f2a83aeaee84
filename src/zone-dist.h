#ifndef ZUB_ZONE_DIST_H
#define ZUB_ZONE_DIST_H

/*
 * Lookup tables of the "zoned" and "zoned_abs" random distributions: per
 * direction, 100 slots indexed by access percentile, each holding the size
 * range of the zone that the percentile falls in.
 */
#include <cstdint>
#include "zub.h"

#define ZONE_INDEX_SLOTS	100

struct zone_split_index {
	uint8_t size_perc;	/* cumulative size percent including the zone */
	uint8_t size_perc_prev;	/* cumulative size percent before it */
	uint64_t size;		/* cumulative bytes including the zone */
	uint64_t size_prev;	/* cumulative bytes before it */
};

/* Builds td->zone_state_index from the job's zone_split lists. */
void td_zone_gen_index(struct thread_data *td);
void td_zone_free_index(struct thread_data *td);

/*
 * The slot of access percentile v (1..100) of a read, write or trim; null
 * when the direction has no usable table, which draws as plain "random".
 */
static inline const struct zone_split_index *
td_zone_index_lookup(const struct thread_data *td, enum zub_ddir ddir, unsigned int v)
{
	if (!td->zone_state_index || ddir < 0 || ddir >= DDIR_RWDIR_CNT)
		return nullptr;
	if (!td->zone_state_index[ddir] || v < 1 || v > ZONE_INDEX_SLOTS)
		return nullptr;
	return &td->zone_state_index[ddir][v - 1];
}

#endif
