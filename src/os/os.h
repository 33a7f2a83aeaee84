#ifndef ZUB_OS_H
#define ZUB_OS_H

#include <unistd.h>

/* Configured processors, at least 1 even when the count cannot be read. */
static inline long cpus_configured(void)
{
	long nr = sysconf(_SC_NPROCESSORS_CONF);

	return nr < 1 ? 1 : nr;
}

#endif
