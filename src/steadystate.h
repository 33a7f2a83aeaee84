#ifndef ZUB_STEADYSTATE_H
#define ZUB_STEADYSTATE_H

/*
 * Early stop of a job (or a reporting group) once its IOPS, bandwidth or
 * mean completion latency has settled: samples at a fixed interval in a
 * ring of the last duration's worth, and a least-squares slope or a largest
 * deviation from the mean below a limit ends the job.
 */
#include <cstdint>
#include <ctime>

struct thread_data;
struct thread_stat;
struct buf_output;
struct json_object;

/* Steady-state detection of one job, inside its record. */
struct steadystate_data {
	double limit;
	uint64_t dur;		/* seconds */
	uint64_t ramp_time;	/* microseconds after the job's epoch before sampling counts */
	uint32_t state;		/* ZUB_SS_* bits */
	uint32_t head;
	uint32_t tail;
	uint64_t *iops_data;
	uint64_t *bw_data;
	uint64_t *lat_data;
	double slope;
	double deviation;
	double criterion;
	uint64_t sum_y;
	uint64_t sum_x;
	uint64_t sum_x_sq;
	uint64_t sum_xy;
	uint64_t oldest_y;
	struct timespec prev_time;
	uint64_t prev_iops;
	uint64_t prev_bytes;
	double prev_lat_sum;
	uint64_t prev_lat_samples;
};

/* Some job detects steady state, so the helper thread checks every ss_check_interval ms. */
extern bool steadystate_enabled;
extern uint32_t ss_check_interval;

/*
 * Set-up of one job; converts the job's duration option to seconds in
 * place. 0, or 1 when the job is rejected.
 */
int td_steadystate_init(struct thread_data *td);
/* Gives the jobs that keep samples their rings; before jobs start. */
void steadystate_setup(void);
/* One check over all jobs; the helper thread's step. */
int steadystate_check(void);
void steadystate_free(struct thread_data *td);

/* Samples in a job's ring: the duration in whole check intervals. */
unsigned int steadystate_slots(uint64_t dur_sec);
/*
 * Adds one sample to the job's rings and decides: true when the criterion
 * is below the limit. No decision until the ring is full.
 */
bool steadystate_add_sample(struct steadystate_data *ss, uint64_t iops, uint64_t bw,
			    uint64_t lat);
/* A change of a counter over rate_msec as a rate per second. */
uint64_t steadystate_per_sec(uint64_t delta, uint64_t rate_msec);

/* Integer means of the rings a statistics record points at (0 without them). */
uint64_t steadystate_iops_mean(const struct thread_stat *ts);
uint64_t steadystate_bw_mean(const struct thread_stat *ts);
uint64_t steadystate_lat_mean(const struct thread_stat *ts);

/* The report's steady-state line and JSON object, for a record with a duration. */
void show_ss_normal(const struct thread_stat *ts, struct buf_output *out);
struct json_object *show_ss_json(const struct thread_stat *ts);

#endif
