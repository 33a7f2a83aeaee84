#ifndef ZUB_TIME_H
#define ZUB_TIME_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include "arch/arch-x86_64.h"
#include "compiler.h"

struct thread_data;

enum zub_cs {
	CS_GTOD = 1,
	CS_CGETTIME,
	CS_CPUCLOCK,
	CS_INVAL,
};

extern enum zub_cs zub_clock_source;

/* The shared stamp of the time-of-day thread; null until a job asks for one. */
struct zub_ts;
extern struct zub_ts *zub_ts;

/* The cycle counter's conversion to nanoseconds, as the calibration left it. */
struct zub_cpu_clock {
	uint64_t cycles_start;
	uint64_t clock_mult;
	uint64_t max_cycles_mask;
	uint64_t nsecs_for_max_cycles;
	uint32_t clock_shift;
	uint32_t max_cycles_shift;
	uint32_t cycles_wrap;	/* the counter was seen below cycles_start */
};
extern struct zub_cpu_clock zub_cpu_clock;

static inline void zub_cpu_clock_convert(struct timespec *ts, uint64_t t)
{
	const struct zub_cpu_clock *c = &zub_cpu_clock;
	/* Split so that neither product can leave 64 bits. */
	const uint64_t d = t - c->cycles_start;
	const uint64_t nsecs = (d >> c->max_cycles_shift) * c->nsecs_for_max_cycles +
			       ((d & c->max_cycles_mask) * c->clock_mult >> c->clock_shift);

	ts->tv_sec = (time_t) (nsecs / 1000000000ULL);
	ts->tv_nsec = (long) (nsecs % 1000000000ULL);
}

/* A counter value below the start, or any after a wrap: the wrap is noted and warned of. */
void zub_cpu_clock_time_slow(struct timespec *ts, uint64_t t);

static inline void zub_cpu_clock_time(struct timespec *ts)
{
	const uint64_t t = get_cpu_clock();

	if (unlikely(t < zub_cpu_clock.cycles_start ||
		     __atomic_load_n(&zub_cpu_clock.cycles_wrap, __ATOMIC_RELAXED))) {
		zub_cpu_clock_time_slow(ts, t);
		return;
	}
	zub_cpu_clock_convert(ts, t);
}

/* The selected source, read directly. */
void __zub_gettime(struct timespec *ts);
/* The time-of-day thread's stamp, or the source before its first stamp. */
void zub_gettime_shared(struct timespec *ts);

/*
 * Every time stamp of the program. Several are taken per I/O, so the
 * cycle counter is read here at the caller rather than through a call.
 */
static inline void zub_gettime(struct timespec *ts, void *)
{
	if (unlikely(zub_ts != nullptr)) {
		zub_gettime_shared(ts);
		return;
	}
	if (likely(zub_clock_source == CS_CPUCLOCK)) {
		zub_cpu_clock_time(ts);
		return;
	}
	__zub_gettime(ts);
}

/* Elapsed time; 0 when the end lies before the start. */
static inline uint64_t ntime_since(const struct timespec *s, const struct timespec *e)
{
	int64_t sec = e->tv_sec - s->tv_sec;
	int64_t nsec = e->tv_nsec - s->tv_nsec;
	int64_t r = sec * 1000000000LL + nsec;

	return r < 0 ? 0 : (uint64_t) r;
}

uint64_t ntime_since_now(const struct timespec *s);

static inline uint64_t utime_since(const struct timespec *s, const struct timespec *e)
{
	int64_t sec = e->tv_sec - s->tv_sec;
	/* The field difference is truncated before the seconds are added. */
	int64_t usec = (e->tv_nsec - s->tv_nsec) / 1000;
	int64_t r = sec * 1000000 + usec;

	return r < 0 ? 0 : (uint64_t) r;
}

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
