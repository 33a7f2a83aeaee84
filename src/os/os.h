#ifndef ZUB_OS_H
#define ZUB_OS_H

#include <sched.h>
#include <unistd.h>

/* Configured processors, at least 1 even when the count cannot be read. */
static inline long cpus_configured(void)
{
	long nr = sysconf(_SC_NPROCESSORS_CONF);

	return nr < 1 ? 1 : nr;
}

/* Moves the calling thread to the idle scheduling class: 0, or -1 with errno. */
static inline int zub_set_sched_idle(void)
{
	struct sched_param p = {};

	return sched_setscheduler(0, SCHED_IDLE, &p);
}

#endif
