#ifndef ZUB_TRIM_H
#define ZUB_TRIM_H

/*
 * Trims of verified blocks: a share of the written pieces is chosen as it is
 * written, trimmed later by the trim backlog and, with trim_verify_zero,
 * read back as zeros.
 */
#include "io_u.h"
#include "zub.h"

/* Whether the write of io_u is to be trimmed later. */
bool io_u_should_trim(struct thread_data *td, struct io_u *io_u);
/* True with the unit set up as the trim of the oldest chosen piece. */
bool get_next_trim(struct thread_data *td, struct io_u *io_u);

#endif
