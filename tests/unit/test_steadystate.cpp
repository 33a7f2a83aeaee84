/*
 * Steady state: slot counts and sums, the slope and deviation decisions on
 * fixed series, rates per second over the time a sample covers, the check
 * over jobs of a group, and the report's rings.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "job_table.h"
#include "json.h"
#include "lib/num2str.h"
#include "lib/output_buffer.h"
#include "options-cb.h"
#include "steadystate.h"
#include "zub_time.h"

namespace {

constexpr uint32_t ZUB_SS_IOPS_SLOPE_PCT = ZUB_SS_IOPS | ZUB_SS_SLOPE | ZUB_SS_PCT;

class SteadyState : public JobTable {
protected:
	void TearDown() override
	{
		struct thread_data *td;

		for_each_td(td)
			steadystate_free(td);
		steadystate_enabled = false;
		JobTable::TearDown();
	}
	/* A job with steady state over dur_s seconds checked every interval_s. */
	struct thread_data *ss_job(unsigned int group, uint64_t dur_s, uint32_t state, double limit,
				   uint64_t interval_s = 1, bool group_reporting = false)
	{
		struct thread_data *td = job(group);

		td->o.ss_dur = dur_s * 1000000;
		td->o.ss_check_interval = interval_s * 1000000;
		td->o.ss_state = state;
		td->o.ss_limit.f = limit;
		td->o.group_reporting = group_reporting;
		return td;
	}
	/* One check with count I/Os and bytes done since the last, msec ago. */
	static void advance(struct thread_data *td, uint64_t ios, uint64_t bytes, uint64_t msec)
	{
		struct timespec now;

		td->io_blocks[DDIR_READ] += ios;
		td->io_bytes[DDIR_READ] += bytes;
		zub_gettime(&now, nullptr);
		td->ss.prev_time = now;
		if ((uint64_t) td->ss.prev_time.tv_nsec >= (msec % 1000) * 1000000) {
			td->ss.prev_time.tv_nsec -= (long) (msec % 1000) * 1000000;
		} else {
			td->ss.prev_time.tv_sec -= 1;
			td->ss.prev_time.tv_nsec += 1000000000 - (long) (msec % 1000) * 1000000;
		}
		td->ss.prev_time.tv_sec -= (time_t) (msec / 1000);
	}
};

TEST_F(SteadyState, SlotsAndSumsOfTheWindow)
{
	struct thread_data *td = ss_job(0, 300, ZUB_SS_IOPS_SLOPE_PCT, 0.01);
	ASSERT_EQ(td_steadystate_init(td), 0);
	EXPECT_TRUE(steadystate_enabled);
	EXPECT_EQ(td->o.ss_dur, 300u);
	EXPECT_EQ(td->ss.dur, 300u);
	EXPECT_EQ(ss_check_interval, 1000u);
	EXPECT_EQ(steadystate_slots(300), 300u);
	EXPECT_EQ(td->ss.sum_x, 44850u);
	EXPECT_EQ(td->ss.sum_x_sq, 8955050u);
	EXPECT_TRUE(td->ss.state & ZUB_SS_RAMP_OVER);

	/* an interval of whole seconds divides the duration */
	struct thread_data *two = ss_job(1, 10, ZUB_SS_IOPS_SLOPE_PCT, 0.01, 2);
	two->ss.ramp_time = 0;
	two->o.ss_ramp_time = 5000000;
	ASSERT_EQ(td_steadystate_init(two), 0);
	EXPECT_EQ(steadystate_slots(10), 5u);
	EXPECT_EQ(two->ss.sum_x, 10u);
	EXPECT_EQ(two->ss.sum_x_sq, 30u);
	EXPECT_FALSE(two->ss.state & ZUB_SS_RAMP_OVER);
}

TEST_F(SteadyState, ReportingGroupsMustAgree)
{
	struct thread_data *a = ss_job(0, 10, ZUB_SS_IOPS, 1.0);
	struct thread_data *b = ss_job(0, 20, ZUB_SS_IOPS, 1.0);
	struct thread_data *c = ss_job(1, 20, ZUB_SS_IOPS, 1.0);

	EXPECT_EQ(td_steadystate_init(a), 0);
	EXPECT_EQ(td_steadystate_init(b), 1);
	EXPECT_EQ(b->error, EINVAL);
	EXPECT_STREQ(b->verror, "file:steadystate:386, func=job rejected: steadystate options must "
				"be consistent within reporting groups, error=Invalid argument");
	EXPECT_EQ(td_steadystate_init(c), 0);
	EXPECT_EQ(c->error, 0);
}

/* Feeds a series into a fresh ring: the index of the sample that attained, or -1. */
static int feed(uint32_t state, double limit, const std::vector<uint64_t> &series,
		struct steadystate_data *ss)
{
	const unsigned int n = steadystate_slots(ss->dur);

	ss->state = state;
	ss->limit = limit;
	ss->sum_x = n * (n - 1) / 2;
	ss->sum_x_sq = (n - 1) * n * (2 * n - 1) / 6;
	for (size_t i = 0; i < series.size(); i++) {
		if (steadystate_add_sample(ss, series[i], series[i] * 4096, series[i] * 10))
			return (int) i;
		EXPECT_TRUE(std::isfinite(ss->criterion));
	}
	return -1;
}

TEST(SteadyStateRing, DecisionsOnFixedSeries)
{
	ss_check_interval = 1000;
	struct case_ {
		const char *what;
		uint32_t state;
		double limit;
		uint64_t dur;
		std::vector<uint64_t> series;
		int attained;
		double criterion;
	} cases[] = {
		/* flat: slope 0 ends the job at the first decision, never before */
		{ "flat slope", ZUB_SS_IOPS_SLOPE_PCT, 0.01, 4, { 5000, 5000, 5000, 5000, 5000 }, 3, 0.0 },
		/* mean 100, largest deviation 1: one percent is not below a limit of one */
		{ "deviation at the limit", ZUB_SS_BW | ZUB_SS_PCT, 1.0, 4, { 100, 101, 99, 100 }, -1, 1.0 },
		{ "deviation below", ZUB_SS_BW | ZUB_SS_PCT, 1.01, 4, { 100, 101, 99, 100 }, 3, 1.0 },
		/* a rising series keeps its slope: 10 per interval on a mean of 25 */
		{ "rising", ZUB_SS_IOPS_SLOPE_PCT, 5.0, 4, { 10, 20, 30, 40, 50 }, -1, 100.0 * 10 / 35 },
		/* the window rolls: it settles once the old samples have left it */
		{ "settles", ZUB_SS_IOPS | ZUB_SS_SLOPE, 0.5, 3, { 1, 50, 99, 100, 100, 100 }, 5, 0.0 },
		/* all zero: a flat series, not an infinite or undefined percentage */
		{ "zero slope", ZUB_SS_IOPS_SLOPE_PCT, 1.0, 3, { 0, 0, 0 }, 2, 0.0 },
		{ "zero deviation", ZUB_SS_IOPS | ZUB_SS_PCT, 1.0, 3, { 0, 0, 0 }, 2, 0.0 },
		/* an integer mean of 0 over samples that are not all 0 */
		{ "tiny mean", ZUB_SS_IOPS_SLOPE_PCT, 1.0, 3, { 0, 0, 1 }, -1, 50.0 * 3 },
		{ "lat slope", ZUB_SS_LAT | ZUB_SS_SLOPE, 1.0, 3, { 7, 7, 7 }, 2, 0.0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct steadystate_data ss = {};
		std::vector<uint64_t> iops(c.dur), bw(c.dur), lat(c.dur);

		ss.dur = c.dur;
		ss.iops_data = iops.data();
		ss.bw_data = bw.data();
		ss.lat_data = lat.data();
		EXPECT_EQ(feed(c.state, c.limit, c.series, &ss), c.attained);
		EXPECT_NEAR(ss.criterion, c.criterion, 1e-9);
	}
}

TEST(SteadyStateRing, RatesArePerSecondOverTheTimeCovered)
{
	ss_check_interval = 1000;
	EXPECT_EQ(steadystate_per_sec(5000, 1000), 5000u);
	/* a check that comes a second late covers twice the I/O, not a doubled rate */
	EXPECT_EQ(steadystate_per_sec(10000, 2000), 5000u);
	EXPECT_EQ(steadystate_per_sec(2500, 500), 5000u);
	EXPECT_EQ(steadystate_per_sec(7, 0), 7u);
	EXPECT_EQ(steadystate_per_sec(UINT64_MAX / 2, 1000), UINT64_MAX / 2);
}

TEST_F(SteadyState, CheckSamplesRunningJobsAndStopsTheGroup)
{
	struct thread_data *a = ss_job(0, 3, ZUB_SS_IOPS | ZUB_SS_PCT, 5.0, 1, true);
	struct thread_data *b = ss_job(0, 3, ZUB_SS_IOPS | ZUB_SS_PCT, 5.0, 1, true);
	ASSERT_EQ(td_steadystate_init(a), 0);
	ASSERT_EQ(td_steadystate_init(b), 0);
	steadystate_setup();
	/* the group keeps its samples in its last job */
	EXPECT_FALSE(a->ss.state & ZUB_SS_DATA);
	ASSERT_TRUE(b->ss.state & ZUB_SS_DATA);

	/* not running yet: not examined */
	steadystate_check();
	EXPECT_EQ(b->ss.tail, 0u);

	a->runstate = TD_RUNNING;
	b->runstate = TD_RUNNING;
	/* one check late by a second: the same rate per second */
	const uint64_t msecs[] = { 1000, 2000, 1000 };
	for (int i = 0; i < 3; i++) {
		EXPECT_FALSE(a->terminate);
		advance(a, 3000 * msecs[i] / 1000, 0, msecs[i]);
		advance(b, 1000 * msecs[i] / 1000, 0, msecs[i]);
		steadystate_check();
	}
	for (int i = 0; i < 3; i++)
		EXPECT_NEAR((double) b->ss.iops_data[i], 4000.0, 40.0) << i;
	EXPECT_TRUE(a->terminate);
	EXPECT_TRUE(b->terminate);
	EXPECT_TRUE(a->ss.state & ZUB_SS_ATTAINED);
	EXPECT_TRUE(b->ss.state & ZUB_SS_ATTAINED);

	/* attained jobs are not examined again */
	advance(b, 100000, 0, 1000);
	steadystate_check();
	EXPECT_NEAR((double) b->ss.iops_data[0], 4000.0, 40.0);
}

TEST_F(SteadyState, CountersThatRestartDoNotWrap)
{
	struct thread_data *td = ss_job(0, 2, ZUB_SS_IOPS, 1e18);
	ASSERT_EQ(td_steadystate_init(td), 0);
	steadystate_setup();
	td->runstate = TD_RUNNING;

	advance(td, 500, 0, 1000);
	steadystate_check();
	/* a ramp period's end set the counters back to 0 */
	td->io_blocks[DDIR_READ] = 0;
	advance(td, 200, 0, 1000);
	steadystate_check();
	EXPECT_NEAR((double) td->ss.iops_data[0], 500.0, 5.0);
	EXPECT_NEAR((double) td->ss.iops_data[1], 200.0, 5.0);
}

/* The report's view of a ring of 4: oldest first, as many as the window holds. */
TEST(SteadyStateReport, JsonShowsTheWindowOldestFirst)
{
	ss_check_interval = 1000;
	uint64_t iops[4] = { 1, 2, 3, 4 }, bw[4] = { 1 << 20, 2 << 20, 3 << 20, 4 << 20 }, lat[4] = { 5, 5, 5, 9 };
	struct thread_stat ts = {};
	ts.ss_dur = 4;
	ts.ss_head = 2;
	ts.ss_iops_data = iops;
	ts.ss_bw_data = bw;
	ts.ss_lat_data = lat;
	ts.ss_limit.f = 0.01;
	ts.ss_criterion.f = 0.5;
	ts.kb_base = 1024;
	ts.unit_base = N2S_BYTEPERSEC;
	ts.sig_figs = 4;

	auto text = [&](uint32_t state) {
		struct buf_output out;
		ts.ss_state = state;
		struct json_object *o = show_ss_json(&ts);
		buf_output_init(&out);
		json_print_object(o, &out);
		std::string s(out.buf, out.buflen);
		buf_output_free(&out);
		json_free_object(o);
		s.erase(std::remove_if(s.begin(), s.end(), ::isspace), s.end());
		return s;
	};
	/* a full ring that went on: head has moved one past the oldest */
	std::string s = text(ZUB_SS_IOPS_SLOPE_PCT | ZUB_SS_BUFFER_FULL);
	EXPECT_NE(s.find("\"ss\":\"iops_slope:0.010000%\""), std::string::npos) << s;
	EXPECT_NE(s.find("\"attained\":0"), std::string::npos) << s;
	EXPECT_NE(s.find("\"criterion\":\"0.500000%\""), std::string::npos) << s;
	EXPECT_NE(s.find("\"data\":{\"bw_mean\":2621440,\"iops_mean\":2,\"iops\":[2,3,4,1],\"bw\":[2097152,3145728,4194304,1048576]}"),
		  std::string::npos) << s;
	/* attained: head is the oldest */
	s = text(ZUB_SS_BW | ZUB_SS_ATTAINED | ZUB_SS_BUFFER_FULL);
	EXPECT_NE(s.find("\"ss\":\"bw:0.010000\""), std::string::npos) << s;
	EXPECT_NE(s.find("\"iops\":[3,4,1,2]"), std::string::npos) << s;
	/* latency criterion: its mean and samples come first */
	s = text(ZUB_SS_LAT | ZUB_SS_SLOPE);
	EXPECT_NE(s.find("\"ss\":\"lat_slope:0.010000\""), std::string::npos) << s;
	EXPECT_NE(s.find("\"bw_mean\":2621440,\"iops_mean\":2,\"lat_mean\":6,\"lat_ns\":[5,9,5,5],\"iops\":[3,4,1,2]"),
		  std::string::npos) << s;

	struct buf_output out;
	buf_output_init(&out);
	ts.ss_state = ZUB_SS_LAT | ZUB_SS_SLOPE | ZUB_SS_ATTAINED;
	show_ss_normal(&ts, &out);
	std::string line(out.buf, out.buflen);
	buf_output_free(&out);
	EXPECT_EQ(line, "  steadystate  : attained=yes, bw=2560KiB/s (2560kB/s), iops=2, lat=6nsec, "
			"lat slope=0.500\n");

	/* no rings (a group member that keeps none): means 0, empty arrays */
	ts.ss_iops_data = ts.ss_bw_data = ts.ss_lat_data = nullptr;
	EXPECT_EQ(steadystate_iops_mean(&ts), 0u);
	ts.ss_state = ZUB_SS_IOPS;
	EXPECT_NE(text(ZUB_SS_IOPS).find("\"iops\":[],\"bw\":[]"), std::string::npos);
}

} // namespace
