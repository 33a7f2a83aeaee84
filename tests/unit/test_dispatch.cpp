#include <gtest/gtest.h>

#include <cerrno>
#include <linux/seccomp.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>

#include "engine_job.h"
#include "log.h"
#include "test_util.h"

using namespace enginetest;

namespace {

class Dispatch : public testing::Test {
protected:
	static void SetUpTestSuite() { setup_once(); }
};

/* Error stream of the logging functions, captured while it lives. */
class ErrCapture {
public:
	ErrCapture() : f_(tmpfile()), saved_(f_err) { f_err = f_; }
	~ErrCapture()
	{
		f_err = saved_;
		fclose(f_);
	}
	std::string text() { return stream_contents(f_); }

private:
	FILE *f_;
	FILE *saved_;
};

/* An engine whose answers the test chooses. */
struct Fake {
	enum zub_q_status answer = ZUB_Q_COMPLETED;
	int commit_ret = 0;
	int getevents_ret = 0;
	int init_ret = 0;
	int commits = 0;
	int getevents_calls = 0;
	int closes = 0;
} fake;

enum zub_q_status fake_queue(struct thread_data *, struct io_u *) { return fake.answer; }
int fake_commit(struct thread_data *)
{
	fake.commits++;
	return fake.commit_ret;
}
int fake_getevents(struct thread_data *, unsigned int, unsigned int, const struct timespec *)
{
	fake.getevents_calls++;
	return fake.getevents_ret;
}
struct io_u *fake_event(struct thread_data *, int) { return nullptr; }
int fake_init(struct thread_data *) { return fake.init_ret; }
int fake_open(struct thread_data *, struct zub_file *) { return 0; }
int fake_close(struct thread_data *, struct zub_file *)
{
	fake.closes++;
	return 0;
}

struct ioengine_ops fake_sync_ops()
{
	struct ioengine_ops ops = {};

	ops.name = "fake";
	ops.version = ZUB_IOOPS_VERSION;
	ops.flags = ZUB_SYNCIO;
	ops.init = fake_init;
	ops.queue = fake_queue;
	ops.open_file = fake_open;
	ops.close_file = fake_close;
	return ops;
}

struct ioengine_ops fake_async_ops()
{
	struct ioengine_ops ops = fake_sync_ops();

	ops.flags = 0;
	ops.commit = fake_commit;
	ops.getevents = fake_getevents;
	ops.event = fake_event;
	return ops;
}

/*
 * A job of the null engine with a file opened through the dispatch layer:
 * the engine opens nothing, so the file counts as open with no descriptor.
 */
std::unique_ptr<Job> null_job(unsigned int depth, std::vector<std::string> extra = {})
{
	std::vector<std::string> opts = { "ioengine=null", "rw=randrw",
					  "iodepth=" + std::to_string(depth),
					  "iodepth_batch=" + std::to_string(depth) };
	opts.insert(opts.end(), extra.begin(), extra.end());
	auto job = std::make_unique<Job>(opts);

	EXPECT_EQ(job->parse_ret, 0);
	EXPECT_EQ(td_io_init(job->td), 0);
	EXPECT_EQ(add_file(job->td, "nullfile", 0, 1), 0);
	EXPECT_EQ(td_io_open_file(job->td, job->td->files[0]), 0);
	return job;
}

} /* namespace */

TEST_F(Dispatch, NullEngineOpensNothingAndCompletesAtDepthOne)
{
	auto job = null_job(1);
	struct thread_data *td = job->td;
	struct zub_file *f = td->files[0];
	Unit u(f, DDIR_WRITE, 4096, 4096, 'q');

	EXPECT_EQ(f->fd, -1);
	EXPECT_TRUE(zub_file_flag(f, ZUB_FILE_open));
	EXPECT_EQ(td->nr_open_files, 1u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(td_io_queue(td, &u.io_u), ZUB_Q_COMPLETED);
		u.io_u.flags &= ~IO_U_F_FLIGHT;
	}
	EXPECT_EQ(u.io_u.error, 0u);
	EXPECT_EQ(u.io_u.resid, 0u);
	EXPECT_EQ(u.buf, std::string(4096, 'q'));
	EXPECT_EQ(td->io_issues[DDIR_WRITE], 3u);
	EXPECT_EQ(td->ts.total_io_u[DDIR_WRITE], 3u);
}

/* Eight units queue, one commit hands them over, one reap returns them in order. */
TEST_F(Dispatch, NullEngineFakeQueueAtDepthEight)
{
	auto job = null_job(8);
	struct thread_data *td = job->td;
	std::vector<std::unique_ptr<Unit>> units;

	for (unsigned int i = 0; i < 9; i++)
		units.push_back(std::make_unique<Unit>(td->files[0], DDIR_READ, i * 4096ULL, 4096));
	for (unsigned int i = 0; i < 7; i++)
		ASSERT_EQ(td_io_queue(td, &units[i]->io_u), ZUB_Q_QUEUED);
	EXPECT_EQ(td->io_u_queued, 7u);
	/* the eighth fills the batch and commits it */
	ASSERT_EQ(td_io_queue(td, &units[7]->io_u), ZUB_Q_QUEUED);
	EXPECT_EQ(td->io_u_queued, 0u);
	EXPECT_EQ(td->io_u_in_flight, 8u);

	/* a committed batch not yet reaped keeps new units out */
	EXPECT_EQ(td_io_queue(td, &units[8]->io_u), ZUB_Q_BUSY);
	EXPECT_EQ(units[8]->io_u.flags & IO_U_F_FLIGHT, 0u);
	EXPECT_EQ(td_io_getevents(td, 0, 8, nullptr), 0);

	ASSERT_EQ(td_io_getevents(td, 1, 8, nullptr), 8);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(td->io_ops->event(td, i), &units[i]->io_u) << i;
	EXPECT_EQ(td->io_u_in_flight, 0u);
	EXPECT_EQ(td->ts.total_submit, 1u);
	EXPECT_EQ(td->ts.io_u_submit[2], 1u);	/* a batch of 8 */
	/* the engine stamped the batch with one reading of the clock */
	EXPECT_TRUE(units[0]->io_u.issue_time.tv_sec || units[0]->io_u.issue_time.tv_nsec);
	EXPECT_EQ(units[0]->io_u.issue_time.tv_nsec, units[7]->io_u.issue_time.tv_nsec);
	EXPECT_EQ(td_io_queue(td, &units[8]->io_u), ZUB_Q_QUEUED);
}

/*
 * The last units of a job, queued short of a batch, are committed by the
 * reap that waits for them: they are counted in flight before they are
 * taken off again, so none is left counted and none is reaped twice.
 */
TEST_F(Dispatch, ReapThatCommitsCountsTheBatchInFlight)
{
	auto job = null_job(8);
	struct thread_data *td = job->td;
	std::vector<std::unique_ptr<Unit>> units;

	for (unsigned int i = 0; i < 5; i++) {
		units.push_back(std::make_unique<Unit>(td->files[0], DDIR_READ, i * 4096ULL, 4096));
		ASSERT_EQ(td_io_queue(td, &units.back()->io_u), ZUB_Q_QUEUED);
	}
	EXPECT_EQ(td->io_u_queued, 5u);
	EXPECT_EQ(td->io_u_in_flight, 0u);

	ASSERT_EQ(td_io_getevents(td, 5, 8, nullptr), 5);
	EXPECT_EQ(td->io_u_queued, 0u);
	EXPECT_EQ(td->io_u_in_flight, 0u);
	EXPECT_EQ(td->ts.io_u_map[3], 5u);	/* counted once, at the depth of 8 */
}

TEST_F(Dispatch, NullEngineSkipsIssueTimesWithoutStatistics)
{
	auto job = null_job(2, { "disable_clat=1", "disable_slat=1", "disable_bw_measurement=1" });
	struct thread_data *td = job->td;
	Unit a(td->files[0], DDIR_READ, 0, 512), b(td->files[0], DDIR_READ, 512, 512);

	ASSERT_EQ(td_io_queue(td, &a.io_u), ZUB_Q_QUEUED);
	ASSERT_EQ(td_io_queue(td, &b.io_u), ZUB_Q_QUEUED);
	ASSERT_EQ(td_io_getevents(td, 1, 2, nullptr), 2);
	for (Unit *u : { &a, &b }) {
		EXPECT_EQ(u->io_u.issue_time.tv_sec, 0);
		EXPECT_EQ(u->io_u.issue_time.tv_nsec, 0);
	}
}

/*
 * Each job keeps its own depth mode in its copy of the engine flags; the
 * shared record is never changed, so jobs of other depths are not affected.
 */
TEST_F(Dispatch, NullEngineModeIsPerJob)
{
	auto shallow = null_job(1);
	const int record_flags = shallow->td->io_ops->flags;
	auto deep = null_job(4);

	EXPECT_EQ(deep->td->io_ops, shallow->td->io_ops);
	EXPECT_EQ(deep->td->io_ops->flags, record_flags);
	EXPECT_EQ(record_flags & (ZUB_SYNCIO | ZUB_ASYNCIO_SETS_ISSUE_TIME), 0);
	EXPECT_TRUE(td_ioengine_flagged(shallow->td, ZUB_SYNCIO));
	EXPECT_FALSE(td_ioengine_flagged(shallow->td, ZUB_ASYNCIO_SETS_ISSUE_TIME));
	EXPECT_FALSE(td_ioengine_flagged(deep->td, ZUB_SYNCIO));
	EXPECT_TRUE(td_ioengine_flagged(deep->td, ZUB_ASYNCIO_SETS_ISSUE_TIME));
	EXPECT_TRUE(td_ioengine_flagged(deep->td, ZUB_DISKLESSIO));
	/* the private state lives with each job */
	EXPECT_NE(shallow->td->io_ops_data, deep->td->io_ops_data);
}

/*
 * The null engine's per-unit road makes no system call: run in a child
 * that the kernel kills on any call but read, write and exit.
 */
TEST_F(Dispatch, NullEngineMakesNoSystemCalls)
{
	for (unsigned int depth : { 1u, 8u }) {
		auto job = null_job(depth, { "disable_clat=1", "disable_slat=1",
					     "disable_bw_measurement=1" });
		struct thread_data *td = job->td;
		std::vector<std::unique_ptr<Unit>> units;

		for (unsigned int i = 0; i < 16; i++)
			units.push_back(std::make_unique<Unit>(td->files[0], i & 1 ? DDIR_WRITE : DDIR_READ,
							       i * 4096ULL, 4096));
		fflush(nullptr);
		pid_t pid = fork();

		ASSERT_GE(pid, 0);
		if (pid == 0) {
			int bad = 0;

			if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0)
				syscall(SYS_exit, 2);
			for (auto &u : units) {
				enum zub_q_status r;

				while ((r = td_io_queue(td, &u->io_u)) == ZUB_Q_BUSY) {
					u->io_u.flags &= ~IO_U_F_FLIGHT;
					td_io_commit(td);
					if (td_io_getevents(td, 1, depth, nullptr) < 0)
						bad = 1;
				}
				if (r != ZUB_Q_COMPLETED && r != ZUB_Q_QUEUED)
					bad = 1;
			}
			td_io_commit(td);
			td_io_getevents(td, 1, depth, nullptr);
			syscall(SYS_exit, bad);
		}
		int status = 0;

		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status)) << "depth " << depth << " killed by signal "
					       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
		EXPECT_EQ(WEXITSTATUS(status), 0) << "depth " << depth;
	}
}

/* Issue counters, the in-flight flag and what BUSY gives back. */
TEST_F(Dispatch, QueueBookkeeping)
{
	struct ioengine_ops ops = fake_sync_ops();
	Job job({ "ioengine=null", "rw=randrw" });
	struct thread_data *td = job.td;
	struct zub_file *f = job.file("acct", 0);
	Unit w(f, DDIR_WRITE, 0, 8192), vr(f, DDIR_READ, 0, 512);

	td->io_ops = &ops;
	td_set_ioengine_flags(td);

	fake.answer = ZUB_Q_COMPLETED;
	ASSERT_EQ(td_io_queue(td, &w.io_u), ZUB_Q_COMPLETED);
	EXPECT_TRUE(w.io_u.flags & IO_U_F_FLIGHT);
	EXPECT_EQ(td->io_issues[DDIR_WRITE], 1u);
	EXPECT_EQ(td->io_issue_bytes[DDIR_WRITE], 8192u);
	EXPECT_EQ(td->rate_io_issue_bytes[DDIR_WRITE], 8192u);
	EXPECT_EQ(td->last_ddir_issued, DDIR_WRITE);
	/* an engine without commit counts one submission and completion per unit */
	EXPECT_EQ(td->ts.total_submit, 1u);
	EXPECT_EQ(td->ts.total_complete, 1u);
	/* the synchronous engine's unit was stamped before the call */
	EXPECT_TRUE(w.io_u.issue_time.tv_sec || w.io_u.issue_time.tv_nsec);

	w.io_u.flags &= ~IO_U_F_FLIGHT;
	fake.answer = ZUB_Q_BUSY;
	ASSERT_EQ(td_io_queue(td, &w.io_u), ZUB_Q_BUSY);
	EXPECT_EQ(w.io_u.flags & IO_U_F_FLIGHT, 0u);
	EXPECT_EQ(td->io_issues[DDIR_WRITE], 1u);
	EXPECT_EQ(td->io_issue_bytes[DDIR_WRITE], 8192u);
	EXPECT_EQ(td->rate_io_issue_bytes[DDIR_WRITE], 8192u);

	/* a verify read counts toward the rate only */
	vr.io_u.flags = IO_U_F_VER_LIST;
	fake.answer = ZUB_Q_COMPLETED;
	ASSERT_EQ(td_io_queue(td, &vr.io_u), ZUB_Q_COMPLETED);
	EXPECT_EQ(td->io_issues[DDIR_READ], 0u);
	EXPECT_EQ(td->rate_io_issue_bytes[DDIR_READ], 512u);

	/* a sync-type unit is counted in the sync slot, whichever kind it is */
	Unit ds(f, DDIR_DATASYNC, 0, 0);
	ASSERT_EQ(td_io_queue(td, &ds.io_u), ZUB_Q_COMPLETED);
	EXPECT_EQ(td->ts.total_io_u[DDIR_SYNC], 1u);
	EXPECT_EQ(td->ts.short_io_u[0], 0u);
	td->io_ops = nullptr;
}

/* An asynchronous engine's batch is committed every iodepth_batch units. */
TEST_F(Dispatch, AsyncBatchCommitsAndReaping)
{
	struct ioengine_ops ops = fake_async_ops();
	Job job({ "ioengine=null", "rw=read", "iodepth=8", "iodepth_batch=4" });
	struct thread_data *td = job.td;
	struct zub_file *f = job.file("batch", 0);
	std::vector<std::unique_ptr<Unit>> units;

	td->io_ops = &ops;
	td_set_ioengine_flags(td);
	fake = Fake();
	fake.answer = ZUB_Q_QUEUED;
	for (unsigned int i = 0; i < 8; i++) {
		units.push_back(std::make_unique<Unit>(f, DDIR_READ, i * 512ULL, 512));
		ASSERT_EQ(td_io_queue(td, &units.back()->io_u), ZUB_Q_QUEUED);
		EXPECT_EQ(fake.commits, (int) (i + 1) / 4) << i;
	}
	EXPECT_EQ(td->io_u_in_flight, 8u);
	/* stamped after the call: the engine does not stamp itself */
	EXPECT_TRUE(units[0]->io_u.issue_time.tv_sec || units[0]->io_u.issue_time.tv_nsec);

	fake.getevents_ret = 8;
	EXPECT_EQ(td_io_getevents(td, 1, 8, nullptr), 8);
	EXPECT_EQ(td->io_u_in_flight, 0u);

	/* nothing in flight and no minimum: no engine call at all */
	td->cur_depth = 0;
	fake = Fake();
	EXPECT_EQ(td_io_getevents(td, 0, 8, nullptr), 0);
	EXPECT_EQ(fake.getevents_calls + fake.commits, 0);

	/* failures of commit and getevents become the job's error */
	td->cur_depth = 8;
	fake.getevents_ret = -EIO;
	EXPECT_EQ(td_io_getevents(td, 0, 8, nullptr), -EIO);
	EXPECT_EQ(td->error, EIO);
	EXPECT_NE(strstr(td->verror, "func=get_events"), nullptr);
	td->io_ops = nullptr;
}

TEST_F(Dispatch, CommitFailureIsRecorded)
{
	struct ioengine_ops ops = fake_async_ops();
	Job job({ "ioengine=null", "rw=read", "iodepth=4", "iodepth_batch=4" });
	struct thread_data *td = job.td;
	Unit u(job.file("c", 0), DDIR_READ, 0, 512);

	td->io_ops = &ops;
	td_set_ioengine_flags(td);
	fake = Fake();
	fake.answer = ZUB_Q_QUEUED;
	fake.commit_ret = -EAGAIN;
	ASSERT_EQ(td_io_queue(td, &u.io_u), ZUB_Q_QUEUED);
	td_io_commit(td);
	EXPECT_EQ(fake.commits, 1);
	EXPECT_EQ(td->error, EAGAIN);
	EXPECT_NE(strstr(td->verror, "func=io commit"), nullptr);
	td->io_ops = nullptr;
}

TEST_F(Dispatch, InitFailureIsReportedAndRecorded)
{
	const struct {
		unsigned int depth;
		const char *message;
	} cases[] = {
		{ 1, "zub: io engine fake init failed.\n" },
		{ 4, "zub: io engine fake init failed. Perhaps try reducing io depth?\n" },
	};

	for (const auto &c : cases) {
		struct ioengine_ops ops = fake_sync_ops();
		Job job({ "ioengine=null", "iodepth=" + std::to_string(c.depth) });
		ErrCapture cap;

		job.td->io_ops = &ops;
		fake = Fake();
		fake.init_ret = ENOMEM;
		EXPECT_EQ(td_io_init(job.td), ENOMEM);
		EXPECT_EQ(job.td->error, ENOMEM);
		EXPECT_EQ(job.td->io_ops_init, 0);
		EXPECT_EQ(cap.text(), c.message);
		job.td->io_ops = nullptr;
	}
}

/* Opening again a file marked closing only takes it back; a pipe refuses random I/O. */
TEST_F(Dispatch, OpenFileTakesBackAndRefusesRandomPipes)
{
	struct ioengine_ops ops = fake_sync_ops();
	Job job({ "ioengine=null", "rw=randread" });
	struct thread_data *td = job.td;
	struct zub_file *f = alloc_new_file(td);

	td->io_ops = &ops;
	fake = Fake();
	zub_file_set_flag(f, ZUB_FILE_open | ZUB_FILE_closing);
	EXPECT_EQ(td_io_open_file(td, f), 0);
	EXPECT_FALSE(zub_file_flag(f, ZUB_FILE_closing));
	EXPECT_EQ(td->nr_open_files, 0u);

	/* a failure after the engine opened the file leaves it closed and uncounted */
	struct zub_file *p = alloc_new_file(td);
	p->filetype = ZUB_TYPE_PIPE;
	{
		ErrCapture cap;

		EXPECT_EQ(td_io_open_file(td, p), 1);
		EXPECT_EQ(cap.text(), "zub: can't seek on pipes (no random io)\n");
	}
	EXPECT_EQ(fake.closes, 1);
	EXPECT_FALSE(zub_file_flag(p, ZUB_FILE_open));
	EXPECT_EQ(p->references, 0);
	EXPECT_EQ(td->nr_open_files, 0u);

	/* the last reference dropped closes the file */
	p->filetype = ZUB_TYPE_FILE;
	ASSERT_EQ(td_io_open_file(td, p), 0);
	EXPECT_EQ(td->nr_open_files, 1u);
	EXPECT_EQ(td_io_close_file(td, p), 0);
	EXPECT_EQ(fake.closes, 2);
	EXPECT_FALSE(zub_file_flag(p, ZUB_FILE_open));
	EXPECT_EQ(td->nr_open_files, 0u);
	zub_file_free(f);
	zub_file_free(p);
	td->io_ops = nullptr;
}

TEST_F(Dispatch, UnlinkWithoutEngineOperationRemovesTheFile)
{
	struct ioengine_ops ops = fake_sync_ops();
	Job job({ "ioengine=null" });
	struct zub_file *f = job.file("gone", 16);

	job.td->io_ops = &ops;
	EXPECT_EQ(td_io_unlink_file(job.td, f), 0);
	EXPECT_NE(access(f->file_name, F_OK), 0);
	EXPECT_EQ(td_io_unlink_file(job.td, f), ENOENT);
	EXPECT_EQ(td_io_get_file_size(job.td, f), 0);
	job.td->io_ops = nullptr;
}

using DispatchDeathTest = Dispatch;

TEST_F(DispatchDeathTest, QueueAssertions)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const struct {
		const char *rw;
		enum zub_ddir ddir;
		unsigned int flags;
		const char *message;
	} cases[] = {
		{ "read", DDIR_WRITE, 0,
		  "!\\(io_u->ddir == DDIR_WRITE && !td_write\\(td\\)\\) && "
		  "!\\(io_u->ddir == DDIR_TRIM && !\\(td_trim\\(td\\) \\|\\| td->trim_verify\\)\\)" },
		{ "write", DDIR_TRIM, 0, "td_trim" },
		{ "read", DDIR_READ, IO_U_F_FLIGHT, "\\(io_u->flags & IO_U_F_FLIGHT\\) == 0" },
	};

	for (const auto &c : cases) {
		auto job = null_job(1, { std::string("rw=") + c.rw });
		Unit u(job->td->files[0], c.ddir, 0, 512);

		u.io_u.flags = c.flags;
		EXPECT_DEATH(
			{
				job->remove_files();
				td_io_queue(job->td, &u.io_u);
			},
			c.message)
			<< c.rw;
	}
}
