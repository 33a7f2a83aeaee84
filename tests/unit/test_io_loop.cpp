/*
 * The specialised I/O loop against the general one: each job shape the
 * specialised loop covers runs once through each, in a child process of
 * its own, with a clock that is the same in both runs; the JSON reports
 * must be the same byte for byte, leaving out what the clock of other
 * threads or the machine decides (CPU use, window samples, dates), and a
 * file written must hold the same bytes.
 */
#include <gtest/gtest.h>

#include <linux/io_uring.h>

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "init.h"
#include "io_loop.h"
#include "libzub.h"
#include "server.h"
#include "backend.h"
#include "zub_time.h"

extern char **environ;

namespace {

/*
 * A clock that each thread reads as its own sequence: every read moves it
 * on by a step drawn from a fixed sequence, some steps long, so latencies
 * spread over the histogram's groups. Two runs that read the clock in the
 * same places see the same times.
 */
bool fake_clock;
/*
 * Far ahead of the real clock: a timed wait on a deadline taken from it
 * waits for its event, as many reads in the one case as in the other.
 */
thread_local uint64_t fake_now = 1000000000ULL * 1000000000ULL;
thread_local uint64_t fake_rng = 0x9e3779b97f4a7c15ULL;

uint64_t fake_step()
{
	fake_rng ^= fake_rng << 13;
	fake_rng ^= fake_rng >> 7;
	fake_rng ^= fake_rng << 17;
	uint64_t step = 40 + fake_rng % 3000;

	if (!(fake_rng >> 57))
		step += 2500000;
	return step;
}

} // namespace

/* Every monotonic clock read of the program under test comes here. */
extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
	if (!__atomic_load_n(&fake_clock, __ATOMIC_RELAXED) || id != CLOCK_MONOTONIC)
		return (int) syscall(SYS_clock_gettime, id, ts);
	fake_now += fake_step();
	ts->tv_sec = (time_t) (fake_now / 1000000000ULL);
	ts->tv_nsec = (long) (fake_now % 1000000000ULL);
	return 0;
}

namespace {

/* Whether this kernel lets the process set up a ring at all. */
bool io_uring_works()
{
	struct io_uring_params p = {};
	const long fd = syscall(__NR_io_uring_setup, 1, &p);

	if (fd < 0)
		return false;
	close((int) fd);
	return true;
}

/* A file of the given size and no data: 0, or -1. */
int truncate_file(const std::string &path, off_t size)
{
	const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
	int ret;

	if (fd < 0)
		return -1;
	ret = ftruncate(fd, size);
	close(fd);
	return ret;
}

std::string slurp(const std::string &path)
{
	std::string s;
	char buf[65536];
	int fd = open(path.c_str(), O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return s;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, (size_t) n);
	close(fd);
	return s;
}

/* Report lines that another thread's clock, the date or the machine's load decide. */
bool machine_line(const std::string &line)
{
	static const char *const keys[] = {
		"\"timestamp\"", "\"timestamp_ms\"", "\"time\"", "\"job_start\"", "\"elapsed\"",
		"\"usr_cpu\"", "\"sys_cpu\"", "\"ctx\"", "\"majf\"", "\"minf\"", "\"bw_min\"",
		"\"bw_max\"", "\"bw_agg\"", "\"bw_mean\"", "\"bw_dev\"", "\"bw_samples\"",
		"\"iops_min\"", "\"iops_max\"", "\"iops_mean\"", "\"iops_stddev\"",
		"\"iops_samples\"", "pid=",
	};

	for (const char *k : keys)
		if (line.find(k) != std::string::npos)
			return true;
	return false;
}

std::string statistics(const std::string &report)
{
	std::string out;
	size_t pos = 0;

	while (pos < report.size()) {
		size_t end = report.find('\n', pos);
		std::string line = report.substr(pos, end == std::string::npos ? end : end - pos + 1);

		if (!machine_line(line))
			out += line;
		if (end == std::string::npos)
			break;
		pos = end + 1;
	}
	return out;
}

struct LoopRun {
	std::string report;	/* the JSON report, machine lines left out */
	std::string data;	/* the job's file afterwards */
	uint64_t fast_units;	/* units the specialised loop issued */
	int status;
};

class IoLoop : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/zub-io-loop-XXXXXX";

		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		DIR *d = opendir(dir.c_str());

		while (struct dirent *e = d ? readdir(d) : nullptr)
			if (e->d_name[0] != '.')
				unlink((dir + "/" + e->d_name).c_str());
		if (d)
			closedir(d);
		rmdir(dir.c_str());
	}

	/* One run of zub with opts, as its entry point does, in a child process. */
	LoopRun run(const std::vector<std::string> &opts, bool general, rlim_t fsize_limit = 0)
	{
		const std::string report = dir + "/report", units = dir + "/units";
		std::vector<std::string> args = { "zub", "--output-format=json",
						  "--output=" + report, "--name=loop",
						  "--filename=" + dir + "/data", "--thread",
						  "--clocksource=clock_gettime" };
		LoopRun r = {};

		args.insert(args.end(), opts.begin(), opts.end());
		fflush(nullptr);
		pid_t pid = fork();
		if (!pid) {
			std::vector<char *> argv;

			for (auto &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			io_loop_general_only = general;
			/* files a job leaves behind (verify state) go to the test's directory */
			if (chdir(dir.c_str()))
				_exit(126);
			/* writes past the limit fail with EFBIG instead of a signal */
			if (fsize_limit) {
				const struct rlimit lim = { fsize_limit, fsize_limit };

				signal(SIGXFSZ, SIG_IGN);
				if (setrlimit(RLIMIT_FSIZE, &lim))
					_exit(126);
			}
			__atomic_store_n(&fake_clock, true, __ATOMIC_RELAXED);
			int ret = 1;
			if (!initialize_zub(environ) && !zub_server_create_sk_key() &&
			    !parse_options((int) argv.size() - 1, argv.data())) {
				zub_time_init();
				ret = zub_backend(nullptr);
			}
			FILE *f = fopen(units.c_str(), "w");
			if (f) {
				fprintf(f, "%llu\n", (unsigned long long) io_loop_units);
				fclose(f);
			}
			fflush(nullptr);
			_exit(ret);
		}
		EXPECT_GT(pid, 0);
		waitpid(pid, &r.status, 0);
		r.report = statistics(slurp(report));
		r.data = slurp(dir + "/data");
		r.fast_units = strtoull(slurp(units).c_str(), nullptr, 10);
		unlink((dir + "/data").c_str());
		return r;
	}

	/*
	 * Both loops on one shape: the same report and file, and at least the
	 * given share of the units through the specialised loop.
	 */
	void same_results(const std::vector<std::string> &opts, double fast_share)
	{
		LoopRun g = run(opts, true);
		LoopRun s = run(opts, false);
		const uint64_t units = total_ios(g.report);

		ASSERT_TRUE(WIFEXITED(g.status) && WEXITSTATUS(g.status) == 0) << g.status;
		ASSERT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.status;
		EXPECT_EQ(g.fast_units, 0u);
		EXPECT_GT(s.fast_units, 0u);
		EXPECT_GE((double) s.fast_units, fast_share * (double) units) << units;
		EXPECT_EQ(s.report, g.report);
		EXPECT_TRUE(s.data == g.data) << "the written files differ";
	}

	/* Units of every direction in a report (none without statistics). */
	static uint64_t total_ios(const std::string &report)
	{
		uint64_t sum = 0;

		for (size_t p = report.find("\"total_ios\" : "); p != std::string::npos;
		     p = report.find("\"total_ios\" : ", p + 1))
			sum += strtoull(report.c_str() + p + 14, nullptr, 10);
		return sum;
	}

	std::string dir;
};

/* Shapes of the null engine, which moves no data: the road's own bookkeeping alone. */
TEST_F(IoLoop, NullEngineShapesReportTheSame)
{
	const std::vector<std::vector<std::string>> shapes = {
		/* the random map fills and the general road starts the file over, many times */
		{ "--ioengine=null", "--rw=randread", "--bs=4k", "--size=1m", "--time_based",
		  "--runtime=40ms" },
		{ "--ioengine=null", "--rw=randread", "--bs=4k", "--size=4m", "--norandommap" },
		{ "--ioengine=null", "--rw=read", "--bs=8k", "--size=1m", "--time_based",
		  "--runtime=40ms" },
		{ "--ioengine=null", "--rw=randwrite", "--bs=4k", "--size=2m", "--loops=2" },
		{ "--ioengine=null", "--rw=write", "--bs=16k", "--size=4m", "--number_ios=100" },
		/* a region of the file, passed over more than once */
		{ "--ioengine=null", "--rw=read", "--bs=4k", "--size=1m", "--offset=256k",
		  "--io_size=3m" },
		/* regions that end inside a block, of the file or short of its end */
		{ "--ioengine=null", "--rw=randwrite", "--bs=4k", "--size=1026k",
		  "--norandommap" },
		{ "--ioengine=null", "--rw=write", "--bs=4k", "--filesize=2m", "--size=1026k",
		  "--loops=2" },
		{ "--ioengine=null", "--rw=read", "--bs=4k", "--filesize=2m", "--size=3m",
		  "--offset=1022k" },
		/* the statistics a job may keep or leave out */
		{ "--ioengine=null", "--rw=randread", "--bs=4k", "--size=2m", "--lat_percentiles=1",
		  "--slat_percentiles=1" },
		{ "--ioengine=null", "--rw=randread", "--bs=4k", "--size=2m", "--gtod_reduce=1" },
		{ "--ioengine=null", "--rw=randread", "--bs=4k", "--size=2m", "--disable_lat=1",
		  "--clat_percentiles=0" },
		{ "--ioengine=null", "--rw=read", "--bs=4k", "--size=2m", "--stats=0" },
	};

	for (const auto &opts : shapes) {
		SCOPED_TRACE(::testing::PrintToString(opts));
		same_results(opts, 0.9);
	}
}

/* The fake queue of the null engine: whole batches, and single units that leave it busy. */
TEST_F(IoLoop, QueuedShapesReportTheSame)
{
	const struct {
		std::vector<std::string> opts;
		double fast_share;
	} shapes[] = {
		{ { "--ioengine=null", "--rw=randread", "--bs=4k", "--size=4m", "--iodepth=16",
		    "--iodepth_batch_submit=16", "--iodepth_batch_complete_max=16" }, 0.9 },
		{ { "--ioengine=null", "--rw=write", "--bs=4k", "--size=4m", "--iodepth=8",
		    "--iodepth_batch_submit=4", "--iodepth_batch_complete_max=8",
		    "--iodepth_low=2" }, 0.9 },
		/* each unit committed alone: the next finds the engine busy and goes the general way */
		{ { "--ioengine=null", "--rw=randread", "--bs=4k", "--size=2m", "--iodepth=32" },
		  0.3 },
	};

	for (const auto &shape : shapes) {
		SCOPED_TRACE(::testing::PrintToString(shape.opts));
		same_results(shape.opts, shape.fast_share);
	}
}

/* psync on a real file: the same reports, and a written file with the same bytes where they went. */
TEST_F(IoLoop, PsyncShapesReportAndWriteTheSame)
{
	const std::vector<std::vector<std::string>> shapes = {
		{ "--ioengine=psync", "--rw=randwrite", "--bs=4k", "--size=1m", "--disk_util=0" },
		{ "--ioengine=psync", "--rw=write", "--bs=64k", "--size=2m", "--disk_util=0",
		  "--loops=2" },
		{ "--ioengine=psync", "--rw=randread", "--bs=4k", "--size=1m", "--disk_util=0",
		  "--invalidate=0" },
		{ "--ioengine=psync", "--rw=read", "--bs=4k", "--size=1m", "--disk_util=0",
		  "--iodepth=4" },
	};

	for (const auto &opts : shapes) {
		SCOPED_TRACE(::testing::PrintToString(opts));
		same_results(opts, 0.9);
	}
}

/*
 * Units the engine cuts short or fails go to the general road at the
 * engine's answer: the same reports, errors and all. The file exists at
 * its size, so only the job's own writes meet the file size limit, the
 * first in its middle.
 */
TEST_F(IoLoop, ShortAndFailedUnitsReportTheSame)
{
	const std::vector<std::string> opts = { "--ioengine=psync", "--rw=write", "--bs=4k",
						"--size=256k", "--disk_util=0" };
	const rlim_t limit = 128 * 1024 + 2048;
	LoopRun r[2];

	for (int general = 0; general < 2; general++) {
		ASSERT_EQ(truncate_file(dir + "/data", 256 * 1024), 0);
		r[general] = run(opts, general, limit);
	}
	const LoopRun &s = r[0], &g = r[1];

	ASSERT_TRUE(WIFEXITED(g.status) && WEXITSTATUS(g.status) != 0) << g.status;
	EXPECT_EQ(s.status, g.status);
	EXPECT_EQ(g.fast_units, 0u);
	/* the whole units below the limit, or all but the first */
	EXPECT_GE(s.fast_units, 31u);
	EXPECT_NE(g.report.find("\"error\" : 27"), std::string::npos) << g.report;
	EXPECT_EQ(s.report, g.report);
}

/* Jobs with a feature the specialised loop does not cover never enter it. */
TEST_F(IoLoop, UncoveredFeaturesTakeTheGeneralLoop)
{
	const std::string logs = "--write_lat_log=" + dir + "/lat";
	const std::string replayed = dir + "/replay.log", target = dir + "/r";
	FILE *log = fopen(replayed.c_str(), "w");

	ASSERT_NE(log, nullptr);
	fprintf(log, "zub version 3 iolog\n0 %s add\n1 %s open\n", target.c_str(), target.c_str());
	for (int i = 0; i < 16; i++)
		fprintf(log, "%d %s read %d 4096\n", 2 + i, target.c_str(), i * 4096);
	fprintf(log, "20 %s close\n", target.c_str());
	fclose(log);
	const std::vector<std::vector<std::string>> shapes = {
		{ "--ioengine=null", "--rw=randrw" },
		{ "--ioengine=null", "--rw=randtrim" },
		{ "--ioengine=pvsync", "--rw=read", "--disk_util=0" },
		{ "--ioengine=io_uring", "--rw=randread", "--iodepth=8", "--disk_util=0" },
		{ "--ioengine=mmap", "--rw=write", "--disk_util=0" },
		{ "--ioengine=splice", "--rw=read", "--disk_util=0" },
		{ "--ioengine=filecreate", "--rw=read", "--disk_util=0" },
		/* a loaded engine, whatever its flags */
		{ "--ioengine=external:" ZUB_FAULT_ENGINE, "--rw=read" },
		{ "--ioengine=psync", "--rw=randwrite", "--verify=crc32c", "--disk_util=0" },
		{ "--ioengine=null", "--rw=read", "--rate_iops=100000" },
		{ "--ioengine=null", "--rw=read", "--thinktime=1" },
		{ "--ioengine=null", "--rw=read", "--filename=" + dir + "/a:" + dir + "/b" },
		{ "--ioengine=null", "--rw=randread", "--bsrange=4k-16k" },
		{ "--ioengine=null", "--rw=randread", "--random_distribution=zipf:1.2" },
		{ "--ioengine=null", "--rw=randread", "--random_generator=lfsr" },
		{ "--ioengine=null", "--rw=read", "--zonemode=strided", "--zonesize=64k",
		  "--zonerange=128k" },
		{ "--ioengine=psync", "--rw=write", "--zonemode=zbd", "--zonesize=64k",
		  "--disk_util=0" },
		{ "--ioengine=psync", "--rw=randwrite", "--pcrandom=1", "--pcr_num_regions=8",
		  "--disk_util=0" },
		{ "--ioengine=null", "--rw=write", "--refill_buffers" },
		{ "--ioengine=null", "--rw=read", "--io_submit_mode=offload" },
		{ "--ioengine=null", "--rw=read", "--iodepth=4", "--iodepth_batch_complete_min=0",
		  "--iodepth_batch_complete_max=0" },
		{ "--ioengine=null", "--rw=read", "--max_latency=1s" },
		{ "--ioengine=null", "--rw=read", logs },
		{ "--ioengine=null", "--rw=read", "--write_iolog=" + dir + "/written.log" },
		{ "--ioengine=null", "--rw=read", "--read_iolog=" + replayed },
		{ "--ioengine=psync", "--rw=write", "--fsync=8", "--disk_util=0" },
		/* debug lines are the general road's to print, even of a category quiet here */
		{ "--ioengine=null", "--rw=read", "--debug=net" },
	};

	for (auto opts : shapes) {
		if (opts[0] == "--ioengine=io_uring" && !io_uring_works())
			continue;
		SCOPED_TRACE(::testing::PrintToString(opts));
		opts.push_back("--bs=4k");
		opts.push_back("--size=256k");
		/* the file at its size first: emulated zones are laid over what exists */
		ASSERT_EQ(truncate_file(dir + "/data", 256 * 1024), 0);
		LoopRun r = run(opts, false);

		ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
		EXPECT_GT(total_ios(r.report), 0u);
		EXPECT_EQ(r.fast_units, 0u);
	}
}

} // namespace
