#ifndef ZUB_GETTIME_H
#define ZUB_GETTIME_H

#include <cstddef>
#include <cstdint>
#include <sched.h>
#include "zub_time.h"

extern int zub_clock_source_set;
extern bool tsc_reliable;
extern uint64_t cycles_per_msec;

int zub_get_mono_time(struct timespec *ts);
void zub_clock_init(void);
void zub_local_clock_init(void);

/* Per-CPU cycle counter test: 0 on pass, 1 on failure. */
int zub_monotonic_clocktest(int debug);

/*
 * The stamp kept fresh by the time-of-day thread, shared with forked job
 * processes. `seqlock` is odd while a write is in progress and 0 until the
 * first write.
 */
struct zub_ts {
	uint32_t seqlock;
	struct timespec ts;
};
static_assert(sizeof(struct zub_ts) == 24 && offsetof(struct zub_ts, ts) == 8,
	      "the shared stamp keeps one layout in every process");

extern cpu_set_t zub_gtod_cpumask;
extern int zub_gtod_offload;

void zub_gtod_init(void);
void zub_gtod_set_cpu(unsigned int cpu);
int zub_start_gtod_thread(void);

#endif
