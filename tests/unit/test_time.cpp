#include <gtest/gtest.h>
#include <algorithm>
#include <sys/time.h>
#include "gettime.h"
#include "zub.h"

static uint64_t mono_usec(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct elapsed_case {
	struct timespec s, e;
	uint64_t ns, us, ms;
	int64_t rel;
};

TEST(Elapsed, HelpersAgreeAtTheEdges)
{
	static const elapsed_case cases[] = {
		/* end one nanosecond before start: borrowed second minus 999 ms */
		{ { 1, 0 }, { 0, 999999999 }, 0, 0, 0, -1 },
		/* nanosecond borrow */
		{ { 1, 900000000 }, { 2, 100000000 }, 200000000, 200000, 200, 200 },
		{ { 5, 999999000 }, { 6, 1000 }, 2000, 2, 0, 0 },
		{ { 7, 123 }, { 7, 123 }, 0, 0, 0, 0 },
		{ { 10, 0 }, { 5, 0 }, 0, 0, 0, -5000 },
		{ { 0, 0 }, { 3600, 500000000 }, 3600500000000ULL, 3600500000ULL, 3600500, 3600500 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.s.tv_sec << "." << c.s.tv_nsec << " -> "
						<< c.e.tv_sec << "." << c.e.tv_nsec);
		EXPECT_EQ(ntime_since(&c.s, &c.e), c.ns);
		EXPECT_EQ(utime_since(&c.s, &c.e), c.us);
		EXPECT_EQ(mtime_since(&c.s, &c.e), c.ms);
		EXPECT_EQ(rel_time_since(&c.s, &c.e), c.rel);
	}

	struct {
		struct timeval s, e;
		uint64_t ms;
	} tv_cases[] = {
		{ { 1, 900000 }, { 2, 100000 }, 200 },
		{ { 2, 100000 }, { 1, 900000 }, 0 },
		{ { 0, 999 }, { 0, 1998 }, 0 },
		{ { 0, 999 }, { 0, 1999 }, 1 },
	};
	for (const auto &c : tv_cases)
		EXPECT_EQ(mtime_since_tv(&c.s, &c.e), c.ms) << c.s.tv_usec << " -> " << c.e.tv_usec;
}

TEST(Elapsed, AddMsecNormalises)
{
	struct {
		struct timespec ts;
		unsigned int msec;
		struct timespec want;
	} cases[] = {
		{ { 0, 900000000 }, 1500, { 2, 400000000 } },
		{ { 0, 999999999 }, 1, { 1, 999999 } },
		{ { 5, 0 }, 0, { 5, 0 } },
		{ { 0, 500000000 }, UINT32_MAX, { 4294967, 795000000 } },
	};

	for (auto &c : cases) {
		timespec_add_msec(&c.ts, c.msec);
		EXPECT_EQ(c.ts.tv_sec, c.want.tv_sec) << c.msec;
		EXPECT_EQ(c.ts.tv_nsec, c.want.tv_nsec) << c.msec;
	}
}

TEST(Elapsed, GenesisMeasuresFromItsStamp)
{
	struct timespec start, req = { 0, 20 * 1000000 };

	set_genesis_time();
	nanosleep(&req, nullptr);
	EXPECT_GE(utime_since_genesis(), 20000u);
	EXPECT_GE(mtime_since_genesis(), 20u);
	EXPECT_LT(mtime_since_genesis(), 1000u);
	EXPECT_EQ(time_since_genesis(), 0u);

	fill_start_time(&start);
	EXPECT_GE(mtime_since_now(&start), 20u);
	EXPECT_NE(start.tv_sec | start.tv_nsec, 0);
}

TEST(Epoch, ReadsTheNamedClocks)
{
	struct {
		clockid_t alt, start;
	} cases[] = {
		{ CLOCK_REALTIME, CLOCK_REALTIME },
		{ CLOCK_REALTIME, CLOCK_MONOTONIC },
		/* ids that name no clock give 0, not stack garbage */
		{ 1000, 1001 },
	};

	for (const auto &c : cases) {
		thread_data td;
		struct timeval tv;

		memset(&td, 0x5a, sizeof(td));
		set_epoch_time(&td, c.alt, c.start);
		gettimeofday(&tv, nullptr);
		uint64_t now_ms = (uint64_t) tv.tv_sec * 1000 + tv.tv_usec / 1000;

		EXPECT_LT(td.epoch.tv_nsec, 1000000000);
		EXPECT_LT(ntime_since_now(&td.epoch), 1000000000u);
		if (c.alt == CLOCK_REALTIME) {
			EXPECT_LE(td.alternate_epoch, now_ms);
			EXPECT_GT(td.alternate_epoch + 100, now_ms);
		} else {
			EXPECT_EQ(td.alternate_epoch, 0u);
		}
		if (c.start == CLOCK_REALTIME)
			EXPECT_EQ(td.job_start, td.alternate_epoch);
		else if (c.start == CLOCK_MONOTONIC)
			EXPECT_NEAR((double) td.job_start, mono_usec() / 1000.0, 100);
		else
			EXPECT_EQ(td.job_start, 0u);
	}
}

class Sleep : public testing::Test {
protected:
	uint64_t saved = ns_granularity;
	void TearDown() override { ns_granularity = saved; }
};

TEST_F(Sleep, GranularityIsMeasured)
{
	zub_time_init();
	EXPECT_GE(ns_granularity, 1u);
	EXPECT_LT(ns_granularity, 20000u);

	/* a try that waited 40 ms for the processor is not the timer's granularity */
	uint64_t tries[] = { 60, 55, 40000, 58, 57, 61, 59, 56, 62, 35000 };
	EXPECT_EQ(sleep_granularity(tries, 10), 60u);
	EXPECT_EQ(sleep_granularity(tries, 0), 0u);
}

static uint64_t thread_cpu_usec(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (uint64_t) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/*
 * A few tries of one request. On a loaded machine any one try may wake late or
 * lose the processor, so each bound holds for the best of the tries: how late
 * the closest one was, how much (or how little) processor time one used.
 */
struct sleep_tries {
	uint64_t least_late;	/* smallest time past the request, µs */
	uint64_t least_gap;	/* smallest outside measurement minus the answer */
	double least_cpu;	/* smallest share of wall time spent on the processor */
	double most_cpu;	/* largest such share */
};

static sleep_tries try_sleep(struct thread_data *td, unsigned long usec, int tries)
{
	sleep_tries r = { UINT64_MAX, UINT64_MAX, 1.0, 0.0 };

	for (int i = 0; i < tries; i++) {
		uint64_t cpu0 = thread_cpu_usec(), t0 = mono_usec();
		uint64_t got = usec_sleep(td, usec);
		uint64_t wall = mono_usec() - t0, cpu = thread_cpu_usec() - cpu0;

		/* the answer is real time passed, never more than measured outside */
		EXPECT_LE(got, wall + 1);
		if (!td || !td->terminate) {
			EXPECT_GE(got, usec);
		}
		r.least_late = std::min(r.least_late, got > usec ? got - usec : 0);
		r.least_gap = std::min(r.least_gap, wall - std::min(wall, got));
		const double share = wall ? (double) cpu / (double) wall : 1.0;
		r.least_cpu = std::min(r.least_cpu, share);
		r.most_cpu = std::max(r.most_cpu, share);
	}
	return r;
}

/*
 * A request sleeps for all but the timer's granularity and spins the rest.
 * A spinning thread is on the processor for much of the wall time (a tenth
 * even beside ten times as many busy threads as processors); a sleeping one
 * for a thousandth of it.
 */
TEST_F(Sleep, SleepsAndSpinsAboutTheRequest)
{
	enum { SLEEPS, SPINS, BOTH };
	struct {
		uint64_t granularity;
		unsigned long usec;
		int kind, tries;
	} cases[] = {
		{ 60, 20000, SLEEPS, 8 },
		{ 100000, 30000, SPINS, 8 },	/* below the granularity: spin only */
		{ 10000, 30000, BOTH, 8 },	/* sleeps 20 ms, spins the rest */
		{ 100, 1000500, SLEEPS, 2 },	/* more than a second: split sleep */
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.usec);
		ns_granularity = c.granularity;
		sleep_tries r = try_sleep(nullptr, c.usec, c.tries);

		/* the best try is not late by a whole request, nor measured far off */
		EXPECT_LT(r.least_late, c.usec);
		EXPECT_LT(r.least_gap, 20000u);
		switch (c.kind) {
		case SLEEPS:
			EXPECT_LT(r.least_cpu, 0.03);
			break;
		case SPINS:
			EXPECT_GT(r.most_cpu, 0.08);
			break;
		default:
			/* a third of the time spun: some processor time, not all of it */
			EXPECT_GT(r.most_cpu, 0.02);
			EXPECT_LT(r.least_cpu, 0.6);
			break;
		}
	}
}

TEST_F(Sleep, TerminatedJobStopsAfterOnePiece)
{
	thread_data td = {};

	/*
	 * The first piece sleeps 40 ms of a 60 ms request; the rest, below the
	 * granularity, would be spun: a terminated job spins none of it.
	 */
	ns_granularity = 20000;
	td.terminate = 1;
	sleep_tries r = try_sleep(&td, 60000, 3);
	EXPECT_LT(r.least_cpu, 0.03);
	EXPECT_LT(r.least_gap, 20000u);

	EXPECT_GE(usec_spin(300), 300u);
}
