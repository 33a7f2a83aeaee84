#include <cerrno>
#include <cstring>
#include <pthread.h>
#include "arch/arch.h"
#include "gettime.h"
#include "jobs.h"
#include "log.h"
#include "smalloc.h"
#include "zub_sem.h"

struct zub_ts *zub_ts;
cpu_set_t zub_gtod_cpumask;
int zub_gtod_offload;
static pthread_t gtod_thread;

void zub_gtod_init(void)
{
	if (zub_ts)
		return;
	/* Forked job processes must see the stamp the parent's thread writes. */
	zub_ts = (struct zub_ts *) smalloc(sizeof(*zub_ts));
	if (!zub_ts)
		log_err("zub: no shared memory for the time stamp\n");
}

void zub_gtod_set_cpu(unsigned int cpu)
{
	if (cpu < CPU_SETSIZE)
		CPU_SET(cpu, &zub_gtod_cpumask);
}

static void gtod_update(struct zub_ts *shared)
{
	struct timespec ts;
	uint32_t seq = __atomic_load_n(&shared->seqlock, __ATOMIC_RELAXED);

	/*
	 * The stamp comes from the selected source, the clock readers fall
	 * back on while the stamp is unwritten, so both give one time line.
	 */
	__zub_gettime(&ts);
	__atomic_store_n(&shared->seqlock, seq + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&shared->ts.tv_sec, ts.tv_sec, __ATOMIC_RELAXED);
	__atomic_store_n(&shared->ts.tv_nsec, ts.tv_nsec, __ATOMIC_RELAXED);
	__atomic_store_n(&shared->seqlock, seq + 2, __ATOMIC_RELEASE);
}

/* The thread could not take its CPU: the run must not go on as if it could. */
static bool gtod_start_failed;

static void *gtod_thread_main(void *data)
{
	struct zub_sem *started = (struct zub_sem *) data;
	struct zub_ts *shared = zub_ts;

	if (sched_setaffinity(0, sizeof(zub_gtod_cpumask), &zub_gtod_cpumask) == -1) {
		log_err("gtod: setaffinity failed\n");
		/* Written before the wake-up, so the starter reads it after. */
		gtod_start_failed = true;
		zub_sem_up(started);
		return nullptr;
	}

	/* The starter returns only once readers can find a stamp. */
	gtod_update(shared);
	zub_sem_up(started);

	while (__atomic_load_n(&nr_segments, __ATOMIC_RELAXED)) {
		gtod_update(shared);
		cpu_relax();
	}

	/* A frozen stamp would stop time: send readers back to the source. */
	__atomic_store_n(&shared->seqlock, 0, __ATOMIC_RELEASE);
	return nullptr;
}

int zub_start_gtod_thread(void)
{
	pthread_attr_t attr;
	struct zub_sem started;
	int ret;

	if (!zub_ts)
		return 1;
	if (__zub_sem_init(&started, ZUB_SEM_LOCKED))
		return 1;
	gtod_start_failed = false;

	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 32768);
	ret = pthread_create(&gtod_thread, &attr, gtod_thread_main, &started);
	pthread_attr_destroy(&attr);
	if (ret) {
		log_err("Can't create gtod thread: %s\n", strerror(ret));
		__zub_sem_remove(&started);
		return ret;
	}
	ret = pthread_detach(gtod_thread);
	if (ret)
		log_err("Can't detach gtod thread: %s\n", strerror(ret));

	dprint(FD_MUTEX, "wait on startup_sem\n");
	zub_sem_down(&started);
	dprint(FD_MUTEX, "done waiting on startup_sem\n");
	__zub_sem_remove(&started);
	return gtod_start_failed ? 1 : ret;
}
