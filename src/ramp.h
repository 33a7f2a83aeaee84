#ifndef ZUB_RAMP_H
#define ZUB_RAMP_H

/* Warm-up period of a job before its results count. */
struct thread_data;

/* 0, or 1 with the job error set when the job's ramp options cannot work. */
int td_ramp_period_init(struct thread_data *td);

#endif
