#ifndef ZUB_STEADYSTATE_H
#define ZUB_STEADYSTATE_H

/* Early stop of a job once its performance has settled. */
struct thread_data;

/*
 * Set-up of one job; converts the job's duration option to seconds in
 * place. 0, or 1 when the job is rejected.
 */
int td_steadystate_init(struct thread_data *td);

void steadystate_free(struct thread_data *td);

/* Some job detects steady state, so the helper thread checks every ss_check_interval. */
extern bool steadystate_enabled;
void steadystate_setup(void);
int steadystate_check(void);

#endif
