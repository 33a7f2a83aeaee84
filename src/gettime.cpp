/*
 * Chooses a clock source and reads time from it. zub_clock_init calibrates the CPU counter and,
 * when the counter is marked reliable and no source was set, moves to CS_CPUCLOCK if the test
 * across CPUs passes. Calibration fills zub_cpu_clock, so it has to run before counter readings
 * are converted. __zub_gettime reads the selected source directly, while zub_gettime_shared
 * prefers the stamp in zub_ts and falls back on that source. The test pins one thread to each CPU
 * it samples, numbers the readings through one shared sequence and checks that the counter does
 * not fall as the numbers rise.
 */
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include "arch/arch.h"
#include "gettime.h"
#include "log.h"
#include "zub_sem.h"
#include "os/os.h"

enum zub_cs zub_clock_source = CS_CGETTIME;
// CS_INVAL until zub_clock_init first runs, so that a first call with a real source calibrates.
static enum zub_cs zub_clock_source_inited = CS_INVAL;
int zub_clock_source_set;
bool tsc_reliable;

uint64_t cycles_per_msec;
struct zub_cpu_clock zub_cpu_clock;
// Per thread, so each thread reports a double wrap at most once.
static thread_local int cycles_wrap_warned;

/* The conversion, under the names the calibration gives its parts. */
#define clock_mult		zub_cpu_clock.clock_mult
#define clock_shift		zub_cpu_clock.clock_shift
#define max_cycles_shift	zub_cpu_clock.max_cycles_shift
#define max_cycles_mask		zub_cpu_clock.max_cycles_mask
#define nsecs_for_max_cycles	zub_cpu_clock.nsecs_for_max_cycles
#define cycles_start		zub_cpu_clock.cycles_start
#define cycles_wrap		zub_cpu_clock.cycles_wrap

#define NR_TIME_ITERS	50

int zub_get_mono_time(struct timespec *ts)
{
	int ret = clock_gettime(CLOCK_MONOTONIC, ts);

	assert(ret <= 0);
	return ret;
}

// A reading below cycles_start is taken as a wrapped counter and sets cycles_wrap. A reading at or
// above cycles_start with the flag already set means the counter has come round again, which is
// logged. The time is converted in either case.
void zub_cpu_clock_time_slow(struct timespec *ts, uint64_t t)
{
	if (t < cycles_start) {
		// Loading first avoids writing the shared flag again on every reading after a wrap.
		if (!__atomic_load_n(&cycles_wrap, __ATOMIC_RELAXED))
			__atomic_store_n(&cycles_wrap, 1, __ATOMIC_RELAXED);
	} else if (__atomic_load_n(&cycles_wrap, __ATOMIC_RELAXED) && !cycles_wrap_warned) {
		log_err("zub: double CPU clock wrap\n");
		cycles_wrap_warned = 1;
	}

	zub_cpu_clock_convert(ts, t);
}

void __zub_gettime(struct timespec *ts)
{
	switch (zub_clock_source) {
	case CS_CGETTIME:
		if (zub_get_mono_time(ts) < 0) {
			log_err("zub: zub_get_mono_time() fails\n");
			assert(0);
			/* Builds without assertions must not go on with no time either. */
			abort();
		}
		break;
	case CS_CPUCLOCK:
		zub_cpu_clock_time(ts);
		break;
	case CS_GTOD: {
		struct timeval tv;

		gettimeofday(&tv, nullptr);
		ts->tv_sec = tv.tv_sec;
		// Microseconds to nanoseconds: this source has no finer steps than 1000 ns.
		ts->tv_nsec = tv.tv_usec * 1000;
		break;
	}
	default:
		// An unknown source is logged and leaves *ts as the caller passed it.
		log_err("zub: invalid clock source %d\n", (int) zub_clock_source);
		break;
	}
}

// Reader side of the sequence lock. With no shared stamp it goes straight to the source.
void zub_gettime_shared(struct timespec *ts)
{
	struct zub_ts *shared = zub_ts;

	for (; shared;) {
		uint32_t seq = __atomic_load_n(&shared->seqlock, __ATOMIC_ACQUIRE);

		if (seq & 1) {
			cpu_relax();
			continue;
		}
		/* Nothing written yet: the source gives the same clock. */
		if (!seq)
			break;
		// The copy counts only if the sequence is the same before and after. If 4 is read first
		// and 6 afterwards, the two fields may come from different stamps, so the loop starts
		// over.
		ts->tv_sec = __atomic_load_n(&shared->ts.tv_sec, __ATOMIC_RELAXED);
		ts->tv_nsec = __atomic_load_n(&shared->ts.tv_nsec, __ATOMIC_RELAXED);
		// Keeps the two field loads ahead of the second sequence load; otherwise a torn copy could
		// pass the check.
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (__atomic_load_n(&shared->seqlock, __ATOMIC_RELAXED) == seq)
			return;
	}
	__zub_gettime(ts);
}

/* Counter ticks per millisecond over at least 1.28 ms of the monotonic clock. */
static uint64_t get_cycles_per_msec(void)
{
	struct timespec s, e;
	uint64_t c_s, c_e, elapsed;

	zub_get_mono_time(&s);
	c_s = get_cpu_clock();
	for (;;) {
		zub_get_mono_time(&e);
		c_e = get_cpu_clock();
		// A reading below the first would underflow the subtraction, so the loop measures again.
		if (c_e < c_s)
			continue;
		elapsed = ntime_since(&s, &e);
		if (elapsed > 1279999)
			break;
	}
	// Ticks per nanosecond scaled to a millisecond: 3840000 ticks in 1280000 ns give 3000000.
	return (c_e - c_s) * 1000000 / elapsed;
}

/* Returns 0 when the counter can be used, 1 when it cannot. */
static int calibrate_cpu_clock(void)
{
	uint64_t cycles[NR_TIME_ITERS];
	double delta, mean = 0, S = 0;
	uint64_t minc = UINT64_MAX, maxc = 0, avg = 0, tmp, max_ticks, max_mult;
	int i, samples = 0;
	uint32_t sft;

	// The result is dropped, so whatever the first measurement costs stays out of the samples.
	get_cycles_per_msec();

	// Running mean and sum of squared deviations, with no second pass. Samples 10 and 20 give mean
	// 10 and S 0, then mean 15 and S 10 * 5 = 50.
	for (i = 0; i < NR_TIME_ITERS; i++) {
		cycles[i] = get_cycles_per_msec();
		delta = (double) cycles[i] - mean;
		if (delta) {
			mean += delta / (i + 1.0);
			S += delta * ((double) cycles[i] - mean);
		}
		dprint(FD_TIME, "cycles[%d]=%llu\n", i, (unsigned long long) cycles[i]);
	}

	if (!cycles[0] && !cycles[NR_TIME_ITERS - 1])
		return 1;

	// From here S is the sample standard deviation. Samples further than S from the mean are left
	// out of the average, so one disturbed measurement does not shift the rate.
	S = sqrt(S / (NR_TIME_ITERS - 1.0));
	for (i = 0; i < NR_TIME_ITERS; i++) {
		if (cycles[i] < minc)
			minc = cycles[i];
		if (cycles[i] > maxc)
			maxc = cycles[i];
		if (fabs((double) cycles[i] - mean) <= S) {
			avg += cycles[i];
			samples++;
		}
	}

	/* A counter too slow to count a millisecond cannot give nanoseconds. */
	if (!samples || !(avg / samples))
		return 1;
	avg /= samples;
	cycles_per_msec = avg;
	dprint(FD_TIME, "min=%llu, max=%llu, mean=%f, S=%f, N=%d\n",
	       (unsigned long long) minc, (unsigned long long) maxc, mean,
	       S / NR_TIME_ITERS, NR_TIME_ITERS);
	dprint(FD_TIME, "trimmed mean=%llu, N=%d\n", (unsigned long long) avg, samples);

	// Ticks in an hour, and the largest multiplier such a count can take in 64 bits. At 3000000
	// ticks per ms these are 10800000000000 and 1708031.
	max_ticks = cycles_per_msec * 3600000ULL;
	max_mult = UINT64_MAX / max_ticks;
	dprint(FD_TIME, "max_ticks=%llu, __builtin_clzll=%d, max_mult=%llu\n",
	       (unsigned long long) max_ticks, __builtin_clzll(max_ticks) + 1,
	       (unsigned long long) max_mult);

	/*
	 * The largest shift whose multiplier still keeps an hour of ticks
	 * times the multiplier inside 64 bits.
	 */
	tmp = max_mult * cycles_per_msec / 1000000;
	// Counts the halvings down to 1, the base 2 logarithm rounded down. For 3000000 ticks per ms
	// tmp starts at 5124093, which gives shift 22 and multiplier 1398101, below the limit of
	// 1708031.
	sft = 0;
	while (tmp > 1) {
		tmp >>= 1;
		sft++;
		dprint(FD_TIME, "tmp=%llu, sft=%u\n", (unsigned long long) tmp, sft);
	}
	clock_shift = sft;
	clock_mult = (1000000ULL << clock_shift) / cycles_per_msec;
	dprint(FD_TIME, "clock_shift=%u, clock_mult=%llu\n", clock_shift,
	       (unsigned long long) clock_mult);

	// The same logarithm for an hour of ticks gives the largest power of two within the hour. At
	// 3000000 ticks per ms that is 2^43 ticks, about 2932 seconds, so the product for
	// nsecs_for_max_cycles also fits in 64 bits.
	tmp = max_ticks;
	sft = 0;
	dprint(FD_TIME, "tmp=%llu, max_cycles_shift=%u\n", (unsigned long long) tmp, sft);
	while (tmp > 1) {
		tmp >>= 1;
		sft++;
		dprint(FD_TIME, "tmp=%llu, max_cycles_shift=%u\n", (unsigned long long) tmp, sft);
	}
	max_cycles_shift = sft;
	max_cycles_mask = (1ULL << max_cycles_shift) - 1;
	nsecs_for_max_cycles = (clock_mult << max_cycles_shift) >> clock_shift;
	dprint(FD_TIME, "max_cycles_shift=%u, 2^max_cycles_shift=%llu, "
	       "nsecs_for_max_cycles=%llu, max_cycles_mask=%016llx\n",
	       max_cycles_shift, 1ULL << max_cycles_shift,
	       (unsigned long long) nsecs_for_max_cycles,
	       (unsigned long long) max_cycles_mask);

	// The base for detecting a wrap. Each successful calibration moves it, including the one made
	// by zub_monotonic_clocktest.
	cycles_start = get_cpu_clock();
	dprint(FD_TIME, "cycles_start=%llu\n", (unsigned long long) cycles_start);
	return 0;
}

void zub_local_clock_init(void)
{
}

void zub_clock_init(void)
{
	// Calibration takes 51 measurements of at least 1.28 ms, about 65 ms, so a call with an
	// unchanged source skips it.
	if (zub_clock_source == zub_clock_source_inited)
		return;

	zub_clock_source_inited = zub_clock_source;

	// A failed calibration also rules out the automatic switch below.
	if (calibrate_cpu_clock())
		tsc_reliable = false;

	if (!tsc_reliable) {
		// A source already set to CS_CPUCLOCK is kept, with only this notice.
		if (zub_clock_source == CS_CPUCLOCK)
			log_info("zub: clocksource=cpu may not be reliable\n");
	} else if (!zub_clock_source_set) {
		if (!zub_monotonic_clocktest(0))
			zub_clock_source = CS_CPUCLOCK;
	}

	dprint(FD_TIME, "gettime: clocksource=%d\n", (int) zub_clock_source);
}

// One counter reading and its place in the order shared by all CPUs.
struct clock_entry {
	uint32_t seq;
	uint32_t cpu;
	uint64_t tsc;
};

struct clock_thread {
	pthread_t thread;
	int cpu;
	int debug;
	// Starts locked and is raised once thread creation has ended, so the threads sample at the
	// same time.
	struct zub_sem lock;
	/* Entries to take; on return, the entries really taken. */
	unsigned long nr_entries;
	uint32_t *seq;
	struct clock_entry *entries;
};

// Pins itself to t->cpu, waits for the start and fills its own slice of entries. Only a stuck
// counter returns non-null; a failed pin shows up as zero entries.
static void *clock_thread_fn(void *data)
{
	struct clock_thread *t = (struct clock_thread *) data;
	unsigned long wanted = t->nr_entries, i;
	cpu_set_t cpu_mask;
	uint64_t first;

	CPU_ZERO(&cpu_mask);
	CPU_SET(t->cpu, &cpu_mask);
	// Cleared before pinning, so the early return reports that nothing was taken.
	t->nr_entries = 0;
	if (sched_setaffinity(0, sizeof(cpu_mask), &cpu_mask) == -1) {
		/* Readings from an unknown CPU would prove nothing: take none. */
		log_err("clock setaffinity failed: %s\n", strerror(errno));
		return nullptr;
	}

	zub_sem_down(&t->lock);

	first = get_cpu_clock();
	for (i = 0; i < wanted; i++) {
		struct clock_entry *c = &t->entries[i];
		uint32_t seq;
		uint64_t tsc;

		/*
		 * The counter is read between the sequence read and the swap,
		 * after a full fence, so a successful swap places this reading
		 * after every reading that took a lower number on any CPU.
		 */
		do {
			seq = __atomic_load_n(t->seq, __ATOMIC_SEQ_CST);
			// Stops before the sequence can wrap and hand out a number twice. Entries taken so far
			// still count.
			if (seq == UINT32_MAX)
				goto done;
			tsc_barrier();
			tsc = get_cpu_clock();
		} while (!__atomic_compare_exchange_n(t->seq, &seq, seq + 1, false,
						      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));

		c->seq = seq;
		c->cpu = t->cpu;
		c->tsc = tsc;
	}
done:
	t->nr_entries = i;

	if (t->debug && i) {
		log_info("cs: cpu%3d: %llu clocks seen, first %llu\n", t->cpu,
			 (unsigned long long) (t->entries[i - 1].tsc - t->entries[0].tsc),
			 (unsigned long long) first);
	}

	/* A counter stuck at zero is as unusable as one that runs backwards. */
	if (i > 1 && !t->entries[0].tsc && !t->entries[i - 1].tsc)
		return (void *) 1;
	return nullptr;
}

static int clock_cmp(const void *p1, const void *p2)
{
	const struct clock_entry *c1 = (const struct clock_entry *) p1;
	const struct clock_entry *c2 = (const struct clock_entry *) p2;

	// Gives -1, 0 or 1. Subtracting the unsigned numbers could give the wrong sign as an int when
	// they lie far apart.
	return (c1->seq > c2->seq) - (c1->seq < c2->seq);
}

// Samples only the CPUs this process may run on and recalibrates on the way. Debug mode takes
// 100000 readings per CPU and logs every mismatch; otherwise it takes 1000 and stops at the first.
int zub_monotonic_clocktest(int debug)
{
	struct clock_thread *cthreads;
	struct clock_entry *entries;
	unsigned long nr_entries, tentries = 0, failed = 0;
	unsigned int nr_cpus, nr_tested = 0, nr_started = 0, i;
	uint32_t seq = 0;
	cpu_set_t mask;

	nr_cpus = (unsigned int) cpus_configured();
	if (nr_cpus > CPU_SETSIZE)
		nr_cpus = CPU_SETSIZE;

	CPU_ZERO(&mask);
	if (sched_getaffinity(0, sizeof(mask), &mask) == -1) {
		log_err("zub: cpuclock-test: sched_getaffinity: %s\n", strerror(errno));
		return 1;
	}
	for (i = 0; i < nr_cpus; i++)
		if (CPU_ISSET(i, &mask))
			nr_tested++;

	if (debug) {
		// Time messages are switched on for this calibration only, then the caller's mask is
		// restored.
		uint64_t saved = zub_debug;

		log_info("cs: reliable_tsc: %s\n", tsc_reliable ? "yes" : "no");
		zub_debug |= 1ULL << FD_TIME;
		calibrate_cpu_clock();
		zub_debug = saved;
		log_info("cs: Testing %u CPUs\n", nr_tested);
	} else
		calibrate_cpu_clock();

	if (!nr_tested)
		return 1;

	nr_entries = debug ? 100000 : 1000;
	cthreads = (struct clock_thread *) calloc(nr_tested, sizeof(*cthreads));
	entries = (struct clock_entry *) calloc(nr_tested * nr_entries, sizeof(*entries));
	if (!cthreads || !entries) {
		log_err("zub: cpuclock-test: out of memory\n");
		free(cthreads);
		free(entries);
		return 1;
	}

	// Slots are filled without gaps although CPU numbers may have them: CPUs 0 and 2 use slots 0
	// and 1.
	for (i = 0; i < nr_cpus && nr_started < nr_tested; i++) {
		struct clock_thread *t = &cthreads[nr_started];

		if (!CPU_ISSET(i, &mask))
			continue;
		t->cpu = i;
		t->debug = debug;
		t->seq = &seq;
		t->nr_entries = nr_entries;
		t->entries = &entries[nr_started * nr_entries];
		if (__zub_sem_init(&t->lock, ZUB_SEM_LOCKED)) {
			// Failing to set up the first thread fails the test. Later on, the threads already
			// started are still compared.
			if (!nr_started)
				failed++;
			break;
		}
		if (pthread_create(&t->thread, nullptr, clock_thread_fn, t)) {
			__zub_sem_remove(&t->lock);
			if (!nr_started)
				failed++;
			/* CPUs without a thread stay out of the comparison. */
			break;
		}
		nr_started++;
	}

	for (i = 0; i < nr_started; i++)
		zub_sem_up(&cthreads[i].lock);

	for (i = 0; i < nr_started; i++) {
		struct clock_thread *t = &cthreads[i];
		void *ret;

		// Every thread must end before its entries are read and before seq, which lives on this
		// stack, goes away.
		pthread_join(t->thread, &ret);
		__zub_sem_remove(&t->lock);
		if (ret)
			failed++;
	}

	/* Pack the entries really taken so that only sampled CPUs are compared. */
	for (i = 0; i < nr_started; i++) {
		struct clock_thread *t = &cthreads[i];

		// The ranges may overlap: if the first thread took 600 of 1000 entries, the next 1000 move
		// from index 1000 to 600.
		memmove(&entries[tentries], t->entries, t->nr_entries * sizeof(*entries));
		tentries += t->nr_entries;
	}
	free(cthreads);

	// If no thread could pin itself there is nothing to compare, which must not pass as success.
	if (!failed && !tentries)
		failed++;
	if (failed) {
		if (debug)
			log_err("Clocksource test: %lu threads failed\n", failed);
		free(entries);
		return 1;
	}

	qsort(entries, tentries, sizeof(*entries), clock_cmp);

	for (unsigned long j = 1; j < tentries; j++) {
		struct clock_entry *prev = &entries[j - 1];
		struct clock_entry *cur = &entries[j];

		if (prev->seq == cur->seq)
			log_err("cs: bug in atomic sequence!\n");
		// Equal readings are fine. Sequence 7 with 500 followed by sequence 8 with 480 is a
		// mismatch of 20.
		if (cur->tsc >= prev->tsc)
			continue;
		failed++;
		if (!debug)
			break;
		log_info("cs: CPU clock mismatch (diff=%llu):\n",
			 (unsigned long long) (prev->tsc - cur->tsc));
		log_info("\t CPU%3u: TSC=%llu, SEQ=%u\n", prev->cpu,
			 (unsigned long long) prev->tsc, prev->seq);
		log_info("\t CPU%3u: TSC=%llu, SEQ=%u\n", cur->cpu,
			 (unsigned long long) cur->tsc, cur->seq);
	}
	free(entries);

	if (debug) {
		if (failed)
			log_info("cs: Failed: %lu\n", failed);
		else
			log_info("cs: Pass!\n");
	}
	return failed ? 1 : 0;
}
