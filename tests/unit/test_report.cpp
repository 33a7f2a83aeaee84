/*
 * Fills job records with made-up measurements and compares the normal, terse and JSON reports made
 * from them. The Report fixture keeps the jobs in segments[0] and points f_out at a temporary
 * file; a test adds jobs with add_job, feeds them with run_io, selects output_format, calls
 * __show_run_stats and reads the file back through captured. JSON goes to Python scripts that
 * check key order and arithmetic. The formats, the job count and the segment pointer are globals,
 * so TearDown puts them back for the next test.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "init.h"
#include "json.h"
#include "lib/num2str.h"
#include "lib/output_buffer.h"
#include "log.h"
#include "smalloc.h"
#include "stat.h"
#include "test_util.h"
#include "zub.h"
#include "zub_sem.h"

static const double default_plist[] = {
	1, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 99, 99.5, 99.9, 99.95, 99.99,
};

// Takes the text and leaves an empty, usable buffer, so one test can print into the same buffer
// several times. The buffer pointer may still be null if nothing was printed.
static std::string buf_text(struct buf_output *b)
{
	std::string s(b->buf ? b->buf : "", b->buflen);
	buf_output_free(b);
	buf_output_init(b);
	return s;
}

// The piece after the last separator is kept even when empty, so n separators give n + 1 pieces: a
// text of one line ending in a newline splits in two. The row and field counts below depend on
// this.
static std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> v;
	size_t start = 0, pos;

	while ((pos = s.find(sep, start)) != std::string::npos) {
		v.push_back(s.substr(start, pos - start));
		start = pos + 1;
	}
	v.push_back(s.substr(start));
	return v;
}

// Compares whole lines, so a line with something extra at either end does not count as found.
static bool has_line(const std::string &text, const std::string &line)
{
	for (const auto &l : split(text, '\n'))
		if (l == line)
			return true;
	return false;
}

/* Runs a python check over text on its standard input; gives what it printed. */
static std::string python_check(const std::string &text, const std::string &script)
{
	char path[] = "/tmp/zub-report-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return "mkstemp failed";
	if (write(fd, text.data(), text.size()) != (ssize_t) text.size()) {
		close(fd);
		return "write failed";
	}
	close(fd);

	// The script stands in single quotes for the shell, so it must not contain one itself; the
	// scripts here use double quotes. Standard error joins the output, which brings a Python
	// traceback into the failed comparison.
	std::string cmd = "python3 -c '" + script + "' < " + path + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[4096];
	size_t n;
	while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int status = p ? pclose(p) : -1;
	unlink(path);
	// A script that dies without a word would otherwise give an empty string, which says nothing
	// in a test log.
	if (status != 0 && out.empty())
		out = "python3 failed";
	return out;
}

class Report : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }

	void SetUp() override
	{
		// Tests overwrite these two globals freely; TearDown restores them from here.
		saved_format = output_format;
		saved_terse = terse_version;
		capture = tmpfile();
		f_out = capture;
		buf_output_init(&out);
	}

	void TearDown() override
	{
		buf_output_free(&out);
		// f_out must leave the temporary file before that file is closed, or later output would go
		// to a closed stream.
		f_out = stdout;
		fclose(capture);
		output_format = saved_format;
		terse_version = saved_terse;
		thread_number = 0;
		// seg frees the records when the fixture is destroyed, so the global table must stop
		// pointing at them. The priority statistics hang off the records and are released while
		// these still exist.
		segments[0].threads = nullptr;
		for (auto &td : jobs)
			free_clat_prio_stats(&td->ts);
	}

	/* A job record as job creation and a run leave it. */
	struct thread_data *add_job(const char *name, unsigned int groupid, bool group_reporting)
	{
		zub_assert(jobs.size() < JOBS_PER_SEG);
		// The whole segment is allocated with the first job, so pointers handed out earlier stay
		// valid as jobs are added.
		if (!seg)
			seg.reset(new thread_data[JOBS_PER_SEG]());
		struct thread_data *td = &seg[jobs.size()];
		init_thread_stat(&td->ts);
		pthread_mutex_init(&td->io_u_lock, nullptr);
		INIT_FLIST_HEAD(&td->opt_list);
		td->o.name = const_cast<char *>(name);
		// Without this flag a job is left out of the report, as the group test shows.
		td->o.stats = 1;
		td->o.group_reporting = group_reporting;
		td->o.kb_base = 1024;
		td->o.unit_base = N2S_BYTEPERSEC;
		td->o.sig_figs = 4;
		td->o.clat_percentiles = 1;
		td->o.percentile_precision = 2;
		set_plist(td->o.percentile_list, default_plist, ZUB_ARRAY_SIZE(default_plist));
		td->o.td_ddir = TD_DDIR_RW;
		td->groupid = groupid;
		td->thread_number = (unsigned int) jobs.size() + 1;
		td->ts.clat_percentiles = 1;
		jobs.push_back(td);
		segments[0].threads = seg.get();
		thread_number = (unsigned int) jobs.size();
		return td;
	}

	// Entries behind the given values are zero, which marks them as unused; terse output prints
	// them as 0%=0.
	static void set_plist(zub_fp64_t *plist, const double *vals, size_t n)
	{
		memset(plist, 0, sizeof(zub_fp64_t) * ZUB_STAT_PLIST_LEN);
		for (size_t i = 0; i < n; i++)
			plist[i].f = vals[i];
	}

	/* n units of bs bytes in one direction over runtime ms, latencies from lat_ns(i). */
	static void run_io(struct thread_data *td, int ddir, unsigned int n, uint64_t bs,
			   uint64_t runtime, uint64_t (*lat_ns)(unsigned int))
	{
		struct thread_stat *ts = &td->ts;

		for (unsigned int i = 0; i < n; i++) {
			uint64_t lat = lat_ns(i);
			__add_clat_sample(td, ddir, lat, bs, nullptr);
			__add_lat_sample(td, ddir, lat + 100, bs, nullptr);
			__add_slat_sample(td, ddir, 100, bs, nullptr);
			// Slot 7 is printed as 500 and slot 8 as 750, so lat_short puts half of its units in
			// each. Latencies of 1000 ns and more share one microsecond slot whatever their size,
			// so tests should not draw on that distribution for lat_spread.
			if (lat < 1000)
				ts->io_u_lat_n[lat < 500 ? 7 : 8]++;
			else
				ts->io_u_lat_u[3]++;
		}
		// Bytes and counts add up over calls, but the run times are replaced: a second call for
		// another direction also sets total_run_time anew.
		ts->io_bytes[ddir] += n * bs;
		ts->total_io_u[ddir] += n;
		ts->runtime[ddir] = runtime;
		ts->total_run_time = runtime;
		ts->io_u_map[0] += n;
		// Slot 1 of the submit and complete counts is the column printed as 4; slot 0 of io_u_map
		// is depth 1.
		ts->io_u_submit[1] += n;
		ts->io_u_complete[1] += n;
		ts->total_submit += n;
		ts->total_complete += n;
		/* One bandwidth and IOPS sample per second, as the sampler would. */
		for (uint64_t s = 0; s < runtime / 1000; s++) {
			// 1000 units of 4096 bytes in 1000 ms give one sample of 4000 KiB/s. A run shorter
			// than a second gives no sample, and the loop body with its divisions is not entered.
			add_stat_sample(&ts->bw_stat[ddir], n * bs / 1024 / (runtime / 1000));
			add_stat_sample(&ts->iops_stat[ddir], n / (runtime / 1000));
		}
	}

	std::string captured() { return stream_contents(capture); }

	FILE *capture = nullptr;
	struct buf_output out;
	int saved_format = 0, saved_terse = 0;
	std::unique_ptr<thread_data[]> seg;
	std::vector<struct thread_data *> jobs;
};

// Rises by 37 ns per unit from 2000, so 1000 units end at 2000 + 999 * 37 = 38963 ns, the maximum
// the JSON check expects.
static uint64_t lat_spread(unsigned int i)
{
	return 2000 + (uint64_t) i * 37;
}

// Alternates 400 and 600 ns. The mean is 500, and over 1000 samples the deviation is sqrt(1000 *
// 100^2 / 999) = 100.05.
static uint64_t lat_short(unsigned int i)
{
	return 400 + (i % 2) * 200;
}

TEST_F(Report, LatencyLineAndPercentileTableUnits)
{
	// In these cases the smallest value decides the unit: 1500 keeps nsec although the maximum is
	// 200000, 2500 gives usec and 3000000 gives msec. Minimum and maximum are cut to whole units,
	// so 2500 ns prints as 2, while mean and deviation keep two decimals.
	static const struct {
		unsigned long long min, max;
		double mean, dev;
		const char *line;
	} lat_cases[] = {
		{1500, 200000, 3000, 5000,
		 "    clat (nsec): min=1500, max=200000, avg=3000.00, stdev=5000.00\n"},
		{2500, 200000, 3000, 5000,
		 "    clat (usec): min=2, max=200, avg= 3.00, stdev= 5.00\n"},
		{3000000, 200000000, 5e6, 2e6,
		 "    clat (msec): min=3, max=200, avg= 5.00, stdev= 2.00\n"},
	};
	for (const auto &c : lat_cases) {
		display_lat("clat", c.min, c.max, c.mean, c.dev, &out);
		EXPECT_EQ(buf_text(&out), c.line);
	}

	/* Smallest value 1500 ns keeps nsec although the largest is 10 ms. */
	std::vector<uint64_t> plat(ZUB_IO_U_PLAT_NR, 0);
	zub_fp64_t plist[ZUB_STAT_PLIST_LEN];
	double two[] = { 50, 99 };
	set_plist(plist, two, 2);
	// The first bucket alone holds 50 of 100 samples, enough for the 50th percentile; the 99th
	// needs the second. Buckets do not keep exact values, so 1500 reads back as 1496 and 10000000
	// as 10027008.
	plat[plat_val_to_idx(1500)] = 50;
	plat[plat_val_to_idx(10000000)] = 50;
	show_clat_percentiles(plat.data(), 100, plist, 2, "clat", &out);
	EXPECT_EQ(buf_text(&out),
		  "    clat percentiles (nsec):\n     | 50.00th=[    1496], 99.00th=[10027008]\n");

	/* usec values round up: 101,000 ns lands in a bucket read back as 100864 ns. */
	std::fill(plat.begin(), plat.end(), 0);
	plat[plat_val_to_idx(3000)] = 1;
	plat[plat_val_to_idx(101000)] = 99;
	show_clat_percentiles(plat.data(), 100, plist, 2, "lat", &out);
	EXPECT_EQ(buf_text(&out),
		  "    lat percentiles (usec):\n     | 50.00th=[  101], 99.00th=[  101]\n");

	/* The default 17 entries wrap four to a row. */
	set_plist(plist, default_plist, ZUB_ARRAY_SIZE(default_plist));
	// One sample of 100 lies at 3000 ns, so the 1st percentile is 3 and those from the 5th on are
	// 101.
	show_clat_percentiles(plat.data(), 100, plist, 2, "clat", &out);
	auto rows = split(buf_text(&out), '\n');
	// 17 entries make four full rows and one with a single entry; the heading and the empty piece
	// after the last newline bring it to 7.
	ASSERT_EQ(rows.size(), 7u);
	EXPECT_EQ(rows[1], "     |  1.00th=[    3],  5.00th=[  101], 10.00th=[  101], 20.00th=[  101],");
	EXPECT_EQ(rows[5], "     | 99.99th=[  101]");
}

TEST_F(Report, NormalJobAndGroupBlocks)
{
	struct thread_data *td = add_job("job1", 0, false);
	td->o.description = const_cast<char *>("my job");
	run_io(td, 0, 1000, 4096, 1000, lat_short);
	// CPU times are milliseconds set against the run time: 250 of 1000 gives usr=25.00%, and 125
	// gives sys=12.50%.
	td->ts.usr_time = 250;
	td->ts.sys_time = 125;
	td->ts.ctx = 7;
	td->ts.minf = 3;
	output_format = ZUB_OUTPUT_NORMAL;

	__show_run_stats();
	std::string text = captured();

	static const char *const lines[] = {
		"  Description  : [my job]",
		"  read: IOPS=1000, BW=4000KiB/s (4096kB/s)(4000KiB/1000msec)",
		"    slat (nsec): min=100, max=100, avg=100.00, stdev= 0.00",
		"    clat (nsec): min=400, max=600, avg=500.00, stdev=100.05",
		"     lat (nsec): min=500, max=700, avg=600.00, stdev=100.05",
		"    clat percentiles (nsec):",
		"     |  1.00th=[  402],  5.00th=[  402], 10.00th=[  402], 20.00th=[  402],",
		"     | 99.00th=[  604], 99.50th=[  604], 99.90th=[  604], 99.95th=[  604],",
		"   bw (  KiB/s): min= 4000, max= 4000, per=100.00%, avg=4000.00, stdev= 0.00, samples=1",
		"   iops        : min= 1000, max= 1000, avg=1000.00, stdev= 0.00, samples=1",
		"  lat (nsec)   : 500=50.00%, 750=50.00%",
		"  cpu          : usr=25.00%, sys=12.50%, ctx=7, majf=0, minf=3",
		"  IO depths    : 1=100.0%, 2=0.0%, 4=0.0%, 8=0.0%, 16=0.0%, 32=0.0%, >=64=0.0%",
		"     submit    : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, >=64=0.0%",
		"     complete  : 0=0.0%, 4=100.0%, 8=0.0%, 16=0.0%, 32=0.0%, 64=0.0%, >=64=0.0%",
		"     issued rwts: total=1000,0,0,0 short=0,0,0,0 dropped=0,0,0,0",
		"Run status group 0 (all jobs):",
		"   READ: bw=4000KiB/s (4096kB/s), 4000KiB/s-4000KiB/s (4096kB/s-4096kB/s), io=4000KiB (4096kB), run=1000-1000msec",
	};
	for (const char *l : lines)
		EXPECT_TRUE(has_line(text, l)) << "missing: " << l << "\nin:\n" << text;

	auto all = split(text, '\n');
	ASSERT_GE(all.size(), 2u);
	EXPECT_EQ(all[0], "");
	// rfind from position 0 tests the prefix alone; what follows the pid on this line is left
	// open.
	EXPECT_EQ(all[1].rfind("job1: (groupid=0, jobs=1): err= 0: pid=0: ", 0), 0u) << all[1];
	EXPECT_EQ(text.find("write:"), std::string::npos);
}

TEST_F(Report, NormalOptionalLines)
{
	struct thread_data *td = add_job("opt", 0, false);
	// Ten writes of 4096 bytes are 40 KiB, over 2 seconds 20 KiB/s and 5 IOPS. Writes are the sole
	// data direction, so the mixed line repeats the same figures.
	run_io(td, 1, 10, 4096, 2000, lat_spread);
	td->ts.lat_percentiles = 0;
	td->o.continue_on_error = (enum error_type) 1;
	td->total_err_count = 4;
	td->first_error = 5;
	td->latency_qd = 8;
	// The two limits use different units: 5000000 prints as 5.00ms and is in nanoseconds, 1500
	// prints as 1500.00us and is in microseconds.
	td->o.latency_target = 5000000;
	td->o.latency_window = 1500;
	td->o.latency_percentile.f = 99.5;
	// A lone sample of 5000 ns stays in nsec, although a minimum of 2500 gave usec in the latency
	// line test, where maximum and deviation were large as well.
	add_sync_clat_sample(&td->ts, 5000);
	td->ts.total_io_u[3] = 1;
	// Two blocks are trimmed, one is written and one is untouched; the states line prints the
	// untouched one as unwritten.
	td->ts.nr_block_infos = 4;
	td->ts.block_infos[0] = BLOCK_INFO(BLOCK_STATE_TRIMMED, 2);
	td->ts.block_infos[1] = BLOCK_INFO(BLOCK_STATE_WRITTEN, 0);
	td->ts.block_infos[2] = BLOCK_INFO(BLOCK_STATE_TRIMMED, 1);
	td->ts.block_infos[3] = BLOCK_INFO(BLOCK_STATE_UNINIT, 0);
	td->o.unified_rw_rep = UNIFIED_BOTH;
	output_format = ZUB_OUTPUT_NORMAL;

	__show_run_stats();
	std::string text = captured();

	static const char *const lines[] = {
		"  write: IOPS=5, BW=20.0KiB/s (20.5kB/s)(40.0KiB/2000msec)",
		"  mixed: IOPS=5, BW=20.0KiB/s (20.5kB/s)(40.0KiB/2000msec)",
		"  fsync/fdatasync/sync_file_range/syncfs:",
		"    sync (nsec): min=5000, max=5000, avg=5000.00, stdev= 0.00",
		"    sync percentiles (nsec):",
		"     errors    : total=4, first_error=5/<Input/output error>",
		"     latency   : target=5.00ms, window=1500.00us, percentile=99.50%, depth=8",
		"  block lifetime percentiles :",
		"        states               : unwritten=1, trimmed=2, written=1, trim failure=0, write failure=0",
		"  WRITE: bw=20.0KiB/s (20.5kB/s), 20.0KiB/s-20.0KiB/s (20.5kB/s-20.5kB/s), io=40.0KiB (41.0kB), run=2000-2000msec",
		"  MIXED: bw=20.0KiB/s (20.5kB/s), 20.0KiB/s-20.0KiB/s (20.5kB/s-20.5kB/s), io=40.0KiB (41.0kB), run=2000-2000msec",
	};
	for (const char *l : lines)
		EXPECT_TRUE(has_line(text, l)) << "missing: " << l << "\nin:\n" << text;

	/* A record with only sync operations prints nothing at all. */
	auto ts = std::make_unique<thread_stat>();
	init_thread_stat(ts.get());
	add_sync_clat_sample(ts.get(), 1000);
	show_thread_status_normal(ts.get(), nullptr, &out);
	EXPECT_EQ(out.buflen, 0u);
}

TEST_F(Report, TerseFieldsPerVersion)
{
	struct thread_data *td = add_job("t", 0, false);
	run_io(td, 0, 100, 4096, 1000, lat_short);
	td->o.description = const_cast<char *>("d");
	output_format = ZUB_OUTPUT_TERSE;

	/* 3 x 41 block fields in 2 and 4, 2 x 41 in 3, 3 x 47 in 5; 34 common fields. */
	static const struct {
		// head is the number of fields before the first direction block. The last summand of
		// fields is the description, so version 3 has 5 + 82 + 34 + 1 = 122.
		int ver;
		size_t head, fields;
	} cases[] = {
		{2, 4, 4 + 123 + 34 + 1},
		{3, 5, 5 + 82 + 34 + 1},
		{4, 5, 5 + 123 + 34 + 1},
		{5, 5, 5 + 141 + 34 + 1},
	};
	for (const auto &c : cases) {
		terse_version = c.ver;
		__show_run_stats();
		std::string text = captured();
		// Both calls are needed before a second report: rewind flushes and moves to the start, and
		// ftruncate drops the old text, whose tail would otherwise stay behind a shorter report.
		// rewind comes first so that nothing still buffered is written after the cut.
		rewind(capture);
		ftruncate(fileno(capture), 0);

		if (c.ver == 2) {
			/* The description stands on a line of its own. */
			auto lines = split(text, '\n');
			ASSERT_EQ(lines.size(), 3u) << text;
			EXPECT_EQ(lines[1], ";d");
			// Joins the two lines of version 2, so that the checks below can treat the versions
			// alike.
			text = lines[0] + lines[1] + "\n";
		}
		ASSERT_EQ(text.back(), '\n');
		auto f = split(text.substr(0, text.size() - 1), ';');
		EXPECT_EQ(f.size(), c.fields) << "version " << c.ver;
		EXPECT_EQ(f.back(), "d");
		if (c.ver == 2) {
			EXPECT_EQ(f[0], "2");
			EXPECT_EQ(f[1], "t");
		} else {
			EXPECT_EQ(f[0], std::to_string(c.ver));
			EXPECT_EQ(f[1], "zub-3.42");
		}
		size_t r = c.head;
		/* read: KiB, KiB/s, IOPS, runtime; clat in usec; then percentiles. */
		EXPECT_EQ(f[r], "400");
		// 100 units of 4096 bytes in one second are 400 KiB, 400 KiB/s and 100 IOPS.
		EXPECT_EQ(f[r + 1], "400");
		EXPECT_EQ(f[r + 2], "100");
		EXPECT_EQ(f[r + 3], "1000");
		// The minimum is cut to whole microseconds, so 400 ns gives 0, while the mean of 500 ns
		// keeps its fraction as 0.500000.
		EXPECT_EQ(f[r + 8], "0");
		EXPECT_EQ(f[r + 10], "0.500000");
		EXPECT_EQ(f[r + 12], "1.000000%=0");
		EXPECT_EQ(f[r + 28], "99.990000%=0");
		// The 17 configured percentiles fill offsets 12 to 28; the block has room for 20, so three
		// unused entries follow.
		EXPECT_EQ(f[r + 29], "0%=0");
		EXPECT_EQ(f[r + 31], "0%=0");
		/* The write block had no samples: all 20 percentile fields empty. */
		for (size_t i = 0; i < 20; i++)
			EXPECT_EQ(f[r + (c.ver == 5 ? 47 : 41) + 12 + i], "0%=0");
		/* Sub-microsecond latencies fold into the first usec bucket. */
		size_t blocks = c.ver == 3 ? 2 : 3;
		// Behind the direction blocks come 5 CPU fields and 7 depth fields, then the microsecond
		// buckets. In version 3 that is index 5 + 82 + 12 = 99.
		size_t lat_u = r + blocks * (c.ver == 5 ? 47 : 41) + 5 + 7;
		EXPECT_EQ(f[lat_u], "100.00%");
		EXPECT_EQ(f[lat_u + 1], "0.00%");
	}

	// A version outside 2 to 5 is reported on the error stream.
	terse_version = 6;
	StderrCapture err;
	__show_run_stats();
	EXPECT_NE(err.text().find("zub: bad terse version!? 6\n"), std::string::npos);
}

TEST_F(Report, TerseMixedAndBothBlocks)
{
	struct thread_data *td = add_job("m", 0, false);
	run_io(td, 0, 10, 4096, 1000, lat_short);
	run_io(td, 1, 30, 4096, 1000, lat_short);
	output_format = ZUB_OUTPUT_TERSE;
	terse_version = 3;

	td->o.unified_rw_rep = UNIFIED_MIXED;
	__show_run_stats();
	std::string text = captured();
	auto f = split(text.substr(0, text.size() - 1), ';');
	EXPECT_EQ(f.size(), 5u + 41 + 34);
	// 10 reads and 30 writes of 4 KiB make 160 KiB in 40 units.
	EXPECT_EQ(f[5], "160");	/* reads and writes in one block */
	EXPECT_EQ(f[7], "40");

	rewind(capture);
	ftruncate(fileno(capture), 0);
	td->o.unified_rw_rep = UNIFIED_BOTH;
	__show_run_stats();
	text = captured();
	f = split(text.substr(0, text.size() - 1), ';');
	// UNIFIED_BOTH keeps the two direction blocks of version 3 and adds the mixed one behind them,
	// hence the offset of 2 * 41.
	EXPECT_EQ(f.size(), 5u + 3 * 41 + 34);
	EXPECT_EQ(f[5 + 2 * 41], "160");
}

// json.load keeps the order of the document, so comparing key lists checks order as well as
// presence. Percentiles are worked out again from the bins: the expected value is the first bin at
// which the running count reaches N * p / 100. The second job has no options, so its "read" moves
// up to index 6. The script prints ok after its last assertion, and the caller compares with that.
static const char json_check[] = R"PY(
import json, sys
d = json.load(sys.stdin)
p = print
assert list(d)[:5] == ["zub version", "timestamp", "timestamp_ms", "time", "jobs"], list(d)
assert d["timestamp_ms"] // 1000 == d["timestamp"]
jobs = d["jobs"]
assert len(jobs) == 2, len(jobs)
j = jobs[0]
want = ["jobname", "groupid", "job_start", "error", "eta", "elapsed", "job options", "read", "write", "trim",
        "sync", "job_runtime", "usr_cpu", "sys_cpu", "ctx", "majf", "minf", "iodepth_level",
        "iodepth_submit", "iodepth_complete", "latency_ns", "latency_us", "latency_ms", "desc"]
assert list(j) == want, list(j)
assert j["jobname"] == "a\"b\\c\x01", repr(j["jobname"])
assert j["job options"] == {"bs": "4k", "direct": ""}, j["job options"]
assert j["desc"] == "x\ty"
assert list(j["latency_ms"])[-1] == ">=2000"
r = j["read"]
keys = ["io_bytes", "io_kbytes", "bw_bytes", "bw", "iops", "runtime", "total_ios", "short_ios",
        "drop_ios", "slat_ns", "clat_ns", "lat_ns", "bw_min", "bw_max", "bw_agg", "bw_mean",
        "bw_dev", "bw_samples", "iops_min", "iops_max", "iops_mean", "iops_stddev",
        "iops_samples"]
assert list(r) == keys, list(r)
for dd in ("read", "write", "trim"):
    x = j[dd]
    assert x["io_kbytes"] == x["io_bytes"] >> 10
    assert x["bw"] == x["bw_bytes"] >> 10
    assert x["bw_bytes"] == (x["io_bytes"] * 1000 // x["runtime"] if x["runtime"] else 0)
    for k in ("slat_ns", "clat_ns", "lat_ns"):
        assert list(x[k])[:5] == ["min", "max", "mean", "stddev", "N"]
assert "percentile" not in j["write"]["clat_ns"]
assert "percentile" not in r["slat_ns"]
c = r["clat_ns"]
assert c["N"] == 1000 and c["min"] == 2000 and c["max"] == 2000 + 999 * 37
assert list(c) == ["min", "max", "mean", "stddev", "N", "percentile", "bins"], list(c)
assert list(c["percentile"])[0] == "1.000000" and list(c["percentile"])[-1] == "99.990000"
bins = sorted((int(k), v) for k, v in c["bins"].items())
assert sum(v for _, v in bins) == c["N"]
for key, val in c["percentile"].items():
    need = c["N"] * float(key) / 100
    run = 0
    for b, v in bins:
        run += v
        if run >= need:
            break
    assert val == b, (key, val, b)
assert j["sync"] == {"total_ios": 0, "lat_ns": {"min": 0, "max": 0, "mean": 0.0, "stddev": 0.0, "N": 0}}, j["sync"]
assert jobs[1]["groupid"] == 1 and list(jobs[1])[6] == "read"
p("ok", end="")
)PY";

TEST_F(Report, JsonDocumentParsesWithKeyOrderAndInvariants)
{
	// The quote, the backslash and the control character each need escaping in JSON; the script
	// checks that the name comes back unchanged.
	struct thread_data *td = add_job("a\"b\\c\x01", 0, false);
	run_io(td, 0, 1000, 4096, 3000, lat_spread);
	td->ts.bw_stat[0].mean.f = NAN;	/* a broken sample must not break the document */
	td->o.description = const_cast<char *>("x\ty");
	// The second option has no value and must appear as an empty string. The job's list links
	// these stack objects directly, so they have to live until the last report of this test.
	struct print_option opts[2] = {};
	opts[0].name = const_cast<char *>("bs");
	opts[0].value = const_cast<char *>("4k");
	opts[1].name = const_cast<char *>("direct");
	flist_add_tail(&opts[0].list, &td->opt_list);
	flist_add_tail(&opts[1].list, &td->opt_list);
	struct thread_data *other = add_job("other", 1, false);
	run_io(other, 1, 10, 512, 1000, lat_short);
	output_format = ZUB_OUTPUT_JSON | ZUB_OUTPUT_JSON_PLUS;

	__show_run_stats();
	std::string text = captured();
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.back(), '\n');
	EXPECT_EQ(python_check(text, json_check), "ok") << text;

	/* Without JSON+ there are no bins; with mixed reporting a single "mixed" object. */
	td->o.unified_rw_rep = UNIFIED_MIXED;
	td->o.description = nullptr;
	output_format = ZUB_OUTPUT_JSON;
	rewind(capture);
	ftruncate(fileno(capture), 0);
	__show_run_stats();
	// job_runtime follows "mixed" directly, so neither the single directions nor sync have an
	// object here.
	EXPECT_EQ(python_check(captured(), R"PY(
import json, sys
j = json.load(sys.stdin)["jobs"][0]
ks = list(j)
assert ks[4:9] == ["eta", "elapsed", "job options", "mixed", "job_runtime"], ks
assert "bins" not in j["mixed"]["clat_ns"] and "percentile" in j["mixed"]["clat_ns"]
print("ok", end="")
)PY"), "ok");
}

TEST_F(Report, GroupReportingSumsMembersAndSkipsStatsOff)
{
	// The reported members move 100 + 300 + 100 units, 500 in all, and the longest runs 2000 ms.
	// Their bandwidth samples are 1, 2 and 0, as grp-c runs for less than a second; the minimums
	// add up to 400 + 600.
	struct thread_data *a = add_job("grp", 0, true);
	run_io(a, 0, 100, 4096, 1000, lat_short);
	struct thread_data *off = add_job("off", 0, true);
	run_io(off, 0, 100, 4096, 1000, lat_short);
	// This job shares the group but has statistics off, so its 100 units must be missing from the
	// sums and from jobs=3.
	off->o.stats = 0;
	struct thread_data *b = add_job("grp-b", 0, true);
	run_io(b, 0, 300, 4096, 2000, lat_short);
	struct thread_data *c = add_job("grp-c", 0, true);
	run_io(c, 0, 100, 4096, 500, lat_short);
	struct thread_data *solo = add_job("solo", 1, false);
	run_io(solo, 1, 10, 4096, 1000, lat_short);
	/* Differing bases are reported once, on the error stream, so stdout stays one document. */
	b->o.kb_base = 1000;
	c->o.kb_base = 1000;
	output_format = ZUB_OUTPUT_NORMAL | ZUB_OUTPUT_JSON;

	StderrCapture err;
	__show_run_stats();
	EXPECT_EQ(err.text(), "zub: kb_base differs for jobs in group, using 1024 as the base\n");
	std::string text = captured();
	size_t brace = text.find('{');
	// JSON comes before the normal text. Nested braces are indented, so the first closing brace at
	// the start of a line ends the document, and end + 3 is the first byte behind it.
	size_t end = text.find("\n}\n");
	ASSERT_NE(end, std::string::npos);
	std::string json = text.substr(brace, end + 3 - brace);
	std::string normal = text.substr(end + 3);

	EXPECT_EQ(python_check(json, R"PY(
import json, sys
jobs = json.load(sys.stdin)["jobs"]
assert [j["jobname"] for j in jobs] == ["grp", "solo"], [j["jobname"] for j in jobs]
r = jobs[0]["read"]
assert r["io_bytes"] == 500 * 4096 and r["total_ios"] == 500 and r["runtime"] == 2000, r
assert r["clat_ns"]["N"] == 500
assert r["bw_samples"] == 1 + 2 and r["bw_min"] == 400 + 600
print("ok", end="")
)PY"), "ok");

	EXPECT_NE(normal.find("grp: (groupid=0, jobs=3): err= 0:"), std::string::npos) << normal;
	EXPECT_NE(normal.find("solo: (groupid=1, jobs=1)"), std::string::npos);
	EXPECT_EQ(normal.find("off:"), std::string::npos);
	/* Group bandwidth: all bytes over the longest run. */
	EXPECT_TRUE(has_line(normal, "   READ: bw=1000KiB/s (1024kB/s), 1000KiB/s-1000KiB/s "
				     "(1024kB/s-1024kB/s), io=2000KiB (2048kB), run=2000-2000msec"))
		<< normal;
	EXPECT_NE(normal.find("Run status group 1 (all jobs):\n  WRITE:"), std::string::npos);
}

TEST_F(Report, SeveralFormatsComeTerseThenJsonThenNormal)
{
	struct thread_data *td = add_job("order", 0, false);
	run_io(td, 0, 10, 4096, 1000, lat_short);
	output_format = ZUB_OUTPUT_NORMAL | ZUB_OUTPUT_JSON | ZUB_OUTPUT_TERSE;
	terse_version = 3;

	__show_run_stats();
	std::string text = captured();
	size_t terse = text.find("3;zub-3.42;order;0;0;");
	size_t json = text.find("{\n");
	size_t normal = text.find("\norder: (groupid=0");
	EXPECT_EQ(terse, 0u) << text;
	ASSERT_NE(json, std::string::npos);
	ASSERT_NE(normal, std::string::npos);
	EXPECT_LT(json, normal);
	// The terse record is a single line, and the JSON document starts right behind its newline.
	EXPECT_EQ(text.find('\n'), json - 1);

	/* The client's path: one record in the selected formats, JSON given back. */
	struct json_object *obj = show_thread_status(&td->ts, nullptr, nullptr, &out);
	ASSERT_NE(obj, nullptr);
	// The returned object belongs to the caller. The other two formats went into the buffer as
	// text.
	json_free_object(obj);
	std::string one = buf_text(&out);
	EXPECT_EQ(one.rfind("3;zub-3.42;", 0), 0u);
	EXPECT_NE(one.find("  read: IOPS="), std::string::npos);
}

TEST_F(Report, StatusFileTriggersOnlyOnARegularFile)
{
	// The trigger file is looked up under TMPDIR, so a new directory keeps the test apart from a
	// real status file.
	char dir[] = "/tmp/zub-status-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/zub-dump-status";
	const char *saved = getenv("TMPDIR");
	// A copy is needed because setenv may make the pointer from getenv invalid.
	std::string saved_val = saved ? saved : "";
	setenv("TMPDIR", dir, 1);
	struct stat sb;

	EXPECT_EQ(check_status_file(), 0);

	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);
	EXPECT_EQ(check_status_file(), 1);
	// The trigger works once: the file is removed when it is seen, so the next call gives 0 again.
	EXPECT_NE(lstat(path.c_str(), &sb), 0);
	EXPECT_EQ(check_status_file(), 0);

	/* A link or a directory in its place is left alone. */
	std::string target = std::string(dir) + "/target";
	f = fopen(target.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);
	ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
	EXPECT_EQ(check_status_file(), 0);
	// lstat looks at the link itself and so shows that it is still there; stat would follow it to
	// the target.
	EXPECT_EQ(lstat(path.c_str(), &sb), 0);
	unlink(path.c_str());
	ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
	EXPECT_EQ(check_status_file(), 0);
	EXPECT_EQ(stat(path.c_str(), &sb), 0);
	// Refusing a link or a directory must not switch off later checks.
	EXPECT_FALSE(status_file_disabled);

	// The directory has to be empty before its own rmdir can succeed.
	rmdir(path.c_str());
	unlink(target.c_str());
	rmdir(dir);
	if (saved)
		setenv("TMPDIR", saved_val.c_str(), 1);
	else
		unsetenv("TMPDIR");
}

TEST_F(Report, InterimReportAddsRunningTimeAndDoesNotWaitForeverForAJob)
{
	struct thread_data *td = add_job("live", 0, false);
	run_io(td, 0, 10, 4096, 1000, lat_short);
	// A running job keeps its byte count in the job itself, not yet in ts, so the 40960 bytes of
	// the report must come from td->io_bytes.
	td->ts.io_bytes[0] = 0;
	td->io_bytes[0] = 10 * 4096;
	td->runstate = TD_RUNNING;
	/* Nobody answers the resource-usage request: the job is stuck in I/O. */
	td->rusage_sem = zub_sem_init(0);
	ASSERT_NE(td->rusage_sem, nullptr);
	clock_gettime(CLOCK_MONOTONIC, &td->start);
	// Starting 5 seconds ago adds 5000 ms to the 1000 already recorded, so the read run time is at
	// least 6000. The bound of 12000 leaves room for the wait in the report.
	td->start.tv_sec -= 5;
	td->epoch = td->start;
	stat_init();
	output_format = ZUB_OUTPUT_JSON;

	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(__show_running_run_stats(), 0);
	auto waited = std::chrono::steady_clock::now() - t0;
	// The semaphore stays at 0, so the report comes back only because its wait has a limit.
	EXPECT_LT(waited, std::chrono::seconds(5));
	// The unanswered request must be withdrawn, or it would still be pending after the report.
	EXPECT_EQ(td->update_rusage, 0);

	EXPECT_EQ(python_check(captured(), R"PY(
import json, sys
r = json.load(sys.stdin)["jobs"][0]
assert 6000 <= r["read"]["runtime"] < 12000, r["read"]["runtime"]
assert r["read"]["io_bytes"] == 40960 and r["write"]["runtime"] == 0
assert r["job_runtime"] >= 5000
print("ok", end="")
)PY"), "ok");
	/* The final report is not affected by the interim one. */
	EXPECT_EQ(td->ts.runtime[0], 1000u);

	stat_exit();
	zub_sem_remove(td->rusage_sem);
	td->rusage_sem = nullptr;
}

TEST_F(Report, ResetIoStatsEmptiesMeasurementsOnly)
{
	struct thread_data *td = add_job("reset", 0, false);
	run_io(td, 0, 10, 4096, 1000, lat_short);
	add_sync_clat_sample(&td->ts, 100);
	td->ts.usr_time = 9;

	reset_io_stats(td);
	const struct thread_stat *ts = &td->ts;
	EXPECT_EQ(ts->clat_stat[0].samples, 0u);
	// An empty record starts with the largest possible minimum, so the first new sample replaces
	// it.
	EXPECT_EQ(ts->clat_stat[0].min_val, ~0ULL);
	EXPECT_EQ(ts->bw_stat[0].samples, 0u);
	EXPECT_EQ(ts->io_bytes[0], 0u);
	EXPECT_EQ(ts->total_io_u[0], 0u);
	EXPECT_EQ(ts->io_u_plat[ZUB_CLAT][0][plat_val_to_idx(400)], 0u);
	EXPECT_EQ(ts->io_u_lat_n[6], 0u);
	// The sync sample and the CPU time are outside the reset and keep what was put in above.
	EXPECT_EQ(ts->sync_stat.samples, 1u);
	EXPECT_EQ(ts->usr_time, 9u);
}

TEST_F(Report, PerPriorityLinesOnlyWithSeveralPriorities)
{
	struct thread_data *td = add_job("prio", 0, false);
	// Makes room for two priorities in the read direction; clat_prio_index below selects between
	// them, and TearDown releases them.
	ASSERT_EQ(alloc_clat_prio_stat_ddir(&td->ts, 0, 2), 0);
	td->ts.clat_prio[0][0].ioprio = 2 << 13;
	// The class starts at bit 13, the hint at bit 3, and the level is in the lowest bits. The
	// report prints class/level/hint, so this value is 1/4/3 and the one above 2/0/0.
	td->ts.clat_prio[0][1].ioprio = (1 << 13) | (3 << 3) | 4;
	struct stat_unit_info unit = {};
	for (unsigned int i = 0; i < 4; i++) {
		// Samples 1000 to 1002 go to the first priority and 1003 to the second, which gives the 75
		// and 25 percent shares.
		unit.clat_prio_index = i < 3 ? 0 : 1;
		__add_clat_sample(td, 0, 1000 + i, 4096, &unit);
	}
	// Adding latency samples does not fill in bytes, counts or run time, so they are set by hand
	// here.
	td->ts.io_bytes[0] = 4 * 4096;
	td->ts.total_io_u[0] = 4;
	td->ts.runtime[0] = 1000;
	output_format = ZUB_OUTPUT_NORMAL | ZUB_OUTPUT_JSON;

	__show_run_stats();
	std::string text = captured();
	static const char *const lines[] = {
		"    clat prio 2/0/0 (nsec): min=1000, max=1002, avg=1001.00, stdev= 1.00",
		"    clat prio 1/4/3 (nsec): min=1003, max=1003, avg=1003.00, stdev= 0.00",
		"    clat prio 2/0/0 (75.00% of IOs) percentiles (nsec):",
		"    clat prio 1/4/3 (25.00% of IOs) percentiles (nsec):",
	};
	for (const char *l : lines)
		EXPECT_TRUE(has_line(text, l)) << "missing: " << l << "\nin:\n" << text;

	size_t end = text.find("\n}\n");
	ASSERT_NE(end, std::string::npos);
	EXPECT_EQ(python_check(text.substr(0, end + 3), R"PY(
import json, sys
r = json.load(sys.stdin)["jobs"][0]["read"]
ks = list(r)
assert ks[ks.index("lat_ns") + 1] == "prios", ks
p = r["prios"]
assert [(x["prioclass"], x["prio"], x["priohint"]) for x in p] == [(2, 0, 0), (1, 4, 3)], p
assert [x["clat_ns"]["N"] for x in p] == [3, 1] and "percentile" in p[0]["clat_ns"]
print("ok", end="")
)PY"), "ok");

	/* One priority with samples: no priority lines. */
	rewind(capture);
	ftruncate(fileno(capture), 0);
	// The second entry stays allocated; without samples it no longer counts as a second priority.
	td->ts.clat_prio[0][1].clat_stat.samples = 0;
	output_format = ZUB_OUTPUT_NORMAL;
	__show_run_stats();
	EXPECT_EQ(captured().find(" prio "), std::string::npos);
}
