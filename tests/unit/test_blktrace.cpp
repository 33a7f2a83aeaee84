/* Block traces read into replay entries: both byte orders, events, depths, devices, bad traces. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "blktrace.h"
#include "engine_job.h"
#include "init.h"
#include "iolog.h"
#include "oslib/linux-dev-lookup.h"
#include "replay_job.h"
#include "test_util.h"
#include "zub.h"


namespace {

constexpr uint32_t Q = __BLK_TA_QUEUE, BM = __BLK_TA_BACKMERGE, C = __BLK_TA_COMPLETE;
constexpr uint32_t R = BLK_TC_READ << 16, W = BLK_TC_WRITE << 16, F = BLK_TC_FLUSH << 16,
		   D = BLK_TC_DISCARD << 16, N = BLK_TC_NOTIFY << 16;
constexpr uint32_t DEV = (8u << 20) | 16;	/* 8:16 */

struct Rec {
	uint64_t time;
	uint64_t sector;
	uint32_t bytes;
	uint32_t action;
	uint32_t device = DEV;
	std::string pdu = "";
	uint32_t magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
};

/* The records as the kernel writes them, in this machine's byte order or the other one. */
std::string trace_bytes(const std::vector<Rec> &recs, bool swap)
{
	std::string out;

	for (const auto &r : recs) {
		struct blk_io_trace t = {};

		t.magic = r.magic;
		t.time = r.time;
		t.sector = r.sector;
		t.bytes = r.bytes;
		t.action = r.action;
		t.device = r.device;
		t.pid = 4242;
		t.pdu_len = (uint16_t) r.pdu.size();
		if (swap) {
			t.magic = __builtin_bswap32(t.magic);
			t.time = __builtin_bswap64(t.time);
			t.sector = __builtin_bswap64(t.sector);
			t.bytes = __builtin_bswap32(t.bytes);
			t.action = __builtin_bswap32(t.action);
			t.device = __builtin_bswap32(t.device);
			t.pid = __builtin_bswap32(t.pid);
			t.pdu_len = __builtin_bswap16(t.pdu_len);
		}
		out.append((const char *) &t, sizeof(t));
		out += r.pdu;
	}
	return out;
}

using namespace replaytest;

/* A job replaying a trace written by the test; its devices go to one file of its own. */
struct TraceJob : ReplayJob {
	explicit TraceJob(std::vector<std::string> opts = {}) : ReplayJob(with_name(opts))
	{
		redirect = dir + "/dev";
		td->o.replay_redirect = strdup(redirect.c_str());
	}
	static std::vector<std::string> with_name(std::vector<std::string> opts)
	{
		opts.insert(opts.begin(), "name=t");
		return opts;
	}
	std::string redirect;
};

const std::vector<Rec> mixed = {
	{ 1000, 0, 0, __BLK_TN_PROCESS | N, DEV, "kworker" },
	{ 5000, 8, 4096, Q | R },
	{ 5100, 8, 4096, C | R },
	{ 7000, 16, 8192, Q | W, DEV, "cgroup-id" },
	{ 7100, 32, 4096, Q | W },
	{ 7200, 32, 4096, BM | W },
	{ 7300, 16, 8192, C | W },
	{ 9000, 64, 65536, Q | W | D },
	{ 11000, 0, 0, Q | W | F },
	/* a cgroup-aware kernel flags its actions; the event is still a queued read */
	{ 12000, 128, 512, Q | __BLK_TA_CGROUP | R },
};

} // namespace

TEST(BlktraceReplay, BothByteOrdersGiveTheSameEntries)
{
	const std::vector<Entry> want = {
		act(ZUB_LOG_OPEN_FILE, 0), io(DDIR_READ, 0, 4096, 4096, 0),
		io(DDIR_WRITE, 0, 8192, 8192, 2), io(DDIR_WRITE, 0, 16384, 4096, 0),
		io(DDIR_TRIM, 0, 32768, 65536, 1), io(DDIR_SYNC, 0, 0, 0, 2),
		io(DDIR_READ, 0, 65536, 512, 1), act(ZUB_LOG_CLOSE_FILE, 0),
	};

	for (bool swap : { false, true }) {
		TraceJob j({ "rw=randrw" });
		int need_swap = -1;

		ASSERT_TRUE(j.replay(trace_bytes(mixed, swap))) << swap;
		EXPECT_TRUE(is_blktrace(j.log_path().c_str(), &need_swap));
		EXPECT_EQ(need_swap, swap ? 1 : 0);
		EXPECT_EQ(j.entries(), want) << swap;
		EXPECT_EQ(j.td->files_index, 1u);
		EXPECT_EQ(std::string(j.td->files[0]->file_name), j.redirect);
		EXPECT_EQ(j.td->files[0]->major, 8u);
		EXPECT_EQ(j.td->files[0]->minor, 16u);
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ | TD_DDIR_WRITE | TD_DDIR_TRIM);
		EXPECT_EQ(j.td->o.max_bs[DDIR_READ], 4096u);
		EXPECT_EQ(j.td->o.max_bs[DDIR_WRITE], 8192u);
		EXPECT_EQ(j.td->o.max_bs[DDIR_TRIM], 65536u);
		/* two writes queued, one merged into the other before the completion */
		EXPECT_EQ(j.td->o.iodepth, 1u);
		EXPECT_EQ(j.td->o.size, 4096u + 8192 + 4096 + 65536 + 512);
		EXPECT_TRUE(j.td->flags & TD_F_SYNCS);
		EXPECT_EQ(j.td->io_log_rfile, nullptr);
	}
}

TEST(BlktraceReplay, DepthAlignAndZeroLengthEvents)
{
	std::vector<Rec> deep;

	for (int i = 0; i < 2000; i++)
		deep.push_back({ (uint64_t) 1000 + i, (uint64_t) i * 8, 4096, Q | R });
	deep.push_back({ 5000, 0, 4096, C | R });
	{
		TraceJob j;

		ASSERT_TRUE(j.replay(trace_bytes(deep, false)));
		EXPECT_EQ(j.td->o.iodepth, 1024u);
		EXPECT_EQ(j.td->o.iodepth_low, 1024u);
	}
	{
		TraceJob j({ "iodepth=8" });

		ASSERT_TRUE(j.replay(trace_bytes(deep, false)));
		EXPECT_EQ(j.td->o.iodepth, 8u);
	}
	{
		TraceJob j({ "replay_align=4096", "replay_scale=2" });

		ASSERT_TRUE(j.replay(trace_bytes({ { 1, 25, 1000, Q | R } }, false)));
		/* 12800 bytes halved, then down to a multiple of 4096; the length goes up */
		EXPECT_EQ(j.entries()[1], io(DDIR_READ, 0, 4096, 4096, 0));
	}
	{
		TraceJob j;
		Capture cap;

		ASSERT_TRUE(j.replay(trace_bytes({ { 1, 0, 0, Q | R }, { 2, 8, 0, Q | R },
						   { 3, 8, 512, Q | R } }, false)));
		EXPECT_EQ(j.entries().size(), 3u);
		/* the logging layer's error stream: each message once */
		const std::string err = cap.streams();
		const std::string warn = "blktrace: ignoring zero byte trace: action=";
		const size_t first = err.find(warn);
		/* once per run */
		if (zub_warned) {
			EXPECT_NE(first, std::string::npos);
		}
		EXPECT_EQ(err.find(warn, first == std::string::npos ? 0 : first + 1),
			  std::string::npos);
	}
}

TEST(BlktraceReplay, WritesNeedAJobThatWritesAndReadOnlyDropsThem)
{
	{
		/* rw=read (the default): the trace's writes and discards are not replayed */
		TraceJob j;
		Capture cap;

		ASSERT_TRUE(j.replay(trace_bytes(mixed, false)));
		for (const auto &e : j.entries())
			EXPECT_TRUE(e.ddir == DDIR_READ || e.ddir == DDIR_SYNC || e.ddir == DDIR_INVAL)
				<< e;
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ);
		EXPECT_NE(cap.all().find("zub: t skips replay of 3 writes and discards of the trace: "
					 "its rw= does not write\n"), std::string::npos) << cap.all();
	}
	{
		/* trims may discard, but not write */
		TraceJob j({ "rw=trim" });

		ASSERT_TRUE(j.replay(trace_bytes(mixed, false)));
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ | TD_DDIR_TRIM);
	}
	{
		/* every write or discard event counts under --readonly: queue, merge and completion */
		TraceJob j;
		Capture cap;

		read_only = true;
		ASSERT_TRUE(j.replay(trace_bytes(mixed, false)));
		read_only = false;
		EXPECT_NE(cap.all().find("zub: t skips replay of 6 writes due to read-only\n"),
			  std::string::npos) << cap.all();
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ);
	}
}

TEST(BlktraceReplay, TracesThatCannotBeReplayed)
{
	const std::string one_read = trace_bytes({ { 5, 0, 4096, Q | R } }, false);
	struct Case {
		std::string bytes;
		std::string message;
		bool ok;
	} cases[] = {
		{ one_read + trace_bytes({ { 6, 0, 4096, Q | R, DEV, "", 0x12345607 } }, false),
		  "zub: bad magic in blktrace data: 12345607\n", false },
		{ one_read + trace_bytes({ { 6, 0, 4096, Q | R, DEV, "", BLK_IO_TRACE_MAGIC | 6 } },
					 false),
		  "zub: bad blktrace version 6\n", false },
		/* a record cut short: the events before it are replayed */
		{ one_read + one_read.substr(0, 30), "zub: iolog short read\n", true },
		/* a payload longer than the rest of the file ends it */
		{ one_read + trace_bytes({ { 6, 0, 4096, C | R, DEV, "xyz" } }, false).substr(0, 50),
		  "", true },
		{ trace_bytes({ { 5, 0, 4096, C | R }, { 6, 0, 0, __BLK_TN_MESSAGE | N } }, false),
		  "zub: did not find replay device(s)\n", false },
		/* a device, but nothing to replay on it */
		{ trace_bytes({ { 5, 0, 0, Q | R }, { 6, 0, 4096, C | R } }, false),
		  "zub: found no ios in blktrace data\n", false },
		{ trace_bytes({ { 5, ~0ULL >> 8, 4096, Q | R } }, false),
		  "zub: blktrace event at sector 72057594037927935 is beyond any device\n", false },
		{ trace_bytes({ { 5, 0, 0xffffffffu, Q | R } }, false),
		  "zub: blktrace event of 4294967295 bytes is above the largest replayed unit", false },
	};

	for (const auto &c : cases) {
		TraceJob j;
		Capture cap;

		EXPECT_EQ(j.replay(c.bytes), c.ok) << c.message;
		EXPECT_NE(cap.all().find(c.message), std::string::npos) << c.message << cap.all();
		if (!c.ok) {
			EXPECT_NE(std::string(j.td->verror).find("failed initializing iolog"),
				  std::string::npos);
		}
	}
	{
		/* a device that is not there, and no redirect */
		TraceJob j;
		Capture cap;

		free(j.td->o.replay_redirect);
		j.td->o.replay_redirect = nullptr;
		EXPECT_FALSE(j.replay(trace_bytes({ { 5, 0, 4096, Q | R, (4095u << 20) | 1048575 } },
						 false)));
		EXPECT_NE(cap.all().find("zub: did not find replay device(s)\n"), std::string::npos);
	}
	{
		/* shorter than a record: not a trace, so read as a text log */
		TraceJob j;
		Capture cap;

		EXPECT_FALSE(j.replay("zub version 3 iolog\n"));
		const std::string err = cap.all();
		EXPECT_NE(err.find("zub: short read on blktrace file\n"), std::string::npos);
		EXPECT_EQ(j.td->io_log_blktrace, 0u);
	}
}

TEST(BlktraceReplay, ChunkedTraceRefillsUntilItsEnd)
{
	std::vector<Rec> recs;

	for (int i = 0; i < 25; i++)
		recs.push_back({ (uint64_t) 1000 * (i + 1), (uint64_t) i * 8, 4096, Q | R });
	TraceJob j({ "read_iolog_chunked=1" });
	struct io_u u = {};
	int got = 0;

	ASSERT_TRUE(j.replay(trace_bytes(recs, false)));
	/* the open entry and the first ten events */
	EXPECT_EQ(j.entries().size(), 11u);
	ASSERT_EQ(j.td->files_index, 1u);
	/* the null engine's open is all the replay needs to hand out units */
	j.td->o.no_stall = 1;
	while (!read_iolog_get(j.td, &u)) {
		EXPECT_EQ(u.offset, (unsigned long long) got * 4096);
		put_file(j.td, u.file);
		got++;
	}
	EXPECT_EQ(got, 25);
	EXPECT_TRUE(j.td->done);
	EXPECT_EQ(j.td->error, 0);
	close_files(j.td);
}

TEST(DeviceLookup, FindsTheBlockNodeBelowADirectory)
{
	char tmpl[] = "/tmp/zub-devlookup-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	const std::string sub = dir + "/sub", node = sub + "/disk", link = dir + "/link";
	char path[DEV_LOOKUP_PATH_MAX];

	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	if (mknod(node.c_str(), S_IFBLK | 0600, makedev(259, 77))) {
		rmdir(sub.c_str());
		rmdir(dir.c_str());
		GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
	}
	ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);

	snprintf(path, sizeof(path), "%s", dir.c_str());
	EXPECT_TRUE(blktrace_lookup_device(nullptr, path, 259, 77));
	/* found through the directory, not through the symbolic link */
	EXPECT_EQ(std::string(path), node);
	snprintf(path, sizeof(path), "%s", dir.c_str());
	EXPECT_FALSE(blktrace_lookup_device(nullptr, path, 259, 78));
	EXPECT_TRUE(blktrace_lookup_device("/some/file", path, 259, 78));
	EXPECT_STREQ(path, "/some/file");
	EXPECT_FALSE(blktrace_lookup_device(std::string(300, 'x').c_str(), path, 1, 1));

	unlink(link.c_str());
	unlink(node.c_str());
	rmdir(sub.c_str());
	rmdir(dir.c_str());
}
