#ifndef ZUB_RAMP_H
#define ZUB_RAMP_H

/* Warm-up period of a job before its results count. */
struct thread_data;

enum ramp_period_states {
	RAMP_RUNNING	= 0,
	RAMP_FINISHING	= 1,
	RAMP_DONE	= 2,
};

/* Some job has a ramp period, so the helper thread checks for its end. */
extern bool ramp_period_enabled;

/* 0, or 1 with the job error set when the job's ramp options cannot work. */
int td_ramp_period_init(struct thread_data *td);
bool in_ramp_period(struct thread_data *td);
/* Helper thread step: marks the jobs whose ramp period has ended. */
int ramp_period_check(void);
/* True once the ramp period is over; the job's own thread resets its statistics here. */
bool ramp_period_over(struct thread_data *td);

#endif
