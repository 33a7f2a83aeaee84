/*
 * Falls back to process-wide figures only when RUSAGE_THREAD fails with EINVAL.
 */
#include "lib/getrusage.h"

#include <cerrno>

int zub_getrusage(struct rusage *ru)
{
	if (!getrusage(RUSAGE_THREAD, ru))
		return 0;
	if (errno != EINVAL)
		return -1;
	return getrusage(RUSAGE_SELF, ru) ? -1 : 0;
}
