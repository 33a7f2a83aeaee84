#include "zub_time.h"

/* Placeholder helpers until the clock-source component lands. */
uint64_t ntime_since(const struct timespec *s, const struct timespec *e)
{
	int64_t sec = e->tv_sec - s->tv_sec;
	int64_t nsec = e->tv_nsec - s->tv_nsec;
	int64_t r = sec * 1000000000LL + nsec;
	return r < 0 ? 0 : (uint64_t)r;
}

uint64_t ntime_since_now(const struct timespec *s)
{
	struct timespec now;
	zub_gettime(&now, nullptr);
	return ntime_since(s, &now);
}

uint64_t utime_since(const struct timespec *s, const struct timespec *e)
{
	return ntime_since(s, e) / 1000;
}

uint64_t utime_since_now(const struct timespec *s)
{
	return ntime_since_now(s) / 1000;
}

uint64_t mtime_since(const struct timespec *s, const struct timespec *e)
{
	return ntime_since(s, e) / 1000000;
}

uint64_t mtime_since_now(const struct timespec *s)
{
	return ntime_since_now(s) / 1000000;
}

uint64_t time_since_now(const struct timespec *s)
{
	return mtime_since_now(s) / 1000;
}
