#include "zub_time.h"

/* Placeholder clock until the clock-source component lands. */
void zub_gettime(struct timespec *ts, void *)
{
	clock_gettime(CLOCK_MONOTONIC, ts);
}
