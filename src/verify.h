#ifndef ZUB_VERIFY_H
#define ZUB_VERIFY_H

/*
 * Data verification as unit generation sees it. The history of written
 * pieces is not kept yet, so there is never a verify read to hand out.
 */
#include "io_u.h"
#include "lib/pattern.h"
#include "zub.h"

/* 0 with the unit set up as a verify read, 1 when none is due. */
static inline int get_next_verify(struct thread_data *, struct io_u *)
{
	return 1;
}

/* len bytes at p hold the job's buffer_pattern repeated from its start. */
static inline void fill_buffer_pattern(struct thread_data *td, void *p, unsigned int len)
{
	cpy_pattern(td->o.buffer_pattern, td->o.buffer_pattern_bytes, (char *)p, len);
}

#endif
