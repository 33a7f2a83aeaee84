#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "arch/arch.h"
#include "gettime.h"
#include "smalloc.h"
#include "log.h"
#include "zub.h"

static uint64_t mono_nsec(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint64_t ts_nsec(const struct timespec *ts)
{
	return (uint64_t) ts->tv_sec * 1000000000 + ts->tv_nsec;
}

static void sleep_msec(long msec)
{
	struct timespec req = { msec / 1000, (msec % 1000) * 1000000 };

	nanosleep(&req, nullptr);
}

/* Clock state is process-wide: every test leaves the default source behind. */
class ClockSource : public testing::Test {
protected:
	void TearDown() override
	{
		zub_clock_source = CS_CGETTIME;
		zub_clock_source_set = 0;
		tsc_reliable = false;
	}

	/* Runs zub_clock_init and returns what it printed on the output stream. */
	static std::string init_output(void)
	{
		FILE *saved = f_out, *tmp = tmpfile();
		char buf[512] = "";

		f_out = tmp;
		zub_clock_init();
		f_out = saved;
		rewind(tmp);
		size_t n = fread(buf, 1, sizeof(buf) - 1, tmp);
		buf[n] = '\0';
		fclose(tmp);
		return buf;
	}
};

TEST_F(ClockSource, CalibrationMatchesAnOutsideTickCount)
{
	zub_clock_source = CS_GTOD;
	zub_clock_source_set = 1;
	zub_clock_init();
	ASSERT_GT(cycles_per_msec, 100000u);

	uint64_t n0 = mono_nsec(), c0 = __builtin_ia32_rdtsc();
	sleep_msec(100);
	uint64_t n1 = mono_nsec(), c1 = __builtin_ia32_rdtsc();
	double outside = (double) (c1 - c0) * 1000000.0 / (double) (n1 - n0);

	EXPECT_NEAR((double) cycles_per_msec, outside, outside * 0.01);
}

TEST_F(ClockSource, CpuClockKeepsStepWithMonotonicClock)
{
	tsc_reliable = true;
	zub_clock_source = CS_CPUCLOCK;
	zub_clock_source_set = 1;
	EXPECT_EQ(init_output(), "");

	struct timespec a, b;
	zub_gettime(&a, nullptr);
	/* counter time starts at the end of calibration */
	EXPECT_LT(a.tv_sec, 1);
	uint64_t m0 = mono_nsec();
	sleep_msec(200);
	zub_gettime(&b, nullptr);
	uint64_t m1 = mono_nsec();

	double mono = (double) (m1 - m0), cpu = (double) ntime_since(&a, &b);
	EXPECT_NEAR(cpu, mono, mono * 0.005 + 2000000);
	EXPECT_LT(b.tv_nsec, 1000000000);
}

TEST_F(ClockSource, UnreliableCpuChoiceWarnsOncePerChange)
{
	static const char warning[] = "zub: clocksource=cpu may not be reliable\n";
	struct {
		enum zub_cs cs;
		const char *want;
	} steps[] = {
		{ CS_CGETTIME, "" },
		{ CS_CPUCLOCK, warning },
		{ CS_CPUCLOCK, "" },	/* same source: no new set-up */
		{ CS_CGETTIME, "" },
		{ CS_CPUCLOCK, warning },
	};

	zub_clock_source_set = 1;
	for (const auto &s : steps) {
		tsc_reliable = false;
		zub_clock_source = s.cs;
		EXPECT_EQ(init_output(), s.want) << s.cs;
		EXPECT_EQ(zub_clock_source, s.cs);
	}
}

TEST_F(ClockSource, InvariantCounterIsChosenWhenUserChoseNone)
{
	if (!arch_tsc_invariant())
		GTEST_SKIP() << "no invariant cycle counter";

	zub_clock_source = CS_GTOD;
	zub_clock_source_set = 1;
	zub_clock_init();

	tsc_reliable = true;
	zub_clock_source = CS_CGETTIME;
	zub_clock_source_set = 0;
	zub_clock_init();
	EXPECT_EQ(zub_clock_source, CS_CPUCLOCK);
}

TEST(Arch, InvariantCounterAgreesWithKernel)
{
	FILE *f = fopen("/proc/cpuinfo", "r");
	char line[8192];
	bool kernel = false;

	ASSERT_TRUE(f);
	while (fgets(line, sizeof(line), f)) {
		if (!strncmp(line, "flags", 5)) {
			for (char *tok = strtok(line, " \t\n"); tok; tok = strtok(nullptr, " \t\n"))
				kernel |= !strcmp(tok, "nonstop_tsc");
			break;
		}
	}
	fclose(f);
	EXPECT_EQ(arch_tsc_invariant(), kernel);
}

TEST(ClockTest, QuietTestPassesOnSynchronisedCounters)
{
	if (!arch_tsc_invariant())
		GTEST_SKIP() << "no invariant cycle counter";
	EXPECT_EQ(zub_monotonic_clocktest(0), 0);
}

/* Pins the time-of-day thread to the last CPU this process may use. */
static unsigned int last_allowed_cpu(void)
{
	cpu_set_t mask;
	unsigned int cpu = 0;

	sched_getaffinity(0, sizeof(mask), &mask);
	for (unsigned int i = 0; i < CPU_SETSIZE; i++)
		if (CPU_ISSET(i, &mask))
			cpu = i;
	return cpu;
}

/* The thread is detached: its exit shows as the sequence going back to 0. */
static bool wait_gtod_exit(void)
{
	for (int i = 0; i < 2000; i++) {
		if (!__atomic_load_n(&zub_ts->seqlock, __ATOMIC_ACQUIRE))
			return true;
		sleep_msec(1);
	}
	return false;
}

/*
 * The writer may lose its CPU for a while on a busy machine, so the stamp
 * is given up to a second to move `nsec` past `from`.
 */
static bool stamp_reaches(const struct timespec *from, uint64_t nsec)
{
	for (int i = 0; i < 1000; i++) {
		struct timespec now;

		zub_gettime(&now, nullptr);
		if (ntime_since(from, &now) >= nsec)
			return __atomic_load_n(&zub_ts->seqlock, __ATOMIC_ACQUIRE) != 0;
		sleep_msec(1);
	}
	return false;
}

TEST(Gtod, SetCpuIgnoresCpusBeyondTheMask)
{
	cpu_set_t before;

	CPU_ZERO(&zub_gtod_cpumask);
	zub_gtod_set_cpu(3);
	before = zub_gtod_cpumask;
	zub_gtod_set_cpu(1024);
	zub_gtod_set_cpu(UINT32_MAX);
	EXPECT_TRUE(CPU_EQUAL(&before, &zub_gtod_cpumask));
	EXPECT_EQ(CPU_COUNT(&zub_gtod_cpumask), 1);
	EXPECT_TRUE(CPU_ISSET(3, &zub_gtod_cpumask));
}

/* The stamp goes with the pools, so the next test (or repetition) starts afresh. */
static void release_stamp(void)
{
	sfree(zub_ts);
	zub_ts = nullptr;
	scleanup();
}

TEST(Gtod, StampIsPresentAtStartAndAdvancesInEveryProcess)
{
	struct timespec before, a;

	ASSERT_EQ(sinit(), 0);
	zub_gtod_init();
	ASSERT_TRUE(zub_ts);
	/* allocated but unwritten: time still comes from the clock source */
	zub_gettime(&before, nullptr);
	EXPECT_NE(ts_nsec(&before), 0u);

	CPU_ZERO(&zub_gtod_cpumask);
	zub_gtod_set_cpu(last_allowed_cpu());
	nr_segments = 1;
	ASSERT_EQ(zub_start_gtod_thread(), 0);

	EXPECT_NE(__atomic_load_n(&zub_ts->seqlock, __ATOMIC_ACQUIRE), 0u);
	EXPECT_NE(ts_nsec(&zub_ts->ts), 0u);

	zub_gettime(&a, nullptr);
	EXPECT_GE(ts_nsec(&a), ts_nsec(&before));
	/* one time line before and after the first stamp: the selected source */
	EXPECT_NEAR((double) ts_nsec(&a), (double) mono_nsec(), 1e9);
	sleep_msec(5);
	EXPECT_TRUE(stamp_reaches(&a, 5000000));

	/* A forked job sees the parent's thread keep writing. */
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (!pid) {
		zub_gettime(&a, nullptr);
		sleep_msec(5);
		_exit(stamp_reaches(&a, 5000000) ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* With the job segments gone the thread ends and time goes on. */
	nr_segments = 0;
	ASSERT_TRUE(wait_gtod_exit());
	struct timespec b;
	zub_gettime(&a, nullptr);
	sleep_msec(2);
	zub_gettime(&b, nullptr);
	EXPECT_GE(ntime_since(&a, &b), 2000000u);
	release_stamp();
}

TEST(Gtod, UnpinnableThreadLeavesTimeToTheSource)
{
	struct timespec a, b;

	ASSERT_EQ(sinit(), 0);
	zub_gtod_init();
	ASSERT_TRUE(zub_ts);
	ASSERT_TRUE(wait_gtod_exit());
	CPU_ZERO(&zub_gtod_cpumask);
	nr_segments = 1;
	testing::internal::CaptureStderr();
	/* The run is told, so it does not start its jobs as if the thread ran. */
	EXPECT_EQ(zub_start_gtod_thread(), 1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "gtod: setaffinity failed\n");
	nr_segments = 0;

	EXPECT_EQ(zub_ts->seqlock, 0u);
	zub_gettime(&a, nullptr);
	sleep_msec(2);
	zub_gettime(&b, nullptr);
	EXPECT_GE(ntime_since(&a, &b), 2000000u);
	release_stamp();
}
