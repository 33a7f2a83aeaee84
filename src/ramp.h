#ifndef ZUB_RAMP_H
#define ZUB_RAMP_H

/* Warm-up period of a job before its results count. */
#include "zub.h"

enum ramp_period_states {
	RAMP_RUNNING	= 0,
	RAMP_FINISHING	= 1,
	RAMP_DONE	= 2,
};

/* Some job has a ramp period, so the helper thread checks for its end. */
extern bool ramp_period_enabled;

/* 0, or 1 with the job error set when the job's ramp options cannot work. */
int td_ramp_period_init(struct thread_data *td);

static inline bool in_ramp_period(const struct thread_data *td)
{
	return __atomic_load_n(&td->ramp_period_state, __ATOMIC_ACQUIRE) != RAMP_DONE;
}

/* Helper thread step: marks the jobs whose ramp period has ended. */
int ramp_period_check(void);
/* The end of a ramp period, taken by the job's own thread: its statistics start over. */
bool __ramp_period_over(struct thread_data *td);

/* True once the ramp period is over; asked per unit, so the settled answer is inline. */
static inline bool ramp_period_over(struct thread_data *td)
{
	if (__atomic_load_n(&td->ramp_period_state, __ATOMIC_ACQUIRE) == RAMP_DONE)
		return true;
	return __ramp_period_over(td);
}

#endif
