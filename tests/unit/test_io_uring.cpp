/*
 * The io_uring engine driven through the dispatch layer on real files: data
 * lands and reads back under every way of addressing buffers and files,
 * short reads, syncs, trims that the kernel refuses to run asynchronously,
 * and the options refused when the job starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "engine_job.h"
#include "test_util.h"

using namespace enginetest;

namespace {

class IoUring : public testing::Test {
protected:
	static void SetUpTestSuite() { setup_once(); }
};

/*
 * A job with its ring set up: one unit per depth slot (the engine knows a
 * unit by its index), and files opened through the engine once the ring
 * exists, as the core opens them.
 */
struct Ring {
	std::unique_ptr<Job> job;
	std::vector<std::unique_ptr<Unit>> units;
	std::vector<struct zub_file *> files;

	Ring(const std::vector<std::string> &opts, unsigned int depth,
	     const std::vector<size_t> &file_sizes, size_t bs = 4096)
	{
		std::vector<std::string> all = { "ioengine=io_uring", "rw=rw",
						 "iodepth=" + std::to_string(depth),
						 "nrfiles=" + std::to_string(file_sizes.size()),
						 "openfiles=" + std::to_string(file_sizes.size()),
						 "bsrange=" + std::to_string(bs) + "-" + std::to_string(bs) };

		all.insert(all.end(), opts.begin(), opts.end());
		job = std::make_unique<Job>(all);
		EXPECT_EQ(job->parse_ret, 0);
		init_ret = td_io_init(job->td);
		if (init_ret)
			return;
		for (size_t i = 0; i < file_sizes.size(); i++) {
			struct zub_file *f = job->file(("f" + std::to_string(i)).c_str(),
						       file_sizes[i]);

			/* the engine opens it itself */
			close(f->fd);
			f->fd = -1;
			files.push_back(f);
		}
		for (unsigned int i = 0; i < depth; i++) {
			units.push_back(std::make_unique<Unit>(files[0], DDIR_READ, 0, bs));
			units.back()->io_u.index = i;
			EXPECT_EQ(job->td->io_ops->io_u_init(job->td, &units.back()->io_u), 0);
		}
		post_ret = job->td->io_ops->post_init(job->td);
		for (struct zub_file *f : files)
			EXPECT_EQ(job->td->io_ops->open_file(job->td, f), 0);
	}

	~Ring()
	{
		if (!init_ret)
			for (auto &u : units)
				job->td->io_ops->io_u_free(job->td, &u->io_u);
		for (struct zub_file *f : files)
			if (f->fd >= 0)
				job->td->io_ops->close_file(job->td, f);
	}

	/* Unit i, made ready for another transfer. */
	Unit *use(unsigned int i, struct zub_file *f, enum zub_ddir ddir, unsigned long long off,
		  size_t len, char fill = 0)
	{
		Unit *u = units[i].get();

		u->buf.assign(u->buf.size(), fill);
		u->io_u.file = f;
		u->io_u.ddir = ddir;
		u->io_u.offset = off;
		u->io_u.buflen = u->io_u.xfer_buflen = len;
		u->io_u.xfer_buf = u->buf.data();
		u->io_u.error = 0;
		u->io_u.resid = 0;
		u->io_u.flags = 0;
		return u;
	}

	/* Issues the units, then reaps until nothing is in flight. */
	void run_all(const std::vector<Unit *> &list)
	{
		struct thread_data *td = job->td;

		run(td, list);
		while (td->io_u_in_flight)
			ASSERT_GT(reap(td, 1), 0);
	}

	int init_ret = 0;
	int post_ret = 0;
};

std::string opts_text(const std::vector<std::string> &opts)
{
	std::string s;

	for (const auto &o : opts)
		s += o + " ";
	return s;
}

} /* namespace */

/*
 * Blocks written out of order land at their offsets and read back through
 * the ring, for each way of addressing buffers (vectors, plain, registered)
 * and files (descriptor, registered), with and without a kernel submission
 * thread, at depths that fill the ring and that leave slots unused.
 */
TEST_F(IoUring, WritesLandAtTheirOffsetsAndReadBack)
{
	const std::vector<std::vector<std::string>> option_sets = {
		{},
		{ "nonvectored=0" },
		{ "nonvectored=1" },
		{ "fixedbufs" },
		{ "registerfiles" },
		{ "fixedbufs", "registerfiles", "nonvectored=1" },
		{ "sqthread_poll" },
		{ "force_async=2" },
	};
	const unsigned long long offsets[] = { 28672, 0, 8192, 4096, 20480, 12288, 24576, 16384 };
	const size_t bs = 4096, nr = 8;

	for (const auto &opts : option_sets) {
		for (unsigned int depth : { 1u, 3u, 8u }) {
			SCOPED_TRACE(opts_text(opts) + "depth " + std::to_string(depth));
			std::vector<std::string> all = opts;
			all.push_back("iodepth_batch=" + std::to_string(depth));
			Ring ring(all, depth, { nr * bs });
			ASSERT_EQ(ring.init_ret, 0);
			ASSERT_EQ(ring.post_ret, 0);
			struct zub_file *f = ring.files[0];
			std::string want(nr * bs, '\xee');

			for (size_t i = 0; i < nr; i += depth) {
				std::vector<Unit *> batch;

				for (size_t j = i; j < std::min(nr, i + depth); j++) {
					batch.push_back(ring.use((unsigned int) (j - i), f, DDIR_WRITE,
								 offsets[j], bs, (char) ('a' + j)));
					want.replace(offsets[j], bs, bs, (char) ('a' + j));
				}
				ring.run_all(batch);
				for (Unit *u : batch)
					EXPECT_EQ(u->io_u.error + u->io_u.resid, 0u);
			}
			EXPECT_EQ(contents(f), want);

			for (size_t i = 0; i < nr; i += depth) {
				std::vector<Unit *> batch;

				for (size_t j = i; j < std::min(nr, i + depth); j++)
					batch.push_back(ring.use((unsigned int) (j - i), f, DDIR_READ,
								 offsets[nr - 1 - j], bs));
				ring.run_all(batch);
				for (size_t j = i; j < std::min(nr, i + depth); j++)
					EXPECT_EQ(batch[j - i]->buf,
						  std::string(bs, (char) ('a' + nr - 1 - j))) << j;
			}
			EXPECT_EQ(ring.job->td->error, 0);
		}
	}
}

/* Two registered files are told apart by their registered index. */
TEST_F(IoUring, RegisteredFilesAreAddressedByIndex)
{
	Ring ring({ "registerfiles" }, 2, { 4096, 4096 });
	ASSERT_EQ(ring.post_ret, 0);

	ring.run_all({ ring.use(0, ring.files[0], DDIR_WRITE, 0, 4096, '0'),
		       ring.use(1, ring.files[1], DDIR_WRITE, 0, 4096, '1') });
	EXPECT_EQ(contents(ring.files[0]), std::string(4096, '0'));
	EXPECT_EQ(contents(ring.files[1]), std::string(4096, '1'));
}

/* A read past the end completes with the missing bytes in resid and no error. */
TEST_F(IoUring, ShortReadAtEndOfFileSetsResid)
{
	const struct {
		unsigned long long offset;
		unsigned long long resid;
	} cases[] = {
		{ 4096, 2192 },	/* 1904 bytes left in a 6000-byte file */
		{ 8192, 4096 },	/* at end of file nothing moves */
	};

	for (const char *fixed : { "fixedbufs=0", "fixedbufs" }) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(fixed) + " at " + std::to_string(c.offset));
			Ring ring({ fixed }, 1, { 6000 });
			ASSERT_EQ(ring.post_ret, 0);
			Unit *u = ring.use(0, ring.files[0], DDIR_READ, c.offset, 4096);

			ring.run_all({ u });
			EXPECT_EQ(u->io_u.error, 0u);
			EXPECT_EQ(u->io_u.resid, c.resid);
			EXPECT_EQ(u->buf.substr(0, 4096 - c.resid), std::string(4096 - c.resid, '\xee'));
		}
	}
}

/*
 * Syncs go through the ring; a syncfs waits (BUSY) while anything is queued
 * and then completes inside queue.
 */
TEST_F(IoUring, SyncsThroughTheRingAndSyncfsAlone)
{
	Ring ring({ "iodepth_batch=4" }, 4, { 8192 });
	ASSERT_EQ(ring.post_ret, 0);
	struct thread_data *td = ring.job->td;
	struct zub_file *f = ring.files[0];

	ring.run_all({ ring.use(0, f, DDIR_WRITE, 0, 4096, 'w'), ring.use(1, f, DDIR_SYNC, 0, 0),
		       ring.use(2, f, DDIR_DATASYNC, 0, 0) });
	for (unsigned int i = 0; i < 3; i++)
		EXPECT_EQ(ring.units[i]->io_u.error, 0u) << i;

	Unit *w = ring.use(0, f, DDIR_WRITE, 4096, 4096, 'x');
	Unit *s = ring.use(1, f, DDIR_SYNCFS, 0, 0);
	ASSERT_EQ(td_io_prep(td, &w->io_u), 0);
	ASSERT_EQ(td_io_queue(td, &w->io_u), ZUB_Q_QUEUED);
	ASSERT_EQ(td_io_prep(td, &s->io_u), 0);
	EXPECT_EQ(td_io_queue(td, &s->io_u), ZUB_Q_BUSY);
	td_io_commit(td);
	EXPECT_EQ(reap(td, 1), 1);
	ASSERT_EQ(td_io_prep(td, &s->io_u), 0);
	EXPECT_EQ(td_io_queue(td, &s->io_u), ZUB_Q_COMPLETED);
	EXPECT_EQ(s->io_u.error, 0u);
}

/*
 * A trim the kernel will not run asynchronously (a regular file has no
 * discard command) is run again synchronously at once, and so is every
 * later trim of the job: it is never counted as done without being done.
 */
TEST_F(IoUring, FailedAsyncTrimRunsSynchronously)
{
	Ring ring({ "rw=randtrim" }, 2, { 8192 });
	ASSERT_EQ(ring.post_ret, 0);
	struct thread_data *td = ring.job->td;
	Unit *t = ring.use(0, ring.files[0], DDIR_TRIM, 0, 4096);

	ring.run_all({ t });
	/* the synchronous form's own answer on a regular file */
	EXPECT_EQ(t->io_u.error, (unsigned int) ENOTTY);
	EXPECT_TRUE(td_ioengine_flagged(td, ZUB_ASYNCIO_SYNC_TRIM));
	/* the shared record is left alone */
	EXPECT_FALSE(td->io_ops->flags & ZUB_ASYNCIO_SYNC_TRIM);

	t = ring.use(1, ring.files[0], DDIR_TRIM, 4096, 4096);
	ASSERT_EQ(td_io_prep(td, &t->io_u), 0);
	EXPECT_EQ(td_io_queue(td, &t->io_u), ZUB_Q_COMPLETED);
	EXPECT_EQ(t->io_u.error, (unsigned int) ENOTTY);
}

/* Options the engine cannot serve stop the job when the engine starts, with the reason. */
TEST_F(IoUring, InitRefusesWhatItCannotServe)
{
	const struct {
		std::vector<std::string> opts;
		const char *message;
	} cases[] = {
		{ { "registerfiles", "nrfiles=2", "openfiles=1" },
		  "registered files require nr_files to be identical to open_files" },
		{ { "sqthread_poll", "nrfiles=2", "openfiles=1" },
		  "registered files require nr_files to be identical to open_files" },
		{ { "md_per_io_size=64", "apptag_mask=0xff" },
		  "io_uring with metadata requires an apptag_mask of 0xffff" },
		{ { "cmdprio_percentage=10", "cmdprio_bssplit=4k/10" },
		  "cmdprio_percentage and cmdprio_bssplit options are mutually exclusive" },
		{ { "ioengine=io_uring_cmd", "nowait=1" },
		  "nowait is not supported by passthrough commands" },
		{ { "ioengine=io_uring_cmd", "cmdprio_percentage=10" },
		  "passthrough commands take no I/O priority" },
		{ { "ioengine=io_uring_cmd", "verify=crc32c", "verify_mode=compare" },
		  "verify_mode=compare needs verify=pattern" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(opts_text(c.opts));
		std::vector<std::string> opts = { "ioengine=io_uring", "rw=read" };
		opts.insert(opts.end(), c.opts.begin(), c.opts.end());
		Job job(opts);
		ASSERT_EQ(job.parse_ret, 0);
		StderrCapture err;

		EXPECT_NE(td_io_init(job.td), 0);
		EXPECT_NE(err.text().find(c.message), std::string::npos);
	}
}
