/*
 * The run's helper thread: a few interval timers on one monotonic one-shot
 * timer descriptor, and a pipe through which other threads (and signal
 * handlers: a one-byte write is safe there) send it actions.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include "compiler.h"
#include "diskutil.h"
#include "helper_thread.h"
#include "iolog.h"
#include "log.h"
#include "ramp.h"
#include "server.h"
#include "smalloc.h"
#include "stat.h"
#include "steadystate.h"
#include "init.h"
#include "zub_sem.h"
#include "zub_time.h"

// Sent through the pipe as a single byte. A_NOOP asks for nothing but still wakes the thread.
enum action {
	A_NOOP		= 0,
	A_EXIT		= 1,
	A_RESET		= 2,
	A_DO_STAT	= 3,
};

struct helper_data {
	// Set by helper_thread_exit; the main loop tests it between passes, and helper_should_exit
	// reports it.
	volatile int32_t exit;
	int pipe[2];
	struct sk_out *sk_out;
	pthread_t thread;
	struct zub_sem *startup_sem;
};

// An interval_ms of 0 disables the timer. The result of func is ignored.
struct interval_timer {
	const char *name;
	struct timespec expires;
	uint32_t interval_ms;
	int (*func)(void);
};

static struct helper_data *helper_data;
static int timerfd = -1;
// A timer due within this many milliseconds is run now rather than slept for.
static unsigned int sleep_accuracy_ms;

/* Thread-safe and signal-safe: one byte is written whole. */
static void submit_action(enum action a)
{
	// With no helper the action is dropped.
	struct helper_data *hd = helper_data;
	const char data = (char)a;
	ssize_t ret;

	if (!hd)
		return;
	ret = write(hd->pipe[1], &data, sizeof(data));
	if (ret != 1) {
		log_err("failed to write action into pipe, err %i:%s", errno, strerror(errno));
		abort();
	}
}

void helper_reset(void)
{
	submit_action(A_RESET);
}

void helper_do_stat(void)
{
	submit_action(A_DO_STAT);
}

// Also true before creation and after helper_thread_destroy.
bool helper_should_exit(void)
{
	return !helper_data || helper_data->exit;
}

static int show_running_stats_timer(void)
{
	return __show_running_run_stats();
}

static void ts_add_ms(struct timespec *ts, const struct timespec *base, uint32_t ms)
{
	*ts = *base;
	timespec_add_msec(ts, ms);
}

static int64_t ms_until(const struct timespec *now, const struct timespec *t)
{
	// Negative once t has passed. From 1.9 s to 2.1 s the seconds give 1000 and the nanoseconds
	// -800, so 200.
	return ((int64_t)t->tv_sec - now->tv_sec) * 1000 + (t->tv_nsec - now->tv_nsec) / 1000000;
}

/* Sets every timer to fire one interval from now; the smallest enabled interval, or none. */
static unsigned int reset_timers(struct interval_timer *timers, unsigned int n,
				 const struct timespec *now)
{
	// Stays at UINT32_MAX when no timer is enabled, which wait_for_action takes as no limit.
	unsigned int next = UINT32_MAX;

	for (unsigned int i = 0; i < n; i++) {
		if (!timers[i].interval_ms)
			continue;
		ts_add_ms(&timers[i].expires, now, timers[i].interval_ms);
		if (timers[i].interval_ms < next)
			next = timers[i].interval_ms;
	}
	return next;
}

/* An action byte, or A_NOOP when the wait of msec ended (UINT32_MAX: no limit). */
static int wait_for_action(struct helper_data *hd, unsigned int msec)
{
	struct itimerspec its = {};
	fd_set rfds, efds;
	char action = A_NOOP;
	int maxfd;

	// The read end does not block, so a waiting action is returned without arming the timer. A
	// wait of 0 returns A_NOOP at once when the pipe is empty.
	if (read(hd->pipe[0], &action, 1) == 1 || !msec)
		return action;

	// Armed for one expiry: 2500 becomes 2 s and 500000000 ns.
	if (msec != UINT32_MAX) {
		its.it_value.tv_sec = msec / 1000;
		its.it_value.tv_nsec = (long)(msec % 1000) * 1000000;
		timerfd_settime(timerfd, 0, &its, nullptr);
	}

	FD_ZERO(&rfds);
	FD_ZERO(&efds);
	FD_SET(hd->pipe[0], &rfds);
	FD_SET(hd->pipe[0], &efds);
	FD_SET(timerfd, &rfds);
	maxfd = hd->pipe[0] > timerfd ? hd->pipe[0] : timerfd;
	if (select(maxfd + 1, &rfds, nullptr, &efds, nullptr) < 0) {
		// An interrupted wait counts as an ended one. The main loop checks due times against the
		// clock, so waking early runs no timer before its time.
		if (errno == EINTR)
			return A_NOOP;
		log_err("zub: select() call in helper thread failed: %s", strerror(errno));
		// Ends the main loop, which would otherwise spin on a failing select().
		return A_EXIT;
	}
	if (FD_ISSET(hd->pipe[0], &rfds) || FD_ISSET(hd->pipe[0], &efds)) {
		if (read(hd->pipe[0], &action, 1) != 1)
			action = A_NOOP;
	}
	// The expiry has to be read, or the descriptor stays readable and the next select() returns
	// immediately.
	if (FD_ISSET(timerfd, &rfds)) {
		uint64_t expirations;

		zub_assert(read(timerfd, &expirations, sizeof(expirations)) ==
			   (ssize_t)sizeof(expirations));
	}
	return action;
}

/* Until the next averaged log sample is due; 250 ms when no log needs one. */
static unsigned int next_log_sample(void)
{
	const unsigned int next = calc_log_samples();

	return next ? next : 250;
}

// Each pass waits for an action or the next due time, runs the timers that are due, makes a
// requested report and works out the next wait as the smallest time left.
static void *helper_thread_main(void *data)
{
	struct helper_data *hd = (struct helper_data *)data;
	// Intervals are copied here once, so later changes to these settings do not reach the running
	// timers. reset_timers fills in the expiry times.
	struct interval_timer timers[] = {
		{ "disk_util", {}, 250, update_io_ticks },
		{ "status_interval", {}, status_interval, show_running_stats_timer },
		{ "steadystate", {}, steadystate_enabled ? ss_check_interval : 0u, steadystate_check },
		{ "ramp_period", {}, ramp_period_enabled ? 1000u : 0u, ramp_period_check },
	};
	const unsigned int nr_timers = ZUB_ARRAY_SIZE(timers);
	unsigned int msec_to_next_event;
	struct timespec now;
	long clk_tck;

	clk_tck = sysconf(_SC_CLK_TCK);
	zub_assert(clk_tck > 0);
	dprint(FD_HELPERTHREAD, "clk_tck = %ld\n", clk_tck);
	timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	zub_assert(timerfd >= 0);
	sleep_accuracy_ms = 1;

	// Paired with sk_out_drop at the end of the thread.
	sk_out_assign(hd->sk_out);

	clock_gettime(CLOCK_MONOTONIC, &now);
	msec_to_next_event = reset_timers(timers, nr_timers, &now);
	/* the first windows of a log are due before the first timer: none is lost */
	msec_to_next_event = std::min(msec_to_next_event, next_log_sample());
	// Raised after the timers are set, since helper_thread_create returns to its caller on this
	// signal.
	zub_sem_up(hd->startup_sem);

	while (!hd->exit) {
		const int action = wait_for_action(hd, msec_to_next_event);
		unsigned int next_log;

		if (action == A_EXIT)
			break;

		clock_gettime(CLOCK_MONOTONIC, &now);
		// A reset moves every enabled timer a full interval ahead. Otherwise the wait starts
		// without limit and is lowered by each timer below.
		if (action == A_RESET)
			msec_to_next_event = reset_timers(timers, nr_timers, &now);
		else
			msec_to_next_event = UINT32_MAX;

		for (unsigned int i = 0; i < nr_timers; i++) {
			struct interval_timer *it = &timers[i];
			int64_t delta;

			if (!it->interval_ms)
				continue;
			delta = ms_until(&now, &it->expires);
			// With an accuracy of 1 ms, a timer 2 ms away is waited for and one 1 ms away runs
			// now.
			if (delta > (int64_t)sleep_accuracy_ms) {
				if ((uint64_t)delta < msec_to_next_event)
					msec_to_next_event = (unsigned int)delta;
				continue;
			}
			// Advances from the planned time, not from now, so small delays do not add up: a 250
			// ms timer due at 1000 and run at 1001 is next due at 1250.
			timespec_add_msec(&it->expires, it->interval_ms);
			delta = ms_until(&now, &it->expires);
			/* After a suspend, one call and a fresh start: no burst of catch-ups. */
			if (delta < (int64_t)it->interval_ms - (int64_t)sleep_accuracy_ms ||
			    delta > (int64_t)it->interval_ms + (int64_t)sleep_accuracy_ms) {
				dprint(FD_HELPERTHREAD, "%s: delta = %li <> %u. Clock jump?\n",
				       it->name, (long)delta, it->interval_ms);
				// A 250 ms timer accepts 249 to 251 ms to its next expiry. Run 5 ms late it has
				// 245 left, so it restarts a full 250 from now.
				delta = it->interval_ms;
				ts_add_ms(&it->expires, &now, it->interval_ms);
			}
			it->func();
			if ((uint64_t)delta < msec_to_next_event)
				msec_to_next_event = (unsigned int)delta;
		}

		if (action == A_DO_STAT)
			__show_running_run_stats();

		next_log = next_log_sample();
		if (next_log < msec_to_next_event)
			msec_to_next_event = next_log;
		dprint(FD_HELPERTHREAD, "next_log: %u, msec_to_next_event: %u\n", next_log,
		       msec_to_next_event);

		if (!is_backend)
			print_thread_status();
	}

	close(timerfd);
	timerfd = -1;
	zub_writeout_logs(false);
	sk_out_drop();
	return nullptr;
}

// Returns 1 with no helper left behind if memory, the pipe or the thread cannot be had. On success
// it blocks until the thread has raised startup_sem.
int helper_thread_create(struct zub_sem *startup_sem, struct sk_out *sk_out)
{
	struct helper_data *hd;
	int ret;

	hd = (struct helper_data *)scalloc(1, sizeof(*hd));
	if (!hd)
		return 1;

	// Done before the thread exists, because its timers call into both.
	setup_disk_util();
	steadystate_setup();

	hd->sk_out = sk_out;
	hd->startup_sem = startup_sem;
	if (pipe2(hd->pipe, O_CLOEXEC)) {
		sfree(hd);
		return 1;
	}
	// Only the read end is made non-blocking: wait_for_action tries a read before it sleeps and
	// would hang there on an empty pipe.
	ret = fcntl(hd->pipe[0], F_SETFL, O_NONBLOCK);
	zub_assert(ret == 0);

	/* Published before the thread runs, so actions sent from now on are seen. */
	helper_data = hd;
	ret = pthread_create(&hd->thread, nullptr, helper_thread_main, hd);
	if (ret) {
		log_err("Can't create helper thread: %s\n", strerror(ret));
		// Withdrawn before the pipe is closed, so submit_action finds no helper instead of a
		// closed descriptor.
		helper_data = nullptr;
		close(hd->pipe[0]);
		close(hd->pipe[1]);
		sfree(hd);
		return 1;
	}

	dprint(FD_MUTEX, "wait on startup_sem\n");
	zub_sem_down(startup_sem);
	dprint(FD_MUTEX, "done waiting on startup_sem\n");
	return 0;
}

// Stops and joins the thread but keeps the pipe and the data, so actions submitted before
// helper_thread_destroy still have somewhere to go.
void helper_thread_exit(void)
{
	struct helper_data *hd = helper_data;

	if (!hd)
		return;
	// Set before the wake-up byte, so the pass that byte starts is followed by a loop test that
	// sees it.
	hd->exit = 1;
	/* Woken now rather than at its next timer: the run does not end late. */
	submit_action(A_NOOP);
	pthread_join(hd->thread, nullptr);
}

// Call after helper_thread_exit, as a running thread still uses the pipe and the data freed here.
// A second call finds no helper and returns.
void helper_thread_destroy(void)
{
	struct helper_data *hd = helper_data;

	if (!hd)
		return;
	helper_data = nullptr;
	close(hd->pipe[0]);
	close(hd->pipe[1]);
	sfree(hd);
}
