/*
 * The job runner, the body of one job, and the I/O loop of a job's phases.
 *
 * The runner (parent) creates jobs one at a time, waits for each to reach
 * INITIALIZED, releases a whole batch together and reaps the finished ones.
 * Each job sets itself up, loops over I/O and verify phases, and tears down
 * in a fixed order.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <numa.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "backend.h"
#include "cgroup.h"
#include "client.h"
#include "compiler.h"
#include "dedupe.h"
#include "diskutil.h"
#include "file.h"
#include "flow.h"
#include "gettime.h"
#include "helper_thread.h"
#include "idletime.h"
#include "init.h"
#include "io_loop.h"
#include "io_u.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "iolog.h"
#include "lib/getrusage.h"
#include "lib/memalign.h"
#include "lib/output_buffer.h"
#include "libzub.h"
#include "log.h"
#include "memory.h"
#include "options-cb.h"
#include "options.h"
#include "profile.h"
#include "pshared.h"
#include "ramp.h"
#include "rate-submit.h"
#include "rate.h"
#include "runner_copy.h"
#include "server.h"
#include "smalloc.h"
#include "stat.h"
#include "steadystate.h"
#include "verify.h"
#include "zone-dist.h"
#include "zub.h"
#include "zub_sem.h"
#include "zub_time.h"

// Carries a run from zub_backend through run_threads, which starts each job in thread_main, to
// reap_threads, which collects how it ended. Runner and jobs meet in the shared job records:
// runstate shows progress, terminate asks for a stop, td->sem releases a job and startup_sem
// confirms its set-up. Inside a job, keep_running decides whether another pass of do_io and, where
// asked, do_verify follows. Errors stay in td->error until the runner turns them into exit_value.
// The runner's handler for terminating signals leaves the heavy work to handle_pending_signal, so
// the loops that wait on jobs have to keep calling that.
#define td_verror(td, err, func) zub_job_error((td), (err), (func), nullptr, "backend", __LINE__)

// Created locked. A job raises it once when it has reached INITIALIZED, and the runner takes it
// once after creating that job, which is what keeps creation to one job at a time.
static struct zub_sem *startup_sem;
/* Lock-free, so the signal handler may set it. */
static std::atomic<int> exit_value;
// Set when a created job does not confirm its start in time. It ends the start loop, cuts the wait
// for the batch short and keeps zub_backend from printing final statistics for an incomplete run.
static std::atomic<bool> zub_abort;
static bool is_local_backend;
// Taken from smalloc like the units that have to be in shared memory. It stays null if that
// allocation fails, and zub_backend then skips both its set-up and its clean-up.
static struct flist_head *cgroup_list;
static struct io_log *agg_io_log[DDIR_RWDIR_CNT];
static unsigned int nr_process, nr_thread;

/* The job this process runs, in a forked job process; null in the parent. */
static struct thread_data *volatile self_job;

// What a new job needs to find itself, passed on the heap. thread_main frees it first thing. After
// a fork the runner frees its own copy too, as the address spaces are separate; after
// pthread_create there is one copy and the job owns it, unless the creation failed.
struct fork_data {
	struct thread_data *td;
	struct sk_out *sk_out;
};

// In this mode workers issue and complete the units, so do_io skips its own submission and reaping
// and waits for them with offload_flush instead.
static inline bool offloaded(const struct thread_data *td)
{
	return td->o.io_submit_mode == IO_MODE_OFFLOAD;
}

/* ---- Signals and triggers ---- */

/* The terminating signal caught, for the runner's loops to act on; 0 = none. */
static volatile sig_atomic_t pending_signal;

/* An interim report asked for with SIGUSR1. */
static volatile sig_atomic_t status_requested;

/* The job whose files the runner itself is setting up (serialised layout), or none. */
static struct thread_data *volatile serial_setup_td;

// Only the latest signal is remembered, which is enough because each leads to the same full stop.
// Jobs that already exist are left to handle_pending_signal, apart from the one being laid out.
static void sig_int(int sig)
{
	struct thread_data *td;

	pending_signal = sig;
	/*
	 * Jobs not created yet have nobody to wake: marking them here lets a
	 * file layout in progress stop now instead of at the start loop.
	 */
	for_each_td(td) {
		if (td->runstate == TD_NOT_CREATED && !td->terminate)
			zub_mark_td_terminate(td);
	}
	/* That job is past NOT_CREATED already, and its layout checks its own mark. */
	td = serial_setup_td;
	if (td && !td->terminate)
		zub_mark_td_terminate(td);
}

/*
 * What a terminating signal asks for, done outside the handler: logging and
 * waking jobs take locks and allocate, which a handler must not.
 */
static void handle_pending_signal(void)
{
	const int sig = pending_signal;

	if (status_requested) {
		status_requested = 0;
		__show_running_run_stats();
	}
	// With no job segments there is nobody to stop, so the signal stays pending.
	if (!sig || !nr_segments)
		return;
	// Cleared before the work below, so a signal that arrives during it is kept for the next call.
	pending_signal = 0;
	if (is_backend) {
		zub_server_got_signal(sig);
	} else {
		log_info("\nzub: terminating on signal %d\n", sig);
		log_info_flush();
		// Assigned, not added: a run stopped by a signal starts again from 128, and reap_job still
		// adds one for each job reaped with an error afterwards.
		exit_value = 128;
	}
	zub_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
}

/*
 * A job process stops only itself: the runner tells each job separately,
 * and a handler that stopped every job would reach into the others.
 */
static void sig_job_term(int)
{
	struct thread_data *td = self_job;

	if (td)
		zub_mark_td_terminate(td);
}

/* The runner's process id, for job processes to tell when it is gone. */
static pid_t runner_pid;

/*
 * A job process whose runner is gone has nobody to release, reap or report
 * it: it stops as if told to. The kernel clears the request when the
 * credentials change, so it is made again after a switch of user.
 */
static void watch_runner(struct thread_data *td)
{
	if (td->o.use_thread)
		return;
	// The signal has to land in sig_job_term, which the child installs before it calls this. The
	// inherited sig_int would merely record it for runner loops that a job process never reaches.
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	/* gone between the fork and the request: no signal will come */
	if (getppid() != runner_pid)
		zub_mark_td_terminate(td);
}

static void sig_show_status(int)
{
	/* A one-byte write to the helper's pipe is safe here; without a helper the runner reports. */
	if (!helper_should_exit())
		show_running_run_stats();
	else
		status_requested = 1;
}

static void set_sig_handler(int sig, void (*handler)(int))
{
	struct sigaction act = {};

	sigemptyset(&act.sa_mask);
	// Restartable system calls resume after the handler instead of failing with EINTR, so a job's
	// I/O is not broken off by a request for a report.
	act.sa_flags = SA_RESTART;
	act.sa_handler = handler;
	sigaction(sig, &act, nullptr);
}

static void set_sig_handlers(void)
{
	set_sig_handler(SIGINT, sig_int);
	set_sig_handler(SIGTERM, sig_int);
	set_sig_handler(SIGUSR1, sig_show_status);
	// Writing to a closed connection raises SIGPIPE, which by default ends the process at once. In
	// server mode it is treated as a request to stop, so the jobs are wound down.
	if (is_backend)
		set_sig_handler(SIGPIPE, sig_int);
}

// Replaces the two handlers a forked job inherits from the runner. The SIGUSR1 handler is left as
// inherited, and thread jobs never come here because they share the runner's handlers.
static void set_job_sig_handlers(void)
{
	set_sig_handler(SIGINT, sig_job_term);
	set_sig_handler(SIGTERM, sig_job_term);
}

/*
 * Runs cmd through the shell as the user wrote it. With out_fd >= 0 its
 * output goes there. -1 when the shell could not be run, else its status.
 */
static int run_shell(const char *cmd, int out_fd)
{
	pid_t pid = fork();
	int status;

	if (pid < 0)
		return -1;
	if (!pid) {
		if (out_fd >= 0) {
			dup2(out_fd, STDOUT_FILENO);
			dup2(out_fd, STDERR_FILENO);
		}
		execl("/bin/sh", "sh", "-c", cmd, (char *)nullptr);
		// _exit skips the exit handlers and the buffered output that the child inherited from its
		// parent.
		_exit(127);
	}
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	// 127 is what the child returns when execl fails and also what sh returns for a command it
	// cannot find, so both count as not run. Anything else goes back as the raw wait status: a
	// command that exits with 1 gives 256, not 1.
	if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
		return -1;
	return status;
}

// No command counts as success. Otherwise the result is that of run_shell: -1 or a raw wait
// status.
int exec_trigger(const char *cmd)
{
	int ret;

	if (!cmd || !cmd[0])
		return 0;
	ret = run_shell(cmd, -1);
	if (ret == -1)
		log_err("zub: failed executing %s trigger\n", cmd);
	return ret;
}

void check_trigger_file(void)
{
	struct stat sb;

	// Removing the file makes one appearance fire once; while it cannot be removed, each later
	// poll fires again. The timeout is disarmed by zeroing it for the same reason.
	if (trigger_file && !stat(trigger_file, &sb)) {
		if (unlink(trigger_file) < 0)
			log_err("zub: failed to unlink %s: %s\n", trigger_file, strerror(errno));
	} else if (trigger_timeout && time_since_genesis() >= trigger_timeout) {
		trigger_timeout = 0;
	} else {
		return;
	}

	if (nr_clients) {
		zub_clients_send_trigger(trigger_remote_cmd);
	} else {
		// The verify state is saved before the jobs are told to stop, and the command runs last,
		// so whatever it does to the machine finds the state already written.
		verify_save_state(-1);
		zub_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
		exec_trigger(trigger_cmd);
	}
}

/* ---- Pre-run and post-run commands ---- */

static int exec_string(struct thread_data *td, const char *cmd, const char *mode)
{
	const char *name = td->o.name ? td->o.name : "";
	char outname[PATH_MAX], suffix[32];
	int fd, ret;

	snprintf(suffix, sizeof(suffix), ".%s.txt", mode);
	job_output_name(outname, sizeof(outname), name, suffix);
	job_note("%s : Saving output of %s in %s\n", name, mode, outname);
	// O_NOFOLLOW makes the open fail if the last part of the name is a symbolic link. O_CLOEXEC
	// does not hurt the redirection: dup2 clears it on the copies, so the command gets only stdout
	// and stderr and not this descriptor as well.
	fd = open(outname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0) {
		log_err("zub: exec of cmd <%s> failed\n", cmd);
		return -1;
	}
	ret = run_shell(cmd, fd);
	close(fd);
	if (ret == -1)
		log_err("zub: exec of cmd <%s> failed\n", cmd);
	return ret;
}

/* ---- I/O loop ---- */

static inline void check_update_rusage(struct thread_data *td)
{
	// Answers a request for fresh usage figures: the asker sets the flag, the job takes the sample
	// itself and then raises rusage_sem. The job's loops call this again and again because the
	// asker gets no answer until the job passes here.
	if (td->update_rusage) {
		td->update_rusage = 0;
		update_rusage_stat(td);
		zub_sem_up(td->rusage_sem);
	}
}

// An overlap with a unit in flight gives the same answer as an engine with no room, so the callers
// need no separate path for it. At a depth of 1 or less there is no other unit to collide with and
// the scan is skipped.
static enum zub_q_status io_u_submit(struct thread_data *td, struct io_u *io_u)
{
	if (td->o.serialize_overlap && td->cur_depth > 1 && in_flight_overlap(&td->io_u_all, io_u))
		return ZUB_Q_BUSY;
	return td_io_queue(td, io_u);
}

static int wait_for_completions(struct thread_data *td, struct timespec *time)
{
	// Taken before anything is reaped, because the drain loop below depends on whether the queue
	// was full on entry.
	const bool full = queue_full(td);
	int min_evts, ret;

	if (td->flags & TD_F_REGROW_LOGS)
		return io_u_quiesce(td);

	// Never asks for more events than are in flight: with a minimum of 8 and 3 units out it waits
	// for 3. Asking for 8 would wait for completions that cannot come.
	min_evts = (int)(td->o.iodepth_batch_complete_min < td->cur_depth ?
			 td->o.iodepth_batch_complete_min : td->cur_depth);
	// A full queue has to free at least one slot, and a configured minimum of 0 is also turned
	// into a wait for one event.
	if ((full && !min_evts) || !td->o.iodepth_batch_complete_min)
		min_evts = 1;
	if (time && should_check_rate(td))
		zub_gettime(time, nullptr);

	// A full queue is drained down to iodepth_low rather than by one batch. With a depth of 32 and
	// a low mark of 16, the loop reaps until at most 16 units remain; a queue that was not full is
	// reaped once.
	do {
		ret = io_u_queued_complete(td, min_evts);
		if (ret < 0)
			break;
	} while (full && td->cur_depth > td->o.iodepth_low);

	return ret;
}

// Sends one sync through the job's engine and waits for it. True means failure, including when no
// free unit is left to carry it. The file must already be open.
bool zub_io_sync(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir)
{
	struct io_u *io_u = __get_io_u(td);
	enum zub_q_status q;

	if (!io_u)
		return true;
	io_u->ddir = ddir;
	io_u->file = f;
	// The caller holds the file, so completing this unit must not drop a file reference the unit
	// never took.
	io_u_set_flags(td, io_u, IO_U_F_NO_FILE_PUT);
	if (td_io_prep(td, io_u)) {
		put_io_u(td, io_u);
		return true;
	}

requeue:
	q = td_io_queue(td, io_u);
	switch (q) {
	// The engine may be holding queued work back; committing it lets completions make room before
	// the same unit is tried again.
	case ZUB_Q_BUSY:
		td_io_commit(td);
		goto requeue;
	case ZUB_Q_QUEUED:
		td_io_commit(td);
		return io_u_queued_complete(td, 1) < 0;
	case ZUB_Q_COMPLETED:
		if (io_u->error) {
			td_verror(td, (int)io_u->error, "td_io_queue");
			clear_io_u(td, io_u);
			return true;
		}
		return io_u_sync_complete(td, io_u) < 0;
	}
	return true;
}

// Syncs a file that may be closed by opening it just for that, and leaves an already open one
// open. Nonzero means that the open, the sync or the close failed.
static int zub_file_fsync(struct thread_data *td, struct zub_file *f)
{
	int ret, ret2;

	if (zub_file_flag(f, ZUB_FILE_open))
		return zub_io_sync(td, f, DDIR_SYNC);
	if (td_io_open_file(td, f))
		return 1;
	ret = zub_io_sync(td, f, DDIR_SYNC);
	ret2 = 0;
	if (zub_file_flag(f, ZUB_FILE_open))
		ret2 = td_io_close_file(td, f);
	return ret || ret2;
}

// For a job meant to fill the device, running out of space or quota is the goal and not a failure.
// The error is wiped here and in the parent, where a worker's error is also recorded, and the job
// is told to stop.
static void clear_fill_device_error(struct thread_data *td)
{
	if (td->o.fill_device && (td->error == ENOSPC || td->error == EDQUOT)) {
		td->error = 0;
		if (td->parent)
			td->parent->error = 0;
		zub_mark_td_terminate(td);
	}
}

static void sync_job_files(struct thread_data *td)
{
	td_set_runstate(td, TD_FSYNCING);

	// One syncfs per mount covers the files on it, so the loop over single files is skipped. A
	// mount that cannot be opened or synced is logged and the next one is still tried.
	if (td->o.end_syncfs) {
		struct flist_head *n;

		flist_for_each(n, &td->fs_list) {
			struct zub_mount *fm = flist_entry(n, struct zub_mount, list);

			dprint(FD_IO, "sync FS %s\n", fm->base);
			if (zub_open_fs(td, fm)) {
				log_err("open %s for syncfs failed\n", fm->base);
				continue;
			}
			if (zub_io_sync(td, fm->f, DDIR_SYNCFS))
				log_err("syncfs %s failed\n", fm->base);
			zub_close_fs(td, fm);
		}
		return;
	}

	for (unsigned int i = 0; i < td->files_index && i < td->o.nr_files; i++) {
		struct zub_file *f = td->files[i];

		if (f && zub_file_fsync(td, f))
			log_err("zub: end_fsync failed for file %s\n", f->file_name);
	}
}

/* A failed end-of-job sync is reported, but the job's I/O did succeed. */
static void end_of_job_syncs(struct thread_data *td)
{
	// Remembered first, so that only an error caused by the syncs is wiped from the parent and an
	// earlier one survives.
	const bool parent_had_error = td->parent && td->parent->error;

	sync_job_files(td);
	td->error = 0;
	td->verror[0] = '\0';
	if (td->parent && td->parent != td && !parent_had_error) {
		td->parent->error = 0;
		td->parent->verror[0] = '\0';
	}
}

/* With every worker idle, the file references they left on free units are dropped. */
static void offload_flush(struct thread_data *td)
{
	workqueue_flush(&td->io_wq);
	put_worker_file_refs(td);
}

static void do_io(struct thread_data *td, uint64_t *bytes_done)
{
	unsigned int i;
	int ret = 0;
	uint64_t total_bytes, bytes_issued = 0;
	uint64_t number_ios = td->o.number_ios;
	struct timespec comp_time;
	struct io_loop_args fast = {};
	io_loop_fn fast_loop;

	zub_gettime(&comp_time, nullptr);
	td->ts_cache_fresh = false;
	// The caller's array first holds the totals at the start and is turned into differences at the
	// end: 100 before and 160 after leaves 60. keep_running's loop reads a sum of zero as no
	// progress.
	for (i = 0; i < DDIR_RWDIR_CNT; i++)
		bytes_done[i] = td->bytes_done[i];

	td_set_runstate(td, in_ramp_period(td) ? TD_RAMP : TD_RUNNING);
	lat_target_init(td);

	// How much to issue in this pass. A sequential writer with size 1M and io_size 4M gets 4M; a
	// verify backlog adds size once more for the reads it mixes in, making 5M. A random writer
	// that keeps a block map stays at size.
	total_bytes = td->o.size;
	if (td_write(td) && (!td_random(td) || td->o.norandommap) && td->o.io_size > total_bytes)
		total_bytes = td->o.io_size;
	if (td->o.verify != VERIFY_NONE && td_write(td) && td->o.verify_backlog)
		total_bytes += td->o.size;
	/* Each block is trimmed, then written: twice the units over the same bytes. */
	if (td_trimwrite(td)) {
		total_bytes += td->total_io_size;
		number_ios *= 2;
	}

	// The chooser may give no fast loop, and then every unit takes the general path below.
	fast_loop = io_loop_choose(td);
	fast.bytes_issued = &bytes_issued;
	fast.total_bytes = total_bytes;
	fast.number_ios = number_ios;

issue:
	while (io_loop_continues(td, number_ios)) {
		struct io_u *io_u;
		enum zub_ddir ddir;
		bool full;

		if (fast_loop) {
			// The fast loop either hands this step to the general path, ends the loop, or has
			// already submitted a unit. In the last case its unit, direction and result are copied
			// out and control joins the general path right after submission, so the accounting is
			// shared.
			switch (fast_loop(td, &fast)) {
			case IO_LOOP_GENERAL:
				break;
			case IO_LOOP_BREAK:
				goto leave;
			case IO_LOOP_ISSUED:
				io_u = fast.io_u;
				ddir = fast.ddir;
				ret = fast.ret;
				goto issued;
			}
		}

		check_update_rusage(td);
		if (td->terminate || td->done)
			break;

		update_ts_cache(td);
		// Marking the job, and not just leaving the loop, also stops keep_running from starting
		// another pass.
		if (runtime_over(td)) {
			zub_mark_td_terminate(td);
			break;
		}

		// A job held back by its flow goes round the loop again, so stop requests, the time limit
		// and usage requests are still looked at while it waits.
		if (flow_threshold_exceeded(td))
			continue;

		/* a requeued rest was counted as issued with its whole unit */
		if (bytes_issued >= total_bytes && !(td->flags & TD_F_READ_IOLOG) &&
		    (!td->o.time_based || td->o.verify != VERIFY_NONE) &&
		    io_u_rempty(&td->io_u_requeues))
			break;

		io_u = get_io_u(td);
		if (!io_u || io_u_is_err(io_u)) {
			// Three outcomes are told apart. EBUSY means no unit just now, so completions are
			// reaped and the loop goes on. With a latency target other failures also go to
			// reaping, and without one they end the loop.
			const int err = io_u ? io_u_ptr_err(io_u) : 0;

			// No unit was issued, and this value keeps the think time code further down from
			// treating the step as a transfer.
			ddir = DDIR_INVAL;
			if (err == -EBUSY) {
				ret = ZUB_Q_BUSY;
				goto reap;
			}
			if (td->o.latency_target)
				goto reap;
			break;
		}
		// Copied because after submission the unit may already have completed and been reused,
		// while the direction is still needed for the rate and think time steps.
		ddir = io_u->ddir;

		if (io_u->ddir == DDIR_WRITE && (td->flags & TD_F_DO_VERIFY) &&
		    !(io_u->flags & IO_U_F_PATTERN_DONE)) {
			// Marks the unit as filled, so a unit that comes round again after a requeue keeps its
			// number and pattern.
			io_u_set_flags(td, io_u, IO_U_F_PATTERN_DONE);
			io_u->numberio = td->io_issues[DDIR_WRITE];
			populate_verify_io_u(td, io_u);
			log_inflight(td, io_u);
		}

		if (td->o.verify != VERIFY_NONE && io_u->ddir == DDIR_READ &&
		    ((io_u->flags & IO_U_F_VER_LIST) || !td_rw(td))) {
			if (!td_write(td) && !td->o.verify_pattern_bytes)
				io_u->rand_seed = __rand(&td->verify_state) * __rand(&td->verify_state);
			// A saved verify state says how far the writes got; reads beyond that point would
			// check blocks that were not completed.
			if (verify_state_should_stop(td, td->io_issues[DDIR_READ])) {
				put_io_u(td, io_u);
				break;
			}
			io_u->end_io = td->o.verify_async ? verify_io_u_async : verify_io_u;
			td_set_runstate(td, TD_VERIFYING);
		} else {
			td_set_runstate(td, in_ramp_period(td) ? TD_RAMP : TD_RUNNING);
		}

		/* the rest of a short write is still logged as its whole block */
		if (td_write(td) && io_u->ddir == DDIR_WRITE && td->o.do_verify &&
		    td->o.verify != VERIFY_NONE && !td->o.experimental_verify && !io_u->ipo)
			log_io_piece(td, io_u);

		if (offloaded(td)) {
			const enum zub_ddir d = io_u_acct_ddir(io_u);

			// Workers run on their own, so a failure of theirs shows up here only through the
			// job's error. It is checked before each hand-over, and the unit goes back instead of
			// being queued.
			if (td->error) {
				put_io_u(td, io_u);
				break;
			}
			/* a replay waits from its last issue: the workers stamp only their own */
			if (td->o.read_iolog_file)
				zub_gettime(&td->last_issue, nullptr);
			workqueue_enqueue(&td->io_wq, &io_u->work);
			ret = ZUB_Q_QUEUED;
			/* Workers take back the rest of a short transfer concurrently. */
			if (ddir_rw(d)) {
				__atomic_fetch_add(&td->io_issues[d], 1, __ATOMIC_SEQ_CST);
				__atomic_fetch_add(&td->io_issue_bytes[d], io_u->xfer_buflen,
						   __ATOMIC_SEQ_CST);
				__atomic_fetch_add(&td->rate_io_issue_bytes[d], io_u->xfer_buflen,
						   __ATOMIC_SEQ_CST);
			}
			if (should_check_rate(td) && ddir_rw(d)) {
				td->rate_next_io_time[d] = usec_for_io(td, d);
				zub_gettime(&comp_time, nullptr);
			}
		} else {
			ret = io_u_submit(td, io_u);
			if (should_check_rate(td) && ddir_rw(ddir))
				td->rate_next_io_time[ddir] = usec_for_io(td, ddir);
issued:
			// May change ret as well as ask for the loop to end, which is why the wait below looks
			// at ret again.
			if (io_queue_event(td, io_u, &ret, ddir, &bytes_issued, 0, &comp_time))
				break;
reap:
			// A busy answer leads to a wait only if something is in flight. At depth 0 no
			// completion could arrive to end that wait.
			full = queue_full(td) || (ret == ZUB_Q_BUSY && td->cur_depth);
			if (full || io_in_polling(td))
				ret = wait_for_completions(td, &comp_time);
		}
		if (ret < 0)
			break;

		if (ddir_rw(ddir)) {
			if (td->o.thinkcycles)
				cycles_spin(td->o.thinkcycles);
			if (td->o.thinktime)
				handle_thinktime(td, ddir, &comp_time);
			/* a unit's stamp from before the pause is not the time after it */
			if (td->o.thinkcycles || td->o.thinktime)
				td->ts_cache_fresh = false;
		}

		// Rates and latencies mean nothing until some data has completed. Engines that move no
		// data would never get past this test, so they are let through.
		if (!ddir_rw_sum(td->bytes_done) && !td_ioengine_flagged(td, ZUB_NOIO))
			continue;

		// The ramp period is exempt, as its slow start would count against the minimum rate.
		if (!in_ramp_period(td) && should_check_rate(td) &&
		    !check_min_rate(td, &comp_time)) {
			if (exitall_on_terminate || td->o.exitall_error)
				zub_terminate_threads(td->groupid, td->o.exit_what);
			td_verror(td, EIO, "check_min_rate");
			break;
		}
		if (!in_ramp_period(td) && td->o.latency_target)
			lat_target_check(td);
	}

leave:
	// A usage request that came in after the last pass is answered before the drain below, which
	// can take long.
	check_update_rusage(td);

	if (td->trim_entries)
		log_err("zub: %lu trim entries leaked?\n", td->trim_entries);

	// Has to come before the error test, so that a job that filled its device takes the normal
	// path with its drain and syncs.
	clear_fill_device_error(td);

	if (!td->error) {
		if (offloaded(td)) {
			offload_flush(td);
			/*
			 * A worker may hand back the rest of a short transfer after
			 * the loop saw everything issued: it is issued still.
			 */
			if (!td->error && !td->terminate && !io_u_rempty(&td->io_u_requeues))
				goto issue;
		} else if (td->cur_depth) {
			io_u_queued_complete(td, (int)td->cur_depth);
			// The last completions can be the ones that run out of space, so the check is made
			// again after the drain.
			clear_fill_device_error(td);
			/* the rest of a unit that was reaped short is issued still */
			if (!td->error && !td->terminate && !io_u_rempty(&td->io_u_requeues))
				goto issue;
		}
		if (should_fsync(td) && (td->o.end_fsync || td->o.end_syncfs || td->o.fsync_on_close))
			end_of_job_syncs(td);
	} else {
		if (offloaded(td))
			offload_flush(td);
		/* Units still in flight are reaped before the job quiesces. */
		if (td->cur_depth)
			io_u_queued_complete(td, (int)td->cur_depth);
	}

	// A pass that moved nothing would move nothing next time either; done makes keep_running stop.
	if (!ddir_rw_sum(td->this_io_bytes))
		td->done = 1;

	for (i = 0; i < DDIR_RWDIR_CNT; i++)
		bytes_done[i] = td->bytes_done[i] - bytes_done[i];
}

static void do_verify(struct thread_data *td, uint64_t verify_bytes)
{
	struct io_u *io_u;
	int ret = 0;

	dprint(FD_VERIFY, "starting loop\n");
	td->ts_cache_fresh = false;

	// The data is synced and the cache dropped first, so the reads below are answered by the
	// device and not by pages still in memory from the writes.
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (!f || !zub_file_flag(f, ZUB_FILE_open))
			continue;
		if (zub_io_sync(td, f, DDIR_SYNC))
			break;
		if (file_invalidate_cache(td, f))
			break;
	}

	check_update_rusage(td);
	if (td->error)
		return;

	td_set_runstate(td, TD_VERIFYING);

	while (!td->terminate) {
		enum zub_ddir ddir;
		bool full;

		update_ts_cache(td);
		check_update_rusage(td);
		if (runtime_over(td)) {
			zub_mark_td_terminate(td);
			break;
		}

		if (flow_threshold_exceeded(td))
			continue;

		// The usual way takes the blocks to read from the log of writes that log_io_piece kept.
		// The experimental way keeps no such log and has the generator produce the same sequence
		// again.
		if (!td->o.experimental_verify) {
			io_u = __get_io_u(td);
			if (!io_u)
				break;
			if (get_next_verify(td, io_u)) {
				put_io_u(td, io_u);
				break;
			}
			if (td_io_prep(td, io_u)) {
				put_io_u(td, io_u);
				break;
			}
		} else {
			// Stops once less than one smallest block is left. With 10240 bytes to verify, 4096
			// byte blocks and 8192 verified, 10240 is below 12288 and the loop ends.
			if (verify_bytes < td->o.rw_min_bs + td->bytes_verified)
				break;
			for (;;) {
				io_u = get_io_u(td);
				if (!io_u)
					break;
				// An error pointer is not a unit and must not be handed back. It is turned into a
				// busy result, so completions are reaped before the next try.
				if (io_u_is_err(io_u)) {
					io_u = nullptr;
					ret = ZUB_Q_BUSY;
					break;
				}
				// Original reads left nothing to check. They are counted and skipped to keep the
				// generated sequence in step.
				if (io_u->ddir == DDIR_READ) {
					td->io_issues[DDIR_READ]++;
					put_io_u(td, io_u);
					continue;
				}
				// Trims and writes become reads of the same place. The flag on a trimmed block
				// tells the check that the written data is not expected there.
				if (io_u->ddir == DDIR_TRIM) {
					io_u->ddir = DDIR_READ;
					io_u_set_flags(td, io_u, IO_U_F_TRIMMED);
				} else if (io_u->ddir == DDIR_WRITE) {
					io_u->ddir = DDIR_READ;
					// Counts through the writes in the order they were issued, so the number
					// matches the one do_io gave the block when it filled it.
					io_u->numberio = td->verify_read_issues++;
					populate_verify_io_u(td, io_u);
				} else {
					put_io_u(td, io_u);
					continue;
				}
				if (td_io_prep(td, io_u)) {
					put_io_u(td, io_u);
					continue;
				}
				break;
			}
			if (!io_u) {
				if (ret == ZUB_Q_BUSY)
					goto reap;
				break;
			}
		}

		if (verify_state_should_stop(td, io_u->numberio)) {
			put_io_u(td, io_u);
			break;
		}

		// Set on the unit itself, so the check runs when the read completes, whichever reap that
		// happens in.
		io_u->end_io = td->o.verify_async ? verify_io_u_async : verify_io_u;
		if (!td->o.disable_slat)
			zub_gettime(&io_u->start_time, nullptr);

		ddir = io_u->ddir;
		ret = io_u_submit(td, io_u);
		if (io_queue_event(td, io_u, &ret, ddir, nullptr, 1, nullptr))
			break;
reap:
		full = queue_full(td) || (ret == ZUB_Q_BUSY && td->cur_depth);
		if (full || io_in_polling(td))
			ret = wait_for_completions(td, nullptr);
		if (ret < 0)
			break;
	}

	check_update_rusage(td);

	/* Units still in flight are reaped before the job quiesces, error or not. */
	if (td->cur_depth)
		io_u_queued_complete(td, (int)td->cur_depth);

	td_set_runstate(td, TD_RUNNING);
	dprint(FD_VERIFY, "exiting loop\n");
}

// Goes through the units a writing job would issue without touching the device, so that a
// verify-only job gets the same log of pieces and the same counters to check against. Returns the
// written and trimmed bytes, which become the amount to verify.
static uint64_t do_dry_run(struct thread_data *td)
{
	td_set_runstate(td, TD_RUNNING);

	while (((td->flags & TD_F_READ_IOLOG) && !flist_empty(&td->io_log_list)) ||
	       !flist_empty(&td->trim_list) || !io_complete_bytes_exceeded(td)) {
		struct io_u *io_u;
		enum zub_ddir d;

		if (td->terminate || td->done)
			break;

		io_u = get_io_u(td);
		if (!io_u || io_u_is_err(io_u))
			break;

		// Dressed up as a unit that was in flight and transferred in full, so the ordinary
		// completion code accepts it and counts its bytes.
		io_u_set_flags(td, io_u, IO_U_F_FLIGHT);
		io_u->error = 0;
		io_u->resid = 0;
		d = io_u_acct_ddir(io_u);
		if (ddir_rw(d))
			io_u->numberio = td->io_issues[d]++;
		if (ddir_rw(io_u->ddir)) {
			io_u_mark_depth(td, 1);
			td->ts.total_io_u[io_u->ddir]++;
		}

		if (td_write(td) && io_u->ddir == DDIR_WRITE && td->o.do_verify &&
		    td->o.verify != VERIFY_NONE && !td->o.experimental_verify)
			log_io_piece(td, io_u);

		if (io_u_sync_complete(td, io_u) < 0)
			break;
	}

	return td->bytes_done[DDIR_WRITE] + td->bytes_done[DDIR_TRIM];
}

/* ---- Per-job body ---- */

static void update_runtime(struct thread_data *td, uint64_t *elapsed_us, enum zub_ddir ddir)
{
	// A verify-only job wrote nothing for real, so there is no write time to report.
	if (ddir == DDIR_WRITE && td_write(td) && td->o.verify_only)
		return;
	// Takes out the old rounded share before adding the new one, so rounding does not build up.
	// Two passes of 500 us give 1 ms after the first and (1000 + 999) / 1000 = 1 ms after the
	// second, not 2.
	td->ts.runtime[ddir] -= (elapsed_us[ddir] + 999) / 1000;
	elapsed_us[ddir] += utime_since_now(&td->start);
	td->ts.runtime[ddir] += (elapsed_us[ddir] + 999) / 1000;
}

// Asked before each pass, and not free of effects: it uses up one loop each time it gets that far.
// With loops=1 the first call says yes and leaves 0, and the second decides by the limits below.
static bool keep_running(struct thread_data *td)
{
	unsigned long long limit;

	if (td->done || td->terminate)
		return false;
	if (td->o.time_based)
		return true;
	if (td->o.loops) {
		td->o.loops--;
		return true;
	}
	if (exceeds_number_ios(td, td->o.number_ios))
		return false;

	// io_size, when given, replaces size as the amount of I/O the job owes over all its passes.
	limit = td->o.io_size ? td->o.io_size : td->o.size;
	if (limit != ~0ULL && ddir_rw_sum(td->io_bytes) < limit) {
		const uint64_t diff = limit - ddir_rw_sum(td->io_bytes);
		unsigned long long max_bs = td->o.max_bs[DDIR_READ];

		if (td->o.max_bs[DDIR_WRITE] > max_bs)
			max_bs = td->o.max_bs[DDIR_WRITE];
		if (td->o.max_bs[DDIR_TRIM] > max_bs)
			max_bs = td->o.max_bs[DDIR_TRIM];
		/* No unit fits in what is left, so another pass would spin. */
		if (diff < max_bs)
			return false;
		// With all files finished another pass has nothing to do, unless io_size asks for more
		// than the files hold.
		if (zub_files_done(td) && !td->o.io_size)
			return false;
		return true;
	}
	return false;
}

// Gives the alignment for units, so that two of them do not share a cache line. The answer is kept
// after the first call.
static size_t coherency_line_size(void)
{
	static size_t cached;
	char buf[33];
	ssize_t n;
	long v;
	int fd;

	if (cached)
		return cached;
	// Stored before anything is tried, so each early return below gives the default and later
	// calls do not repeat the attempt.
	cached = 128;
	fd = open("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size",
		  O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return cached;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return cached;
	buf[n] = '\0';
	v = strtol(buf, nullptr, 10);
	/* An alignment must be a power of two the allocator accepts; anything else keeps the default. */
	if (v >= (long)sizeof(void *) && !(v & (v - 1)))
		cached = (size_t)v;
	return cached;
}

// Overlap checks in offload mode look into the units of other jobs, which may be other processes,
// so those units must be in shared memory. Allocation, freeing and the queue of all units have to
// go by this same test, or memory would go back to the wrong allocator.
static bool units_in_shm(const struct thread_data *td)
{
	return td->o.serialize_overlap && offloaded(td);
}

static void free_io_u_mem(struct thread_data *td, struct io_u *io_u)
{
	if (units_in_shm(td))
		sfree(io_u);
	else
		free(io_u);
}

static bool io_mem_aligned(const struct thread_data *td)
{
	return td->o.odirect || td->o.mem_align || td_ioengine_flagged(td, ZUB_RAWIO);
}

int init_io_u_buffers(struct thread_data *td)
{
	unsigned long long max_bs, min_write, unit_len;
	bool data_xfer;
	char *p;

	// The buffer is one block cut into iodepth equal pieces, each big enough for the largest
	// transfer in any direction that needs data.
	max_bs = td->o.max_bs[DDIR_READ] > td->o.max_bs[DDIR_WRITE] ? td->o.max_bs[DDIR_READ] :
								    td->o.max_bs[DDIR_WRITE];
	if (td->trim_verify && td->o.trim_zero && td->o.max_bs[DDIR_TRIM] > max_bs)
		max_bs = td->o.max_bs[DDIR_TRIM];
	min_write = td->o.min_bs[DDIR_WRITE];

	unit_len = max_bs;
	// A trim of several ranges carries a list of ranges instead of data, so a unit's piece is
	// sized for num_range entries.
	if (td_trim(td) && td->o.num_range > 1)
		unit_len = (unsigned long long)td->o.num_range * sizeof(struct trim_range);
	td->orig_buffer_size = (size_t)(unit_len * td->o.iodepth);

	data_xfer = !td_ioengine_flagged(td, ZUB_NOIO) &&
		    (td_read(td) || td_write(td) || (td_trim(td) && td->o.num_range > 1));

	// Room for the alignment step below, which can move the start up by as much as page_mask and
	// then by mem_align. Without it the last unit would run past the end.
	if (io_mem_aligned(td))
		td->orig_buffer_size += page_mask + td->o.mem_align;
	if (td->o.mem_type == MEM_SHMHUGE || td->o.mem_type == MEM_MMAPHUGE) {
		const unsigned long long hp = td->o.hugepage_size;

		// Huge page mappings come in whole pages: 5M with 2M pages is rounded up to 6M.
		if (hp)
			td->orig_buffer_size = (size_t)((td->orig_buffer_size + hp - 1) / hp * hp);
	}

	if (data_xfer && allocate_io_mem(td))
		return 1;

	p = td->orig_buffer;
	// Rounds up to the next page and then adds the asked offset. With 4096 byte pages, 0x1001
	// becomes 0x2000, and a mem_align of 512 makes it 0x2200. orig_buffer itself stays unchanged.
	if (p && io_mem_aligned(td))
		p = (char *)(((uintptr_t)p + page_mask) & ~(uintptr_t)page_mask) + td->o.mem_align;

	for (unsigned int i = 0; i < td->io_u_all.nr; i++) {
		struct io_u *io_u = td->io_u_all.io_us[i];

		dprint(FD_MEM, "io_u alloc %p, index %u\n", (void *)io_u, i);
		if (data_xfer) {
			io_u->buf = p;
			dprint(FD_MEM, "io_u %p, mem %p\n", (void *)io_u, (void *)p);
			if (td_write(td))
				io_u_fill_buffer(td, io_u, min_write, max_bs);
			if (td_write(td) && td->o.verify_pattern_bytes)
				fill_verify_pattern(td, io_u->buf, (unsigned int)max_bs, io_u, 0, 0);
		}
		p += unit_len;
	}
	return 0;
}

/* Units back on the free list, each with its engine data handed back. */
static void release_io_u(struct thread_data *td)
{
	struct io_u *io_u;

	/* Their files are still open here, so the file references drop cleanly. */
	while ((io_u = io_u_rpop(&td->io_u_requeues)) != nullptr)
		put_io_u(td, io_u);
	// A job can fail before its engine is loaded, and an engine may keep nothing per unit; either
	// way there is nothing to hand back.
	if (!td->io_ops || !td->io_ops->io_u_free)
		return;
	for (unsigned int i = 0; i < td->io_u_all.nr; i++)
		td->io_ops->io_u_free(td, td->io_u_all.io_us[i]);
}

/* Every unit the job allocated, also one an engine never gave back. */
static void cleanup_io_u(struct thread_data *td)
{
	for (unsigned int i = 0; i < td->io_u_all.nr; i++)
		free_io_u_mem(td, td->io_u_all.io_us[i]);

	free_io_mem(td);
	io_u_rexit(&td->io_u_requeues);
	io_u_qexit(&td->io_u_freelist, false);
	// The last argument has to match the one given to io_u_qinit, as it says where the queue's
	// memory came from.
	io_u_qexit(&td->io_u_all, units_in_shm(td));
	free_inflight(td);
}

static int init_io_u(struct thread_data *td)
{
	const size_t align = coherency_line_size();
	const unsigned int depth = td->o.iodepth;

	if (!io_u_rinit(&td->io_u_requeues, depth) ||
	    !io_u_qinit(&td->io_u_freelist, depth, false) ||
	    !io_u_qinit(&td->io_u_all, depth, units_in_shm(td))) {
		log_err("zub: failed setting up IO queues\n");
		return 1;
	}

	for (unsigned int i = 0; i < depth; i++) {
		struct io_u *io_u;

		// A stop request is honoured between units. No error is set, and thread_main adds none for
		// a job that was told to stop.
		if (td->terminate)
			return 1;

		if (units_in_shm(td)) {
			io_u = (struct io_u *)smalloc(sizeof(*io_u));
		} else {
			void *mem = nullptr;

			if (posix_memalign(&mem, align, sizeof(struct io_u)))
				mem = nullptr;
			io_u = (struct io_u *)mem;
		}
		if (!io_u) {
			log_err("zub: unable to allocate aligned memory\n");
			return 1;
		}
		memset((void *)io_u, 0, sizeof(*io_u));
		INIT_FLIST_HEAD(&io_u->verify_list);
		dprint(FD_MEM, "io_u alloc %p, index %u\n", (void *)io_u, i);
		io_u->index = i;
		io_u->flags = IO_U_F_FREE;
		// -1 means the unit has no place in the in-flight record yet; a zero left by the memset
		// would name the first one.
		io_u->inflight_idx = -1;
		io_u_qpush(&td->io_u_freelist, io_u);
		// Recorded before the engine's own set-up, so that cleanup_io_u frees the unit even if
		// that set-up fails.
		io_u_qpush(&td->io_u_all, io_u);

		if (td->io_ops->io_u_init) {
			int ret = td->io_ops->io_u_init(td, io_u);

			if (ret) {
				log_err("zub: failed to init engine data: %d\n", ret);
				return 1;
			}
		}
	}

	if (init_io_u_buffers(td))
		return 1;
	return 0;
}

/* Each file's disk gets the asked I/O scheduler; a disk that has none to choose is left alone. */
static int switch_ioscheduler(struct thread_data *td)
{
	const char *name = td->o.ioscheduler;
	char want[256];

	// The kernel lists the schedulers on one line with the active one in brackets. After asking
	// for bfq, "mq-deadline [bfq] none" counts as success because it contains "[bfq]".
	snprintf(want, sizeof(want), "[%s]", name);

	for (unsigned int i = 0; i < td->files_index && i < td->o.nr_files; i++) {
		struct zub_file *f = td->files[i];
		char path[4096], buf[256];
		size_t n;
		FILE *fp;

		if (!f || (f->filetype != ZUB_TYPE_FILE && f->filetype != ZUB_TYPE_BLOCK) || !f->du)
			continue;
		zub_assert(f->du->sysfs_root);
		snprintf(path, sizeof(path), "%s/queue/scheduler", f->du->sysfs_root);
		fp = fopen(path, "r+e");
		if (!fp) {
			// A disk without this file is skipped with a message; other failures to open it fail
			// the job.
			if (errno == ENOENT) {
				log_err("zub: os or kernel doesn't support IO scheduler switching\n");
				continue;
			}
			td_verror(td, errno, "fopen iosched");
			return 1;
		}
		if (fwrite(name, strlen(name), 1, fp) != 1 || ferror(fp)) {
			td_verror(td, errno ? errno : EIO, "fwrite");
			fclose(fp);
			return 1;
		}
		/* the kernel's answer to the write is what the file reads back */
		rewind(fp);
		n = fread(buf, 1, sizeof(buf) - 1, fp);
		if (ferror(fp)) {
			td_verror(td, errno ? errno : EIO, "fread");
			fclose(fp);
			return 1;
		}
		fclose(fp);
		buf[n] = '\0';
		buf[strcspn(buf, "\n")] = '\0';

		// Without brackets this is the whole answer of a device that has no scheduler to choose.
		if (!strcmp(buf, "none")) {
			log_err("zub: io scheduler is not tunable\n");
			continue;
		}
		if (!strstr(buf, want)) {
			log_err("zub: unable to set io scheduler to %s\n", name);
			td_verror(td, EINVAL, "iosched_switch");
			return 1;
		}
	}
	return 0;
}

static int setup_credentials(struct thread_data *td)
{
	// All bits set stands for not asked for, since 0 is a real id.
	const bool set_gid = td->o.gid != -1U, set_uid = td->o.uid != -1U;

	if (!set_gid && !set_uid)
		return 0;
	/* Credentials belong to the process: a thread job would change every job's. */
	if (td->o.use_thread) {
		log_err("zub: uid and gid cannot be set for a thread job\n");
		td_verror(td, EINVAL, set_uid ? "setuid" : "setgid");
		return 1;
	}
	/* The supplementary groups of the starting user must not outlive the switch. */
	if (geteuid() == 0 && setgroups(0, nullptr) < 0) {
		td_verror(td, errno, "setgroups");
		return 1;
	}
	// The group is switched while the process still has the right to do so. After setuid to an
	// ordinary user this call would be refused, so the user comes last.
	if (set_gid && setgid(td->o.gid) < 0) {
		td_verror(td, errno, "setgid");
		return 1;
	}
	if (set_uid && setuid(td->o.uid) < 0) {
		td_verror(td, errno, "setuid");
		return 1;
	}
	watch_runner(td);
	return 0;
}

static int setup_affinity(struct thread_data *td)
{
	// The CPU set aside for the clock thread is taken out of the job's set. 0 means none was set
	// aside, and 1024 is the number of CPUs a cpu_set_t can hold.
	if (td->o.gtod_cpu > 0 && td->o.gtod_cpu < 1024)
		CPU_CLR(td->o.gtod_cpu, &td->o.cpumask);

	if (!zub_option_is_set(&td->o, cpumask))
		return 0;
	// Each job gets its own share of the mask, picked by its number counted from 0.
	if (td->o.cpus_allowed_policy == ZUB_CPUS_SPLIT) {
		if (!zub_cpus_split(&td->o.cpumask, td->thread_number - 1)) {
			log_err("zub: no CPUs set\n");
			log_err("zub: Try increasing number of available CPUs\n");
			td_verror(td, EINVAL, "cpus_split");
			return 1;
		}
	}
	// For a thread job 0 means the calling thread, so the other threads of the process keep their
	// CPUs.
	if (sched_setaffinity(td->o.use_thread ? 0 : td->pid, sizeof(td->o.cpumask),
			      &td->o.cpumask) < 0) {
		td_verror(td, errno, "cpu_set_affinity");
		return 1;
	}
	return 0;
}

static int setup_numa(struct thread_data *td)
{
	const bool cpu_nodes = zub_option_is_set(&td->o, numa_cpunodes);
	const bool mem_policy = zub_option_is_set(&td->o, numa_memnodes) ||
				zub_option_is_set(&td->o, numa_mem_mode);
	struct bitmask *mask;

	if (!cpu_nodes && !mem_policy)
		return 0;
	if (numa_available() < 0) {
		td_verror(td, errno, "Does not support NUMA API\n");
		return 1;
	}
	if (cpu_nodes && td->o.numa_cpunodes) {
		mask = numa_parse_nodestring(td->o.numa_cpunodes);
		if (!mask) {
			td_verror(td, EINVAL, "numa_run_on_node_mask failed\n");
			return 1;
		}
		const int ret = numa_run_on_node_mask(mask);
		numa_free_nodemask(mask);
		if (ret == -1) {
			td_verror(td, errno, "numa_run_on_node_mask failed\n");
			return 1;
		}
	}
	if (mem_policy) {
		mask = td->o.numa_memnodes ? numa_parse_nodestring(td->o.numa_memnodes) : nullptr;
		// Binding and interleaving need a node list and are left alone without one. The preferred
		// mode uses a single node number, and local allocation needs neither.
		switch (td->o.numa_mem_mode) {
		case ZUB_MPOL_PREFERRED:
			numa_set_preferred((int)td->o.numa_mem_prefer_node);
			break;
		case ZUB_MPOL_BIND:
			if (mask)
				numa_set_membind(mask);
			break;
		case ZUB_MPOL_INTERLEAVE:
			if (mask)
				numa_set_interleave_mask(mask);
			break;
		case ZUB_MPOL_LOCAL:
			numa_set_localalloc();
			break;
		default:
			break;
		}
		if (mask)
			numa_free_nodemask(mask);
	}
	return 0;
}

static int setup_ioprio(struct thread_data *td)
{
	unsigned int cls, value;

	if (!zub_option_is_set(&td->o, ioprio) && !zub_option_is_set(&td->o, ioprio_class) &&
	    !zub_option_is_set(&td->o, ioprio_hint))
		return 0;
	// Class 2 is best effort, used when only a level or a hint was given. The class sits above bit
	// 13, the hint above bit 3 and the level at the bottom: class 2, hint 0 and level 4 give 16384
	// + 4 = 16388.
	cls = td->o.ioprio_class ? td->o.ioprio_class : 2;
	value = cls << 13 | td->o.ioprio_hint << 3 | td->o.ioprio;
	if (syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, value) == -1) {
		td_verror(td, errno, "ioprio_set");
		return 1;
	}
	td->ioprio = value;
	td->ts.ioprio = value;
	return 0;
}

/* The job waits for its release; a request to stop before it comes ends the wait. */
static void wait_for_release(struct thread_data *td)
{
	while (zub_sem_down_timeout(td->sem, 100)) {
		if (td->terminate)
			break;
	}
}

// Up to 5002 tries with a pause of 1 ms, so about five seconds before giving up. Usage requests
// are answered between the tries, because a holder that waits for this job's figures would
// otherwise never let go.
static bool grab_stat_sem(struct thread_data *td)
{
	for (int i = 0; i < 5002; i++) {
		check_update_rusage(td);
		if (!zub_sem_down_trylock(stat_sem))
			return true;
		usleep(1000);
	}
	return false;
}

static void *thread_main(void *data)
{
	struct fork_data *fd = (struct fork_data *)data;
	struct thread_data *td = fd->td;
	struct sk_out *sk_out = fd->sk_out;
	struct cgroup_mnt *cgroup_mnt = nullptr;
	uint64_t elapsed_us[DDIR_RWDIR_CNT] = {};
	uint64_t bytes_done[DDIR_RWDIR_CNT] = {};
	uint64_t verify_bytes = 0;
	bool clear_state = false, setup_failed = true;
	int ret;

	sk_out_assign(sk_out);
	free(fd);

	if (td->o.use_thread) {
		td->pid = (pid_t)syscall(SYS_gettid);
	} else {
		// A session of its own takes the job out of the terminal's process group. Ctrl-C then
		// reaches only the runner, which stops the jobs in its own way.
		setsid();
		td->pid = getpid();
	}
	zub_local_clock_init();
	if (td->o.comm)
		prctl(PR_SET_NAME, td->o.comm);
	dprint(FD_PROCESS, "jobs pid=%d started\n", (int)td->pid);
	if (is_backend)
		zub_server_send_start(td);

	INIT_FLIST_HEAD(&td->io_log_list);
	INIT_FLIST_HEAD(&td->io_hist_list);
	INIT_FLIST_HEAD(&td->verify_list);
	INIT_FLIST_HEAD(&td->trim_list);
	td->io_hist_tree = RB_ROOT;

	ret = mutex_cond_init_pshared(&td->io_u_lock, &td->free_cond);
	if (ret) {
		td_verror(td, ret, "mutex_cond_init_pshared");
		goto err;
	}
	ret = cond_init_pshared(&td->verify_cond);
	if (ret) {
		td_verror(td, ret, "mutex_cond_pshared");
		goto err;
	}

	// Set before startup_sem is raised, so the runner finds this state when it wakes and looks at
	// the batch.
	td_set_runstate(td, TD_INITIALIZED);
	dprint(FD_MUTEX, "up startup_sem\n");
	zub_sem_up(startup_sem);
	dprint(FD_MUTEX, "wait on td->sem\n");
	wait_for_release(td);
	dprint(FD_MUTEX, "done waiting on td->sem\n");
	if (td->terminate)
		goto err;

	// Done before logs and files are opened, so these are opened and created as the job's user.
	if (setup_credentials(td))
		goto err;

	td_zone_gen_index(td);
	if (iolog_compress_init(td, sk_out))
		goto err;

	// CPUs and memory policy come before the buffers are allocated in init_io_u; pages already in
	// use would not follow a later policy.
	if (setup_affinity(td) || setup_numa(td))
		goto err;

	if (zub_pin_memory(td))
		goto err;
	if (!init_iolog(td))
		goto err;

	if (setup_ioprio(td))
		goto err;

	// Before init_io_u, since the engine's per-unit set-up builds on the engine's own.
	if (td_io_init(td))
		goto err;
	if (td_ioengine_flagged(td, ZUB_SYNCIO) && td->o.iodepth > 1 && !offloaded(td))
		job_note("note: both iodepth >= 1 and synchronous I/O engine are selected, "
			 "queue depth will be capped at 1\n");

	if (init_io_u(td))
		goto err;

	if (init_inflight(td))
		goto err;

	if (td->o.verify_async && verify_async_init(td))
		goto err;
	if (td->o.cgroup && cgroup_setup(td, cgroup_list, &cgroup_mnt))
		goto err;

	if (td->o.nice) {
		// -1 is also a valid new nice value, so only errno tells a failure, and it has to be
		// cleared first.
		errno = 0;
		if (nice((int)td->o.nice) == -1 && errno) {
			td_verror(td, errno, "nice");
			goto err;
		}
	}

	if (td->o.ioscheduler && !td_ioengine_flagged(td, ZUB_DISKLESSIO) &&
	    switch_ioscheduler(td))
		goto err;

	// With create_serialize the runner has already laid the files out, one job after another.
	if (!td->o.create_serialize && setup_files(td))
		goto err;

	if (td->io_ops->post_init && td->io_ops->post_init(td))
		goto err;
	if (!init_random_map(td))
		goto err;

	if (td->o.exec_prerun && exec_string(td, td->o.exec_prerun, "prerun")) {
		td_verror(td, ECANCELED, "exec_prerun");
		goto err;
	}

	if (td->o.pre_read && !pre_read_files(td))
		goto err;
	zub_verify_init(td);
	if (rate_submit_init(td, sk_out))
		goto err;

	// Taken once set-up is over, so layout and pre-reading do not count as run time. A zero epoch
	// later tells reap_job that the job never got this far.
	set_epoch_time(td, (clockid_t)td->o.log_alternate_epoch_clock_id,
		       (clockid_t)td->o.job_start_clock_id);
	zub_getrusage(&td->ru_start);
	td->bw_sample_time = td->epoch;
	td->iops_sample_time = td->epoch;
	td->ss.prev_time = td->epoch;
	td->last_thinktime = td->epoch;
	td->last_thinktime_blocks = 0;
	if (td->o.ratemin[DDIR_READ] || td->o.ratemin[DDIR_WRITE] || td->o.ratemin[DDIR_TRIM])
		for (int d = 0; d < DDIR_RWDIR_CNT; d++)
			td->last_rate_check_time[d] = td->bw_sample_time;

	// From here on a stop without an error is a normal end and no longer reported as failed
	// set-up.
	setup_failed = false;

	flow_start_job(td);
	while (keep_running(td)) {
		zub_gettime(&td->start, nullptr);
		td->ts_cache = td->start;

		// Skipped on the first pass, which starts from the state that set-up made.
		if (clear_state) {
			clear_io_state(td, 0);
			if (td->o.unlink_each_loop) {
				for (unsigned int i = 0; i < td->files_index; i++) {
					struct zub_file *f = td->files[i];

					if (!f || f->filetype != ZUB_TYPE_FILE)
						continue;
					ret = td_io_unlink_file(td, f);
					if (ret) {
						td_verror(td, ret, "unlink_all_files");
						break;
					}
				}
				if (td->error)
					break;
			}
		}

		prune_io_piece_log(td);

		if (td->o.verify_only && td_write(td)) {
			verify_bytes = do_dry_run(td);
		} else {
			// do_io advances this random state. Putting it back afterwards lets do_verify draw the
			// same sequence from the start.
			if (!td->o.rand_repeatable)
				td->verify_state_last_do_io = td->verify_state;
			do_io(td, bytes_done);
			if (!td->o.rand_repeatable)
				td->verify_state = td->verify_state_last_do_io;
			// No bytes in a whole pass means the next would fare no better, so the job ends and
			// does not spin, even if it is time based.
			if (!ddir_rw_sum(bytes_done)) {
				zub_mark_td_terminate(td);
				verify_bytes = 0;
			} else {
				verify_bytes = bytes_done[DDIR_WRITE] + bytes_done[DDIR_TRIM];
			}
		}

		if (td->runstate >= TD_EXITED)
			break;

		clear_state = true;

		// The run times and td->start are changed together under this lock, so a report taken
		// meanwhile does not count the same interval twice.
		if (!grab_stat_sem(td)) {
			log_err("zub seems to be stuck grabbing stat_sem, forcibly exiting\n");
			td->error = EDEADLK;
			goto err;
		}
		if (td->io_bytes[DDIR_READ] &&
		    (td_read(td) || ((td->flags & TD_F_VER_BACKLOG) && td_write(td))))
			update_runtime(td, elapsed_us, DDIR_READ);
		if (td_write(td) && td->io_bytes[DDIR_WRITE])
			update_runtime(td, elapsed_us, DDIR_WRITE);
		if (td->io_bytes[DDIR_TRIM] &&
		    (td_trim(td) || ((td->flags & TD_F_TRIM_BACKLOG) && td_write(td))))
			update_runtime(td, elapsed_us, DDIR_TRIM);
		zub_gettime(&td->start, nullptr);
		zub_sem_up(stat_sem);

		if (td->error || td->terminate)
			break;

		// A one-way engine cannot read back what it sent, so such a job goes on without a verify
		// phase.
		if (!td->o.do_verify || td->o.verify == VERIFY_NONE ||
		    td_ioengine_flagged(td, ZUB_UNIDIR))
			continue;

		clear_io_state(td, 0);
		zub_gettime(&td->start, nullptr);
		do_verify(td, verify_bytes);
		check_update_rusage(td);

		if (!grab_stat_sem(td)) {
			log_err("zub seems to be stuck grabbing stat_sem, forcibly exiting\n");
			td->error = EDEADLK;
			goto err;
		}
		// Verifying is reading, so its time is added to the read run time.
		update_runtime(td, elapsed_us, DDIR_READ);
		zub_gettime(&td->start, nullptr);
		zub_sem_up(stat_sem);

		if (td->error || td->terminate)
			break;
	}
	/* done with I/O: the other members of its flow no longer wait on it */
	flow_stop_job(td);

	if (units_in_shm(td)) {
		// Others may be scanning this job's units for overlap; under the lock the state does not
		// change in the middle of such a scan.
		overlap_check_lock();
		td_set_runstate(td, TD_FINISHING);
		overlap_check_unlock();
	} else {
		td_set_runstate(td, TD_FINISHING);
	}

	update_rusage_stat(td);
	td->ts.total_run_time = mtime_since_now(&td->epoch);
	for (int d = 0; d < DDIR_RWDIR_CNT; d++)
		td->ts.io_bytes[d] = td->io_bytes[d];

	// The flag shows that the state was saved earlier, as a trigger does, and that copy is not to
	// be overwritten.
	if (td->o.verify_state_save && !(td->flags & TD_F_VSTATE_SAVED) &&
	    td->o.verify != VERIFY_NONE && td_write(td))
		verify_save_state((int)td->thread_number);

	zub_unpin_memory(td);
	td_writeout_logs(td, true);
	iolog_compress_exit(td);
	rate_submit_exit(td);

	if (td->o.exec_postrun)
		exec_string(td, td->o.exec_postrun, "postrun");

	if (exitall_on_terminate || (td->o.exitall_error && td->error))
		zub_terminate_threads(td->groupid, td->o.exit_what);

// Reached at the normal end as well as from a failed step, so what follows may meet a job whose
// engine, units or cgroup were never set up.
err:
	/* A job that could not be set up did not do what was asked, even without an errno. */
	if (setup_failed && !td->error && !td->terminate)
		td_verror(td, ECANCELED, "job setup");
	if (td->error)
		job_note("zub: pid=%d, err=%d/%s\n", (int)td->pid, td->error, td->verror);

	if (td->o.verify_async)
		verify_async_exit(td);
	/* Workers still running when the finishing steps were skipped use the units and files. */
	rate_submit_exit(td);
	release_io_u(td);
	close_and_free_files(td);
	prune_io_piece_log(td);
	/* The engine may still point into units and buffers until it is closed. */
	if (td->io_ops)
		close_ioengine(td);
	cleanup_io_u(td);
	cgroup_shutdown(td, cgroup_mnt);
	verify_free_state(td);
	td_zone_free_index(td);

	if (td->o.write_iolog_file)
		write_iolog_close(td);
	read_iolog_close(td);

	// Comes after all the lengthy teardown, because the runner waits for a job process in this
	// state without a time limit.
	td_set_runstate(td, TD_EXITED);
	// Answers an asker that sent its request before it could see the job had ended.
	check_update_rusage(td);
	sk_out_drop();
	return (void *)(intptr_t)td->error;
}

/* ---- Job runner ---- */

static inline uint64_t rate_sum(const uint64_t *v)
{
	return v[DDIR_READ] + v[DDIR_WRITE] + v[DDIR_TRIM];
}

// Settles the runner's books for one ended job. The REAPED state makes reap_threads pass over it
// from then on, so it is counted once.
static void reap_job(struct thread_data *td, unsigned int *nr_running, uint64_t *t_rate,
		     uint64_t *m_rate)
{
	td_set_runstate(td, TD_REAPED);
	(*nr_running)--;
	*m_rate -= rate_sum(td->o.ratemin);
	*t_rate -= rate_sum(td->o.rate);
	// One per failed job, whatever the error; this count becomes the exit status.
	if (td->error)
		exit_value++;
	if (td->epoch.tv_sec || td->epoch.tv_nsec)
		done_secs += mtime_since_now(&td->epoch) / 1000;
	profile_td_exit(td);
	flow_exit_job(td);
}

// Looks at each job once, without waiting for those that still run, so the runner's loops can call
// it as often as they like.
static void reap_threads(unsigned int *nr_running, uint64_t *t_rate, uint64_t *m_rate)
{
	struct thread_data *td;
	unsigned int cputhreads = 0, realthreads = 0, pending = 0;

	for_each_td(td) {
		/* The option, not the engine record: a thread job frees that as it ends. */
		if (td->o.ioengine && !strcmp(td->o.ioengine, "cpuio"))
			cputhreads++;
		else
			realthreads++;

		// No pid means that the job has not started.
		if (!td->pid) {
			pending++;
			continue;
		}
		if (td->runstate == TD_REAPED)
			continue;

		if (td->o.use_thread) {
			if (td->runstate == TD_EXITED) {
				reap_job(td, nr_running, t_rate, m_rate);
				continue;
			}
		} else {
			// A process in EXITED is about to end, so it is waited for. Others are only polled, or
			// one running job would hold up the runner.
			const int flags = td->runstate == TD_EXITED ? 0 : WNOHANG;
			int status;
			pid_t ret = waitpid(td->pid, &status, flags);

			if (ret < 0) {
				if (errno == ECHILD) {
					log_err("zub: pid=%d disappeared %d\n", (int)td->pid,
						td->runstate);
					td->sig = ECHILD;
					reap_job(td, nr_running, t_rate, m_rate);
					continue;
				}
				perror("waitpid");
			} else if (ret == td->pid) {
				if (WIFSIGNALED(status)) {
					const int sig = WTERMSIG(status);

					// These two are ways of stopping a job on purpose and are not reported as a
					// crash.
					if (sig != SIGTERM && sig != SIGUSR2) {
						log_err("zub: pid=%d, got signal=%d\n", (int)td->pid,
							sig);
						/* A job that crashed did not succeed, whatever it recorded. */
						if (!td->error)
							td->error = EINTR;
					}
					td->sig = sig;
					reap_job(td, nr_running, t_rate, m_rate);
					continue;
				}
				if (WIFEXITED(status)) {
					// The exit status only fills in when the job record holds no error, which is
					// the more exact of the two.
					if (WEXITSTATUS(status) && !td->error)
						td->error = WEXITSTATUS(status);
					reap_job(td, nr_running, t_rate, m_rate);
					continue;
				}
			}
		}

		if (td->terminate && td->runstate <= TD_VERIFYING) {
			const uint64_t secs = mtime_since_now(&td->terminate_time) / 1000;

			// Five minutes after the request to stop, the runner stops waiting for the job so that
			// the run can end. Nothing is killed here.
			if (secs >= 300) {
				log_err("zub: job '%s' (state=%d) hasn't exited in %lu seconds, it "
					"appears to be stuck. Doing forceful exit of this job.\n",
					td->o.name ? td->o.name : "", td->runstate,
					(unsigned long)secs);
				reap_job(td, nr_running, t_rate, m_rate);
				continue;
			}
		}
		pending++;
	}

	if (*nr_running == cputhreads && !pending && realthreads)
		zub_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
}

// True while any job with the awaited name is unfinished, including one not created yet. If no job
// has that name nothing is waited for.
static bool waitee_running(struct thread_data *me)
{
	const char *waitee = me->o.wait_for;
	const char *self = me->o.name ? me->o.name : "";
	struct thread_data *td;

	if (!waitee)
		return false;

	for_each_td(td) {
		const char *name = td->o.name ? td->o.name : "";

		// Jobs sharing this job's own name do not hold it back, or copies of one job would wait
		// for each other forever.
		if (!strcmp(name, self) || strcmp(name, waitee))
			continue;
		/* A job given up before it was created will never run: it fences nobody. */
		if (td->runstate < TD_EXITED &&
		    !(td->runstate == TD_NOT_CREATED && td->terminate)) {
			dprint(FD_PROCESS, "%s fenced by %s(%s)\n", self, name,
			       runstate_to_name(td->runstate));
			return true;
		}
	}
	dprint(FD_PROCESS, "%s: %s completed, can run\n", self, waitee);
	return false;
}

// Zero means the job may go ahead, also when it asked for no saved state. A server gets the state
// over its connection; otherwise it is read from files whose names start with "local", under
// aux_path if that is set.
static int verify_state_for_setup(struct thread_data *td)
{
	char prefix[PATH_MAX];

	if (!td->o.verify_state)
		return 0;
	if (is_backend) {
		void *data = nullptr;
		int ret = zub_server_get_verify_state(td->o.name, (int)td->thread_number - 1,
						      &data);

		return ret ? ret : verify_assign_state(td, data);
	}
	if (aux_path)
		snprintf(prefix, sizeof(prefix), "%s%clocal", aux_path, '/');
	else
		snprintf(prefix, sizeof(prefix), "local");
	return verify_load_state(td, prefix);
}

static void print_start_line(void)
{
	struct buf_output out;

	if (!(output_format & ZUB_OUTPUT_NORMAL))
		return;
	buf_output_init(&out);
	__log_buf(&out, "Starting ");
	if (nr_thread)
		__log_buf(&out, "%d thread%s", nr_thread, nr_thread > 1 ? "s" : "");
	if (nr_thread && nr_process)
		__log_buf(&out, " and ");
	if (nr_process)
		__log_buf(&out, "%d process%s", nr_process, nr_process > 1 ? "es" : "");
	__log_buf(&out, "\n");
	log_info_buf(out.buf, out.buflen);
	buf_output_free(&out);
}

static void run_threads(struct sk_out *sk_out)
{
	struct thread_data *td;
	unsigned int todo, nr_running = 0, nr_started = 0;
	uint64_t m_rate = 0, t_rate = 0;
	/* Per job: waiting in the current batch, or given up before it was created. */
	enum { JOB_IDLE = 0, JOB_IN_BATCH, JOB_GIVEN_UP };
	uint8_t *batch;

	if (zub_gtod_offload && zub_start_gtod_thread()) {
		exit_value++;
		return;
	}

	zub_idle_prof_init();
	set_sig_handlers();

	nr_thread = nr_process = 0;
	for_each_td(td) {
		// Checked for each job before any is started, so one bad target stops the whole run while
		// nothing has been written.
		if (td_writes_mounted_device(td)) {
			exit_value++;
			return;
		}
		if (td->o.use_thread)
			nr_thread++;
		else
			nr_process++;
	}
	print_start_line();

	todo = thread_number;
	for_each_td(td) {
		print_status_init((int)td->thread_number - 1);
		handle_pending_signal();
		/* A job told to stop during another's layout is given up, not laid out. */
		if (td->terminate)
			continue;
		/*
		 * Every job that asks for its saved state gets it, laid out here or
		 * not: without it a job would read back writes that never completed.
		 */
		serial_setup_td = td;
		const bool failed = verify_state_for_setup(td) ||
				    (td->o.create_serialize && setup_files(td));
		serial_setup_td = nullptr;
		if (failed) {
			exit_value++;
			if (td->error)
				log_err("zub: pid=%d, err=%d/%s\n", (int)td->pid, td->error,
					td->verror);
			td_set_runstate(td, TD_REAPED);
			todo--;
		} else {
			// Layout may leave files open in the runner. They are closed here, and each job opens
			// its own.
			for (unsigned int i = 0; i < td->files_index; i++) {
				struct zub_file *f = td->files[i];

				if (f && zub_file_flag(f, ZUB_FILE_open))
					td_io_close_file(td, f);
			}
		}
	}

	log_info_flush();
	zub_idle_prof_start();
	// Set again so that start delays count from the end of the layout and not from before it.
	set_genesis_time();

	batch = (uint8_t *)calloc(thread_number, 1);
	if (!batch) {
		log_err("zub: out of memory starting jobs\n");
		exit_value++;
		return;
	}

	while (todo) {
		unsigned int nr_batch = 0;
		struct timespec this_start;
		/* No thread or process, no start-up to wait for: the job failed now. */
		auto start_failed = [&](struct thread_data *job, int err, const char *what) {
			td_verror(job, err, what);
			td_set_runstate(job, TD_REAPED);
			batch[job->thread_number - 1] = JOB_IDLE;
			nr_batch--;
			exit_value++;
			todo--;
		};

		handle_pending_signal();

		/* Creation: one job at a time, each confirmed before the next. */
		for_each_td(td) {
			const unsigned int idx = td->thread_number - 1;
			struct fork_data *fd;

			if (td->runstate != TD_NOT_CREATED || batch[idx] == JOB_GIVEN_UP)
				continue;
			if (td->terminate) {
				batch[idx] = JOB_GIVEN_UP;
				todo--;
				continue;
			}
			if (td->o.start_delay && td->o.start_delay > utime_since_genesis())
				continue;
			// Leaves the loop instead of skipping the job, so the jobs behind the wall wait as
			// well. A job that waits for a named one is just skipped, and later jobs may pass it.
			if (td->o.stonewall && (nr_started || nr_running)) {
				dprint(FD_PROCESS, "%s: stonewall wait\n", td->o.name);
				break;
			}
			if (waitee_running(td)) {
				dprint(FD_PROCESS, "%s: waiting for %s\n", td->o.name,
				       td->o.wait_for);
				continue;
			}

			init_disk_util(td);
			td->rusage_sem = zub_sem_init(ZUB_SEM_LOCKED);
			td->update_rusage = 0;
			// Set before the job exists. Done afterwards, it could overwrite the INITIALIZED that
			// a quick job has already stored.
			td_set_runstate(td, TD_CREATED);
			batch[idx] = JOB_IN_BATCH;
			nr_batch++;

			fd = (struct fork_data *)calloc(1, sizeof(*fd));
			if (!fd) {
				log_err("zub: out of memory starting jobs\n");
				break;
			}
			fd->td = td;
			fd->sk_out = sk_out;

			if (td->o.use_thread) {
				dprint(FD_PROCESS, "will pthread_create\n");
				int ret = pthread_create(&td->thread, nullptr, thread_main, fd);
				if (ret) {
					log_err("pthread_create: %s\n", strerror(ret));
					free(fd);
					start_failed(td, ret, "pthread_create");
					continue;
				}
				// Nobody joins a job thread; reap_threads sees its end by the EXITED state.
				ret = pthread_detach(td->thread);
				if (ret)
					log_err("pthread_detach: %s", strerror(ret));
			} else {
				dprint(FD_PROCESS, "will fork\n");
				/* The child would write out again what the parent still buffers. */
				fflush(nullptr);
				// Stored before the fork, so the child has it to compare with its parent in
				// watch_runner.
				runner_pid = getpid();
				runner_copy_take(td);
				pid_t pid = fork();
				if (pid < 0) {
					/* Logging and freeing may change errno. */
					const int err = errno;

					runner_copy_drop(td);
					log_err("zub: fork: %s\n", strerror(err));
					free(fd);
					start_failed(td, err, "fork");
					continue;
				}
				if (!pid) {
					// Set before the handlers are installed, because sig_job_term finds its job
					// through this pointer.
					self_job = td;
					set_job_sig_handlers();
					watch_runner(td);
					int ret = (int)(intptr_t)thread_main(fd);
					log_info_flush();
					fflush(nullptr);
					/* exit() would run the parent's shared-memory clean-up here. */
					_exit(ret > 255 ? 255 : ret);
				}
				if (idx == zub_debug_jobno && zub_debug_jobp)
					*zub_debug_jobp = (int32_t)pid;
				/* The parent learns the pid now; the job stores it too. */
				td->pid = pid;
				free(fd);
			}

			dprint(FD_MUTEX, "wait on startup_sem\n");
			// Without this confirmation the runner cannot tell what the job is doing, so it stops
			// the whole run instead of starting more.
			if (zub_sem_down_timeout(startup_sem, 10000)) {
				log_err("zub: job startup hung? exiting.\n");
				exit_value++;
				zub_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
				zub_abort = true;
				break;
			}
			dprint(FD_MUTEX, "done waiting on startup_sem\n");
			nr_started++;
		}

		if (nr_batch) {
			zub_gettime(&this_start, nullptr);
			for (;;) {
				unsigned int left = 0;

				for_each_td(td) {
					const unsigned int idx = td->thread_number - 1;

					if (batch[idx] != JOB_IN_BATCH)
						continue;
					if (td->runstate == TD_INITIALIZED) {
						batch[idx] = JOB_IDLE;
					} else if (td->runstate >= TD_EXITED) {
						// The job ended before its release. It still has to be reaped, so it is
						// counted as running although it never ran.
						batch[idx] = JOB_IDLE;
						todo--;
						nr_running++;
						nr_started--;
					} else {
						left++;
					}
				}
				if (!left)
					break;
				if (zub_abort || mtime_since_now(&this_start) > 5000) {
					log_err("zub: %d job%s failed to start\n", left,
						left > 1 ? "s" : "");
					exit_value += (int)left;
					for_each_td(td) {
						if (batch[td->thread_number - 1] != JOB_IN_BATCH)
							continue;
						zub_mark_td_terminate(td);
						if (!td->pid) {
							/* Nothing runs that could ever end. */
							td_set_runstate(td, TD_REAPED);
							continue;
						}
						/* The final reap waits for it: it still uses the job record. */
						nr_running++;
						// A thread cannot be signalled apart from its process, so it is woken and
						// finds the terminate mark set above. A process gets the signal instead.
						if (td->o.use_thread)
							zub_sem_up(td->sem);
						else
							kill(td->pid, SIGTERM);
					}
					goto reap;
				}
				handle_pending_signal();
				check_for_running_stats();
				check_trigger_file();
				usleep(100000);
			}
		}

		/* Release the whole batch together. */
		for_each_td(td) {
			int expected = TD_INITIALIZED;
			const int next = in_ramp_period(td) ? TD_RAMP : TD_RUNNING;

			if (td->runstate != TD_INITIALIZED)
				continue;
			/* A job told to stop may leave INITIALIZED on its own meanwhile. */
			if (!__atomic_compare_exchange_n(&td->runstate, &expected, next, false,
							 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
				// The job has left on its own and is not released, but it still has to be reaped
				// and is counted for that.
				nr_running++;
				nr_started--;
				todo--;
				continue;
			}
			dprint(FD_PROCESS, "pid=%d: runstate %s -> %s\n", (int)td->pid,
			       runstate_to_name(TD_INITIALIZED), runstate_to_name(next));
			nr_running++;
			nr_started--;
			todo--;
			m_rate += rate_sum(td->o.ratemin);
			t_rate += rate_sum(td->o.rate);
			// Raised only after the state and the counts are settled; the job may run, and even
			// end, as soon as it wakes.
			zub_sem_up(td->sem);
		}

		reap_threads(&nr_running, &t_rate, &m_rate);
		handle_pending_signal();
		if (!todo || zub_abort)
			break;
		check_for_running_stats();
		check_trigger_file();
		usleep(100000);
	}

reap:
	free(batch);
	// No job is left to start. This loop must see every running job reaped, since the caller frees
	// the records that jobs still use.
	while (nr_running) {
		reap_threads(&nr_running, &t_rate, &m_rate);
		handle_pending_signal();
		check_for_running_stats();
		check_trigger_file();
		usleep(10000);
	}

	zub_idle_prof_stop();
	update_io_ticks();
}

int zub_backend(struct sk_out *sk_out)
{
	struct thread_data *td;
	int ret;

	// A profile can bring its own jobs, so it is loaded before the check for having none.
	if (exec_profile) {
		if (load_profile(exec_profile))
			return 1;
		free(exec_profile);
		exec_profile = nullptr;
	}
	if (!thread_number)
		return 0;
	zub_abort = false;

	if (write_bw_log) {
		static const char *const suffix[DDIR_RWDIR_CNT] = { "read", "write", "trim" };
		struct log_params p = {};

		p.log_type = IO_LOG_TYPE_BW;
		for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
			char name[4096];

			snprintf(name, sizeof(name), "%s-%s_bw.log",
				 write_bw_log_name ? write_bw_log_name : "agg", suffix[d]);
			setup_log(&agg_io_log[d], &p, name);
		}
		set_agg_logs(agg_io_log);
	}

	if (init_global_dedupe_working_set_seeds()) {
		log_err("zub: failed to initialize global dedupe working set\n");
		return 1;
	}

	// Made before the helper and the jobs, which all use it, and removed only after the helper is
	// gone.
	startup_sem = zub_sem_init(ZUB_SEM_LOCKED);
	if (!sk_out)
		is_local_backend = true;
	if (!startup_sem)
		return 1;

	set_genesis_time();
	stat_init();
	if (helper_thread_create(startup_sem, sk_out))
		log_err("zub: failed to create helper thread\n");

	cgroup_list = (struct flist_head *)smalloc(sizeof(*cgroup_list));
	if (cgroup_list)
		INIT_FLIST_HEAD(cgroup_list);

	run_threads(sk_out);

	// Stopped before the final report, so that no interim report runs alongside it.
	helper_thread_exit();
	/* the logs written after the jobs ended fail the run here */
	unsigned int log_errors = iolog_write_errors();

	if (!zub_abort) {
		__show_run_stats();
		if (write_bw_log) {
			for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
				if (flush_log(agg_io_log[d], false))
					log_errors++;
				free_log(agg_io_log[d]);
				agg_io_log[d] = nullptr;
			}
			set_agg_logs(nullptr);
		}
	}

	// The records are cleaned up only here, after the final report, which still reads each job's
	// statistics.
	for_each_td(td) {
		runner_copy_restore(td);
		free_clat_prio_stats(&td->ts);
		steadystate_free(td);
		zub_options_free(td);
		zub_dump_options_free(td);
		if (td->rusage_sem) {
			zub_sem_remove(td->rusage_sem);
			td->rusage_sem = nullptr;
		}
		if (td->sem) {
			zub_sem_remove(td->sem);
			td->sem = nullptr;
		}
		/* What a job never started, or a job process left in this process, is ours to free. */
		if (td->io_ops)
			free_ioengine(td);
		free_job_files(td);
		free_dedupe_working_set(td);
	}

	zub_idle_prof_cleanup();
	disk_util_prune_entries();
	helper_thread_destroy();
	if (cgroup_list) {
		cgroup_kill(cgroup_list);
		sfree(cgroup_list);
		cgroup_list = nullptr;
	}
	zub_sem_remove(startup_sem);
	startup_sem = nullptr;
	stat_exit();

	ret = exit_value + (int)log_errors;
	/* An exit status wraps at 256: a count of failures must never read as success. */
	return ret > 255 ? 255 : ret;
}
