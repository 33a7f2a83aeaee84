/*
 * Idle profiling: the switch's words, the spread of calibrations, and
 * threads that end whichever way a run ends (never started, started and
 * never stopped, stopped).
 */
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include "idletime.h"
#include "init.h"
#include "json.h"
#include "lib/output_buffer.h"
#include "test_util.h"

namespace {

TEST(IdleProf, SwitchWords)
{
	Capture c;

	EXPECT_EQ(zub_idle_prof_parse_opt(nullptr), -1);
	EXPECT_EQ(zub_idle_prof_parse_opt(""), -1);
	EXPECT_EQ(zub_idle_prof_parse_opt("bogus"), -1);
	EXPECT_EQ(zub_idle_prof_parse_opt("System"), -1);
	EXPECT_EQ(c.streams(), "zub: empty idle-prof option string\nzub: empty idle-prof option string\n"
			    "zub: incorrect idle-prof option: bogus\n"
			    "zub: incorrect idle-prof option: System\n");
}

TEST(IdleProf, SpreadOfOneCpuIsZero)
{
	const double one[] = { 12.5 };
	const double four[] = { 1, 2, 3, 4 };

	EXPECT_EQ(idle_prof_stddev(one, 1, 12.5), 0.0);
	EXPECT_NEAR(idle_prof_stddev(four, 4, 2.5), std::sqrt(5.0 / 3.0), 1e-12);
}

/* The report of a run that ends at once: every value finite, every CPU listed. */
static std::string normal_report()
{
	struct buf_output out;

	buf_output_init(&out);
	show_idle_prof_stats(ZUB_OUTPUT_NORMAL, nullptr, &out);
	std::string s(out.buf ? out.buf : "", out.buflen);
	buf_output_free(&out);
	return s;
}

TEST(IdleProf, ThreadsEndHoweverTheRunEnds)
{
	using clock = std::chrono::steady_clock;
	const auto t0 = clock::now();

	/* set up and given up before the jobs start */
	ASSERT_EQ(zub_idle_prof_parse_opt("percpu"), 0);
	zub_idle_prof_init();
	zub_idle_prof_cleanup();

	/* started, never stopped */
	zub_idle_prof_init();
	zub_idle_prof_start();
	zub_idle_prof_cleanup();

	/* the whole way */
	zub_idle_prof_init();
	zub_idle_prof_start();
	zub_idle_prof_stop();
	std::string s = normal_report();
	EXPECT_EQ(s.rfind("\nCPU idleness:\n  system: ", 0), 0u) << s;
	EXPECT_NE(s.find("  percpu: "), std::string::npos) << s;
	EXPECT_EQ(s.find("nan"), std::string::npos) << s;
	EXPECT_EQ(s.find("inf"), std::string::npos) << s;
	EXPECT_NE(s.find("  unit work: mean="), std::string::npos) << s;

	struct json_object *root = json_create_object();
	show_idle_prof_stats(ZUB_OUTPUT_JSON, root, nullptr);
	struct buf_output out;
	buf_output_init(&out);
	json_print_object(root, &out);
	std::string js(out.buf, out.buflen);
	buf_output_free(&out);
	json_free_object(root);
	EXPECT_NE(js.find("\"cpu_idleness\""), std::string::npos);
	EXPECT_NE(js.find("\"cpu-0\""), std::string::npos);
	EXPECT_NE(js.find("\"unit_stddev\""), std::string::npos);
	zub_idle_prof_cleanup();

	/* the mode stays for the process; "system" has no per-CPU line */
	ASSERT_EQ(zub_idle_prof_parse_opt("system"), 0);
	zub_idle_prof_init();
	zub_idle_prof_start();
	zub_idle_prof_stop();
	EXPECT_EQ(normal_report().find("percpu"), std::string::npos);
	zub_idle_prof_cleanup();

	/* threads in the idle class on a loaded machine still end in good time */
	EXPECT_LT(clock::now() - t0, std::chrono::seconds(60));
}

TEST(IdleProf, CalibrateReportsAndEnds)
{
	Capture c;

	EXPECT_EQ(zub_idle_prof_parse_opt("calibrate"), 1);
	std::string s = c.streams();
	EXPECT_EQ(s.rfind("CPU idleness:\n  unit work: mean=", 0), 0u) << s;
	EXPECT_NE(s.find("us, stddev="), std::string::npos) << s;
	EXPECT_EQ(s.find("system"), std::string::npos) << s;
}

} // namespace
