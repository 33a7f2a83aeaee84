#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "engine_job.h"

using namespace enginetest;

/* Linux values; older C libraries lack the newer names. */
#ifndef RWF_ATOMIC
#define RWF_ATOMIC	0x00000040
#endif
#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE	0x00000080
#endif

namespace {

class Engines : public testing::Test {
protected:
	static void SetUpTestSuite() { setup_once(); }
};

const char *const sync_engines[] = { "sync", "psync", "vsync", "pvsync", "pvsync2" };

std::unique_ptr<Job> start(const char *engine, const char *rw, unsigned int depth,
			   std::vector<std::string> extra = {})
{
	std::vector<std::string> opts = { std::string("ioengine=") + engine,
					  std::string("rw=") + rw,
					  "iodepth=" + std::to_string(depth),
					  /* commit when the depth is full, so vectors can grow */
					  "iodepth_batch=" + std::to_string(depth) };
	opts.insert(opts.end(), extra.begin(), extra.end());
	auto job = std::make_unique<Job>(opts);

	EXPECT_EQ(job->parse_ret, 0) << engine;
	EXPECT_EQ(td_io_init(job->td), 0) << engine;
	return job;
}

} /* namespace */

/*
 * Blocks written out of order (so "sync" must seek and "vsync" must split
 * its vectors) land where their offsets say, and read back through the
 * engine as written.
 */
TEST_F(Engines, WritesLandAtTheirOffsetsAndReadBack)
{
	const unsigned long long offsets[] = { 8192, 0, 4096, 12288, 16384, 20480 };
	const size_t bs = 4096;

	for (const char *engine : sync_engines) {
		SCOPED_TRACE(engine);
		auto job = start(engine, "rw", 4);
		struct zub_file *f = job->file("data", 6 * bs);
		std::vector<std::unique_ptr<Unit>> writes, reads;
		std::vector<Unit *> w, r;

		for (unsigned int i = 0; i < 6; i++) {
			writes.push_back(std::make_unique<Unit>(f, DDIR_WRITE, offsets[i], bs,
								(char) ('a' + i)));
			w.push_back(writes.back().get());
		}
		run(job->td, w);

		std::string want(6 * bs, '\0');
		for (unsigned int i = 0; i < 6; i++) {
			want.replace(offsets[i], bs, bs, (char) ('a' + i));
			EXPECT_EQ(writes[i]->io_u.error, 0u);
			EXPECT_EQ(writes[i]->io_u.resid, 0u);
		}
		EXPECT_EQ(contents(f), want);

		for (unsigned int i = 0; i < 6; i++) {
			reads.push_back(std::make_unique<Unit>(f, DDIR_READ, offsets[5 - i], bs));
			r.push_back(reads.back().get());
		}
		run(job->td, r);
		for (unsigned int i = 0; i < 6; i++)
			EXPECT_EQ(reads[i]->buf, std::string(bs, (char) ('a' + 5 - i))) << i;
		EXPECT_EQ(job->td->error, 0);
	}
}

/* A read past the end completes with the missing bytes in resid and no error. */
TEST_F(Engines, ShortReadAtEndOfFileSetsResid)
{
	const struct {
		unsigned long long offset;
		unsigned long long resid;
	} cases[] = {
		{ 4096, 2192 },	/* 1904 bytes left in a 6000-byte file */
		{ 8192, 4096 },	/* at end of file nothing moves */
	};

	for (const char *engine : sync_engines) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(engine) + " at " + std::to_string(c.offset));
			auto job = start(engine, "read", 1);
			struct zub_file *f = job->file("short", 6000);
			Unit u(f, DDIR_READ, c.offset, 4096);

			run(job->td, { &u });
			EXPECT_EQ(u.io_u.error, 0u);
			EXPECT_EQ(u.io_u.resid, c.resid);
			EXPECT_EQ(job->td->error, 0);
			if (c.resid < 4096) {
				EXPECT_EQ(u.buf.substr(0, 4096 - c.resid),
					  std::string(4096 - c.resid, '\xee'));
			}
		}
	}
}

/* One vectored call short of its total: the bytes go to the units in vector order. */
TEST_F(Engines, VsyncShortVectorSplitsTheBytesInOrder)
{
	auto job = start("vsync", "read", 4);
	struct zub_file *f = job->file("short", 6000);
	Unit a(f, DDIR_READ, 0, 4096), b(f, DDIR_READ, 4096, 4096), c(f, DDIR_READ, 8192, 4096);

	run(job->td, { &a, &b, &c });
	EXPECT_EQ(a.io_u.resid, 0u);
	EXPECT_EQ(b.io_u.resid, 2192u);
	EXPECT_EQ(c.io_u.resid, 4096u);
	EXPECT_EQ(a.io_u.error + b.io_u.error + c.io_u.error, 0u);
	/* the three units went out in one submission */
	EXPECT_EQ(job->td->ts.total_submit, 1u);
	EXPECT_EQ(job->td->ts.io_u_submit[1], 1u);
}

/*
 * Contiguous same-file units merge into one call; a unit that does not
 * continue them (another file, a gap, the other direction) waits with BUSY
 * until the pending vector is committed.
 */
TEST_F(Engines, VsyncMergesOnlyUnitsThatContinueTheVector)
{
	auto job = start("vsync", "rw", 8);
	struct thread_data *td = job->td;
	struct zub_file *f = job->file("one", 32768), *g = job->file("two", 32768);
	Unit u0(f, DDIR_WRITE, 0, 4096, 'x'), u1(f, DDIR_WRITE, 4096, 4096, 'y'),
		u2(f, DDIR_WRITE, 8192, 4096, 'z');
	Unit other_file(g, DDIR_WRITE, 12288, 4096), gap(f, DDIR_WRITE, 16384, 4096),
		other_dir(f, DDIR_READ, 12288, 4096);

	for (Unit *u : { &u0, &u1, &u2 })
		ASSERT_EQ(td_io_queue(td, &u->io_u), ZUB_Q_QUEUED);
	for (Unit *u : { &other_file, &gap, &other_dir }) {
		EXPECT_EQ(td_io_queue(td, &u->io_u), ZUB_Q_BUSY);
		u->io_u.flags = 0;
	}
	td_io_commit(td);
	EXPECT_EQ(reap(td, 1), 3);
	EXPECT_EQ(td->ts.total_submit, 1u);
	EXPECT_EQ(contents(f).substr(0, 12288),
		  std::string(4096, 'x') + std::string(4096, 'y') + std::string(4096, 'z'));
	EXPECT_EQ(td_io_queue(td, &other_file.io_u), ZUB_Q_QUEUED);
}

/* A transfer on a descriptor that is not open fails the unit, not the call. */
TEST_F(Engines, BadDescriptorGivesTheUnitAnError)
{
	for (const char *engine : sync_engines) {
		SCOPED_TRACE(engine);
		auto job = start(engine, "read", 1);
		struct zub_file *f = job->file("bad", 4096);
		Unit u(f, DDIR_READ, 0, 4096);

		close(f->fd);
		f->fd = 1000;	/* above anything the test opens */
		f->engine_pos = 0;
		ASSERT_EQ(td_io_prep(job->td, &u.io_u), 0);
		enum zub_q_status r = td_io_queue(job->td, &u.io_u);

		if (r == ZUB_Q_QUEUED) {
			/* the vectored engine meets the bad descriptor at commit */
			td_io_commit(job->td);
			EXPECT_EQ(reap(job->td, 1), 1);
		} else {
			EXPECT_EQ(r, ZUB_Q_COMPLETED);
			EXPECT_EQ(u.io_u.error, (unsigned int) EBADF);
		}
		EXPECT_EQ(job->td->error, EBADF);
		f->fd = -1;
	}
}

/* A seek that fails fails the preparation, and the unknown position forces the next seek. */
TEST_F(Engines, SyncFailedSeekFailsPrep)
{
	auto job = start("sync", "read", 1);
	struct zub_file *f = job->file("seek", 4096);
	Unit u(f, DDIR_READ, 0, 4096);
	int p[2];

	ASSERT_EQ(pipe(p), 0);
	close(f->fd);
	f->fd = p[0];
	f->engine_pos = 4096;
	EXPECT_EQ(td_io_prep(job->td, &u.io_u), 1);
	EXPECT_EQ(job->td->error, ESPIPE);
	EXPECT_NE(strstr(job->td->verror, "func=lseek"), nullptr);
	EXPECT_EQ(f->engine_pos, ~0ULL);
	close(p[1]);
}

/* pvsync2's options parse within their limits and are refused outside them. */
TEST_F(Engines, Pvsync2OptionsAcceptedAndRefused)
{
	const struct {
		const char *opt;
		bool ok;
	} cases[] = {
		{ "hipri", true },
		{ "hipri_percentage=0", true },
		{ "hipri_percentage=100", true },
		{ "hipri_percentage=101", false },
		{ "uncached=1", true },
		{ "nowait=1", true },
		{ "nowait=maybe", false },
	};

	for (const auto &c : cases) {
		Job job({ "ioengine=pvsync2", "rw=read", c.opt });

		EXPECT_EQ(job.parse_ret == 0, c.ok) << c.opt;
	}
}

/*
 * The per-call flags the engine passes, checked against what this kernel
 * says to the same flags on the same kind of file: RWF_ATOMIC goes with
 * writes only, RWF_DONTCACHE only without direct I/O, RWF_HIPRI never at
 * a percentage of 0.
 */
TEST_F(Engines, Pvsync2PassesTheFlagsItsOptionsAsk)
{
	auto probe = [](int fd, bool write, int flags) {
		char buf[4096] = {};
		struct iovec iov = { buf, sizeof(buf) };
		ssize_t r = write ? pwritev2(fd, &iov, 1, 0, flags) : preadv2(fd, &iov, 1, 0, flags);

		return r < 0 ? (unsigned int) errno : 0u;
	};
	const struct {
		std::vector<std::string> opts;
		enum zub_ddir ddir;
		int flags;	/* what the engine must pass */
	} cases[] = {
		{ { "atomic=1", "rw=write" }, DDIR_WRITE, RWF_ATOMIC },
		{ { "atomic=1", "rw=read" }, DDIR_READ, 0 },
		{ { "uncached=1", "rw=write" }, DDIR_WRITE, RWF_DONTCACHE },
		{ { "uncached=1", "direct=1", "rw=write" }, DDIR_WRITE, 0 },
		{ { "nowait=1", "rw=read" }, DDIR_READ, RWF_NOWAIT },
		{ { "hipri", "hipri_percentage=0", "rw=write" }, DDIR_WRITE, 0 },
		{ { "hipri", "rw=read" }, DDIR_READ, RWF_HIPRI },
	};

	for (const auto &c : cases) {
		std::vector<std::string> opts = { "ioengine=pvsync2" };
		opts.insert(opts.end(), c.opts.begin(), c.opts.end());
		Job job(opts);
		std::string trace;

		for (const auto &o : c.opts)
			trace += o + " ";
		SCOPED_TRACE(trace);
		ASSERT_EQ(job.parse_ret, 0);
		ASSERT_EQ(td_io_init(job.td), 0);
		/* direct=1 only steers the flags here: the test's descriptor is buffered */
		struct zub_file *f = job.file("flags", 4096);
		Unit u(f, c.ddir, 0, 4096);
		const unsigned int want = probe(f->fd, c.ddir == DDIR_WRITE, c.flags);

		run(job.td, { &u });
		EXPECT_EQ(u.io_u.error, want);
	}
}

/* The engines open, size and close files with the core's generic operations. */
TEST_F(Engines, FilesOpenAndCloseThroughTheDispatchLayer)
{
	for (const char *engine : sync_engines) {
		SCOPED_TRACE(engine);
		auto job = start(engine, "write", 1);
		struct thread_data *td = job->td;
		struct zub_file *f = job->file("opened", 8192);

		close(f->fd);
		f->fd = -1;
		zub_file_clear_flag(f, ZUB_FILE_open);
		f->real_file_size = 0;
		ASSERT_EQ(td_io_get_file_size(td, f), 0);
		EXPECT_EQ(f->real_file_size, 8192u);
		ASSERT_EQ(td_io_open_file(td, f), 0);
		EXPECT_GE(f->fd, 0);
		EXPECT_EQ(td->nr_open_files, 1u);

		Unit u(f, DDIR_WRITE, 4096, 4096, 'o');
		run(td, { &u });
		EXPECT_EQ(td->error, 0);
		EXPECT_EQ(contents(f).substr(4096), std::string(4096, 'o'));

		EXPECT_EQ(td_io_close_file(td, f), 0);
		EXPECT_EQ(f->fd, -1);
		EXPECT_FALSE(zub_file_flag(f, ZUB_FILE_open));
		EXPECT_EQ(f->engine_pos, 0u);
		EXPECT_EQ(td->nr_open_files, 0u);
	}
}
