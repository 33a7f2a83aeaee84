#include "rate-submit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "jobs.h"
#include "lib/getrusage.h"
#include "libzub.h"
#include "log.h"
#include "options.h"
#include "pshared.h"
#include "stat.h"
#include "workqueue.h"
#include "zub.h"
#include "zub_time.h"

/*
 * The overlap check of serialize_overlap. overlap_check makes the test and
 * the in-flight marking of a unit one step across every offloading job with
 * serialize_overlap: a worker takes it before its test and td_io_queue
 * releases it once the unit is marked in flight; a job also holds it while
 * it moves to FINISHING, so no worker tests against a job that is leaving.
 * A failed lock or unlock of it leaves no guarantee for any job: the
 * program stops.
 */
static pthread_mutex_t overlap_check = PTHREAD_MUTEX_INITIALIZER;

void overlap_check_lock(void)
{
	const int ret = pthread_mutex_lock(&overlap_check);

	if (ret) {
		log_err("failed to lock overlap check mutex, err: %i:%s", ret, strerror(ret));
		abort();
	}
}

void overlap_check_unlock(void)
{
	const int ret = pthread_mutex_unlock(&overlap_check);

	if (ret) {
		log_err("failed to unlock overlap check mutex, err: %i:%s", ret, strerror(ret));
		abort();
	}
}

bool in_flight_overlap(struct io_u_queue *q, struct io_u *io_u)
{
	for (unsigned int i = 0; i < q->nr; i++) {
		const struct io_u *x = q->io_us[i];

		if (!x)
			break;
		if (!(x->flags & IO_U_F_FLIGHT))
			continue;
		if (x->offset < io_u->offset + io_u->buflen &&
		    io_u->offset < x->offset + x->buflen) {
			dprint(FD_IO, "in-flight overlap: %llu/%llu, %llu/%llu\n", io_u->offset,
			       io_u->buflen, x->offset, x->buflen);
			return true;
		}
	}
	return false;
}

static bool overlaps_any_job(struct io_u *io_u)
{
	struct thread_data *td;

	for_each_td(td) {
		if (td->runstate < TD_RUNNING || td->runstate > TD_FSYNCING)
			continue;
		if (!td->o.serialize_overlap || td->o.io_submit_mode != IO_MODE_OFFLOAD)
			continue;
		if (in_flight_overlap(&td->io_u_all, io_u))
			return true;
	}
	return false;
}

/*
 * Returns with overlap_check held and no overlapping unit in flight in any
 * offloading job; td_io_queue releases it once the unit is marked in flight,
 * so the test and the marking are one step.
 */
static void wait_for_no_overlap(struct io_u *io_u)
{
	overlap_check_lock();
	while (overlaps_any_job(io_u)) {
		overlap_check_unlock();
		overlap_check_lock();
	}
}

static int io_workqueue_fn(struct submit_worker *sw, struct workqueue_work *work)
{
	struct io_u *io_u = container_of(work, struct io_u, work);
	struct thread_data *td = (struct thread_data *)sw->priv;
	struct thread_data *parent = td->parent;
	const enum zub_ddir ddir = io_u->ddir;
	int ret, error;

	if (td->o.serialize_overlap)
		wait_for_no_overlap(io_u);

	dprint(FD_RATE, "io_u %p queued by %u\n", (void *)io_u, (unsigned int)pthread_self());
	io_u_set_flags(td, io_u, IO_U_F_NO_FILE_PUT);
	td->cur_depth++;

	for (;;) {
		ret = td_io_queue(td, io_u);
		if (ret != ZUB_Q_BUSY)
			break;
		const int r = io_u_queued_complete(td, 1);

		if (r > 0)
			td->cur_depth -= (unsigned int)r;
		else if (r < 0)
			break;
		io_u_clear_flags(td, io_u, IO_U_F_FLIGHT);
		/* The units that freed the engine may overlap this one: test again. */
		if (td->o.serialize_overlap)
			wait_for_no_overlap(io_u);
	}

	dprint(FD_RATE, "io_u %p ret %d by %u\n", (void *)io_u, ret, (unsigned int)pthread_self());

	error = io_queue_event(td, io_u, &ret, ddir, nullptr, 0, nullptr);

	if (ret == ZUB_Q_COMPLETED) {
		td->cur_depth--;
	} else if (ret == ZUB_Q_QUEUED) {
		const int r = io_u_queued_complete(td, td->o.iodepth == 1 ? 1 : 0);

		if (r > 0)
			td->cur_depth -= (unsigned int)r;
	}

	/* Under the owner's lock, so an owner about to wait for a free unit sees it. */
	if (error || td->error) {
		pthread_mutex_lock(&parent->io_u_lock);
		pthread_cond_signal(&parent->free_cond);
		pthread_mutex_unlock(&parent->io_u_lock);
	}
	return 0;
}

static bool io_workqueue_pre_sleep_flush_fn(struct submit_worker *sw)
{
	const struct thread_data *td = (const struct thread_data *)sw->priv;

	if (td->error)
		return false;
	return td->cur_depth || td->io_u_in_flight;
}

static void io_workqueue_pre_sleep_fn(struct submit_worker *sw)
{
	struct thread_data *td = (struct thread_data *)sw->priv;
	const int ret = io_u_quiesce(td);

	if (ret > 0)
		td->cur_depth -= (unsigned int)ret;
}

static void move_counter(uint64_t *dst, uint64_t *src)
{
	if (*src) {
		__atomic_fetch_add(dst, *src, __ATOMIC_SEQ_CST);
		*src = 0;
	}
}

/*
 * All three directions are merged: a unit of a direction outside the
 * owner's mix (a verify read of a writing job) still moved bytes.
 */
static void io_workqueue_update_acct_fn(struct submit_worker *sw)
{
	struct thread_data *td = (struct thread_data *)sw->priv;
	struct thread_data *parent = td->parent;

	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		move_counter(&parent->io_bytes[d], &td->io_bytes[d]);
		move_counter(&parent->io_blocks[d], &td->io_blocks[d]);
		move_counter(&parent->this_io_blocks[d], &td->this_io_blocks[d]);
		move_counter(&parent->this_io_bytes[d], &td->this_io_bytes[d]);
		move_counter(&parent->bytes_done[d], &td->bytes_done[d]);
	}
	move_counter(&parent->bytes_verified, &td->bytes_verified);
}

static int io_workqueue_alloc_fn(struct submit_worker *sw)
{
	struct thread_data *td = (struct thread_data *)calloc(1, sizeof(*td));

	if (!td)
		return 1;
	sw->priv = td;
	return 0;
}

static void io_workqueue_free_fn(struct submit_worker *sw)
{
	free(sw->priv);
	sw->priv = nullptr;
}

static int io_workqueue_init_worker_fn(struct submit_worker *sw)
{
	struct thread_data *parent = sw->wq->td;
	struct thread_data *td = (struct thread_data *)sw->priv;

	td->o = parent->o;
	td->ts = parent->ts;
	/* Credentials belong to the owner; the worker changes none. */
	td->o.uid = td->o.gid = ~0U;
	td->thread_number = parent->thread_number;
	td->subjob_number = parent->subjob_number;
	td->groupid = parent->groupid;
	dup_files(td, parent);
	td->eo = parent->eo;
	zub_options_mem_dupe(td);
	td->iolog_f = parent->iolog_f;
	td->io_log_start_time = parent->io_log_start_time;

	td->io_ops = load_ioengine(td);
	if (!td->io_ops)
		return 1;
	td_set_ioengine_flags(td);

	/* a job without a ramp period accounts from its first unit on */
	td->ramp_period_state = __atomic_load_n(&parent->ramp_period_state, __ATOMIC_ACQUIRE);
	td->pid = (pid_t)syscall(SYS_gettid);
	td->o.iodepth = 1;
	td->io_hist_tree = RB_ROOT;
	INIT_FLIST_HEAD(&td->io_hist_list);
	INIT_FLIST_HEAD(&td->io_log_list);
	INIT_FLIST_HEAD(&td->verify_list);
	INIT_FLIST_HEAD(&td->trim_list);
	if (mutex_cond_init_pshared(&td->io_u_lock, &td->free_cond))
		goto err_engine;

	if (td_io_init(td))
		goto err_engine;
	if (td->io_ops->post_init && td->io_ops->post_init(td))
		goto err_engine;

	set_epoch_time(td, (clockid_t)td->o.log_alternate_epoch_clock_id,
		       (clockid_t)td->o.job_start_clock_id);
	zub_getrusage(&td->ru_start);
	clear_io_state(td, 1);
	td_set_runstate(td, TD_RUNNING);
	td->flags |= TD_F_NEED_LOCK | TD_F_CHILD;
	td->parent = parent;
	return 0;

err_engine:
	close_ioengine(td);
	return 1;
}

static void io_workqueue_exit_worker_fn(struct submit_worker *sw, unsigned int *sum_cnt)
{
	struct thread_data *td = (struct thread_data *)sw->priv;
	struct thread_data *parent = sw->wq->td;

	(*sum_cnt)++;
	parent->ts.disable_prio_stat = 1;
	sum_thread_stats(&parent->ts, &td->ts);

	/* The engine option record is the owner's: it is not freed here. */
	td->eo = nullptr;
	zub_options_free(td);
	/* The records are copies of the owner's files, which the owner unlinks. */
	td->o.unlink = 0;
	close_and_free_files(td);
	if (td->io_ops)
		close_ioengine(td);
	td_set_runstate(td, TD_EXITED);
}

static const struct workqueue_ops rated_wq_ops = {
	.fn = io_workqueue_fn,
	.pre_sleep_flush_fn = io_workqueue_pre_sleep_flush_fn,
	.pre_sleep_fn = io_workqueue_pre_sleep_fn,
	.update_acct_fn = io_workqueue_update_acct_fn,
	.alloc_worker_fn = io_workqueue_alloc_fn,
	.free_worker_fn = io_workqueue_free_fn,
	.init_worker_fn = io_workqueue_init_worker_fn,
	.exit_worker_fn = io_workqueue_exit_worker_fn,
	.nice = 0,
};

int rate_submit_init(struct thread_data *td, struct sk_out *sk_out)
{
	if (td->o.io_submit_mode != IO_MODE_OFFLOAD)
		return 0;
	return workqueue_init(td, &td->io_wq, &rated_wq_ops, td->o.iodepth, sk_out);
}

void rate_submit_exit(struct thread_data *td)
{
	if (td->o.io_submit_mode != IO_MODE_OFFLOAD)
		return;
	workqueue_exit(&td->io_wq);
}
