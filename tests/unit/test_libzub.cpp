/*
 * Exercises the core run-state, termination and reset helpers on hand-built job records, without
 * running real I/O. Expected results mostly sit in tables, and a loop feeds each row through the
 * call under test. The termination tests share a fixture that adds a counting fake engine to the
 * job table: zub_terminate_threads acts on the records made by job(), and its effects are read
 * back from their fields, the counter, a semaphore or a forked child's exit status. The reset
 * tests preset counters with nonzero values, so that a cleared value can be told from a kept one.
 */
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include "ioengines.h"
#include "job.h"
#include "job_table.h"
#include "libzub.h"
#include "log.h"
#include "test_util.h"
#include "zub_sem.h"

namespace {

TEST(RunState, NamesFollowTheOrderOfValues)
{
	const char *names[] = { "NOT_CREATED", "CREATED", "INITIALIZED", "RAMP", "SETTING_UP",
				"RUNNING", "PRE_READING", "VERIFYING", "FSYNCING", "FINISHING",
				"EXITED", "REAPED" };
	// Kept in step with names: index, value and name must agree, so a state inserted in the middle
	// shifts the later ones and fails the loop.
	const int values[] = { TD_NOT_CREATED, TD_CREATED, TD_INITIALIZED, TD_RAMP,
			       TD_SETTING_UP, TD_RUNNING, TD_PRE_READING, TD_VERIFYING,
			       TD_FSYNCING, TD_FINISHING, TD_EXITED, TD_REAPED };

	for (int i = 0; i < 12; i++) {
		EXPECT_EQ(values[i], i);
		EXPECT_STREQ(runstate_to_name(i), names[i]);
	}
	// Both ends of the range are tried: 12 is one past REAPED, which is 11, and -1 lies below the
	// first state.
	EXPECT_STREQ(runstate_to_name(12), "invalid");
	EXPECT_STREQ(runstate_to_name(-1), "invalid");
}

TEST(RunState, ChangesAreTracedAndRestored)
{
	struct thread_data *td = static_cast<struct thread_data *>(calloc(1, sizeof(*td)));
	FILE *saved = f_out, *cap = tmpfile();
	uint64_t saved_debug = zub_debug;

	f_out = cap;
	zub_debug = 1ULL << FD_PROCESS;
	td->pid = 42;
	td->runstate = TD_RUNNING;

	int old = td_bump_runstate(td, TD_SETTING_UP);
	EXPECT_EQ(old, TD_RUNNING);
	EXPECT_EQ(td->runstate, TD_SETTING_UP);
	std::string first = stream_contents(cap);
	td_restore_runstate(td, old);
	EXPECT_EQ(td->runstate, TD_RUNNING);
	std::string both = stream_contents(cap);
	// Setting the state the job already has must trace nothing. stream_contents gives the whole
	// text so far, so equal strings mean that no line was added.
	td_set_runstate(td, TD_RUNNING);
	std::string after_same = stream_contents(cap);

	// The text is already copied into strings, so the globals can be put back and the stream
	// closed before it is checked.
	zub_debug = saved_debug;
	f_out = saved;
	fclose(cap);
	free(td);

	EXPECT_NE(first.find("pid=42: runstate RUNNING -> SETTING_UP\n"), std::string::npos) << first;
	EXPECT_NE(both.find("pid=42: runstate SETTING_UP -> RUNNING\n"), std::string::npos) << both;
	EXPECT_EQ(after_same, both);
}

TEST(NameTables, OsAndArch)
{
	EXPECT_STREQ(zub_get_os_string(os_linux), "Linux");
	EXPECT_STREQ(zub_get_os_string(11), "DragonFly");
	// Index 11 holds the last name; past it the lookup gives a null pointer, not a placeholder
	// text, so a caller has to test the result before printing it.
	EXPECT_EQ(zub_get_os_string(12), nullptr);
	EXPECT_EQ(zub_get_os_string(13), nullptr);
	EXPECT_STREQ(zub_get_arch_string(arch_x86_64), "x86-64");
	EXPECT_STREQ(zub_get_arch_string(16), "generic");
	EXPECT_EQ(zub_get_arch_string(17), nullptr);
}

TEST(Fd, NonblockingKeepsTheOldFlags)
{
	int p[2];

	ASSERT_EQ(pipe(p), 0);
	int old = zub_set_fd_nonblocking(p[0], "test");
	// The result holds the flags from before the change: a fresh pipe has O_NONBLOCK clear in old,
	// while a new F_GETFL shows it set.
	EXPECT_EQ(old & O_NONBLOCK, 0);
	EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
	close(p[0]);
	close(p[1]);

	StderrCapture cap;
	// Descriptor -1 makes fetching the flags fail. The name passed in must appear in the message,
	// as it tells the user which caller failed.
	EXPECT_EQ(zub_set_fd_nonblocking(-1, "helper"), -1);
	EXPECT_NE(cap.text().find("zub: helper failed to get file flags: "), std::string::npos);
}

// Global because the engine hook is a plain function pointer with no place for test state; SetUp
// zeroes it for each test.
int engine_terminates;
void fake_terminate(struct thread_data *) { engine_terminates++; }

class Terminate : public JobTable {
protected:
	struct ioengine_ops engine {};
	void SetUp() override
	{
		JobTable::SetUp();
		engine.name = "fake";
		engine.terminate = fake_terminate;
		engine_terminates = 0;
	}
};

TEST_F(Terminate, SelectionByMode)
{
	struct {
		unsigned int group;
		unsigned int mode;
		bool want[3];
	} cases[] = {
		{ (unsigned int)-1, (unsigned int)TERMINATE_GROUP, { true, true, true } },
		{ 1, (unsigned int)TERMINATE_GROUP, { false, false, true } },
		{ 0, (unsigned int)TERMINATE_STONEWALL, { false, true, true } },
		{ 5, (unsigned int)TERMINATE_ALL, { true, true, true } },
		{ 0, (unsigned int)TERMINATE_NONE, { false, false, false } },
	};
	// Two jobs in group 0 and one in group 1, each in a different state. Group -1 matches all
	// groups, and TERMINATE_ALL ignores the group, so 5 still marks all three. TERMINATE_STONEWALL
	// goes by state instead: the initialized job is spared, while the running and finishing ones
	// are marked, even the one in group 1.
	struct thread_data *tds[3] = { job(0), job(0), job(1) };

	tds[0]->runstate = TD_INITIALIZED;
	tds[1]->runstate = TD_RUNNING;
	tds[2]->runstate = TD_FINISHING;
	for (const auto &c : cases) {
		// Marks from the previous row must go first, because a job that is already marked is
		// skipped. The delay of 7 shows whether terminating zeroed it.
		for (auto *td : tds) {
			td->terminate = false;
			td->terminate_time = {};
			td->o.start_delay = 7;
		}
		zub_terminate_threads(c.group, c.mode);
		for (int i = 0; i < 3; i++) {
			SCOPED_TRACE(testing::Message() << "mode " << (int)c.mode << " job " << i);
			EXPECT_EQ(tds[i]->terminate, c.want[i]);
			EXPECT_EQ(tds[i]->o.start_delay, c.want[i] ? 0u : 7u);
			EXPECT_EQ(tds[i]->terminate_time.tv_sec || tds[i]->terminate_time.tv_nsec,
				  c.want[i]);
		}
	}
}

// A second terminate must leave a marked job alone. Stamp, delay and runstate are set so that
// handling it again would show: a new time, a zeroed delay or a call of the engine hook.
TEST_F(Terminate, AlreadyMarkedJobKeepsItsStamp)
{
	struct thread_data *td = job();

	td->terminate = true;
	td->terminate_time = { 1, 2 };
	td->o.start_delay = 9;
	td->runstate = TD_RUNNING;
	td->pid = 1;
	td->io_ops = &engine;
	zub_terminate_threads(-1, TERMINATE_ALL);
	EXPECT_EQ(td->terminate_time.tv_sec, 1);
	EXPECT_EQ(td->o.start_delay, 9u);
	EXPECT_EQ(engine_terminates, 0);
}

/*
 * A child that reports which of SIGTERM and SIGRTMIN reached it first. The
 * test sends SIGRTMIN itself after terminating, so SIGRTMIN alone means the
 * terminate sent nothing.
 */
pid_t signal_reporter(void)
{
	sigset_t set, old;

	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGRTMIN);
	// Blocked before the fork so that the child inherits the mask. A signal that arrives before
	// sigwait then stays pending instead of killing the child.
	sigprocmask(SIG_BLOCK, &set, &old);
	pid_t pid = fork();
	if (pid == 0) {
		int sig = 0;

		// Ends a child that gets neither signal, so the parent's waitpid cannot hang; death by
		// SIGALRM then fails the WIFEXITED check.
		alarm(10);
		sigwait(&set, &sig);
		// The signal number travels back as the exit status. _exit skips the exit handlers and
		// stdio buffers copied from the test process.
		_exit(sig);
	}
	sigprocmask(SIG_SETMASK, &old, nullptr);
	return pid;
}

TEST_F(Terminate, SignalOnlyProcessJobsBeforeRampElseEngineHook)
{
	// SIGTERM is expected only for a process job that has not reached TD_RAMP. From TD_RAMP on,
	// the engine hook is called instead, for threads and processes alike. An initialized thread
	// gets neither, so its row wants SIGRTMIN and 0 calls.
	struct {
		int runstate;
		bool thread;
		int want_sig;
		int want_engine;
	} cases[] = {
		{ TD_CREATED, false, SIGTERM, 0 },
		{ TD_INITIALIZED, false, SIGTERM, 0 },
		{ TD_INITIALIZED, true, SIGRTMIN, 0 },
		{ TD_RAMP, false, SIGRTMIN, 1 },
		{ TD_RUNNING, false, SIGRTMIN, 1 },
		{ TD_RUNNING, true, SIGRTMIN, 1 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "state " << c.runstate << " thread " << c.thread);
		struct thread_data *td = job();

		engine_terminates = 0;
		td->runstate = c.runstate;
		td->o.use_thread = c.thread;
		td->io_ops = &engine;
		td->pid = signal_reporter();
		ASSERT_GT(td->pid, 0);

		zub_terminate_threads(-1, TERMINATE_GROUP);
		EXPECT_TRUE(td->terminate);
		EXPECT_EQ(engine_terminates, c.want_engine);

		kill(td->pid, SIGRTMIN);
		int status = 0;
		ASSERT_EQ(waitpid(td->pid, &status, 0), td->pid);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), c.want_sig);

		// The engine belongs to the fixture, so the record drops its pointer before it is given
		// back.
		td->io_ops = nullptr;
		put_job(td);
	}
}

TEST_F(Terminate, ThreadJobBeforeReleaseIsWokenThroughItsSemaphore)
{
	struct thread_data *td = job(), *running = job();

	td->o.use_thread = 1;
	// Only a placeholder: thread jobs are not sent SIGTERM, so this number is not signalled.
	td->pid = 1;
	td->runstate = TD_INITIALIZED;
	td->sem = zub_sem_init(ZUB_SEM_LOCKED);
	running->o.use_thread = 1;
	running->pid = 1;
	running->runstate = TD_RUNNING;
	running->sem = zub_sem_init(ZUB_SEM_LOCKED);
	ASSERT_TRUE(td->sem && running->sem);

	zub_terminate_threads(-1, TERMINATE_ALL);
	EXPECT_TRUE(td->terminate);
	// The trylock returns false when it takes the semaphore. Both start locked, so false means
	// that terminating raised it and true that it was left as it was.
	EXPECT_FALSE(zub_sem_down_trylock(td->sem)) << "the semaphore was not raised";
	EXPECT_TRUE(zub_sem_down_trylock(running->sem)) << "a released job was woken again";
	zub_sem_remove(td->sem);
	zub_sem_remove(running->sem);
	td->sem = running->sem = nullptr;
}

TEST_F(Terminate, CallerAndUnstartedJobsOnlyGetTheFlag)
{
	struct thread_data *self = job(), *unstarted = job();

	// With the test's own pid the job counts as the caller, so its hook stays uncalled although it
	// is in TD_RUNNING, where another job's hook would run.
	self->pid = getpid();
	self->runstate = TD_RUNNING;
	self->io_ops = &engine;
	unstarted->runstate = TD_NOT_CREATED;
	unstarted->io_ops = &engine;
	zub_terminate_threads(-1, TERMINATE_ALL);
	EXPECT_TRUE(self->terminate);
	EXPECT_TRUE(unstarted->terminate);
	EXPECT_EQ(engine_terminates, 0);
}

TEST_F(Terminate, RunningOrPendingIoJobs)
{
	EXPECT_EQ(zub_running_or_pending_io_threads(), -1);

	struct thread_data *noio = job(), *io = job();
	noio->io_ops_init = 1;
	// Engine flags share td->flags with the job's own, shifted up; the cast widens the value first
	// so that no bit is lost in the shift.
	noio->flags |= (uint64_t)ZUB_NOIO << TD_ENG_FLAG_SHIFT;
	noio->runstate = TD_RUNNING;
	io->runstate = TD_RUNNING;
	EXPECT_EQ(zub_running_or_pending_io_threads(), 1);
	io->runstate = TD_EXITED;
	// The job without I/O is still running but does not count, so the exit of the other one brings
	// the result from 1 to 0.
	EXPECT_EQ(zub_running_or_pending_io_threads(), 0);
	io->io_ops_init = 1;
	io->flags = noio->flags;
	// With both jobs flagged as doing no I/O the answer is -1, as for an empty table, and not 0.
	EXPECT_EQ(zub_running_or_pending_io_threads(), -1);
}

TEST_F(Terminate, ResetStateEmptiesTheJobTable)
{
	struct thread_data *a = job(), *b = job();

	/* The table forgets the records; what they own is given back here. */
	free(a->o.name);
	free(b->o.name);
	groupid = 3;
	done_secs = 5;
	// Read before the reset, so that the check below looks at the segment that was in use while
	// the jobs existed.
	unsigned int seg = cur_segment;
	reset_zub_state();
	EXPECT_EQ(thread_number, 0u);
	EXPECT_EQ(segments[seg].nr_threads, 0);
	EXPECT_EQ(groupid, 0);
	EXPECT_EQ(stat_number, 0u);
	EXPECT_EQ(done_secs, 0u);
}

} // namespace

namespace {

class IoState : public JobTable {};

TEST_F(IoState, ClearKeepsDoneFilesOnlyForASinglePass)
{
	// Done files are kept only when nothing calls for a second pass: no time limit, one loop, no
	// verify, and io_size no larger than size. Size 100 with io_size 200 has to go over the files
	// again, so the count of 3 is cleared; 200 with 100 ends early and keeps it.
	struct {
		uint32_t time_based, loops, do_verify;
		uint64_t size, io_size;
		bool cleared;
	} cases[] = {
		{ 0, 1, 0, 100, 100, false },
		{ 1, 1, 0, 100, 100, true },
		{ 0, 2, 0, 100, 100, true },
		{ 0, 1, 1, 100, 100, true },
		{ 0, 1, 0, 100, 200, true },
		{ 0, 1, 0, 200, 100, false },
	};

	for (const auto &c : cases) {
		struct thread_data *td = job();

		td->o.time_based = c.time_based;
		td->o.loops = c.loops;
		td->o.do_verify = c.do_verify;
		td->o.size = c.size;
		td->o.io_size = c.io_size;
		td->nr_done_files = 3;
		td->zone_bytes = 5;
		td->bytes_done[DDIR_WRITE] = 9;
		td->io_bytes[DDIR_WRITE] = 9;
		// Argument 0 leaves bytes_done at 9, while 1 zeroes it in the second call. zone_bytes is
		// cleared even with 0.
		clear_io_state(td, 0);
		EXPECT_EQ(td->nr_done_files, c.cleared ? 0u : 3u);
		EXPECT_EQ(td->zone_bytes, 0u);
		EXPECT_EQ(td->bytes_done[DDIR_WRITE], 9u);
		clear_io_state(td, 1);
		EXPECT_EQ(td->bytes_done[DDIR_WRITE], 0u);
		/* The totals of the job survive a new pass. */
		EXPECT_EQ(td->io_bytes[DDIR_WRITE], 9u);
		put_job(td);
	}
}

TEST_F(IoState, ResetKeepsTheDistanceToTheNextThinkTime)
{
	struct {
		uint32_t type;
		uint64_t want;
	} cases[] = {
		{ 0, 100 - (3 + 4 + 5) },	/* counted on completion */
		{ 1, 100 - (1 + 1 + 1) },	/* counted on issue */
	};

	for (const auto &c : cases) {
		struct thread_data *td = job();

		td->o.thinktime_blocks = 8;
		td->o.thinktime_blocks_type = c.type;
		// The reset zeroes the block counters, so this mark must drop by the amount they held.
		// Type 0 subtracts the completed blocks, 100 - 12 = 88, and type 1 the issued ones, 100 -
		// 3 = 97.
		td->last_thinktime_blocks = 100;
		for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
			td->io_blocks[i] = 3 + i;
			td->io_issues[i] = 1;
		}
		reset_all_stats(td);
		EXPECT_EQ(td->last_thinktime_blocks, c.want);
		EXPECT_EQ(td->io_blocks[DDIR_TRIM], 0u);
		// All three clocks restart from the one epoch taken in the reset, so later intervals share
		// a base.
		EXPECT_EQ(td->start.tv_sec, td->epoch.tv_sec);
		EXPECT_EQ(td->last_thinktime.tv_nsec, td->epoch.tv_nsec);
		EXPECT_EQ(td->ss.prev_time.tv_nsec, td->epoch.tv_nsec);
		put_job(td);
	}
}

} // namespace
