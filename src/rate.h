#ifndef ZUB_RATE_H
#define ZUB_RATE_H
/* Rate pacing, think time and minimum rates of a job's I/O. */
#include <ctime>
#include "zub.h"
/* A job with a rate or a minimum rate paces its units and checks their times. */
static inline bool should_check_rate(const struct thread_data *td)
{
	return td->flags & TD_F_CHECK_RATE;
}
/* Microseconds since the job's start before which the next unit of ddir must not issue. */
uint64_t usec_for_io(struct thread_data *td, enum zub_ddir ddir);
/* The units thinktime_blocks counts, completed or issued as thinktime_blocks_type says. */
uint64_t thinktime_blocks_sum(const struct thread_data *td);
/* Stalls when think time is due; restamps *time when rates are checked. */
void handle_thinktime(struct thread_data *td, enum zub_ddir ddir, struct timespec *time);
/* True when every checked direction meets its minimum. */
bool check_min_rate(struct thread_data *td, const struct timespec *now);
#endif
