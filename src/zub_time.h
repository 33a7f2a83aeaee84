#ifndef ZUB_TIME_H
#define ZUB_TIME_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>

struct thread_data;

void zub_gettime(struct timespec *ts, void *caller);
uint64_t ntime_since(const struct timespec *s, const struct timespec *e);
uint64_t ntime_since_now(const struct timespec *s);
uint64_t utime_since(const struct timespec *s, const struct timespec *e);
uint64_t utime_since_now(const struct timespec *s);
uint64_t mtime_since(const struct timespec *s, const struct timespec *e);
uint64_t mtime_since_now(const struct timespec *s);
uint64_t time_since_now(const struct timespec *s);

#endif
