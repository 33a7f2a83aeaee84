/*
 * Checks the statistics code with hand-worked numbers and independent reference calculations:
 * latency histogram buckets, running mean and variance, percentiles, merging of records, block
 * lifetimes and CPU accounting. Samples enter either through a job record, which routes them by
 * kind, direction and priority, or straight into a single statistic. Merge tests then sum such
 * records per direction, fold all directions into read, or match priority records by value. An
 * empty statistic has its minimum at all ones, so records must be initialised before the first
 * sample or merge. Percentile calls sort the caller's list in place and return an array that the
 * test frees.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>
#include "log.h"
#include "smalloc.h"
#include "stat.h"
#include "test_util.h"
#include "zub.h"

// Both offsets are pinned at compile time, so a change that shifts either field breaks the build
// here instead of silently altering the record's layout.
static_assert(offsetof(struct group_run_stats, kb_base) == 144);
static_assert(offsetof(struct group_run_stats, unified_rw_rep) == 160);

class Stat : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }

	/* A job record as job creation leaves its statistics. */
	static std::unique_ptr<thread_data> new_job()
	{
		// make_unique value-initialises the record, so option and flag fields a test leaves alone
		// start at zero; init_thread_stat() then sets the statistics, whose empty state is not all
		// zero.
		auto td = std::make_unique<thread_data>();
		init_thread_stat(&td->ts);
		pthread_mutex_init(&td->io_u_lock, nullptr);
		return td;
	}

	// A bare record for the merge functions, which need no job or lock. The unique_ptr releases
	// only the struct itself, so a test that gave it priority arrays calls free_clat_prio_stats()
	// first.
	static std::unique_ptr<thread_stat> new_ts()
	{
		auto ts = std::make_unique<thread_stat>();
		init_thread_stat(ts.get());
		return ts;
	}
};

// Minimum of a statistic without samples: whatever value comes first is no larger, so it replaces
// the minimum without a special case. It also serves as the largest possible histogram input.
static const uint64_t all_ones = ~0ULL;

TEST_F(Stat, HistogramIndexAndBucketValues)
{
	// Worked case: 1000000 lies in [2^19, 2^20), which is group 14 with buckets 8192 wide.
	// (1000000 - 524288) / 8192 gives bucket 58, so the index is 14 * 64 + 58 = 954 and the
	// midpoint 524288 + 58 * 8192 + 4096 = 1003520. Values from 2^34 up are clamped to index 1855.
	static const struct {
		uint64_t val;
		unsigned int idx;
		uint64_t bucket_val;
	} cases[] = {
		{0, 0, 0},
		{1, 1, 1},
		{127, 127, 127},
		{128, 128, 129},
		{129, 128, 129},
		{130, 129, 131},
		{255, 191, 255},
		{256, 192, 258},
		{259, 192, 258},
		{260, 193, 262},
		{511, 255, 510},
		{512, 256, 516},
		{1000000, 954, 1003520},
		{(1ULL << 34) - 1, 1855, 17112760320ULL},
		{1ULL << 34, 1855, 17112760320ULL},
		{1ULL << 40, 1855, 17112760320ULL},
		{all_ones, 1855, 17112760320ULL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(plat_val_to_idx(c.val), c.idx) << c.val;
		EXPECT_EQ(plat_idx_to_val(c.idx), c.bucket_val) << c.idx;
	}

	/*
	 * Every bucket from its range: groups 0 and 1 (g = idx / 64) hold one
	 * value each, a later group's bucket k = idx % 64 spans
	 * [2^(g+5) + k * 2^(g-1), + 2^(g-1)); the first and last value of each
	 * range land in it and the reported value is the range's midpoint.
	 */
	for (unsigned int idx = 0; idx < ZUB_IO_U_PLAT_NR; idx++) {
		// For idx 193, g = 3 and k = 1: the range starts at 2^8 + 1 * 4 = 260 and is 4 wide, so
		// 260 and 263 must both map back to 193 and the reported value is 262.
		unsigned int g = idx / 64, k = idx % 64;
		uint64_t lo, width;

		if (g <= 1) {
			lo = idx;
			width = 1;
		} else {
			lo = (1ULL << (g + 5)) + k * (1ULL << (g - 1));
			width = 1ULL << (g - 1);
		}
		// Testing both ends of each range proves that neighbouring buckets meet without gap or
		// overlap. ASSERT stops at the first bad bucket, since one wrong boundary would otherwise
		// fail for a long run of them.
		ASSERT_EQ(plat_val_to_idx(lo), idx) << lo;
		ASSERT_EQ(plat_val_to_idx(lo + width - 1), idx) << lo + width - 1;
		ASSERT_EQ(plat_idx_to_val(idx), g <= 1 ? lo : lo + width / 2) << idx;
	}
}

/* Mean and sample variance in long double, two passes over the values. */
static void reference_stats(const std::vector<uint64_t> &v, long double *mean, long double *var)
{
	// The input must not be empty, because the mean divides by its size. The second pass needs the
	// finished mean, which is what makes this independent of the one-pass update under test.
	long double sum = 0, sq = 0;

	for (uint64_t x : v)
		sum += x;
	*mean = sum / v.size();
	for (uint64_t x : v)
		sq += (x - *mean) * (x - *mean);
	*var = v.size() > 1 ? sq / (v.size() - 1) : 0;
}

// Needs at least two values: an empty vector has no minimum to read, and a single one would divide
// by samples - 1 = 0.
static void expect_stat_matches(const io_stat &is, const std::vector<uint64_t> &v)
{
	long double mean, var;

	reference_stats(v, &mean, &var);
	EXPECT_EQ(is.samples, v.size());
	EXPECT_EQ(is.min_val, *std::min_element(v.begin(), v.end()));
	EXPECT_EQ(is.max_val, *std::max_element(v.begin(), v.end()));
	EXPECT_NEAR(is.mean.f, (double) mean, 1e-10 * (double) mean);
	// S is the running sum of squared deviations from the mean, not the variance, hence the
	// division by samples - 1. The tolerance is relative, as the variance grows with the square of
	// the values.
	EXPECT_NEAR(is.S.f / (is.samples - 1), (double) var, 1e-9 * (double) var);
}

static io_stat empty_stat()
{
	io_stat is = {};

	is.min_val = all_ones;
	return is;
}

static io_stat stat_of(const std::vector<uint64_t> &v)
{
	io_stat is = empty_stat();

	for (uint64_t x : v)
		add_stat_sample(&is, x);
	return is;
}

TEST_F(Stat, WelfordOnePassAndMergeMatchTwoPassStatistics)
{
	// The fixed seed gives the same series on each run. The two value ranges are far apart in mean
	// and spread, so a merge that ignored the distance between the means would give a clearly
	// wrong variance.
	std::mt19937_64 rng(7);
	std::vector<uint64_t> a, b;

	for (int i = 0; i < 5000; i++)
		a.push_back(1000000 + rng() % 50000);
	for (int i = 0; i < 3000; i++)
		b.push_back(20000 + rng() % 9000000);

	io_stat sa = stat_of(a), sb = stat_of(b);
	expect_stat_matches(sa, a);

	std::vector<uint64_t> ab = a;
	ab.insert(ab.end(), b.begin(), b.end());
	// With false the result must equal one statistic fed with both series, which is why it is
	// compared with the concatenated vector.
	sum_stat(&sa, &sb, false);
	expect_stat_matches(sa, ab);

	/* Into an empty statistic the merge is a copy. */
	io_stat e = empty_stat();
	sum_stat(&e, &sb, false);
	EXPECT_EQ(memcmp(&e, &sb, sizeof(e)), 0);

	/* An empty source changes nothing, min_val included. */
	io_stat before = sb, none = empty_stat();
	// Both modes have to skip an empty source. In the adding mode its all-ones minimum would
	// otherwise wrap min_val to one less than before.
	sum_stat(&sb, &none, false);
	sum_stat(&sb, &none, true);
	EXPECT_EQ(memcmp(&before, &sb, sizeof(sb)), 0);
}

TEST_F(Stat, WelfordAndMergeEdgeValues)
{
	/* A value equal to the mean is counted but moves neither mean nor S. */
	io_stat is = stat_of({10, 20});
	// After 10 and 20 the mean is 15 and S is 25 + 25 = 50. A further 15 has a deviation of zero,
	// so exact comparison is valid here.
	double mean = is.mean.f, S = is.S.f;
	add_stat_sample(&is, 15);
	EXPECT_EQ(is.samples, 3U);
	EXPECT_EQ(is.mean.f, mean);
	EXPECT_EQ(is.S.f, S);

	io_stat dst = empty_stat(), src = empty_stat();
	// The merged S is 8 + 8 plus the term for the distance between the means, (20 - 10)^2 * 2 * 2
	// / 4 = 100, which gives 116. The merged mean is (2 * 20 + 2 * 10) / 4 = 15.
	dst.samples = 2, dst.mean.f = 20, dst.S.f = 8, dst.min_val = 18, dst.max_val = 22;
	src.samples = 2, src.mean.f = 10, src.S.f = 8, src.min_val = 8, src.max_val = 12;
	io_stat merged = dst;
	sum_stat(&merged, &src, false);
	EXPECT_EQ(merged.samples, 4U);
	EXPECT_EQ(merged.mean.f, 15.0);
	EXPECT_EQ(merged.S.f, 116.0);
	EXPECT_EQ(merged.min_val, 8U);
	EXPECT_EQ(merged.max_val, 22U);

	/* Bandwidth of jobs adds up field by field. */
	dst.mean.f = 100, src.mean.f = 50;
	// With true, even the minimum and maximum are added: 18 + 8 = 26 and 22 + 12 = 34. S becomes 8
	// + 8 = 16, without the term for differing means.
	sum_stat(&dst, &src, true);
	EXPECT_EQ(dst.mean.f, 150.0);
	EXPECT_EQ(dst.min_val, 26U);
	EXPECT_EQ(dst.max_val, 34U);
	EXPECT_EQ(dst.samples, 4U);
	EXPECT_EQ(dst.S.f, 16.0);
}

TEST_F(Stat, PercentilesMatchRanksOfRawSamples)
{
	auto td = new_job();
	thread_stat &ts = td->ts;
	std::mt19937_64 rng(11);
	std::vector<uint64_t> raw;
	const unsigned int nr = 997;	/* nr * p / 100 is an integer only for p = 100 */

	ts.clat_percentiles = 1;
	// Shifting by 24 to 63 leaves between 40 and 1 random bits, so the samples spread over
	// magnitudes instead of crowding near the top as unshifted random numbers would.
	for (unsigned int i = 0; i < nr; i++) {
		/* Spread over every group, a few beyond the last bucket's start. */
		uint64_t v = rng() >> (rng() % 40 + 24);

		raw.push_back(v);
		__add_clat_sample(td.get(), DDIR_WRITE, v, 4096, nullptr);
	}
	std::sort(raw.begin(), raw.end());
	// Guards the test data: if the seed or the shift changes and no sample exceeds the histogram's
	// range any more, the clamped bucket would go untested.
	ASSERT_GT(raw.back(), 1ULL << 34);

	// Out of order on purpose, because the call has to sort the list. The remaining entries of
	// plist stay 0, and that ends the list.
	const double given[] = {99.99, 1, 50, 5, 100, 10, 20, 30, 40, 60, 70, 80, 90, 95,
				99, 99.5, 99.9, 99.95, 0.5};
	zub_fp64_t plist[ZUB_STAT_PLIST_LEN] = {};
	for (size_t i = 0; i < ZUB_ARRAY_SIZE(given); i++)
		plist[i].f = given[i];

	unsigned long long *vals, maxv, minv;
	unsigned int len = calc_clat_percentiles(ts.io_u_plat[ZUB_CLAT][DDIR_WRITE], nr, plist,
						 &vals, &maxv, &minv);
	ASSERT_EQ(len, ZUB_ARRAY_SIZE(given));
	ASSERT_TRUE(vals);

	std::vector<double> sorted(given, given + ZUB_ARRAY_SIZE(given));
	std::sort(sorted.begin(), sorted.end());
	for (unsigned int i = 0; i < len; i++) {
		ASSERT_EQ(plist[i].f, sorted[i]);
		/* The smallest rank whose share reaches p: ceil(nr * p / 100), p in hundredths. */
		uint64_t hundredths = (uint64_t) llround(sorted[i] * 100);
		// Integer arithmetic rounds the rank up without floating-point error. For p = 50 this is
		// (997 * 5000 + 9999) / 10000 = 499, so raw[498] is the expected sample.
		uint64_t rank = (nr * hundredths + 9999) / 10000;
		// The raw sample is passed through its bucket first, because the histogram can only return
		// a bucket's reported value, not the exact latency.
		uint64_t expect = plat_idx_to_val(plat_val_to_idx(raw[rank - 1]));
		EXPECT_EQ(vals[i], expect) << "p=" << sorted[i];
	}
	// These are the extremes of the returned percentile values, not of the samples: the smallest
	// one belongs to p = 0.5, which skips the four lowest samples.
	EXPECT_EQ(minv, vals[0]);
	EXPECT_EQ(maxv, vals[len - 1]);
	EXPECT_EQ(ts.clat_stat[DDIR_WRITE].samples, nr);
	free(vals);
}

TEST_F(Stat, PercentileWalkEdges)
{
	std::vector<uint64_t> plat(ZUB_IO_U_PLAT_NR);
	unsigned long long *vals, maxv, minv;

	/* All samples in one bucket: every percentile reads it. */
	plat[plat_val_to_idx(5000)] = 1000;
	zub_fp64_t plist[ZUB_STAT_PLIST_LEN] = {};
	plist[0].f = 99, plist[1].f = 50, plist[2].f = 1;
	// The call reorders plist to 1, 50, 99. The later call with too few samples uses the same list
	// and relies on that order.
	ASSERT_EQ(calc_clat_percentiles(plat.data(), 1000, plist, &vals, &maxv, &minv), 3U);
	EXPECT_EQ(plist[0].f, 1.0);
	EXPECT_EQ(plist[2].f, 99.0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(vals[i], plat_idx_to_val(plat_val_to_idx(5000)));
	EXPECT_EQ(minv, maxv);
	free(vals);

	/* A share reached exactly at a bucket's end reads that bucket, not the next. */
	std::vector<uint64_t> halves(ZUB_IO_U_PLAT_NR);
	halves[10] = 50;
	halves[plat_val_to_idx(1000)] = 50;
	zub_fp64_t mid[ZUB_STAT_PLIST_LEN] = {};
	mid[0].f = 50, mid[1].f = 100;
	// 50 percent of 100 samples is 50, which is exactly what bucket 10 holds, so the walk must
	// stop there. A strict comparison would move on to the bucket of 1000.
	ASSERT_EQ(calc_clat_percentiles(halves.data(), 100, mid, &vals, &maxv, &minv), 2U);
	EXPECT_EQ(vals[0], 10U);
	EXPECT_EQ(vals[1], plat_idx_to_val(plat_val_to_idx(1000)));
	free(vals);

	/* No samples: bucket 0 for all. A one-entry list stays as it is. */
	std::vector<uint64_t> none(ZUB_IO_U_PLAT_NR);
	zub_fp64_t one[ZUB_STAT_PLIST_LEN] = {};
	one[0].f = 90;
	ASSERT_EQ(calc_clat_percentiles(none.data(), 0, one, &vals, &maxv, &minv), 1U);
	EXPECT_EQ(vals[0], 0U);
	free(vals);

	/* An empty list gives nothing. */
	zub_fp64_t empty[ZUB_STAT_PLIST_LEN] = {};
	// With no entries there is no array to free, and the minimum and maximum keep the values a
	// search starts from.
	EXPECT_EQ(calc_clat_percentiles(plat.data(), 1000, empty, &vals, &maxv, &minv), 0U);
	EXPECT_EQ(vals, nullptr);
	EXPECT_EQ(minv, all_ones);
	EXPECT_EQ(maxv, 0U);

	/* A histogram holding fewer samples than claimed: logged, all values given. */
	FILE *cap = tmpfile();
	ASSERT_TRUE(cap);
	// The error stream points to a temporary file so that the message can be compared, and is put
	// back before the text is checked.
	f_err = cap;
	// Of the 4000 claimed samples 1 percent needs 40, which the single bucket of 1000 covers. The
	// 50 and 99 percent marks need 2000 and 3960, are not reached, and read as 0.
	ASSERT_EQ(calc_clat_percentiles(plat.data(), 4000, plist, &vals, &maxv, &minv), 3U);
	f_err = stderr;
	EXPECT_EQ(stream_contents(cap), "zub: error calculating latency percentiles\n");
	fclose(cap);
	EXPECT_EQ(vals[0], plat_idx_to_val(plat_val_to_idx(5000)));
	EXPECT_EQ(vals[1], 0U);
	EXPECT_EQ(vals[2], 0U);
	free(vals);
}

TEST_F(Stat, SampleRoutingByKindPriorityAndDirection)
{
	auto td = new_job();
	thread_stat &ts = td->ts;
	stat_unit_info unit = {};

	ASSERT_EQ(alloc_clat_prio_stat_ddir(&ts, DDIR_READ, 2), 0);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][1].clat_stat.min_val, all_ones);
	ts.clat_percentiles = 1;

	/* Completion latency: the unit's priority record gets statistic and bucket. */
	unit.clat_prio_index = 1;
	__add_clat_sample(td.get(), DDIR_READ, 300, 4096, &unit);
	// A sample without a unit is counted in priority record 0, which is why that record's minimum
	// becomes 100 below while record 1 sees only the 300.
	__add_clat_sample(td.get(), DDIR_READ, 100, 4096, nullptr);
	EXPECT_EQ(ts.clat_stat[DDIR_READ].samples, 2U);
	EXPECT_EQ(ts.io_u_plat[ZUB_CLAT][DDIR_READ][plat_val_to_idx(300)], 1U);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][1].clat_stat.samples, 1U);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][1].io_u_plat[plat_val_to_idx(300)], 1U);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][0].clat_stat.min_val, 100U);

	/* Without clat percentiles no histogram, the statistic still counts. */
	ts.clat_percentiles = 0;
	// This turns off only the bucket counts: the job's and the priority record's statistics still
	// take the sample, so record 1 goes from one sample to two.
	__add_clat_sample(td.get(), DDIR_READ, 5000, 4096, &unit);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][1].clat_stat.samples, 2U);
	EXPECT_EQ(ts.io_u_plat[ZUB_CLAT][DDIR_READ][plat_val_to_idx(5000)], 0U);

	/* With lat percentiles the priority records follow total latency. */
	ts.lat_percentiles = 1;
	__add_clat_sample(td.get(), DDIR_READ, 7000, 4096, &unit);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][1].clat_stat.samples, 2U);
	// The completion sample of 7000 left record 1 at two samples, and this total latency raises it
	// to three. Each I/O thus counts once per priority although it reports both latencies.
	__add_lat_sample(td.get(), DDIR_READ, 9000, 4096, &unit);
	EXPECT_EQ(ts.lat_stat[DDIR_READ].samples, 1U);
	EXPECT_EQ(ts.io_u_plat[ZUB_LAT][DDIR_READ][plat_val_to_idx(9000)], 1U);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][1].clat_stat.samples, 3U);
	EXPECT_EQ(ts.clat_prio[DDIR_READ][1].clat_stat.max_val, 9000U);

	/* Submission latency, histogram only when asked for. */
	__add_slat_sample(td.get(), DDIR_TRIM, 40, 4096, &unit);
	ts.slat_percentiles = 1;
	__add_slat_sample(td.get(), DDIR_TRIM, 40, 4096, &unit);
	EXPECT_EQ(ts.slat_stat[DDIR_TRIM].samples, 2U);
	EXPECT_EQ(ts.io_u_plat[ZUB_SLAT][DDIR_TRIM][40], 1U);

	/* Sync-type directions have their own statistic; slat and lat ignore them. */
	thread_stat before = ts;
	// The snapshot compared below covers the whole record, so a stray write into any direction or
	// histogram would show.
	__add_slat_sample(td.get(), DDIR_SYNC, 40, 0, nullptr);
	__add_lat_sample(td.get(), DDIR_DATASYNC, 40, 0, &unit);
	EXPECT_EQ(memcmp(&before, &ts, sizeof(ts)), 0);
	add_sync_clat_sample(&ts, 2000);
	EXPECT_EQ(ts.sync_stat.samples, 1U);
	EXPECT_EQ(ts.io_u_sync_plat[plat_val_to_idx(2000)], 1U);

	// Freeing also clears the pointer and the count, so the record does not keep a dangling array.
	// A null record is accepted as well.
	free_clat_prio_stats(&ts);
	EXPECT_EQ(ts.clat_prio[DDIR_READ], nullptr);
	EXPECT_EQ(ts.nr_clat_prio[DDIR_READ], 0U);
	free_clat_prio_stats(nullptr);
}

TEST_F(Stat, SamplesFromSeveralThreadsAreAllCountedUnderTheJobLock)
{
	auto td = new_job();
	const int per_thread = 200000;

	// Set before the threads start, because both update the same statistic. Unserialised updates
	// could lose samples and leave fewer than 400000.
	td->flags |= TD_F_NEED_LOCK;
	td->ts.clat_percentiles = 1;
	// Each thread records one constant value, so its samples land in a bucket of their own and can
	// be counted per thread. Equal numbers of 1000 and 3000 average to 2000 whatever the
	// interleaving.
	auto work = [&](uint64_t v) {
		for (int i = 0; i < per_thread; i++)
			__add_clat_sample(td.get(), DDIR_READ, v, 512, nullptr);
	};
	std::thread a(work, 1000), b(work, 3000);
	a.join();
	b.join();

	const io_stat &is = td->ts.clat_stat[DDIR_READ];
	EXPECT_EQ(is.samples, 2U * per_thread);
	EXPECT_EQ(td->ts.io_u_plat[ZUB_CLAT][DDIR_READ][plat_val_to_idx(1000)], (uint64_t) per_thread);
	EXPECT_EQ(td->ts.io_u_plat[ZUB_CLAT][DDIR_READ][plat_val_to_idx(3000)], (uint64_t) per_thread);
	// The order in which the threads interleave affects rounding in the running mean, hence a
	// tolerance while the counts are compared exactly.
	EXPECT_NEAR(is.mean.f, 2000.0, 1e-3);
}

/* A job's statistics with something in every summed field of one direction. */
static void fill_job(thread_stat *ts, int ddir, uint64_t lat, uint64_t bytes, uint64_t runtime)
{
	// The kinds get distinct values so that a mix-up shows: a latency of 1000 yields 100 for
	// submission and 1100 for total, and 4096 bytes yield a bandwidth of 4. Counters add up over
	// calls, while runtime is overwritten.
	add_stat_sample(&ts->clat_stat[ddir], lat);
	add_stat_sample(&ts->slat_stat[ddir], lat / 10);
	add_stat_sample(&ts->lat_stat[ddir], lat + lat / 10);
	add_stat_sample(&ts->bw_stat[ddir], bytes / 1024);
	add_stat_sample(&ts->iops_stat[ddir], 100);
	ts->io_u_plat[ZUB_CLAT][ddir][plat_val_to_idx(lat)]++;
	ts->io_u_plat[ZUB_LAT][ddir][plat_val_to_idx(lat + lat / 10)]++;
	ts->io_bytes[ddir] += bytes;
	ts->runtime[ddir] = runtime;
	ts->total_io_u[ddir] += 1;
	ts->short_io_u[ddir] += 1;
	ts->drop_io_u[ddir] += 2;
}

TEST_F(Stat, SumThreadStatsPerDirection)
{
	auto dst = new_ts(), src = new_ts();

	// Read has data on both sides and write only in the source, which covers combining two
	// statistics as well as filling an empty one.
	fill_job(dst.get(), DDIR_READ, 1000, 4096, 500);
	fill_job(src.get(), DDIR_READ, 3000, 8192, 700);
	fill_job(src.get(), DDIR_WRITE, 2000, 4096, 300);
	src->total_io_u[DDIR_SYNC] = 3;
	add_stat_sample(&src->sync_stat, 77);
	src->usr_time = 5, src->ctx = 9, src->io_u_map[2] = 4, src->io_u_lat_m[11] = 1;
	src->total_submit = 6, src->total_run_time = 800, src->cachehit = 2;
	src->count_zone_resets = 1, src->nr_zone_resets = 12;
	src->members = 1;
	strcpy(src->name, "other");
	dst->members = 1;
	strcpy(dst->name, "first");

	sum_thread_stats(dst.get(), src.get());

	EXPECT_EQ(dst->clat_stat[DDIR_READ].samples, 2U);
	EXPECT_EQ(dst->clat_stat[DDIR_READ].mean.f, 2000.0);
	EXPECT_EQ(dst->bw_stat[DDIR_READ].mean.f, 4.0 + 8.0);	/* pure sum */
	EXPECT_EQ(dst->clat_stat[DDIR_WRITE].samples, 1U);
	EXPECT_EQ(dst->io_bytes[DDIR_READ], 12288U);
	// Runtime takes the larger of 500 and 700 rather than their sum, while bytes, counts and
	// bandwidth are added.
	EXPECT_EQ(dst->runtime[DDIR_READ], 700U);
	EXPECT_EQ(dst->runtime[DDIR_WRITE], 300U);
	EXPECT_EQ(dst->total_io_u[DDIR_READ], 2U);
	EXPECT_EQ(dst->total_io_u[DDIR_SYNC], 3U);
	EXPECT_EQ(dst->drop_io_u[DDIR_WRITE], 2U);
	EXPECT_EQ(dst->io_u_plat[ZUB_CLAT][DDIR_READ][plat_val_to_idx(3000)], 1U);
	EXPECT_EQ(dst->io_u_plat[ZUB_CLAT][DDIR_WRITE][plat_val_to_idx(2000)], 1U);
	EXPECT_EQ(dst->sync_stat.samples, 1U);
	EXPECT_EQ(dst->usr_time, 5U);
	EXPECT_EQ(dst->ctx, 9U);
	EXPECT_EQ(dst->io_u_map[2], 4U);
	EXPECT_EQ(dst->io_u_lat_m[11], 1U);
	EXPECT_EQ(dst->total_submit, 6U);
	EXPECT_EQ(dst->total_run_time, 800U);
	EXPECT_EQ(dst->cachehit, 2U);
	EXPECT_EQ(dst->count_zone_resets, 1U);
	EXPECT_EQ(dst->nr_zone_resets, 12U);
	/* The report driver owns identity and membership. */
	EXPECT_EQ(dst->members, 1U);
	EXPECT_STREQ(dst->name, "first");
	EXPECT_EQ(dst->groupid, ~0U);

	/* Plain records merge into one priority record per direction: the job's own. */
	ASSERT_EQ(dst->nr_clat_prio[DDIR_READ], 1U);
	// dst had no priority records before the sum, so the record is built from the source's plain
	// statistics alone and holds the 3000 but not dst's own 1000.
	EXPECT_EQ(dst->clat_prio[DDIR_READ][0].clat_stat.samples, 1U);
	EXPECT_EQ(dst->clat_prio[DDIR_READ][0].clat_stat.max_val, 3000U);
	ASSERT_EQ(dst->nr_clat_prio[DDIR_WRITE], 1U);
	EXPECT_EQ(dst->nr_clat_prio[DDIR_TRIM], 0U);
	free_clat_prio_stats(dst.get());

	/* A record that keeps no priority statistics merges none. */
	auto quiet = new_ts();
	quiet->disable_prio_stat = 1;
	sum_thread_stats(quiet.get(), src.get());
	EXPECT_EQ(quiet->clat_prio[DDIR_READ], nullptr);
	EXPECT_EQ(quiet->clat_stat[DDIR_READ].samples, 1U);
}

TEST_F(Stat, MixedReportingFoldsEveryDirectionIntoRead)
{
	auto src = new_ts();

	fill_job(src.get(), DDIR_READ, 1000, 4096, 500);
	fill_job(src.get(), DDIR_WRITE, 3000, 8192, 700);
	fill_job(src.get(), DDIR_TRIM, 2000, 4096, 100);
	src->total_io_u[DDIR_SYNC] = 5;
	src->clat_percentiles = 1;
	src->sig_figs = 4;
	src->percentile_list[0].f = 50;
	strcpy(src->name, "job");

	// The result is a newly allocated record owned by the caller. Its priority array is a separate
	// allocation and has to be released before the record itself.
	thread_stat *m = gen_mixed_ddir_stats_from_ts(src.get());
	ASSERT_TRUE(m);
	EXPECT_EQ(m->unified_rw_rep, (uint32_t) UNIFIED_MIXED);
	// Settings that shape the report are carried over, but the job's identity is not: the group id
	// stays unset and the name empty.
	EXPECT_EQ(m->groupid, ~0U);
	EXPECT_EQ(m->clat_percentiles, 1U);
	EXPECT_EQ(m->sig_figs, 4U);
	EXPECT_EQ(m->percentile_list[0].f, 50.0);
	EXPECT_STREQ(m->name, "");

	EXPECT_EQ(m->clat_stat[DDIR_READ].samples, 3U);
	EXPECT_EQ(m->clat_stat[DDIR_READ].min_val, 1000U);
	EXPECT_EQ(m->clat_stat[DDIR_READ].max_val, 3000U);
	EXPECT_EQ(m->clat_stat[DDIR_READ].mean.f, 2000.0);
	EXPECT_EQ(m->io_bytes[DDIR_READ], 16384U);
	EXPECT_EQ(m->runtime[DDIR_READ], 700U);
	EXPECT_EQ(m->total_io_u[DDIR_READ], 3U);
	EXPECT_EQ(m->short_io_u[DDIR_READ], 3U);
	// Sync operations are not folded into read; their count stays in its own slot, so read shows 3
	// and not 8.
	EXPECT_EQ(m->total_io_u[DDIR_SYNC], 5U);
	// Summing the whole histogram shows that the three samples arrived exactly once, whichever
	// buckets they fall in.
	uint64_t in_read = 0;
	for (unsigned int i = 0; i < ZUB_IO_U_PLAT_NR; i++)
		in_read += m->io_u_plat[ZUB_CLAT][DDIR_READ][i];
	EXPECT_EQ(in_read, 3U);
	for (int d : {DDIR_WRITE, DDIR_TRIM}) {
		EXPECT_EQ(m->clat_stat[d].samples, 0U);
		EXPECT_EQ(m->clat_stat[d].min_val, all_ones);
		EXPECT_EQ(m->io_bytes[d], 0U);
		EXPECT_EQ(m->total_io_u[d], 0U);
		EXPECT_EQ(m->io_u_plat[ZUB_CLAT][d][plat_val_to_idx(3000)], 0U);
	}
	/* The job's one priority gathers all three directions. */
	ASSERT_EQ(m->nr_clat_prio[DDIR_READ], 1U);
	EXPECT_EQ(m->clat_prio[DDIR_READ][0].clat_stat.samples, 3U);
	EXPECT_EQ(m->clat_prio[DDIR_WRITE], nullptr);

	free_clat_prio_stats(m);
	free(m);
}

TEST_F(Stat, PriorityRecordsMergeByPriorityValue)
{
	auto dst = new_ts(), src = new_ts();

	/* dst keeps priorities 1 and 2, src 2 and 3 (and an empty 4). */
	ASSERT_EQ(alloc_clat_prio_stat_ddir(dst.get(), DDIR_WRITE, 2), 0);
	ASSERT_EQ(alloc_clat_prio_stat_ddir(src.get(), DDIR_WRITE, 3), 0);
	// Priority 2 exists on both sides but at different indexes, 1 in dst and 0 in src, so matching
	// by position instead of by value would fail.
	const uint32_t dprio[] = {1, 2}, sprio[] = {2, 3, 4};
	for (int i = 0; i < 2; i++) {
		dst->clat_prio[DDIR_WRITE][i].ioprio = dprio[i];
		add_stat_sample(&dst->clat_prio[DDIR_WRITE][i].clat_stat, 100 * (i + 1));
		dst->clat_prio[DDIR_WRITE][i].io_u_plat[10]++;
	}
	for (int i = 0; i < 3; i++)
		src->clat_prio[DDIR_WRITE][i].ioprio = sprio[i];
	// Only the first two source records get samples; priority 4 stays empty and must not add a
	// record to dst.
	for (int i = 0; i < 2; i++) {
		add_stat_sample(&src->clat_prio[DDIR_WRITE][i].clat_stat, 1000 * (i + 1));
		src->clat_prio[DDIR_WRITE][i].io_u_plat[20] += 5;
	}

	ASSERT_EQ(sum_clat_prio_stats(dst.get(), src.get(), DDIR_WRITE, DDIR_WRITE), 0);
	const clat_prio_stat *c = dst->clat_prio[DDIR_WRITE];
	ASSERT_EQ(dst->nr_clat_prio[DDIR_WRITE], 3U);	/* grown by exactly one */
	EXPECT_EQ(c[0].clat_stat.samples, 1U);
	EXPECT_EQ(c[1].ioprio, 2U);
	EXPECT_EQ(c[1].clat_stat.samples, 2U);
	EXPECT_EQ(c[1].clat_stat.min_val, 200U);
	EXPECT_EQ(c[1].clat_stat.max_val, 1000U);
	EXPECT_EQ(c[1].io_u_plat[10], 1U);
	EXPECT_EQ(c[1].io_u_plat[20], 5U);
	EXPECT_EQ(c[2].ioprio, 3U);
	EXPECT_EQ(c[2].clat_stat.samples, 1U);
	EXPECT_EQ(c[2].clat_stat.min_val, 2000U);

	/* Into a direction without records the whole source array is copied. */
	ASSERT_EQ(sum_clat_prio_stats(dst.get(), src.get(), DDIR_READ, DDIR_WRITE), 0);
	// The copy keeps the empty priority 4 too, unlike the merge above. It has to be an array of
	// its own, because both records free theirs at the end.
	ASSERT_EQ(dst->nr_clat_prio[DDIR_READ], 3U);
	EXPECT_NE(dst->clat_prio[DDIR_READ], src->clat_prio[DDIR_WRITE]);
	EXPECT_EQ(memcmp(dst->clat_prio[DDIR_READ], src->clat_prio[DDIR_WRITE],
			 3 * sizeof(clat_prio_stat)), 0);

	/* A plain source with lat percentiles contributes its total latency. */
	auto plain = new_ts();
	plain->lat_percentiles = 1;
	plain->ioprio = 3;
	add_stat_sample(&plain->lat_stat[DDIR_TRIM], 50);
	add_stat_sample(&plain->clat_stat[DDIR_TRIM], 40000);
	plain->io_u_plat[ZUB_LAT][DDIR_TRIM][50] = 1;
	// The plain source's ioprio of 3 selects the existing record at index 2, so the array does not
	// grow. Its minimum falls from 2000 to 50, which shows that the total latency was taken and
	// not the 40000.
	ASSERT_EQ(sum_clat_prio_stats(dst.get(), plain.get(), DDIR_WRITE, DDIR_TRIM), 0);
	EXPECT_EQ(dst->nr_clat_prio[DDIR_WRITE], 3U);
	EXPECT_EQ(dst->clat_prio[DDIR_WRITE][2].clat_stat.samples, 2U);
	EXPECT_EQ(dst->clat_prio[DDIR_WRITE][2].clat_stat.min_val, 50U);
	EXPECT_EQ(dst->clat_prio[DDIR_WRITE][2].io_u_plat[50], 1U);

	free_clat_prio_stats(dst.get());
	free_clat_prio_stats(src.get());
}

TEST_F(Stat, SumGroupStats)
{
	group_run_stats dst, src;

	init_group_run_stat(&dst);
	EXPECT_EQ(dst.min_run[DDIR_TRIM], all_ones);
	EXPECT_EQ(dst.min_bw[DDIR_READ], all_ones);
	init_group_run_stat(&src);

	// dst leaves kb_base and unit_base unset but has sig_figs at 6: the sum fills in the unset
	// settings from the source and leaves the set one alone.
	dst.max_run[0] = 100, dst.min_run[0] = 50, dst.max_bw[0] = 9, dst.min_bw[0] = 0;
	dst.iobytes[0] = 1000, dst.agg[0] = 10, dst.sig_figs = 6;
	src.max_run[0] = 200, src.min_run[0] = 20, src.max_bw[0] = 5, src.min_bw[0] = 3;
	src.iobytes[0] = 500, src.agg[0] = 7, src.kb_base = 1024, src.unit_base = 8, src.sig_figs = 3;
	// dst still has its all-ones start value in this direction, so the 40 must win as the minimum.
	src.min_run[1] = 40;

	sum_group_stats(&dst, &src);
	EXPECT_EQ(dst.max_run[0], 200U);
	EXPECT_EQ(dst.min_run[0], 20U);
	EXPECT_EQ(dst.max_bw[0], 9U);
	EXPECT_EQ(dst.min_bw[0], 0U);	/* 0 stays 0 */
	EXPECT_EQ(dst.iobytes[0], 1500U);
	EXPECT_EQ(dst.agg[0], 17U);
	EXPECT_EQ(dst.min_run[1], 40U);
	EXPECT_EQ(dst.kb_base, 1024U);
	EXPECT_EQ(dst.unit_base, 8U);
	EXPECT_EQ(dst.sig_figs, 6U);
}

TEST_F(Stat, InitThreadStat)
{
	auto ts = std::make_unique<thread_stat>();

	// make_unique already zeroed the record, so it is filled with garbage first; otherwise a field
	// that the initialisation forgot would still look correct.
	memset(ts.get(), 0x5a, sizeof(*ts));
	init_thread_stat(ts.get());
	EXPECT_EQ(ts->groupid, ~0U);
	EXPECT_EQ(ts->sync_stat.min_val, all_ones);
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		for (const io_stat *is : {&ts->clat_stat[d], &ts->slat_stat[d], &ts->lat_stat[d],
					  &ts->bw_stat[d], &ts->iops_stat[d]}) {
			EXPECT_EQ(is->min_val, all_ones);
			EXPECT_EQ(is->samples, 0U);
		}
	}
	EXPECT_EQ(ts->clat_prio[DDIR_READ], nullptr);
	EXPECT_EQ(ts->cachemiss, 0U);
}

TEST_F(Stat, BlockLifetimePercentiles)
{
	uint32_t blocks[] = {
		BLOCK_INFO(BLOCK_STATE_TRIMMED, 5),
		BLOCK_INFO(BLOCK_STATE_UNINIT, 0),
		BLOCK_INFO(BLOCK_STATE_TRIM_FAILURE, 7),
		BLOCK_INFO(BLOCK_STATE_TRIMMED, 1),
		BLOCK_INFO(BLOCK_STATE_UNINIT, 0),
		BLOCK_INFO(BLOCK_STATE_WRITE_FAILURE, 0),
		BLOCK_INFO(BLOCK_STATE_WRITTEN, 2),
		BLOCK_INFO(BLOCK_STATE_TRIMMED, 3),
		BLOCK_INFO(BLOCK_STATE_UNINIT, 0),
	};
	// Unwritten blocks sort to the front and failed ones to the back whatever their counts; the
	// blocks between are ordered by count, with written and trimmed ones mixed.
	const uint32_t sorted[] = {
		BLOCK_INFO(BLOCK_STATE_UNINIT, 0), BLOCK_INFO(BLOCK_STATE_UNINIT, 0),
		BLOCK_INFO(BLOCK_STATE_UNINIT, 0), BLOCK_INFO(BLOCK_STATE_TRIMMED, 1),
		BLOCK_INFO(BLOCK_STATE_WRITTEN, 2), BLOCK_INFO(BLOCK_STATE_TRIMMED, 3),
		BLOCK_INFO(BLOCK_STATE_TRIMMED, 5), BLOCK_INFO(BLOCK_STATE_WRITE_FAILURE, 0),
		BLOCK_INFO(BLOCK_STATE_TRIM_FAILURE, 7),
	};
	zub_fp64_t plist[ZUB_STAT_PLIST_LEN] = {};
	plist[0].f = 100, plist[1].f = 1, plist[2].f = 50, plist[3].f = 25;
	unsigned int *vals, types[BLOCK_STATE_COUNT];

	// Sorts both blocks and plist in place. The three unwritten blocks are left out of the
	// percentiles, so six entries with counts 1, 2, 3, 5, 0 and 7 remain.
	ASSERT_EQ(calc_block_percentiles(9, blocks, plist, &vals, types), 4U);
	EXPECT_EQ(memcmp(blocks, sorted, sizeof(sorted)), 0);
	// The index is the share of the six entries rounded down: 25 percent gives 1.5, entry 1, value
	// 2, and 50 percent gives entry 3, value 5. 100 percent would give index 6, past the end, and
	// is held at the last entry.
	const unsigned int expect[] = {1, 2, 5, 7};	/* 1%, 25%, 50%, 100%: the last entry */
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(vals[i], expect[i]) << plist[i].f;
	const unsigned int counts[] = {3, 3, 1, 1, 1};
	EXPECT_EQ(memcmp(types, counts, sizeof(counts)), 0);
	free(vals);

	uint32_t unused[4] = {};
	ASSERT_EQ(calc_block_percentiles(4, unused, plist, &vals, types), 0U);
	EXPECT_EQ(vals, nullptr);
	EXPECT_EQ(types[0], 4U);
	EXPECT_STREQ(block_state_names[BLOCK_STATE_UNINIT], "unwritten");
	EXPECT_STREQ(block_state_names[BLOCK_STATE_WRITE_FAILURE], "write failure");

	auto td = new_job();
	td->o.bs[DDIR_TRIM] = 4096;
	td->ts.nr_block_infos = 4;
	// The offset within the file is 3 * 4096 + 100, and dividing by the trim block size gives 3.
	// The file's start has to be subtracted first, and an offset inside a block counts for that
	// block.
	EXPECT_EQ(__io_u_block_info(td.get(), 1048576 + 3 * 4096 + 100, 1048576),
		  &td->ts.block_infos[3]);
}

TEST_F(Stat, CpuUsageAccumulatesPerPeriod)
{
	auto td = new_job();
	struct timespec t0, t;

	td->ts.usr_time = 99;
	clear_rusage_stat(td.get());
	EXPECT_EQ(td->ts.usr_time, 0U);

	// Spins until the thread has used 60 ms of CPU time; measuring wall time would count periods
	// in which the thread was not running.
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
	do
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	while ((t.tv_sec - t0.tv_sec) * 1000000000LL + (t.tv_nsec - t0.tv_nsec) < 60000000LL);

	update_rusage_stat(td.get());
	uint64_t cpu = td->ts.usr_time + td->ts.sys_time;
	// The bounds are wide because CPU accounting can be coarse, yet they still pin the unit: 60 ms
	// counted in microseconds would exceed 5000.
	EXPECT_GE(cpu, 40U);
	EXPECT_LE(cpu, 5000U);
	EXPECT_EQ(memcmp(&td->ru_start, &td->ru_end, sizeof(td->ru_start)), 0);

	/* The next period starts where this one ended. */
	update_rusage_stat(td.get());
	// If the period's start had not moved, the second call would add the same usage again and at
	// least 40 more would appear.
	EXPECT_LT(td->ts.usr_time + td->ts.sys_time, cpu + 20);
}
