/*
 * Idle-CPU profiling. Each CPU's thread first times a unit of work (1000
 * passes over its own page) at normal priority, then drops to the idle
 * scheduling class and does passes for as long as the jobs run. The passes
 * it got through, against those the elapsed time would have allowed on an
 * idle CPU, are the CPU's idleness.
 */
#include "idletime.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include "init.h"
#include "json.h"
#include "libzub.h"
#include "log.h"
#include "os/os.h"
#include "zub.h"
#include "zub_time.h"

// Each timing covers CALIBRATE_SCALE passes, so the total is well above the microsecond
// resolution, and calibrate_unit divides it back down to one pass.
#define CALIBRATE_RUNS	10
#define CALIBRATE_SCALE	1000

// Shared by the controlling functions and the CPU threads. status is atomic because running
// threads poll it without holding a lock.
static struct idle_prof_common ipc;

static uint64_t usec_between(const struct timespec *s, const struct timespec *e)
{
	// The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000000 -
	// 800000 = 200000 us. A negative total becomes 0, which callers treat as no usable time.
	int64_t us = ((int64_t) e->tv_sec - s->tv_sec) * 1000000 +
		     (e->tv_nsec - s->tv_nsec) / 1000;

	return us > 0 ? (uint64_t) us : 0;
}

/* Calibration and profiling run this very body, so a pass costs the same in both. */
static inline bool idle_pass(volatile unsigned char *data, unsigned long page, unsigned long j,
			     unsigned long *k_out)
{
	for (unsigned long k = 0; k < page; k++) {
		data[(k + j) % page] = (unsigned char) (k % 256);
		// Checked after each byte, so a stop is noticed in mid-pass and k tells how far it got. A
		// full pass leaves k_out untouched. Relaxed order is enough, as no other shared data is
		// read on the strength of this flag.
		if (ipc.status.load(std::memory_order_relaxed) == IDLE_PROF_STATUS_PROF_STOP) {
			*k_out = k;
			return false;
		}
	}
	return true;
}

/* Microseconds of one pass: the fastest of the runs (a run too short to time is skipped). */
static double calibrate_unit(unsigned char *data, unsigned long page)
{
	double tunit = 0.0;

	for (int i = 0; i < CALIBRATE_RUNS; i++) {
		struct timespec tps, tpe;
		unsigned long k;
		uint64_t t;

		clock_gettime(CLOCK_MONOTONIC, &tps);
		for (unsigned long j = 0; j < CALIBRATE_SCALE; j++) {
			if (!idle_pass(data, page, j, &k))
				return 0.0;
		}
		clock_gettime(CLOCK_MONOTONIC, &tpe);
		t = usec_between(&tps, &tpe);
		if (!t)
			continue;
		// 0.0 stands for no timing yet. If the fastest run took 12000 us for its 1000 passes, the
		// result is 12 us per pass.
		if (tunit == 0.0 || (double) t < tunit)
			tunit = (double) t;
	}
	return tunit / CALIBRATE_SCALE;
}

/* Every way out signals and releases the lock it holds, so no waiter is left waiting. */
static void *idle_prof_thread_fn(void *data)
{
	struct idle_prof_thread *ipt = (struct idle_prof_thread *) data;
	const unsigned long page = page_size ? page_size : 4096;
	unsigned long j = 0, k = 0;

	// zub_idle_prof_init holds this lock until its creation loop is over, so a failure to create a
	// later thread is already visible in status here.
	pthread_mutex_lock(&ipt->init_lock);
	if (ipc.status.load() == IDLE_PROF_STATUS_ABORT)
		goto exit_init;
	if (sched_setaffinity(0, sizeof(ipt->cpu_mask), &ipt->cpu_mask) < 0) {
		log_err("zub: zub_setaffinity failed\n");
		goto exit_init;
	}
	// This comes after pinning, so the time belongs to this CPU, and before the idle class, where
	// other work would stretch it. It is stored under init_lock, which init takes before it reads
	// the value.
	ipt->cali_time = calibrate_unit(ipt->data, page);
	if (zub_set_sched_idle() < 0) {
		log_err("zub: zub_set_sched_idle failed\n");
		goto exit_init;
	}
	ipt->state = TD_INITIALIZED;
	pthread_cond_signal(&ipt->cond);
	pthread_mutex_unlock(&ipt->init_lock);

	/* held by the caller until the jobs start */
	pthread_mutex_lock(&ipt->start_lock);
	// Both statuses are set before the start lock is released, so a thread that gets through the
	// lock sees them and leaves without profiling.
	if (ipc.status.load() == IDLE_PROF_STATUS_ABORT ||
	    ipc.status.load() == IDLE_PROF_STATUS_CALI_STOP)
		goto exit_start;

	clock_gettime(CLOCK_MONOTONIC, &ipt->tps);
	ipt->state = TD_RUNNING;
	while (idle_pass(ipt->data, page, j, &k))
		j++;
	clock_gettime(CLOCK_MONOTONIC, &ipt->tpe);
	// The unfinished pass counts as a fraction: 10 full passes and a stop at byte 1024 of a
	// 4096-byte page give 10.25.
	ipt->loops = (double) j + (double) k / (double) page;

exit_start:
	ipt->state = TD_EXITED;
	pthread_cond_signal(&ipt->cond);
	pthread_mutex_unlock(&ipt->start_lock);
	return nullptr;

exit_init:
	ipt->state = TD_EXITED;
	pthread_cond_signal(&ipt->cond);
	pthread_mutex_unlock(&ipt->init_lock);
	return nullptr;
}

/* Waits on the thread's condition in 1 s steps while cont holds; lock is held. */
static void wait_state(struct idle_prof_thread *ipt, pthread_mutex_t *lock,
		       bool (*cont)(int state))
{
	// The state is checked again after each wakeup, since a condition wait may end by timeout or
	// without a signal.
	while (cont(ipt->state.load())) {
		struct timespec ts;

		clock_gettime(CLOCK_MONOTONIC, &ts);
		ts.tv_sec += 1;
		pthread_cond_timedwait(&ipt->cond, lock, &ts);
	}
}

static bool not_initialized(int state)
{
	// An exited thread ends the wait as well; otherwise one that gave up before calibrating would
	// hold up init for good.
	return state != TD_INITIALIZED && state != TD_EXITED;
}

static bool not_exited(int state)
{
	return state != TD_NOT_CREATED && state != TD_EXITED;
}

// Divides by n - 1: the values 2, 4 and 6 with mean 4 give a sum of 8, then 8 / 2 = 4, and the
// result is 2.
double idle_prof_stddev(const double *values, int n, double mean)
{
	double sum = 0.0;

	if (n < 2)
		return 0.0;
	for (int i = 0; i < n; i++)
		sum += (values[i] - mean) * (values[i] - mean);
	return sqrt(sum / (n - 1));
}

static int create_thread(struct idle_prof_thread *ipt, pthread_attr_t *attr,
			 pthread_condattr_t *cattr)
{
	int ret;

	if ((ret = pthread_mutex_init(&ipt->init_lock, nullptr)) ||
	    (ret = pthread_mutex_init(&ipt->start_lock, nullptr))) {
		log_err("zub: pthread_mutex_init %s\n", strerror(ret));
		return 1;
	}
	if ((ret = pthread_cond_init(&ipt->cond, cattr))) {
		log_err("zub: pthread_cond_init %s\n", strerror(ret));
		return 1;
	}
	// Both locks are taken before the thread exists, so it can pass neither until told to. A mutex
	// must be unlocked by the thread that locked it, so zub_idle_prof_start has to run in the
	// thread that ran init.
	pthread_mutex_lock(&ipt->init_lock);
	pthread_mutex_lock(&ipt->start_lock);
	if ((ret = pthread_create(&ipt->thread, attr, idle_prof_thread_fn, ipt))) {
		log_err("zub: pthread_create %s\n", strerror(ret));
		pthread_mutex_unlock(&ipt->init_lock);
		pthread_mutex_unlock(&ipt->start_lock);
		return 1;
	}
	/*
	 * Kept joinable: the records are freed only after every thread has
	 * ended, whichever way the run ends.
	 */
	ipt->created = true;
	// The new thread is still blocked on init_lock, so this cannot overwrite a later state that it
	// sets itself.
	ipt->state = TD_CREATED;
	return 0;
}

void zub_idle_prof_init(void)
{
	const unsigned long page = page_size ? page_size : 4096;
	pthread_condattr_t cattr;
	pthread_attr_t attr;
	int ret;

	ipc.nr_cpus = (int) cpus_configured();
	ipc.status = IDLE_PROF_STATUS_OK;
	ipc.started = false;
	ipc.cali_mean = ipc.cali_stddev = 0.0;
	// opt is not reset with the other fields, because zub_idle_prof_parse_opt has set it before
	// this runs.
	if (ipc.opt == IDLE_PROF_OPT_NONE)
		return;

	ret = pthread_condattr_init(&cattr);
	zub_assert(ret == 0);
	// Must match the clock from which wait_state takes its deadline, or the 1 s steps would be
	// measured against another time base.
	ret = pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
	zub_assert(ret == 0);

	if ((ret = pthread_attr_init(&attr))) {
		log_err("zub: pthread_attr_init %s\n", strerror(ret));
		ipc.status = IDLE_PROF_STATUS_ABORT;
		pthread_condattr_destroy(&cattr);
		return;
	}
	if ((ret = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM))) {
		log_err("zub: pthread_attr_setscope %s\n", strerror(ret));
		ipc.status = IDLE_PROF_STATUS_ABORT;
		goto out;
	}

	ipc.ipts = (struct idle_prof_thread *) calloc((size_t) ipc.nr_cpus, sizeof(*ipc.ipts));
	// One page per CPU, aligned to the page size, so no two threads write to the same cache line.
	if (!ipc.ipts || posix_memalign(&ipc.buf, page, (size_t) ipc.nr_cpus * page)) {
		log_err("zub: malloc failed\n");
		free(ipc.ipts);
		ipc.ipts = nullptr;
		ipc.buf = nullptr;
		ipc.status = IDLE_PROF_STATUS_ABORT;
		goto out;
	}

	for (int i = 0; i < ipc.nr_cpus; i++) {
		struct idle_prof_thread *ipt = &ipc.ipts[i];

		ipt->state = TD_NOT_CREATED;
		ipt->cpu = i;
		ipt->data = (unsigned char *) ipc.buf + (size_t) i * page;
		CPU_ZERO(&ipt->cpu_mask);
		CPU_SET(i, &ipt->cpu_mask);
		if (create_thread(ipt, &attr, &cattr)) {
			ipc.status = IDLE_PROF_STATUS_ABORT;
			break;
		}
	}

	// Done even after a failed creation: the threads that do exist must get past init_lock to see
	// the abort and end.
	for (int i = 0; i < ipc.nr_cpus; i++) {
		if (ipc.ipts[i].created)
			pthread_mutex_unlock(&ipc.ipts[i].init_lock);
	}
	if (ipc.status.load() == IDLE_PROF_STATUS_ABORT)
		goto out;

	for (int i = 0; i < ipc.nr_cpus; i++) {
		struct idle_prof_thread *ipt = &ipc.ipts[i];

		pthread_mutex_lock(&ipt->init_lock);
		// Init may get the lock before the thread does. The wait gives it up meanwhile, so the
		// thread can take it and calibrate.
		wait_state(ipt, &ipt->init_lock, not_initialized);
		pthread_mutex_unlock(&ipt->init_lock);
		if (ipt->state.load() == TD_EXITED)
			ipc.status = IDLE_PROF_STATUS_ABORT;
	}

	if (ipc.status.load() != IDLE_PROF_STATUS_ABORT) {
		double *times = (double *) calloc((size_t) ipc.nr_cpus, sizeof(double));
		double sum = 0.0;

		for (int i = 0; i < ipc.nr_cpus; i++)
			sum += ipc.ipts[i].cali_time;
		ipc.cali_mean = sum / ipc.nr_cpus;
		if (times) {
			for (int i = 0; i < ipc.nr_cpus; i++)
				times[i] = ipc.ipts[i].cali_time;
			ipc.cali_stddev = idle_prof_stddev(times, ipc.nr_cpus, ipc.cali_mean);
			free(times);
		}
	}

	if (ipc.opt == IDLE_PROF_OPT_CALI)
		ipc.status = IDLE_PROF_STATUS_CALI_STOP;
out:
	pthread_attr_destroy(&attr);
	pthread_condattr_destroy(&cattr);
}

void zub_idle_prof_start(void)
{
	// started makes a second call do nothing; unlocking the start locks twice would be undefined.
	if (ipc.opt == IDLE_PROF_OPT_NONE || !ipc.ipts || ipc.started)
		return;
	ipc.started = true;
	for (int i = 0; i < ipc.nr_cpus; i++) {
		if (ipc.ipts[i].created)
			pthread_mutex_unlock(&ipc.ipts[i].start_lock);
	}
}

/*
 * Told to end, a thread in the idle class may wait a long time for a busy CPU
 * before it sees it: it is put back in the normal class to finish its pass.
 */
static void wake_to_end(void)
{
	// SCHED_OTHER accepts no priority but 0, which the empty initialiser gives.
	const struct sched_param normal = {};

	for (int i = 0; i < ipc.nr_cpus; i++) {
		if (ipc.ipts[i].created)
			pthread_setschedparam(ipc.ipts[i].thread, SCHED_OTHER, &normal);
	}
}

void zub_idle_prof_stop(void)
{
	if ((ipc.opt != IDLE_PROF_OPT_SYSTEM && ipc.opt != IDLE_PROF_OPT_PERCPU) || !ipc.ipts ||
	    !ipc.started)
		return;

	ipc.status = IDLE_PROF_STATUS_PROF_STOP;
	wake_to_end();
	for (int i = 0; i < ipc.nr_cpus; i++) {
		struct idle_prof_thread *ipt = &ipc.ipts[i];
		uint64_t elapsed;

		if (!ipt->created)
			continue;
		/* a running thread holds it until it has finished its pass */
		pthread_mutex_lock(&ipt->start_lock);
		// Needed for a thread that had not yet taken its start lock: the wait releases the lock,
		// the thread passes, sees the stop at its first byte and exits with 0 loops.
		wait_state(ipt, &ipt->start_lock, not_exited);
		pthread_mutex_unlock(&ipt->start_lock);

		elapsed = usec_between(&ipt->tps, &ipt->tpe);
		// With a mean of 10 us, 50000 loops account for 500000 us; over 1000000 us elapsed that is
		// 0.5. A zero tps means that the thread did not get as far as profiling.
		if (ipc.cali_mean != 0.0 && elapsed && ipt->tps.tv_sec)
			ipt->idleness = ipc.cali_mean * ipt->loops / (double) elapsed;
		else
			ipt->idleness = 0.0;
	}
}

void zub_idle_prof_cleanup(void)
{
	if (ipc.ipts) {
		/* threads still waiting for the start, or still profiling, end now */
		if (!ipc.started) {
			// The abort must be set before the start locks are released, or the waiting threads
			// would begin to profile.
			ipc.status = IDLE_PROF_STATUS_ABORT;
			zub_idle_prof_start();
		} else if (ipc.status.load() == IDLE_PROF_STATUS_OK) {
			ipc.status = IDLE_PROF_STATUS_PROF_STOP;
		}
		wake_to_end();
		for (int i = 0; i < ipc.nr_cpus; i++) {
			struct idle_prof_thread *ipt = &ipc.ipts[i];

			if (!ipt->created)
				continue;
			// The thread uses its record, condition and locks until it returns, so the join has to
			// come before they are destroyed and freed.
			pthread_join(ipt->thread, nullptr);
			pthread_cond_destroy(&ipt->cond);
			pthread_mutex_destroy(&ipt->init_lock);
			pthread_mutex_destroy(&ipt->start_lock);
		}
	}
	free(ipc.ipts);
	free(ipc.buf);
	ipc.ipts = nullptr;
	ipc.buf = nullptr;
	ipc.started = false;
}

int zub_idle_prof_parse_opt(const char *args)
{
	if (!args || !*args) {
		log_err("zub: empty idle-prof option string\n");
		return -1;
	}
	if (!strcmp(args, "calibrate")) {
		// Runs the whole cycle at once. zub_idle_prof_stop is not needed, because init leaves
		// CALI_STOP behind and the threads end as soon as they are started.
		ipc.opt = IDLE_PROF_OPT_CALI;
		zub_idle_prof_init();
		zub_idle_prof_start();
		show_idle_prof_stats(ZUB_OUTPUT_NORMAL, nullptr, nullptr);
		zub_idle_prof_cleanup();
		return 1;
	}
	if (!strcmp(args, "system")) {
		ipc.opt = IDLE_PROF_OPT_SYSTEM;
		return 0;
	}
	if (!strcmp(args, "percpu")) {
		ipc.opt = IDLE_PROF_OPT_PERCPU;
		return 0;
	}
	log_err("zub: incorrect idle-prof option: %s\n", args);
	return -1;
}

/* Idleness in percent of one CPU, or the mean over all of them for -1. */
static double idle_prof_cpu_stat(int cpu)
{
	double p = 0.0;

	if (!ipc.ipts)
		return 0.0;
	if (cpu < 0) {
		// The plain mean over the CPUs: with four of them at 1, 1, 0 and 0 the result is 50
		// percent.
		for (int i = 0; i < ipc.nr_cpus; i++)
			p += ipc.ipts[i].idleness;
		p /= ipc.nr_cpus;
	} else if (cpu < ipc.nr_cpus) {
		p = ipc.ipts[cpu].idleness;
	} else {
		log_err("zub: idle profiling invalid cpu index\n");
	}
	return p * 100.0;
}

void show_idle_prof_stats(int output, struct json_object *parent, struct buf_output *out)
{
	// Tests for equality, not for the bit, so a mask that also holds the JSON bit goes on to the
	// JSON part below.
	if (output == ZUB_OUTPUT_NORMAL) {
		if (ipc.opt > IDLE_PROF_OPT_CALI)
			__log_buf(out, "\nCPU idleness:\n");
		else if (ipc.opt == IDLE_PROF_OPT_CALI)
			__log_buf(out, "CPU idleness:\n");
		if (ipc.opt >= IDLE_PROF_OPT_SYSTEM)
			__log_buf(out, "  system: %3.2f%%\n", idle_prof_cpu_stat(-1));
		if (ipc.opt == IDLE_PROF_OPT_PERCPU) {
			__log_buf(out, "  percpu: %3.2f%%", idle_prof_cpu_stat(0));
			for (int i = 1; i < ipc.nr_cpus; i++)
				__log_buf(out, ", %3.2f%%", idle_prof_cpu_stat(i));
			__log_buf(out, "\n");
		}
		if (ipc.opt >= IDLE_PROF_OPT_CALI) {
			__log_buf(out, "  unit work: mean=%3.2fus,", ipc.cali_mean);
			__log_buf(out, " stddev=%3.2f\n", ipc.cali_stddev);
		}
		return;
	}

	if (ipc.opt == IDLE_PROF_OPT_NONE || !(output & ZUB_OUTPUT_JSON) || !parent)
		return;

	struct json_object *tmp = json_create_object();

	if (!tmp)
		return;
	json_object_add_value_float(tmp, "system", idle_prof_cpu_stat(-1));
	if (ipc.opt == IDLE_PROF_OPT_PERCPU) {
		for (int i = 0; i < ipc.nr_cpus; i++) {
			char key[32];

			snprintf(key, sizeof(key), "cpu-%d", i);
			json_object_add_value_float(tmp, key, idle_prof_cpu_stat(i));
		}
	}
	json_object_add_value_float(tmp, "unit_mean", ipc.cali_mean);
	json_object_add_value_float(tmp, "unit_stddev", ipc.cali_stddev);
	// Once the add succeeds the object belongs to parent; it is released here only if the add
	// failed.
	if (json_object_add_value_object(parent, "cpu_idleness", tmp))
		json_free_object(tmp);
}
