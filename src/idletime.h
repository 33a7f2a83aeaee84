#ifndef ZUB_IDLETIME_H
#define ZUB_IDLETIME_H
/*
 * Idle-CPU profiling around a run (--idle-prof): one thread per CPU,
 * pinned there, measures how long a unit of work takes on an idle CPU and
 * then, in the idle scheduling class, counts the units it gets to do while
 * the jobs run.
 */
#include <atomic>
#include <ctime>
#include <pthread.h>
#include <sched.h>

struct json_object;
struct buf_output;

enum {
	IDLE_PROF_OPT_NONE	= 0,
	IDLE_PROF_OPT_CALI	= 1,
	IDLE_PROF_OPT_SYSTEM	= 2,
	IDLE_PROF_OPT_PERCPU	= 3,
};

enum {
	IDLE_PROF_STATUS_OK		= 0,
	IDLE_PROF_STATUS_CALI_STOP	= 1,
	IDLE_PROF_STATUS_PROF_STOP	= 2,
	IDLE_PROF_STATUS_ABORT		= 3,
};

struct idle_prof_thread {
	pthread_t thread;
	int cpu;
	std::atomic<int> state;		/* a job run state: created, initialised, running, exited */
	struct timespec tps, tpe;	/* profiling start and end */
	double cali_time;		/* microseconds per pass over the page */
	double loops;			/* passes done while profiling */
	double idleness;		/* 0 to 1 */
	unsigned char *data;		/* this CPU's page */
	pthread_cond_t cond;
	pthread_mutex_t init_lock;
	pthread_mutex_t start_lock;
	cpu_set_t cpu_mask;
	bool created;
};

struct idle_prof_common {
	struct idle_prof_thread *ipts;
	int nr_cpus;
	std::atomic<int> status;
	int opt;
	double cali_mean;
	double cali_stddev;
	void *buf;
	bool started;			/* the start locks were handed to the threads */
};

/*
 * The --idle-prof value: 0 for "system" or "percpu", 1 after "calibrate"
 * calibrated and printed its result (the program then ends), -1 otherwise.
 */
int zub_idle_prof_parse_opt(const char *args);
/* Threads created and calibrated; before the jobs start. */
void zub_idle_prof_init(void);
/* Profiling begins as the jobs start. */
void zub_idle_prof_start(void);
/* Profiling ends and each CPU's idleness is computed; after the jobs. */
void zub_idle_prof_stop(void);
/* Ends every thread still there and frees the records. */
void zub_idle_prof_cleanup(void);
/* Normal lines (output ZUB_OUTPUT_NORMAL) or the "cpu_idleness" object in parent (JSON). */
void show_idle_prof_stats(int output, struct json_object *parent, struct buf_output *out);

/* Sample standard deviation of n values around mean; 0 for a single value. */
double idle_prof_stddev(const double *values, int n, double mean);

#endif
