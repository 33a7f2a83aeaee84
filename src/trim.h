#ifndef ZUB_TRIM_H
#define ZUB_TRIM_H

/* Trims of verified blocks. UNBUILT(verify): without the history none is ever due. */
#include "io_u.h"
#include "zub.h"

/* 0 with the unit set up as a trim of a verified block, 1 when none is due. */
static inline int get_next_trim(struct thread_data *, struct io_u *)
{
	return 1;
}

#endif
