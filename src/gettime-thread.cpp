#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include "arch/arch.h"
#include "gettime.h"
#include "log.h"
#include "zub.h"

/*
 * The job records component owns the segment count; this weak definition
 * only stands in while that component is not linked.
 */
__attribute__((weak)) unsigned int nr_segments;

struct zub_ts *zub_ts;
cpu_set_t zub_gtod_cpumask;
int zub_gtod_offload;
static pthread_t gtod_thread;

void zub_gtod_init(void)
{
	void *p;

	if (zub_ts)
		return;
	/* Forked job processes must see the stamp the parent's thread writes. */
	p = mmap(nullptr, sizeof(struct zub_ts), PROT_READ | PROT_WRITE,
		 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		log_err("zub: no shared memory for the time stamp: %s\n", strerror(errno));
		return;
	}
	zub_ts = (struct zub_ts *) p;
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

static void *gtod_thread_main(void *data)
{
	sem_t *started = (sem_t *) data;
	struct zub_ts *shared = zub_ts;

	if (sched_setaffinity(0, sizeof(zub_gtod_cpumask), &zub_gtod_cpumask) == -1) {
		sem_post(started);
		log_err("gtod: setaffinity failed\n");
		return nullptr;
	}

	/* The starter returns only once readers can find a stamp. */
	gtod_update(shared);
	sem_post(started);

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
	sem_t started;
	int ret;

	if (!zub_ts)
		return 1;
	if (sem_init(&started, 0, 0))
		return 1;

	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 32768);
	ret = pthread_create(&gtod_thread, &attr, gtod_thread_main, &started);
	pthread_attr_destroy(&attr);
	if (ret) {
		log_err("Can't create gtod thread: %s\n", strerror(ret));
		sem_destroy(&started);
		return ret;
	}
	ret = pthread_detach(gtod_thread);
	if (ret)
		log_err("Can't detach gtod thread: %s\n", strerror(ret));

	dprint(FD_MUTEX, "wait on startup_sem\n");
	while (sem_wait(&started) && errno == EINTR)
		;
	dprint(FD_MUTEX, "done waiting on startup_sem\n");
	sem_destroy(&started);
	return ret;
}
