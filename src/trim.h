#ifndef ZUB_TRIM_H
#define ZUB_TRIM_H

/* Trims of verified blocks; none are queued until the history is kept. */
#include "io_u.h"
#include "zub.h"

/* 0 with the unit set up as a trim of a verified block, 1 when none is due. */
static inline int get_next_trim(struct thread_data *, struct io_u *)
{
	return 1;
}

#endif
