/*
 * Completion of units: byte and block accounting, latency samples, short
 * transfers, error classes, reaping at depth and draining.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "engine_job.h"
#include "io_u_queue.h"
#include "stat.h"
#include "test_util.h"

using enginetest::Job;
using enginetest::Unit;

namespace {

/* A job with the queues completions return units to, in the running state. */
struct CJob : Job {
	/* the option tables must exist before the job parses its options */
	explicit CJob(const std::vector<std::string> &opts) : Job((enginetest::setup_once(), opts))
	{
		// These are EXPECT and not ASSERT because gtest's ASSERT macros return from the function,
		// which a constructor does not allow. A failed setup step is therefore recorded and the
		// test goes on.
		EXPECT_EQ(parse_ret, 0);
		EXPECT_EQ(td_io_init(td), 0);
		// Both queues start empty, so tests can read io_u_freelist.nr as the number of units
		// completions have given back. The size of 16 is well above the four units that the
		// largest test completes.
		EXPECT_TRUE(io_u_qinit(&td->io_u_freelist, 16, false));
		EXPECT_TRUE(io_u_rinit(&td->io_u_requeues, 16));
		td->runstate = TD_RUNNING;
	}
	~CJob()
	{
		// Tests declare the job before their units, so the units are destroyed first. The free
		// list can still name them here, so this teardown must free just the queues and not touch
		// the units.
		io_u_qexit(&td->io_u_freelist, false);
		io_u_rexit(&td->io_u_requeues);
	}
};

/* The test owns the files, so completions must not drop references to them. */
std::unique_ptr<Unit> unit(struct zub_file *f, enum zub_ddir ddir, unsigned long long off,
			   size_t len)
{
	auto u = std::make_unique<Unit>(f, ddir, off, len, 'a');

	// A plain assignment, so the unit starts with this flag alone. Tests that skip td_io_queue add
	// IO_U_F_FLIGHT with |= to keep it.
	u->io_u.flags = IO_U_F_NO_FILE_PUT;
	return u;
}

/* Issues a unit to a sync engine and completes it as the I/O loop does. */
int issue_sync(struct thread_data *td, Unit *u)
{
	// The order matters: prepare, stamp the start, queue, then complete. A sync engine finishes
	// inside the queue call, hence ZUB_Q_COMPLETED; any other result means that the unit is not
	// ready for io_u_sync_complete.
	EXPECT_EQ(td_io_prep(td, &u->io_u), 0);
	zub_gettime(&u->io_u.start_time, nullptr);
	EXPECT_EQ(td_io_queue(td, &u->io_u), ZUB_Q_COMPLETED);
	return io_u_sync_complete(td, &u->io_u);
}

// Used on whole maps next to a check of one bucket, so a sample that also lands in a wrong bucket
// is noticed.
uint64_t sum(const uint64_t *v, size_t n)
{
	uint64_t s = 0;

	for (size_t i = 0; i < n; i++)
		s += v[i];
	return s;
}

// A latency is counted in one of the three groups only, by its size in nanoseconds, microseconds
// or milliseconds, so this total equals the number of samples marked.
uint64_t lat_bucket_total(const struct thread_stat *ts)
{
	return sum(ts->io_u_lat_n, ZUB_IO_U_LAT_N_NR) + sum(ts->io_u_lat_u, ZUB_IO_U_LAT_U_NR) +
	       sum(ts->io_u_lat_m, ZUB_IO_U_LAT_M_NR);
}

// Two writes of 4096 and one read of 8192 move the same number of bytes each way, so only the
// block and sample counts, 2 against 1, tell units from bytes.
TEST(Completion, AccountsBytesBlocksAndOneLatencySamplePerUnit)
{
	CJob j({ "ioengine=psync", "rw=rw" });
	struct thread_data *td = j.td;
	struct zub_file *f = j.file("f", 64 * 1024);
	auto w1 = unit(f, DDIR_WRITE, 8192, 4096);
	auto w2 = unit(f, DDIR_WRITE, 0, 4096);
	auto r = unit(f, DDIR_READ, 16384, 8192);

	// All ones means that nothing has been written. It has to be in place before the first write,
	// whose offset 8192 then opens the range; the second write at 0 must extend it downwards.
	f->first_write = f->last_write = ~0ULL;
	ASSERT_EQ(issue_sync(td, w1.get()), 0);
	ASSERT_EQ(issue_sync(td, w2.get()), 0);
	ASSERT_EQ(issue_sync(td, r.get()), 0);

	EXPECT_EQ(td->io_bytes[DDIR_WRITE], 8192u);
	EXPECT_EQ(td->io_blocks[DDIR_WRITE], 2u);
	EXPECT_EQ(td->io_bytes[DDIR_READ], 8192u);
	EXPECT_EQ(td->io_blocks[DDIR_READ], 1u);
	EXPECT_EQ(td->this_io_bytes[DDIR_WRITE], 8192u);
	EXPECT_EQ(td->bytes_done[DDIR_WRITE], 8192u);
	EXPECT_EQ(td->bytes_done[DDIR_READ], 8192u);
	EXPECT_EQ(td->io_bytes[DDIR_TRIM], 0u);
	EXPECT_EQ(td->last_ddir_completed, DDIR_READ);

	EXPECT_EQ(td->ts.clat_stat[DDIR_WRITE].samples, 2u);
	EXPECT_EQ(td->ts.clat_stat[DDIR_READ].samples, 1u);
	EXPECT_EQ(td->ts.lat_stat[DDIR_WRITE].samples, 2u);
	EXPECT_EQ(td->ts.lat_stat[DDIR_READ].samples, 1u);
	// Unlike clat_stat and lat_stat, the buckets are not split by direction: two writes and one
	// read give 3.
	EXPECT_EQ(lat_bucket_total(&td->ts), 3u);

	/* the written range covers both writes, and a sync empties it */
	EXPECT_EQ(f->first_write, 0u);
	// The end is exclusive and comes from the first write, 8192 + 4096 = 12288, although the write
	// at offset 0 completed later.
	EXPECT_EQ(f->last_write, 12288u);
	auto s = unit(f, DDIR_SYNC, 0, 0);
	ASSERT_EQ(issue_sync(td, s.get()), 0);
	EXPECT_EQ(f->first_write, ~0ULL);
	EXPECT_EQ(td->ts.sync_stat.samples, 1u);

	/* each completed unit went back to the free list */
	EXPECT_EQ(td->io_u_freelist.nr, 4u);
}

// Of the 4096 bytes asked for at offset 4096, the file has 6000 - 4096 = 1904. The read counts as
// one whole block and as a short unit, and nothing is requeued.
TEST(Completion, ShortReadAtEndOfFileCountsOnlyTheBytesMoved)
{
	CJob j({ "ioengine=psync", "rw=read" });
	struct thread_data *td = j.td;
	struct zub_file *f = j.file("f", 6000);
	auto r = unit(f, DDIR_READ, 4096, 4096);

	// Completion needs the real size to see that the read stopped at the end of the file, 4096 +
	// 1904 = 6000. A short read that stops before the end is requeued, as the next test shows.
	f->real_file_size = 6000;
	ASSERT_EQ(issue_sync(td, r.get()), 0);
	EXPECT_EQ(td->io_bytes[DDIR_READ], 1904u);
	EXPECT_EQ(td->bytes_done[DDIR_READ], 1904u);
	EXPECT_EQ(td->io_blocks[DDIR_READ], 1u);
	EXPECT_EQ(td->ts.short_io_u[DDIR_READ], 1u);
	EXPECT_TRUE(io_u_rempty(&td->io_u_requeues));
}

TEST(Completion, HalfReadIsRequeuedAndTheWholeIsCountedOnce)
{
	CJob j({ "ioengine=psync", "rw=read" });
	struct thread_data *td = j.td;
	struct zub_file *f = j.file("f", 65536);
	auto r = unit(f, DDIR_READ, 8192, 8192);
	// Shared by both completions below, so its bytes_done adds up over the two halves.
	struct io_completion_data icd = {};
	struct io_u *p = &r->io_u;

	f->real_file_size = 65536;
	// The unit never passes through td_io_queue, so the test sets the in-flight state and the
	// bytes left over by hand. A resid of 4096 out of 8192 means that the first half was moved.
	r->io_u.flags |= IO_U_F_FLIGHT;
	r->io_u.resid = 4096;
	io_completed(td, &p, &icd);
	// The cleared pointer tells the caller that the requeue ring now has the unit. The same unit
	// comes back from the ring, moved on by the 4096 bytes done: offset 8192 + 4096 = 12288, with
	// the buffer advanced as far.
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(io_u_rpop(&td->io_u_requeues), &r->io_u);
	EXPECT_EQ(r->io_u.xfer_buflen, 4096u);
	EXPECT_EQ(r->io_u.offset, 12288u);
	EXPECT_EQ((char *) r->io_u.xfer_buf, r->buf.data() + 4096);
	EXPECT_EQ(td->io_blocks[DDIR_READ], 0u);

	// The first completion cleared p, so it is pointed at the unit again. With resid 0 the
	// remaining 4096 bytes are complete, and block and latency are counted only now.
	p = &r->io_u;
	r->io_u.flags |= IO_U_F_FLIGHT;
	r->io_u.resid = 0;
	io_completed(td, &p, &icd);
	EXPECT_EQ(p, &r->io_u);
	EXPECT_EQ(td->io_bytes[DDIR_READ], 8192u);
	EXPECT_EQ(icd.bytes_done[DDIR_READ], 8192u);
	EXPECT_EQ(td->io_blocks[DDIR_READ], 1u);
	EXPECT_EQ(td->ts.clat_stat[DDIR_READ].samples, 1u);
}

TEST(Completion, IgnorableErrorIsCountedAndClearedFatalStopsTheJob)
{
	// The columns are the option, the return value of the completion, the number of errors counted
	// as ignored, and the error left in the job. A nonzero count also marks the case as ignorable
	// in the checks below.
	struct Case {
		const char *coe;
		int ret;
		unsigned int counted;
		int job_error;
	} cases[] = {
		{ "continue_on_error=read", 0, 1, 0 },
		{ "continue_on_error=none", -1, 0, EIO },
		/* the class is the unit's direction: a write policy does not cover a read */
		{ "continue_on_error=write", -1, 0, EIO },
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.coe);
		// A new job for each case, so that error counts and the free list start from zero.
		CJob j({ "ioengine=psync", "rw=read", c.coe });
		struct thread_data *td = j.td;
		struct zub_file *f = j.file("f", 8192);
		auto r = unit(f, DDIR_READ, 0, 4096);

		// No engine runs here: the error is planted in a unit marked as in flight. The offset set
		// below is the one the message must print.
		r->io_u.flags |= IO_U_F_FLIGHT;
		r->io_u.error = EIO;
		r->io_u.offset = 4096;
		Capture cap;
		EXPECT_EQ(io_u_sync_complete(td, &r->io_u), c.ret);
		/* an ignored error is not reported without error_dump */
		const std::string msg = "zub: io_u error on file " + std::string(f->file_name) +
					": Input/output error: read offset=4096, buflen=4096\n";
		EXPECT_EQ(cap.all().find(msg) != std::string::npos, !c.counted) << cap.all();
		EXPECT_EQ(td->total_err_count, c.counted);
		// An ignored error is remembered in first_error and removed from the unit. A fatal one
		// goes to td->error, stays in the unit and leaves first_error at 0.
		EXPECT_EQ(td->first_error, c.counted ? EIO : 0);
		EXPECT_EQ(td->error, c.job_error);
		EXPECT_EQ(r->io_u.error, c.counted ? 0u : (unsigned int) EIO);
		EXPECT_EQ(td->io_bytes[DDIR_READ], 0u);
		EXPECT_EQ(td->io_u_freelist.nr, 1u);
	}
}

/* Null engine at depth 4: units queue until commit and come back from one reap. */
TEST(Completion, QueuedCompleteReapsAtDepth)
{
	CJob j({ "ioengine=null", "rw=write", "iodepth=4", "iodepth_batch=4" });
	struct thread_data *td = j.td;
	struct zub_file *f = j.file("f", 0);
	std::vector<std::unique_ptr<Unit>> us;

	for (int i = 0; i < 4; i++) {
		us.push_back(unit(f, DDIR_WRITE, (unsigned long long) i * 4096, 4096));
		zub_gettime(&us.back()->io_u.start_time, nullptr);
		ASSERT_EQ(td_io_queue(td, &us.back()->io_u), ZUB_Q_QUEUED);
	}
	td_io_commit(td);
	// Units count as in flight only after the commit. The reap asks for at least 1 and gets all 4,
	// since the minimum is no upper limit.
	EXPECT_EQ(td->io_u_in_flight, 4u);
	EXPECT_EQ(io_u_queued_complete(td, 1), 4);
	EXPECT_EQ(td->io_u_in_flight, 0u);
	EXPECT_EQ(td->io_blocks[DDIR_WRITE], 4u);
	EXPECT_EQ(td->bytes_done[DDIR_WRITE], 16384u);
	EXPECT_EQ(td->ts.clat_stat[DDIR_WRITE].samples, 4u);
	EXPECT_EQ(td->ts.slat_stat[DDIR_WRITE].samples, 4u);
	EXPECT_EQ(td->io_u_freelist.nr, 4u);
	/* one complete batch of four: bucket 1-4 */
	EXPECT_EQ(td->ts.io_u_complete[1], 1u);
	/* nothing left: a poll gives 0 */
	EXPECT_EQ(io_u_queued_complete(td, 0), 0);
}

// Three units stay below the batch of 4 and no commit is made here, so io_u_quiesce has to commit
// them itself before it can wait for them.
TEST(Completion, QuiesceCommitsAndDrainsEverythingInFlight)
{
	CJob j({ "ioengine=null", "rw=read", "iodepth=4", "iodepth_batch=4" });
	struct thread_data *td = j.td;
	struct zub_file *f = j.file("f", 0);
	std::vector<std::unique_ptr<Unit>> us;

	for (int i = 0; i < 3; i++) {
		us.push_back(unit(f, DDIR_READ, (unsigned long long) i * 4096, 4096));
		ASSERT_EQ(td_io_queue(td, &us.back()->io_u), ZUB_Q_QUEUED);
	}
	EXPECT_EQ(td->io_u_queued, 3u);
	EXPECT_EQ(io_u_quiesce(td), 3);
	EXPECT_EQ(td->io_u_queued, 0u);
	EXPECT_EQ(td->io_u_in_flight, 0u);
	EXPECT_EQ(td->io_blocks[DDIR_READ], 3u);
	for (auto &u : us)
		EXPECT_FALSE(u->io_u.flags & IO_U_F_FLIGHT);
	/* nothing in flight: nothing completed, no error */
	EXPECT_EQ(io_u_quiesce(td), 0);
}

TEST(Completion, SubmitCompleteAndDepthMaps)
{
	CJob j({ "ioengine=null" });
	struct thread_data *td = j.td;
	// Batch buckets include their upper end: 4 falls in bucket 1 and 5 in bucket 2, 16 in 3 and 17
	// in 4.
	const struct { unsigned int nr, bucket; } batches[] = {
		{ 0, 0 }, { 1, 1 }, { 4, 1 }, { 5, 2 }, { 16, 3 }, { 17, 4 }, { 64, 5 }, { 65, 6 },
	};
	// Depth buckets include their lower end: 15 falls in bucket 3 and 16 in bucket 4. Depth 0
	// lands in the last bucket together with 64.
	const struct { unsigned int depth, bucket; } depths[] = {
		{ 0, 6 }, { 1, 0 }, { 3, 1 }, { 4, 2 }, { 15, 3 }, { 16, 4 }, { 63, 5 }, { 64, 6 },
	};

	for (const auto &b : batches) {
		// Only the submit map is cleared in each round. The complete map and both totals run on,
		// so bucket 1 ends at 2, from the batches of 1 and 4, and the empty batch is counted in
		// the totals too.
		memset(td->ts.io_u_submit, 0, sizeof(td->ts.io_u_submit));
		io_u_mark_submit(td, b.nr);
		io_u_mark_complete(td, b.nr);
		EXPECT_EQ(td->ts.io_u_submit[b.bucket], 1u) << b.nr;
		EXPECT_EQ(sum(td->ts.io_u_submit, 7), 1u) << b.nr;
	}
	EXPECT_EQ(td->ts.total_submit, ZUB_ARRAY_SIZE(batches));
	EXPECT_EQ(td->ts.total_complete, ZUB_ARRAY_SIZE(batches));
	EXPECT_EQ(td->ts.io_u_complete[1], 2u);

	for (const auto &d : depths) {
		memset(td->ts.io_u_map, 0, sizeof(td->ts.io_u_map));
		td->cur_depth = d.depth;
		// The bucket follows from cur_depth, while the argument is the amount added to it, hence 3
		// and not 1.
		io_u_mark_depth(td, 3);
		EXPECT_EQ(td->ts.io_u_map[d.bucket], 3u) << d.depth;
		EXPECT_EQ(sum(td->ts.io_u_map, 7), 3u) << d.depth;
	}
}

TEST(Completion, LatencyBuckets)
{
	CJob j({ "ioengine=null" });
	struct thread_stat *ts = &j.td->ts;
	// The group pointers refer to the live counters in ts. Each group takes over at a factor of
	// 1000: 999 ns is still in the first, 1000 ns opens the second, and 2000000000 ns, or 2000 ms,
	// reaches the open-ended last bucket.
	const struct {
		uint64_t nsec;
		const uint64_t *group;
		unsigned int bucket;
	} cases[] = {
		{ 0, ts->io_u_lat_n, 0 },	  { 1, ts->io_u_lat_n, 0 },
		{ 2, ts->io_u_lat_n, 1 },	  { 999, ts->io_u_lat_n, 9 },
		{ 1000, ts->io_u_lat_u, 0 },	  { 2000, ts->io_u_lat_u, 1 },
		{ 999999, ts->io_u_lat_u, 9 },	  { 1000000, ts->io_u_lat_m, 0 },
		{ 1999999999, ts->io_u_lat_m, 10 }, { 2000000000, ts->io_u_lat_m, 11 },
		{ 100000000000ULL, ts->io_u_lat_m, 11 },
	};

	for (const auto &c : cases) {
		// Some cases share a bucket, such as 0 and 1, so the check is on the increase and not on
		// the value.
		const uint64_t before = c.group[c.bucket];

		io_u_mark_latency(j.td, c.nsec);
		EXPECT_EQ(c.group[c.bucket], before + 1) << c.nsec;
	}
	EXPECT_EQ(lat_bucket_total(ts), ZUB_ARRAY_SIZE(cases));
}

TEST(Completion, DirectionNamesInMessages)
{
	EXPECT_STREQ(io_ddir_name(DDIR_READ), "read");
	EXPECT_STREQ(io_ddir_name(DDIR_SYNC_FILE_RANGE), "sync_file_range");
	EXPECT_STREQ(io_ddir_name(DDIR_SYNCFS), "syncfs");
	EXPECT_STREQ(io_ddir_name(DDIR_WAIT), "wait");
	// DDIR_INVAL and the end marker DDIR_LAST name no direction, yet both must give a printable
	// string.
	EXPECT_STREQ(io_ddir_name(DDIR_INVAL), "invalid");
	EXPECT_STREQ(io_ddir_name(DDIR_LAST), "invalid");
}

} /* namespace */

namespace {

/* With every window on target the depth doubles from 1 up to iodepth; a failed window halves back. */
TEST(Completion, LatencyTargetSearchDoublesUntilAWindowFails)
{
	CJob j({ "ioengine=null", "rw=read", "iodepth=32", "latency_target=10ms" });
	struct thread_data *td = j.td;
	std::vector<unsigned int> seen;

	// With a window of no length, each lat_target_check can close one at once and the test need
	// not wait.
	td->o.latency_window = 0;
	lat_target_init(td);
	EXPECT_EQ(td->latency_qd, 1u);
	EXPECT_EQ(td->latency_qd_high, 32u);
	for (int i = 0; i < 5; i++) {
		// Ten more completed units with latency_failed still at 0 make a window in which all were
		// on target.
		td->io_blocks[DDIR_READ] += 10;
		lat_target_check(td);
		seen.push_back(td->latency_qd);
	}
	EXPECT_EQ(seen, (std::vector<unsigned int>{ 2, 4, 8, 16, 32 }));

	/* every unit of the window missed the target */
	td->io_blocks[DDIR_READ] += 10;
	td->latency_failed = 10;
	lat_target_check(td);
	EXPECT_EQ(td->latency_qd_high, 32u);
	// The new depth is halfway between 16, the last depth that passed, and 32, the one that
	// failed: (16 + 32) / 2 = 24. The failure count is reset so that the next window starts clean.
	EXPECT_EQ(td->latency_qd, 24u);
	EXPECT_EQ(td->latency_failed, 0u);

	/* a window without completions counts as below target */
	lat_target_check(td);
	EXPECT_LT(td->latency_qd, 24u);
	EXPECT_FALSE(td->done);
}

} /* namespace */
