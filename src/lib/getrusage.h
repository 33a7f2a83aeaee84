#ifndef ZUB_GETRUSAGE_H
#define ZUB_GETRUSAGE_H

#include <sys/resource.h>

/*
 * Resource usage of the calling thread, or of the whole process where the
 * system has no per-thread figures. 0, or -1 on failure.
 */
int zub_getrusage(struct rusage *ru);

#endif
