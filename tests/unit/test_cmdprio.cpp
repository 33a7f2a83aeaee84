/*
 * Per-unit priorities: the tables built from the options, the statistics
 * slots each priority gets, and the share of units each draw gives a
 * priority.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "engine_job.h"
#include "engines/cmdprio.h"
#include "test_util.h"

using namespace enginetest;

namespace {

constexpr uint32_t RT0 = 1 << 13, BE0 = 2 << 13, IDLE0 = 3 << 13;

class Cmdprio : public testing::Test {
protected:
	static void SetUpTestSuite() { setup_once(); }
};

struct Prio {
	std::unique_ptr<Job> job;
	struct cmdprio_options opts = {};
	struct cmdprio cp = {};
	int ret;

	Prio(const char *rw, void (*set)(struct cmdprio_options *), std::string bssplit = "")
	{
		job = std::make_unique<Job>(std::vector<std::string>{ "ioengine=io_uring",
								      std::string("rw=") + rw });
		init_rand_seed(&job->td->prio_state, 0x5eed, false);
		set(&opts);
		if (!bssplit.empty())
			opts.bssplit_str = strdup(bssplit.c_str());
		ret = zub_cmdprio_init(job->td, &cp, &opts);
	}

	~Prio()
	{
		zub_cmdprio_cleanup(&cp);
		free_clat_prio_stats(&job->td->ts);
		free(opts.bssplit_str);
	}

	/* The priorities drawn for n units of one direction and length: value to count. */
	std::map<uint32_t, unsigned int> draws(enum zub_ddir ddir, unsigned long long len,
					       unsigned int n = 10000)
	{
		std::map<uint32_t, unsigned int> seen;
		struct io_u u = {};

		u.ddir = ddir;
		u.buflen = u.xfer_buflen = len;
		for (unsigned int i = 0; i < n; i++) {
			u.ioprio = 0;
			u.clat_prio_index = 0;
			bool set = zub_cmdprio_set_ioprio(job->td, &cp, &u);

			EXPECT_EQ(set, u.ioprio != 0);
			/* the unit's statistics slot is the one of its priority */
			EXPECT_EQ(job->td->ts.clat_prio[ddir][u.clat_prio_index].ioprio, u.ioprio);
			seen[u.ioprio]++;
		}
		return seen;
	}

	std::vector<uint32_t> slots(enum zub_ddir ddir) const
	{
		std::vector<uint32_t> v;

		for (uint32_t i = 0; i < job->td->ts.nr_clat_prio[ddir]; i++)
			v.push_back(job->td->ts.clat_prio[ddir][i].ioprio);
		return v;
	}
};

/* About share percent of n, with room for the draw's spread. */
void expect_share(unsigned int count, unsigned int percent, unsigned int n = 10000)
{
	EXPECT_NEAR((double) count * 100 / n, percent, 3.0) << count << " of " << n;
}

} /* namespace */

/* A share of each direction's units, in the class and level the options give. */
TEST_F(Cmdprio, PercentageGivesThatShareOfUnitsThePriority)
{
	Prio p("randrw", [](struct cmdprio_options *o) {
		o->percentage[0] = o->percentage[1] = 30;
		o->prio_class[0] = o->prio_class[1] = 1;
	});
	ASSERT_EQ(p.ret, 0);
	EXPECT_EQ(p.cp.mode, CMDPRIO_MODE_PERC);
	for (enum zub_ddir d : { DDIR_READ, DDIR_WRITE }) {
		EXPECT_EQ(p.slots(d), (std::vector<uint32_t>{ 0, RT0 }));
		auto seen = p.draws(d, 4096);
		expect_share(seen[RT0], 30);
		EXPECT_EQ(seen.size(), 2u);
	}
}

/*
 * A direction without a share keeps the job's priority and gets no slots;
 * a class left at 0 is best-effort.
 */
TEST_F(Cmdprio, OneDirectionAndDefaultClass)
{
	Prio p("randrw", [](struct cmdprio_options *o) {
		o->percentage[0] = 100;
		o->level[0] = 5;
		o->hint[0] = 2;
	});
	ASSERT_EQ(p.ret, 0);
	EXPECT_EQ(p.slots(DDIR_READ), (std::vector<uint32_t>{ 0, BE0 | 2 << 3 | 5 }));
	EXPECT_TRUE(p.slots(DDIR_WRITE).empty());
	EXPECT_EQ(p.draws(DDIR_READ, 4096)[BE0 | 2 << 3 | 5], 10000u);

	struct io_u w = {};
	w.ddir = DDIR_WRITE;
	EXPECT_FALSE(zub_cmdprio_set_ioprio(p.job->td, &p.cp, &w));
}

/* A job that does not write builds nothing for writes. */
TEST_F(Cmdprio, DirectionTheJobDoesNotDoGetsNoTable)
{
	Prio p("randread", [](struct cmdprio_options *o) {
		o->percentage[0] = o->percentage[1] = 50;
	});
	ASSERT_EQ(p.ret, 0);
	EXPECT_EQ(p.slots(DDIR_READ).size(), 2u);
	EXPECT_TRUE(p.slots(DDIR_WRITE).empty());
}

/*
 * Per block size: 4 KiB units get the idle class a fifth of the time, 64 KiB
 * units the options' priority half of the time, other sizes never.
 */
TEST_F(Cmdprio, BlockSizeSplitPerSize)
{
	Prio p("randrw", [](struct cmdprio_options *o) { o->level[0] = o->level[1] = 1; },
	       "4k/20/3/0:64k/50");
	ASSERT_EQ(p.ret, 0);
	EXPECT_EQ(p.cp.mode, CMDPRIO_MODE_BSSPLIT);
	EXPECT_EQ(p.slots(DDIR_READ), (std::vector<uint32_t>{ 0, IDLE0, BE0 | 1 }));

	auto small = p.draws(DDIR_READ, 4096);
	expect_share(small[IDLE0], 20);
	EXPECT_EQ(small.count(BE0 | 1), 0u);
	auto large = p.draws(DDIR_WRITE, 65536);
	expect_share(large[BE0 | 1], 50);
	EXPECT_EQ(large.count(IDLE0), 0u);
	EXPECT_EQ(p.draws(DDIR_READ, 8192, 100)[0], 100u);
}

/* Entries of one size share their size's hundred; direction parts stay apart. */
TEST_F(Cmdprio, SplitSharesAndDirections)
{
	{
		Prio p("randrw", [](struct cmdprio_options *) {}, "4k/30/1/0:4k/30/3/0,8k/10/3/7");
		ASSERT_EQ(p.ret, 0);
		auto seen = p.draws(DDIR_READ, 4096);
		expect_share(seen[RT0], 30);
		expect_share(seen[IDLE0], 30);
		EXPECT_EQ(p.draws(DDIR_READ, 8192, 100)[0], 100u);
		expect_share(p.draws(DDIR_WRITE, 8192)[IDLE0 | 7], 10);
	}
	{
		StderrCapture err;
		Prio p("randrw", [](struct cmdprio_options *) {}, "4k/60:4k/50");

		EXPECT_EQ(p.ret, 1);
		EXPECT_NE(err.text().find("zub: cmdprio_bssplit total percentage for bs: 4096 "
					  "exceeds 100"), std::string::npos);
		/* nothing is left of a table that failed */
		EXPECT_EQ(p.job->td->ts.nr_clat_prio[DDIR_READ], 0u);
	}
}
