#ifndef ZUB_GETTIME_H
#define ZUB_GETTIME_H

#include "zub_time.h"

/* Per-CPU cycle counter test: 0 on pass, 1 on failure. */
int zub_monotonic_clocktest(int debug);

#endif
