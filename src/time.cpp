/*
 * Measures elapsed time from clock readings and keeps one shared start time, genesis, which the
 * since_genesis calls and fill_start_time read, so set_genesis_time has to run before them. It
 * also offers busy-waiting, and zub_time_init measures how long a very short sleep really takes.
 */
#include <algorithm>
#include <cassert>
#include <cstring>
#include "arch/arch.h"
#include "compiler.h"
#include "gettime.h"
#include "zub_time.h"

#define NSEC_PER_SEC	1000000000LL

uint64_t ns_granularity;
static struct timespec genesis;

uint64_t ntime_since_now(const struct timespec *s)
{
	struct timespec now;

	zub_gettime(&now, nullptr);
	return ntime_since(s, &now);
}

uint64_t utime_since_now(const struct timespec *s)
{
	struct timespec now;

	zub_gettime(&now, nullptr);
	return utime_since(s, &now);
}

// Signed milliseconds from s to e. The borrow keeps nsec in 0..999999999, so negative spans round
// down: half a millisecond backwards gives sec -1 and nsec 999500000, hence -1000 + 999 = -1.
int64_t rel_time_since(const struct timespec *s, const struct timespec *e)
{
	int64_t sec = e->tv_sec - s->tv_sec;
	int64_t nsec = e->tv_nsec - s->tv_nsec;

	if (nsec < 0) {
		sec--;
		nsec += NSEC_PER_SEC;
	}
	assert(0 <= nsec && nsec < NSEC_PER_SEC);
	return sec * 1000 + nsec / 1000000;
}

uint64_t mtime_since(const struct timespec *s, const struct timespec *e)
{
	int64_t r = rel_time_since(s, e);

	return r < 0 ? 0 : (uint64_t) r;
}

uint64_t mtime_since_now(const struct timespec *s)
{
	struct timespec now;

	zub_gettime(&now, nullptr);
	return mtime_since(s, &now);
}

uint64_t mtime_since_tv(const struct timeval *s, const struct timeval *e)
{
	int64_t usec = (e->tv_sec - s->tv_sec) * 1000000 + (e->tv_usec - s->tv_usec);

	return usec < 0 ? 0 : (uint64_t) usec / 1000;
}

uint64_t time_since_now(const struct timespec *s)
{
	return mtime_since_now(s) / 1000;
}

uint64_t time_since_genesis(void)
{
	return time_since_now(&genesis);
}

uint64_t mtime_since_genesis(void)
{
	return mtime_since_now(&genesis);
}

uint64_t utime_since_genesis(void)
{
	return utime_since_now(&genesis);
}

void set_genesis_time(void)
{
	zub_gettime(&genesis, nullptr);
}

void fill_start_time(struct timespec *ts)
{
	memcpy(ts, &genesis, sizeof(*ts));
}

void timespec_add_msec(struct timespec *ts, unsigned int msec)
{
	uint64_t adj_nsec = 1000000ULL * msec;

	ts->tv_sec += adj_nsec / NSEC_PER_SEC;
	ts->tv_nsec += adj_nsec % NSEC_PER_SEC;
	// Both parts are below one second, so one carry is enough: 1500 ms added to 0.7 s gives 1 s
	// and 1200000000 ns, carried to 2.2 s.
	if (ts->tv_nsec >= NSEC_PER_SEC) {
		ts->tv_nsec -= NSEC_PER_SEC;
		ts->tv_sec++;
	}
}

void cycles_spin(unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		cpu_relax();
}

uint64_t usec_spin(unsigned int usec)
{
	struct timespec start;
	uint64_t t;

	zub_gettime(&start, nullptr);
	while ((t = utime_since_now(&start)) < usec)
		cpu_relax();
	return t;
}

void zub_time_init(void)
{
	zub_clock_init();

	uint64_t tries[10];

	for (uint64_t &elapsed : tries) {
		struct timespec start, req = { 0, 1000 };

		zub_gettime(&start, nullptr);
		nanosleep(&req, nullptr);
		elapsed = utime_since_now(&start);
	}
	ns_granularity = sleep_granularity(tries, ZUB_ARRAY_SIZE(tries));
}

/*
 * On a loaded machine one try can wait tens of milliseconds for the processor;
 * taken as the granularity, every sleep below it would be spun instead.
 */
uint64_t sleep_granularity(uint64_t *tries, size_t n)
{
	if (!n)
		return 0;
	// Reorders the caller's array. Of ten tries the sixth smallest is returned, so up to four slow
	// ones cannot raise the result.
	std::sort(tries, tries + n);
	return tries[n / 2];
}
