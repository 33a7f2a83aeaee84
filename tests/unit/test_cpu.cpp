#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine_job.h"

using namespace enginetest;

namespace {

class Cpu : public testing::Test {
protected:
	static void SetUpTestSuite() { setup_once(); }
};

} /* namespace */

/* The idle time after each burn keeps the job at cpuload percent of one CPU. */
TEST_F(Cpu, ThinkTimeKeepsTheDutyCycle)
{
	const struct {
		std::vector<std::string> opts;
		unsigned int thinktime;
	} cases[] = {
		{ { "cpuload=25" }, 150000 },
		{ { "cpuload=50", "cpuchunks=20000" }, 20000 },
		{ { "cpuload=1" }, 4950000 },
		{ { "cpuload=100" }, 0 },
		/* more than all of one CPU is all of it */
		{ { "cpuload=150" }, 0 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.opts[0]);
		std::vector<std::string> opts = { "ioengine=cpuio", "nrfiles=3" };

		opts.insert(opts.end(), c.opts.begin(), c.opts.end());
		Job j(opts);

		ASSERT_EQ(j.parse_ret, 0);
		ASSERT_EQ(td_io_init(j.td), 0);
		EXPECT_EQ(j.td->o.thinktime, c.thinktime);
		EXPECT_EQ(j.td->o.thinktime_spin, 0u);
		EXPECT_EQ(j.td->o.thinktime_blocks, 1u);
		EXPECT_EQ(j.td->o.thinktime_blocks_type, (unsigned int) THINKTIME_BLOCKS_TYPE_COMPLETE);
		EXPECT_EQ(j.td->o.nr_files, 1u);
		EXPECT_EQ(j.td->o.open_files, 1u);
	}
}

TEST_F(Cpu, AJobWithoutALoadIsRefused)
{
	Job j({ "ioengine=cpuio" });

	ASSERT_EQ(j.parse_ret, 0);
	EXPECT_NE(td_io_init(j.td), 0);
	EXPECT_EQ(j.td->error, EINVAL);
	EXPECT_NE(std::string(j.td->verror).find("func=cpuio, error=cpu thread needs rate (cpuload=)"),
		  std::string::npos)
		<< j.td->verror;
}

/* In qsort mode the idle time follows the measured sorting time. */
TEST_F(Cpu, QsortIdlesThreeTimesItsBurnAtAQuarterLoad)
{
	Job j({ "ioengine=cpuio", "cpuload=25", "cpumode=qsort" });

	ASSERT_EQ(j.parse_ret, 0);
	ASSERT_EQ(td_io_init(j.td), 0);
	struct zub_file *f = j.file("cpu", 0);

	for (int i = 0; i < 2; i++) {
		Unit u(f, DDIR_READ, 0, 0);

		run(j.td, { &u });
		EXPECT_EQ(u.io_u.error, 0u);
		EXPECT_GT(j.td->o.thinktime, 0u);
		EXPECT_EQ(j.td->o.thinktime % 3, 0u);
	}
}
