#ifndef ZUB_DATAPLACEMENT_H
#define ZUB_DATAPLACEMENT_H

/* Data placement of write units. UNBUILT(placement): no placement ID is chosen. */
#include "io_u.h"
#include "zub.h"

static inline void dp_fill_dspec_data(struct thread_data *, struct io_u *) {}

#endif
