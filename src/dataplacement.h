#ifndef ZUB_DATAPLACEMENT_H
#define ZUB_DATAPLACEMENT_H

/* Data placement of write units. UNBUILT(placement): no placement ID is chosen. */
#include <cstdint>
#include "io_u.h"
#include "zub.h"

/* A file's placement IDs, as the device's reclaim unit handle status lists them. */
struct zub_ruhs_info {
	uint32_t nr_ruhs;
	uint32_t pli_loc;	/* the round-robin position */
	uint16_t plis[];
};

static inline void dp_fill_dspec_data(struct thread_data *, struct io_u *) {}

#endif
