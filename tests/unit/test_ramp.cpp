/*
 * Drives a job's ramp period through its states by calling the ramp functions by hand on jobs from
 * the JobTable fixture. td_ramp_period_init checks the options and sets the first state,
 * ramp_period_check marks jobs whose time or bytes are reached as finishing, and ramp_period_over,
 * called for one job, completes the change and clears its counters. The tests write epochs and
 * byte counts straight into the job, so nothing has to sleep or do I/O.
 */
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include "job_table.h"
#include "ramp.h"
#include "zub_time.h"

namespace {

class Ramp : public JobTable {
protected:
	void SetUp() override
	{
		JobTable::SetUp();
		// Init switches this global on, and the first test expects it to be still false after a
		// job without a ramp, so a value left by an earlier test would fail it.
		ramp_period_enabled = false;
	}
	struct thread_data *ramp_job(unsigned int group, uint64_t ramp_time, uint64_t ramp_size,
				     bool group_reporting = false)
	{
		struct thread_data *td = job(group);

		td->o.ramp_time = ramp_time;
		td->o.ramp_size = ramp_size;
		td->o.group_reporting = group_reporting;
		return td;
	}
};

TEST_F(Ramp, InitAcceptsOneKindAndAgreeingGroups)
{
	struct thread_data *none = ramp_job(0, 0, 0);
	EXPECT_EQ(td_ramp_period_init(none), 0);
	EXPECT_EQ(none->ramp_period_state, RAMP_DONE);
	EXPECT_FALSE(in_ramp_period(none));
	EXPECT_FALSE(ramp_period_enabled);

	struct thread_data *both = ramp_job(1, 1000, 4096);
	EXPECT_EQ(td_ramp_period_init(both), 1);
	EXPECT_EQ(both->error, EINVAL);
	EXPECT_NE(strstr(both->verror,
			 "func=job rejected: cannot specify both ramp_time and ramp_size"),
		  nullptr) << both->verror;

	// Both members exist before either is initialized, because init compares a job with the others
	// of its group: 4096 against 8192 refuses a, although its own options are well formed.
	struct thread_data *a = ramp_job(2, 0, 4096), *b = ramp_job(2, 0, 8192);
	EXPECT_EQ(td_ramp_period_init(a), 1);
	EXPECT_EQ(a->error, EINVAL);
	EXPECT_NE(strstr(a->verror, "job rejected: inconsistent ramp_size within reporting group"),
		  nullptr) << a->verror;
	b->o.ramp_size = 4096;
	EXPECT_EQ(td_ramp_period_init(b), 0);
	EXPECT_EQ(b->ramp_period_state, RAMP_RUNNING);
	EXPECT_TRUE(in_ramp_period(b));
	EXPECT_TRUE(ramp_period_enabled);

	/* A time-based ramp counts as size 0 against its group. */
	struct thread_data *t = ramp_job(2, 1000, 0);
	EXPECT_EQ(td_ramp_period_init(t), 1);
}

TEST_F(Ramp, TimeEndsThePeriodOnTheJobsNextCheck)
{
	struct thread_data *early = ramp_job(0, 3600ULL * 1000000, 0);
	struct thread_data *late = ramp_job(1, 1000, 0);

	ASSERT_EQ(td_ramp_period_init(early), 0);
	ASSERT_EQ(td_ramp_period_init(late), 0);
	zub_gettime(&early->epoch, nullptr);
	zub_gettime(&late->epoch, nullptr);
	// A ramp of 1000 us that began a second ago is long over, while early still has an hour to go.
	late->epoch.tv_sec -= 1;
	late->runstate = TD_RAMP;
	for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
		late->io_bytes[i] = 100;
		late->io_blocks[i] = 1;
		late->io_issues[i] = 1;
		late->ts.total_io_u[i] = 1;
	}
	late->ts.clat_stat[0].samples = 5;

	// The time is up, but the answer stays false until ramp_period_check has changed the state.
	EXPECT_FALSE(ramp_period_over(late));
	EXPECT_EQ(ramp_period_check(), 0);
	EXPECT_EQ(early->ramp_period_state, RAMP_RUNNING);
	EXPECT_EQ(late->ramp_period_state, RAMP_FINISHING);
	EXPECT_TRUE(in_ramp_period(late));

	EXPECT_FALSE(ramp_period_over(early));
	EXPECT_TRUE(ramp_period_over(late));
	EXPECT_EQ(late->ramp_period_state, RAMP_DONE);
	EXPECT_FALSE(in_ramp_period(late));
	// The call leaves the job's own runstate alone, unlike that of the offload child in the last
	// test.
	EXPECT_EQ(late->runstate, TD_RAMP);
	for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
		EXPECT_EQ(late->io_bytes[i], 0u);
		EXPECT_EQ(late->io_blocks[i], 0u);
		EXPECT_EQ(late->io_issues[i], 0u);
		EXPECT_EQ(late->ts.total_io_u[i], 0u);
	}
	EXPECT_EQ(late->ts.clat_stat[0].samples, 0u);
	/* The epoch restarts at the end of the ramp period. */
	EXPECT_LT(utime_since_now(&late->epoch), 500000u);
	EXPECT_TRUE(ramp_period_over(late));
}

TEST_F(Ramp, SizeCountsTheGroupWithGroupReporting)
{
	struct {
		bool group_reporting;
		int want[3];
	} cases[] = {
		/* 600 + 500 reach 1000 together; the third job's group is its own. */
		{ true, { RAMP_FINISHING, RAMP_FINISHING, RAMP_RUNNING } },
		{ false, { RAMP_RUNNING, RAMP_RUNNING, RAMP_RUNNING } },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.group_reporting);
		struct thread_data *tds[3] = {
			ramp_job(0, 0, 1000, c.group_reporting),
			ramp_job(0, 0, 1000, c.group_reporting),
			ramp_job(1, 0, 2000, c.group_reporting),
		};
		for (auto *td : tds)
			ASSERT_EQ(td_ramp_period_init(td), 0);
		// The bytes count across directions: 600 read and 500 written make 1100, past the limit of
		// 1000, but neither job gets there alone.
		tds[0]->io_bytes[DDIR_READ] = 600;
		tds[1]->io_bytes[DDIR_WRITE] = 500;
		// One byte short of its limit; at exactly 2000 below the job finishes, so the limit is
		// inclusive.
		tds[2]->io_bytes[DDIR_TRIM] = 1999;

		ramp_period_check();
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(tds[i]->ramp_period_state, c.want[i]) << "job " << i;

		tds[2]->io_bytes[DDIR_TRIM] = 2000;
		tds[1]->io_bytes[DDIR_WRITE] = 1000;
		ramp_period_check();
		EXPECT_EQ(tds[2]->ramp_period_state, RAMP_FINISHING);
		EXPECT_EQ(tds[1]->ramp_period_state, RAMP_FINISHING);
		EXPECT_EQ(tds[0]->ramp_period_state,
			  c.group_reporting ? RAMP_FINISHING : RAMP_RUNNING);

		// The next round uses groups 0 and 1 again with another group_reporting value, so these
		// jobs must leave the table first.
		for (int i = 2; i >= 0; i--)
			put_job(tds[i]);
	}
}

// The child follows its parent's state: asking on behalf of the child also finishes the parent and
// clears the parent's counters.
TEST_F(Ramp, OffloadChildEndsWithItsParent)
{
	struct thread_data *parent = ramp_job(0, 0, 1000);
	ASSERT_EQ(td_ramp_period_init(parent), 0);
	parent->runstate = TD_RAMP;
	parent->io_bytes[DDIR_READ] = 7;

	// This record is built outside the job table, so the test has to free it itself.
	struct thread_data *child = static_cast<struct thread_data *>(calloc(1, sizeof(*child)));
	child->parent = parent;
	child->flags = TD_F_CHILD;
	child->o.io_submit_mode = 1;
	child->ramp_period_state = RAMP_RUNNING;
	child->runstate = TD_RAMP;

	EXPECT_FALSE(ramp_period_over(child));
	parent->ramp_period_state = RAMP_FINISHING;
	EXPECT_TRUE(ramp_period_over(child));
	EXPECT_EQ(child->ramp_period_state, RAMP_DONE);
	EXPECT_EQ(child->runstate, TD_RUNNING);
	EXPECT_EQ(parent->ramp_period_state, RAMP_DONE);
	EXPECT_EQ(parent->runstate, TD_RAMP);
	EXPECT_EQ(parent->io_bytes[DDIR_READ], 0u);
	free(child);
}

} // namespace
