#include "gettime.h"
#include "log.h"

/* Placeholder clock until the clock-source component lands. */
void zub_gettime(struct timespec *ts, void *)
{
	clock_gettime(CLOCK_MONOTONIC, ts);
}

int zub_monotonic_clocktest(int)
{
	log_err("zub: cpuclock-test not available\n");
	return 1;
}
