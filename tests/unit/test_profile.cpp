/*
 * Profiles: the registry as the option table sees it, refused loads, and
 * the act profile's latency buckets and report.
 */
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include "init.h"
#include "job_table.h"
#include "options.h"
#include "profile.h"
#include "test_util.h"

namespace {

const struct zub_option *job_option(const char *name)
{
	for (int i = 0; zub_options[i].name; i++)
		if (!strcmp(zub_options[i].name, name) && !zub_options[i].prof_name)
			return &zub_options[i];
	return nullptr;
}

TEST(Profiles, RegisteredBeforeTheEntryPoint)
{
	const struct zub_option *p = job_option("profile");
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->posval[0].ival, "tiobench");
	EXPECT_STREQ(p->posval[0].help, "tiotest/tiobench benchmark");
	EXPECT_STREQ(p->posval[1].ival, "act");

	/* tiobench's "size" stands behind the job option of that name */
	int job_size = -1, prof_size = -1;
	for (int i = 0; zub_options[i].name; i++) {
		if (strcmp(zub_options[i].name, "size"))
			continue;
		if (zub_options[i].prof_name)
			prof_size = i;
		else
			job_size = i;
	}
	EXPECT_GE(job_size, 0);
	EXPECT_GT(prof_size, job_size);
	EXPECT_STREQ(zub_options[prof_size].prof_name, "tiobench");
}

TEST(Profiles, RefusedLoads)
{
	Capture c;

	EXPECT_EQ(load_profile("nope"), 1);
	EXPECT_EQ(load_profile("act"), 1);
	EXPECT_EQ(c.streams(), "zub: profile 'nope' not found\n"
			       "act: you need to set IO target(s) with the device-names option.\n"
			       "zub: profile act prep failed\n");
}

class ActHooks : public JobTable {
protected:
	void SetUp() override
	{
		JobTable::SetUp();
		exec_profile = strdup("act");
		output_format = ZUB_OUTPUT_NORMAL;
	}
	void TearDown() override
	{
		JobTable::TearDown();
		free(exec_profile);
		exec_profile = nullptr;
	}
};

TEST_F(ActHooks, LatencyBucketsAndTheReport)
{
	struct thread_data *td = job();
	char dur[] = "2h";

	profile_add_hooks(td);
	ASSERT_TRUE(td->flags & TD_F_PROFILE_OPS);
	ASSERT_EQ(zub_cmd_option_parse(td, "test-duration", dur), 0);
	ASSERT_EQ(profile_td_init(td), 0);

	/* the highest limit a latency exceeds, in whole microseconds; 1000 us exceeds none */
	const uint64_t usec[] = { 1000, 1000, 1001, 1999, 8001, 64001, 10, 10 };
	for (uint64_t u : usec)
		EXPECT_EQ(td->prof_io_ops->io_u_lat(td, u * 1000 + 999), 0);

	Capture c;
	profile_td_exit(td);
	const std::string s = c.streams();
	EXPECT_NE(s.find(" slice\t  1\t  8\t 64\t  1\t  8\t 64\n"), std::string::npos) << s;
	/* 2 of 8 above 1 ms, 1 above 8 ms, 1 above 64 ms; the second slice saw nothing */
	EXPECT_NE(s.find("    1\t25.00\t12.50\t12.50\t25.00\t12.50\t12.50\n"), std::string::npos) << s;
	EXPECT_NE(s.find("    2\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\n"), std::string::npos) << s;
	EXPECT_NE(s.find("\nact: test complete, device(s): FAILED\n"), std::string::npos) << s;

	/* the end hook runs once per job */
	Capture again;
	profile_td_exit(td);
	EXPECT_EQ(again.streams(), "");
}

TEST_F(ActHooks, FastRequestsPass)
{
	struct thread_data *a = job(), *b = job();
	char dur[] = "1h";

	profile_add_hooks(a);
	profile_add_hooks(b);
	ASSERT_EQ(zub_cmd_option_parse(a, "test-duration", dur), 0);
	ASSERT_EQ(profile_td_init(a), 0);
	ASSERT_EQ(profile_td_init(b), 0);
	for (int i = 0; i < 1000; i++) {
		a->prof_io_ops->io_u_lat(a, 500000);
		b->prof_io_ops->io_u_lat(b, 900000);
	}
	Capture c;
	/* the report waits for the last job of the run */
	profile_td_exit(a);
	EXPECT_EQ(c.streams(), "");
	profile_td_exit(b);
	EXPECT_NE(c.streams().find("    1\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\n\nact: test complete, "
				   "device(s): PASSED\n"),
		  std::string::npos)
		<< c.streams();
}

} // namespace
