#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "flow.h"
#include "gettime.h"
#include "smalloc.h"
#include "zub.h"

namespace {

class Flow : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }

	void SetUp() override { flow_init(); }

	void TearDown() override
	{
		for (struct thread_data *td : jobs) {
			flow_exit_job(td);
			free(td);
		}
		flow_exit();
	}

	/* a job that has joined its flow, as set-up leaves it */
	struct thread_data *member(int id, unsigned int weight, bool start = true)
	{
		auto *td = static_cast<struct thread_data *>(calloc(1, sizeof(struct thread_data)));

		td->o.flow_id = id;
		td->o.flow = weight;
		EXPECT_EQ(flow_init_job(td), 0);
		if (start)
			flow_start_job(td);
		jobs.push_back(td);
		return td;
	}

	/* each job asks once per round; the units each is let through */
	static std::vector<unsigned long> rounds(const std::vector<struct thread_data *> &tds,
						 unsigned int n)
	{
		std::vector<unsigned long> admitted(tds.size());

		for (unsigned int r = 0; r < n; r++)
			for (size_t i = 0; i < tds.size(); i++)
				if (!flow_threshold_exceeded(tds[i]))
					admitted[i]++;
		return admitted;
	}

	std::vector<struct thread_data *> jobs;
};

TEST_F(Flow, AdmissionsFollowTheWeights)
{
	const struct { unsigned int w1, w2; } cases[] = {
		{ 1, 3 }, { 1, 1 }, { 2, 5 }, { 1, 1000 },
	};
	int id = 1;

	for (const auto &c : cases) {
		struct thread_data *a = member(id, c.w1), *b = member(id, c.w2);
		const unsigned int n = 100000;
		auto got = rounds({ a, b }, n);

		// both ask equally often; the heavier is let through every time
		const unsigned long total = got[0] + got[1];
		EXPECT_EQ(got[1], n) << c.w1 << ":" << c.w2;
		EXPECT_NEAR((double) got[0] / total, (double) c.w1 / (c.w1 + c.w2), 2.0 / total)
			<< c.w1 << ":" << c.w2;
		EXPECT_EQ(a->flow_counter, got[0]);
		EXPECT_EQ(b->flow_counter, got[1]);
		id++;
	}
}

TEST_F(Flow, FlowsAndWeightlessJobsAreApart)
{
	struct thread_data *a = member(1, 1), *b = member(1, 3);
	struct thread_data *other = member(2, 1), *none = member(1, 0);

	EXPECT_EQ(none->flow, nullptr);
	EXPECT_EQ(other->flow->refs, 1u);
	EXPECT_EQ(a->flow, b->flow);
	EXPECT_EQ(a->flow->refs, 2u);
	auto got = rounds({ a, b, other, none }, 1000);
	// a third of the units its partner gets: other flows and weightless jobs do not count
	EXPECT_EQ(got[1], 1000u);
	EXPECT_NEAR((double) got[0], 1000.0 / 3, 1.0);
	EXPECT_EQ(got[2], 1000u);
	EXPECT_EQ(got[3], 1000u);
}

TEST_F(Flow, OnlyRunningMembersCount)
{
	struct thread_data *a = member(1, 1), *waiting = member(1, 3, false);

	// a member not yet started (start delay, later stonewall group) holds nobody back
	auto got = rounds({ a }, 1000);
	EXPECT_EQ(got[0], 1000u);
	EXPECT_EQ(a->flow->total_weight, 1u);
	EXPECT_EQ(flow_threshold_exceeded(waiting), 0);
	EXPECT_EQ(waiting->flow_counter, 0u);

	// once it runs, the one that is ahead waits until its share is back to a
	// quarter of all the units; exactly a quarter is let through
	flow_start_job(waiting);
	EXPECT_EQ(a->flow->total_weight, 4u);
	for (int i = 0; i < 2999; i++) {
		ASSERT_EQ(flow_threshold_exceeded(a), 1);
		ASSERT_EQ(flow_threshold_exceeded(waiting), 0);
	}
	EXPECT_EQ(a->flow->flow_counter, 4000u);
	EXPECT_EQ(flow_threshold_exceeded(a), 0);

	// a member done with its I/O takes its units and weight along
	flow_stop_job(waiting);
	EXPECT_EQ(a->flow->total_weight, 1u);
	EXPECT_EQ(a->flow->flow_counter, 1 + a->flow_counter);
	got = rounds({ a }, 1000);
	EXPECT_EQ(got[0], 1000u);
}

TEST_F(Flow, LastMemberFreesTheFlow)
{
	struct thread_data *a = member(7, 1), *b = member(7, 2);

	rounds({ a, b }, 500);
	// reaped without having stopped, as after an error
	flow_exit_job(a);
	EXPECT_EQ(a->flow, nullptr);
	EXPECT_EQ(b->flow->refs, 1u);
	EXPECT_EQ(b->flow->total_weight, 2u);
	EXPECT_EQ(b->flow->flow_counter, 1 + b->flow_counter);
	flow_exit_job(a);
	flow_exit_job(b);
	EXPECT_EQ(b->flow, nullptr);

	// the same id later makes a new flow that starts from nothing
	struct thread_data *c = member(7, 1);
	EXPECT_EQ(c->flow->refs, 1u);
	EXPECT_EQ(c->flow->flow_counter, 1u);
	EXPECT_EQ(c->flow->total_weight, 1u);
}

TEST_F(Flow, HeldBackJobSleeps)
{
	struct thread_data *a = member(1, 1), *b = member(1, 3);
	struct timespec start;

	a->o.flow_sleep = 1000;
	ASSERT_EQ(flow_threshold_exceeded(a), 0);
	zub_gettime(&start, nullptr);
	ASSERT_EQ(flow_threshold_exceeded(a), 1);
	EXPECT_GE(utime_since_now(&start), 1000u);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(flow_threshold_exceeded(b), 0);
	EXPECT_EQ(flow_threshold_exceeded(a), 0);
}

TEST_F(Flow, NoLockNoFlow)
{
	// flows still held when the list goes, as when a run stops before reaping a job
	struct thread_data *left = member(3, 1);

	flow_exit();
	flow_exit_job(left);
	EXPECT_EQ(left->flow, nullptr);

	struct thread_data *a = member(1, 1);
	EXPECT_EQ(a->flow, nullptr);
	EXPECT_EQ(flow_threshold_exceeded(a), 0);
	flow_init();
}

} // namespace
