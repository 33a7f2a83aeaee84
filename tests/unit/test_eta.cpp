/*
 * Tests how time left, run states and rates are worked out for a set of jobs and printed as a
 * status line. The small formatters run on literal tables; the fixture then builds jobs in segment
 * 0, which get_jobs_eta reaches through the globals segments and thread_number, and the last test
 * prints a hand-filled snapshot. Rates depend on the snapshot before and padding on the line
 * before, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include "eta.h"
#include "init.h"
#include "libzub.h"
#include "options-cb.h"
#include "ramp.h"
#include "test_util.h"
#include "zub.h"
#include "zub_time.h"

static const uint64_t MiB = 1024 * 1024;
static const uint64_t SEC = 1000000;	/* option times are in microseconds */

TEST(EtaToStr, FormatsDaysHoursMinutesSeconds)
{
	static const struct {
		uint64_t secs;
		const char *want;
	} cases[] = {
		{ 0, "00m:00s" },
		{ 65, "01m:05s" },
		{ 3600, "01h:00m:00s" },
		{ 3725, "01h:02m:05s" },
		{ 86400, "01d:00h:00m:00s" },
		{ 90061, "01d:01h:01m:01s" },
		{ ZUB_ETA_UNKNOWN, "--" },
	};
	for (const auto &c : cases) {
		char buf[32];

		// Filled with x so that a missing terminator would show in the comparison. 90061 is 86400
		// + 3600 + 60 + 1, one of each unit; leading zero days and hours are dropped, but zeros
		// after a day are kept.
		memset(buf, 'x', sizeof(buf));
		eta_to_str(buf, c.secs);
		EXPECT_STREQ(buf, c.want) << c.secs;
	}
}

TEST(EtaRunLength, CodesRunsOfEqualStates)
{
	static const struct {
		const char *in, *want;
	} cases[] = {
		{ "", "" },
		{ "R", "R(1)" },
		{ "PPPRR", "P(3),R(2)" },
		{ "P_P", "P(1),_(1),P(1)" },
	};
	for (const auto &c : cases) {
		char out[64];

		eta_run_length(out, c.in);
		EXPECT_STREQ(out, c.want) << c.in;
	}
}

TEST(EtaSlack, MoreThanNinetyFivePercentOfTheInterval)
{
	// The interval is a global, so the old value is put back for later tests.
	unsigned int saved = eta_interval_msec;

	eta_interval_msec = 1000;
	// 950 of 1000 is exactly 95%, which is not yet enough.
	EXPECT_FALSE(eta_time_within_slack(950));
	EXPECT_TRUE(eta_time_within_slack(951));
	eta_interval_msec = saved;
}

/* Jobs in a private segment, as job creation leaves them; genesis stays at boot. */
class Eta : public ::testing::Test {
protected:
	// Owns the jobs; segments[0].threads only borrows the pointer, which is why TearDown clears it
	// before the array goes away with the fixture.
	std::unique_ptr<thread_data[]> seg;
	unsigned int n = 0;

	void SetUp() override
	{
		seg.reset(new thread_data[JOBS_PER_SEG]());
		segments[0].threads = seg.get();
		done_secs = 0;
		exitall_on_terminate = false;
	}
	void TearDown() override
	{
		thread_number = 0;
		segments[0].threads = nullptr;
		exitall_on_terminate = false;
	}
	struct thread_data *add(int runstate, unsigned int ddir)
	{
		// Jobs fill the slots in order and are numbered from 1, so the first has index 0 and
		// number 1. thread_number doubles as the count of jobs, so it must follow each addition.
		struct thread_data *td = &seg[n++];

		td->runstate = runstate;
		td->o.td_ddir = (enum td_ddir)ddir;
		td->o.kb_base = 1024;
		td->o.unit_base = 4;
		td->o.sig_figs = 4;
		td->o.bw_avg_time = 500;
		td->ramp_period_state = RAMP_DONE;
		td->thread_number = n;
		thread_number = n;
		return td;
	}
	/* The job started secs seconds ago. */
	static void started(struct thread_data *td, long secs)
	{
		zub_gettime(&td->epoch, nullptr);
		td->epoch.tv_sec -= secs;
	}
};

TEST_F(Eta, JobEstimateByState)
{
	// started and the wanted range are in seconds, the other times in microseconds. Data share: 25
	// of 100 MiB in 30 s means 120 s in all, so 90 are left; verifying doubles the 100 MiB, so 50
	// done is again a quarter. Pending with a rate: 10 MiB at 1 MiB/s is 10 s, shorter than the 20
	// s runtime, and 5 s of delay make it 15.
	struct {
		const char *what;
		int state;
		unsigned int ddir;
		long started;
		uint64_t runtime, total, done, startdelay, rate;
		bool time_based, verify, no_progress;
		uint64_t want_lo, want_hi;
	} cases[] = {
		/* the time share wins over the data share */
		{ "time based", TD_RUNNING, TD_DDIR_READ, 30, 60 * SEC, MiB, 100 * MiB, 0, 0,
		  true, false, false, 29, 31 },
		{ "data share", TD_RUNNING, TD_DDIR_READ, 30, 0, 100 * MiB, 25 * MiB, 0, 0,
		  false, false, false, 89, 91 },
		{ "verify doubles writes", TD_VERIFYING, TD_DDIR_WRITE, 30, 0, 100 * MiB, 50 * MiB,
		  0, 0, false, true, false, 89, 91 },
		{ "nothing done: the runtime", TD_RUNNING, TD_DDIR_READ, 5, 20 * SEC, 100 * MiB, 0,
		  0, 0, false, false, false, 15, 15 },
		{ "past its runtime", TD_RUNNING, TD_DDIR_READ, 30, 10 * SEC, 100 * MiB, 10 * MiB,
		  0, 0, false, false, false, 0, 0 },
		{ "pending, runtime", TD_NOT_CREATED, TD_DDIR_READ, 0, 20 * SEC, 10 * MiB, 0,
		  5 * SEC, 0, false, false, false, 25, 25 },
		{ "pending, rate wins", TD_CREATED, TD_DDIR_READ, 0, 20 * SEC, 10 * MiB, 0,
		  5 * SEC, MiB, false, false, false, 15, 15 },
		{ "pending, rate only", TD_INITIALIZED, TD_DDIR_READ, 0, 0, 10 * MiB, 0,
		  5 * SEC, MiB, false, false, false, 15, 15 },
		{ "exited", TD_EXITED, TD_DDIR_READ, 30, 20 * SEC, 10 * MiB, 0, 0, 0,
		  false, false, false, 0, 0 },
		{ "no progress", TD_RUNNING, TD_DDIR_READ, 30, 20 * SEC, 10 * MiB, 0, 0, 0,
		  false, false, true, ZUB_ETA_UNKNOWN, ZUB_ETA_UNKNOWN },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each row starts over in slot 0 with a blank job, so no counter or flag carries into the
		// next.
		n = 0;
		seg[0] = thread_data();
		struct thread_data *td = add(c.state, c.ddir);

		started(td, c.started);
		td->o.timeout = c.runtime;
		td->o.time_based = c.time_based;
		td->o.start_delay = c.startdelay;
		td->o.rate[DDIR_READ] = c.rate;
		td->o.do_verify = td->o.verify = c.verify;
		td->total_io_size = c.total;
		td->io_bytes[c.ddir == TD_DDIR_WRITE ? DDIR_WRITE : DDIR_READ] = c.done;
		if (c.no_progress)
			td->flags |= TD_F_NO_PROGRESS;
		uint64_t eta = thread_eta(td);
		EXPECT_GE(eta, c.want_lo);
		EXPECT_LE(eta, c.want_hi);
	}
}

TEST_F(Eta, ZoneSkipAndFillDeviceAmounts)
{
	struct thread_data *td = add(TD_RUNNING, TD_DDIR_READ);

	/* 4 MiB in 1 MiB zones with 1 MiB skipped after each: 2 steps, 2 MiB of real I/O. */
	started(td, 30);
	td->total_io_size = 4 * MiB;
	td->o.zone_size = MiB;
	td->o.zone_skip = MiB;
	td->io_bytes[DDIR_READ] = MiB;
	// 1 of 2 MiB took 30 s, so 30 are left; counting the skipped parts as I/O would give 1 of 4
	// MiB and 90 s.
	uint64_t eta = thread_eta(td);
	EXPECT_GE(eta, 29u);
	EXPECT_LE(eta, 31u);

	td->o.zone_size = td->o.zone_skip = 0;
	td->o.fill_device = 1;
	td->o.size = ~0ULL;
	td->fill_device_size = 0;
	// With fill_device set, the size at all ones and a device size of 0, the estimate is 0 despite
	// the I/O done.
	EXPECT_EQ(thread_eta(td), 0u);
}

TEST_F(Eta, SnapshotCountsStatesLimitsAndStrings)
{
	for (int i = 0; i < 3; i++)
		add(TD_NOT_CREATED, TD_DDIR_READ);
	for (int i = 0; i < 2; i++) {
		struct thread_data *td = add(TD_RUNNING, TD_DDIR_READ);

		started(td, 30);
		td->o.timeout = 60 * SEC;
		td->o.time_based = 1;
		td->o.rate[DDIR_READ] = MiB;
		td->o.ratemin[DDIR_READ] = 1024;
		td->o.rate[DDIR_WRITE] = 7;	/* a direction the job does not do */
		td->o.rate_iops[DDIR_READ] = 100;
		td->nr_open_files = 2;
	}
	struct thread_data *setting = add(TD_SETTING_UP, TD_DDIR_WRITE);
	(void)setting;

	size_t size = 0;
	struct jobs_eta *je = get_jobs_eta(true, &size);
	ASSERT_NE(je, nullptr);
	EXPECT_STREQ(je->run_str, "P(3),R(2),I(1)");
	// run_str ends the struct, so the size grows with its length plus the terminator.
	EXPECT_EQ(size, sizeof(*je) + strlen(je->run_str) + 1);
	EXPECT_EQ(je->nr_running, 2u);
	EXPECT_EQ(je->nr_pending, 3u);
	EXPECT_EQ(je->nr_setting_up, 1u);
	EXPECT_EQ(je->nr_threads, 6u);
	EXPECT_EQ(je->files_open, 4u);
	// Sums over the two running jobs: 1 MiB/s, a minimum of 1024 and 100 IOPS from each.
	EXPECT_EQ(je->t_rate[DDIR_READ], 2 * MiB);
	EXPECT_EQ(je->m_rate[DDIR_READ], 2048u);
	EXPECT_EQ(je->t_rate[DDIR_WRITE], 0u);
	EXPECT_EQ(je->t_iops[DDIR_READ], 200u);
	EXPECT_EQ(je->is_pow2, 1u);
	/* genesis is the boot time here: the longest job wins, pending jobs add nothing */
	EXPECT_GE(je->eta_sec, 29u);
	EXPECT_LE(je->eta_sec, 31u);
	free(je);

	/* A stonewalled job not yet created runs after the others: its time is added. */
	struct thread_data *stone = &seg[0];
	// Slot 0 holds the first job not yet created: its 10 s come on top of the 30 s the running
	// jobs need, 40 in all.
	stone->o.stonewall = 1;
	stone->o.timeout = 10 * SEC;
	je = get_jobs_eta(true, &size);
	ASSERT_NE(je, nullptr);
	EXPECT_GE(je->eta_sec, 39u);
	EXPECT_LE(je->eta_sec, 41u);
	free(je);

	/* With exitall the first job to end ends the run. */
	exitall_on_terminate = true;
	je = get_jobs_eta(true, &size);
	ASSERT_NE(je, nullptr);
	EXPECT_EQ(je->eta_sec, 0u);	/* the one setting up has no estimate */
	free(je);
}

TEST_F(Eta, RatesOverTheDisplayInterval)
{
	struct thread_data *td = add(TD_RUNNING, TD_DDIR_RW);
	size_t size;

	started(td, 5);
	/* Totals of zero count from genesis; start from some I/O done. */
	td->io_bytes[DDIR_READ] = 4096;
	// The first snapshot only sets the baseline for the next, so its result is freed at once. The
	// interval between them is at least before2 - after and at most after2 - before.
	const auto before = std::chrono::steady_clock::now();
	free(get_jobs_eta(true, &size));
	const auto after = std::chrono::steady_clock::now();
	td->io_bytes[DDIR_READ] += 10 * MiB;
	td->io_blocks[DDIR_READ] += 2560;
	td->io_bytes[DDIR_WRITE] += MiB;
	td->io_blocks[DDIR_WRITE] += 256;
	usleep(200000);
	const auto before2 = std::chrono::steady_clock::now();
	struct jobs_eta *je = get_jobs_eta(true, &size);
	const auto after2 = std::chrono::steady_clock::now();
	ASSERT_NE(je, nullptr);
	/*
	 * 10 MiB over the interval between the two snapshots, which this clock brackets;
	 * the job's clock counts whole milliseconds and may run a few percent apart
	 */
	const double least = std::chrono::duration<double>(before2 - after).count() * 0.95 - 0.001;
	const double most = std::chrono::duration<double>(after2 - before).count() * 1.05 + 0.001;
	// Rates are in KiB/s: 10 MiB is 10240 KiB, so 0.2 s gives about 51200. The 1 on each side
	// covers rounding to whole numbers.
	EXPECT_LE(je->rate[DDIR_READ], 10240 / least + 1);
	EXPECT_GE(je->rate[DDIR_READ], 10240 / most - 1);
	EXPECT_LE(je->iops[DDIR_READ], 2560 / least + 1);
	EXPECT_GE(je->iops[DDIR_READ], 2560 / most - 1);
	// The bytes written were a tenth of those read, so ten times the write rate must match the
	// read rate within 5%.
	EXPECT_NEAR((double)je->rate[DDIR_WRITE] * 10, (double)je->rate[DDIR_READ],
		    je->rate[DDIR_READ] / 20.0);
	free(je);

	/* Counters that restart give no rate rather than a wrapped one. */
	td->io_bytes[DDIR_READ] = 0;
	td->io_blocks[DDIR_READ] = 0;
	usleep(50000);
	je = get_jobs_eta(true, &size);
	ASSERT_NE(je, nullptr);
	EXPECT_EQ(je->rate[DDIR_READ], 0u);
	EXPECT_EQ(je->iops[DDIR_READ], 0u);
	free(je);

	/* With unified reporting everything shows as reads. */
	td->o.unified_rw_rep = 1;
	td->io_bytes[DDIR_WRITE] += 4 * MiB;
	usleep(50000);
	je = get_jobs_eta(true, &size);
	ASSERT_NE(je, nullptr);
	// Only the write counter moved since the last snapshot, so a read rate above 0 shows the
	// writes were counted there.
	EXPECT_GT(je->rate[DDIR_READ], 0u);
	EXPECT_EQ(je->rate[DDIR_WRITE], 0u);
	free(je);
}

TEST(EtaNoJobs, NoSnapshot)
{
	size_t size;

	thread_number = 0;
	EXPECT_EQ(get_jobs_eta(true, &size), nullptr);
}

/* What display_thread_status wrote to standard output. */
static std::string displayed(struct jobs_eta *je)
{
	FILE *cap = tmpfile();
	int saved = dup(STDOUT_FILENO);

	// Text still buffered has to go out before descriptor 1 is switched, or it would land in the
	// capture; the flush after the call pushes the status line into the file before the old
	// descriptor returns.
	fflush(stdout);
	dup2(fileno(cap), STDOUT_FILENO);
	display_thread_status(je);
	fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);
	std::string s = stream_contents(cap);
	fclose(cap);
	return s;
}

TEST(EtaDisplay, LineFieldsAndPaddingOfShorterLine)
{
	size_t sz = ZUB_ETA_ALLOC_SIZE(8);
	struct jobs_eta *je = (struct jobs_eta *)calloc(1, sz);

	ASSERT_NE(je, nullptr);
	je->nr_running = 2;
	je->files_open = 2;
	je->elapsed_sec = 30;
	je->eta_sec = 90;
	je->rate[DDIR_READ] = 2048;
	je->iops[DDIR_READ] = 512;
	je->is_pow2 = 1;
	je->unit_base = 4;
	je->sig_figs = 4;
	strcpy(je->run_str, "P(3),R(2)");
	std::string first = displayed(je);
	// 25.0% is 30 s elapsed of 30 + 90 in all; the closing carriage return lets the next line
	// overwrite this one.
	EXPECT_EQ(first, "Jobs: 2 (f=2): [P(3),R(2)][25.0%][r=2048KiB/s][r=512 IOPS][eta 01m:30s]\r");

	/* Unknown time left: no percentage or estimate, and blanks over the old tail. */
	je->eta_sec = INT_MAX;
	je->rate[DDIR_READ] = 0;
	je->iops[DDIR_READ] = 0;
	strcpy(je->run_str, "R(2)");
	// Padding is measured against the line printed before, so this call has to follow the longer
	// first one.
	std::string second = displayed(je);
	EXPECT_EQ(second.rfind("Jobs: 2 (f=2): [R(2)] ", 0), 0u) << second;
	EXPECT_EQ(second.size(), first.size());
	// Past the fields only blanks may come, up to the final carriage return at size - 1.
	EXPECT_EQ(second.find_first_not_of(' ', strlen("Jobs: 2 (f=2): [R(2)]")), second.size() - 1);
	free(je);
}
