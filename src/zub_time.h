#ifndef ZUB_TIME_H
#define ZUB_TIME_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>

struct thread_data;

void zub_gettime(struct timespec *ts, void *caller);

/* Elapsed time; 0 when the end lies before the start. */
uint64_t ntime_since(const struct timespec *s, const struct timespec *e);
uint64_t ntime_since_now(const struct timespec *s);
uint64_t utime_since(const struct timespec *s, const struct timespec *e);
uint64_t utime_since_now(const struct timespec *s);
uint64_t mtime_since(const struct timespec *s, const struct timespec *e);
uint64_t mtime_since_now(const struct timespec *s);
uint64_t mtime_since_tv(const struct timeval *s, const struct timeval *e);
uint64_t time_since_now(const struct timespec *s);
/* Milliseconds from s to e, negative when e lies before s. */
int64_t rel_time_since(const struct timespec *s, const struct timespec *e);

uint64_t time_since_genesis(void);
uint64_t mtime_since_genesis(void);
uint64_t utime_since_genesis(void);
void set_genesis_time(void);
void fill_start_time(struct timespec *ts);

void timespec_add_msec(struct timespec *ts, unsigned int msec);
/* This one and usec_sleep take a job record; they are defined with the run states. */
void set_epoch_time(struct thread_data *td, clockid_t log_alternate_epoch_clock_id,
		    clockid_t job_start_clock_id);

uint64_t usec_spin(unsigned int usec);
void cycles_spin(unsigned int n);
/* td may be null when no job is sleeping; returns the microseconds slept. */
uint64_t usec_sleep(struct thread_data *td, unsigned long usec);

/* What a 1-microsecond sleep takes, the middle of a few tries, in microseconds. */
extern uint64_t ns_granularity;

void zub_time_init(void);
/*
 * The granularity that tries of a 1 us sleep show (microseconds each; the
 * array is sorted): the middle one, so that one try that waited for the
 * processor does not count.
 */
uint64_t sleep_granularity(uint64_t *tries, size_t n);

#endif
