#include "workqueue.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include "compiler.h"
#include "log.h"
#include "pshared.h"
#include "smalloc.h"
#include "file.h"

/*
 * Flags, seq and next_free_worker change under the worker's lock but are
 * also read without it when an item is placed and while a flush waits, so
 * every access is atomic; the locks provide the ordering.
 */
static uint32_t sw_flags(const struct submit_worker *sw)
{
	return __atomic_load_n(&sw->flags, __ATOMIC_RELAXED);
}

static void sw_set_flags(struct submit_worker *sw, uint32_t flags)
{
	__atomic_fetch_or(&sw->flags, flags, __ATOMIC_RELAXED);
}

static void sw_clear_flags(struct submit_worker *sw, uint32_t flags)
{
	__atomic_fetch_and(&sw->flags, ~flags, __ATOMIC_RELAXED);
}

static void set_next_free_worker(struct workqueue *wq, uint32_t next)
{
	__atomic_store_n(&wq->next_free_worker, next, __ATOMIC_RELAXED);
}

/*
 * Stand-ins for the server back end's sk_out_assign and sk_out_drop, which
 * bind the owner's client connection to a worker thread.
 */
static void sw_sk_out_assign(struct sk_out *sk_out)
{
	(void)sk_out;
}

static void sw_sk_out_drop(void)
{
}

/* Wakes a flush (or the start-up wait) that waits for this worker's state. */
static void signal_flush(struct workqueue *wq)
{
	pthread_mutex_lock(&wq->flush_lock);
	pthread_cond_broadcast(&wq->flush_cond);
	pthread_mutex_unlock(&wq->flush_lock);
}

static int worker_start(struct submit_worker *sw)
{
	struct workqueue *wq = sw->wq;
	int ret = 0;

	if (wq->ops.nice) {
		errno = 0;
		if (nice((int)wq->ops.nice) == -1 && errno) {
			log_err("workqueue: nice %s\n", strerror(errno));
			ret = 1;
		}
	}
	if (!ret && wq->ops.init_worker_fn)
		ret = wq->ops.init_worker_fn(sw);

	pthread_mutex_lock(&sw->lock);
	sw_set_flags(sw, SW_F_RUNNING | (ret ? SW_F_ERROR : 0));
	pthread_mutex_unlock(&sw->lock);
	signal_flush(wq);
	return ret;
}

/*
 * Waits under sw->lock until items arrive (true) or the pool stops
 * (false). Every path that dropped the lock comes back to the checks at
 * the top before waiting, so an item or a stop that arrived meanwhile is
 * never slept through.
 */
static bool worker_wait_for_work(struct submit_worker *sw)
{
	struct workqueue *wq = sw->wq;

	while (flist_empty(&sw->work_list)) {
		if (sw_flags(sw) & SW_F_EXIT)
			return false;
		if (wq->ops.pre_sleep_flush_fn && wq->ops.pre_sleep_flush_fn(sw)) {
			pthread_mutex_unlock(&sw->lock);
			if (wq->ops.pre_sleep_fn)
				wq->ops.pre_sleep_fn(sw);
			pthread_mutex_lock(&sw->lock);
			if (!flist_empty(&sw->work_list))
				return true;
			if (sw_flags(sw) & SW_F_EXIT)
				return false;
		}
		if (!(sw_flags(sw) & SW_F_IDLE)) {
			sw_set_flags(sw, SW_F_IDLE);
			set_next_free_worker(wq, sw->index);
			pthread_mutex_unlock(&sw->lock);
			/*
			 * wake_idle is read under flush_lock: a flush sets it and
			 * checks the idle flags under that lock, so either it sees
			 * this worker idle or this worker sees it waiting.
			 */
			pthread_mutex_lock(&wq->flush_lock);
			if (wq->wake_idle)
				pthread_cond_broadcast(&wq->flush_cond);
			pthread_mutex_unlock(&wq->flush_lock);
			pthread_mutex_lock(&sw->lock);
			continue;
		}
		pthread_cond_wait(&sw->cond, &sw->lock);
	}
	return true;
}

static void *worker_thread(void *data)
{
	struct submit_worker *sw = static_cast<struct submit_worker *>(data);
	struct workqueue *wq = sw->wq;

	sw_sk_out_assign(sw->sk_out);
	if (worker_start(sw))
		goto out;

	for (;;) {
		FLIST_HEAD(local);
		struct flist_head *entry;

		pthread_mutex_lock(&sw->lock);
		if (!worker_wait_for_work(sw)) {
			pthread_mutex_unlock(&sw->lock);
			break;
		}
		flist_splice_init(&sw->work_list, &local);
		pthread_mutex_unlock(&sw->lock);

		while (!flist_empty(&local)) {
			entry = local.next;
			flist_del_init(entry);
			if (wq->ops.fn)
				wq->ops.fn(sw, flist_entry(entry, struct workqueue_work, list));
		}
		if (wq->ops.update_acct_fn)
			wq->ops.update_acct_fn(sw);
	}
out:
	sw_sk_out_drop();
	return nullptr;
}

static void destroy_worker_locks(struct submit_worker *sw)
{
	pthread_cond_destroy(&sw->cond);
	pthread_mutex_destroy(&sw->lock);
}

/* 0 when the worker's thread runs; on failure the worker is undone. */
static int start_worker(struct workqueue *wq, unsigned int index, struct sk_out *sk_out)
{
	struct submit_worker *sw = &wq->workers[index];
	unsigned int counter = 1;

	INIT_FLIST_HEAD(&sw->work_list);
	if (mutex_cond_init_pshared(&sw->lock, &sw->cond))
		return 1;
	sw->wq = wq;
	sw->index = index;
	sw->sk_out = sk_out;
	/*
	 * Idle before the thread exists: set afterwards it could race with the
	 * thread's own flags.
	 */
	sw->flags = SW_F_IDLE;

	if (wq->ops.alloc_worker_fn && wq->ops.alloc_worker_fn(sw)) {
		destroy_worker_locks(sw);
		return 1;
	}
	if (pthread_create(&sw->thread, nullptr, worker_thread, sw)) {
		if (wq->ops.exit_worker_fn)
			wq->ops.exit_worker_fn(sw, &counter);
		destroy_worker_locks(sw);
		if (wq->ops.free_worker_fn)
			wq->ops.free_worker_fn(sw);
		return 1;
	}
	return 0;
}

/* Waits until every worker has run its start-up; false when one failed. */
static bool wait_workers_running(struct workqueue *wq)
{
	bool error = false;

	pthread_mutex_lock(&wq->flush_lock);
	for (;;) {
		unsigned int running = 0;

		error = false;
		for (unsigned int i = 0; i < wq->max_workers; i++) {
			struct submit_worker *sw = &wq->workers[i];

			pthread_mutex_lock(&sw->lock);
			if (sw_flags(sw) & SW_F_RUNNING)
				running++;
			if (sw_flags(sw) & SW_F_ERROR)
				error = true;
			pthread_mutex_unlock(&sw->lock);
		}
		if (running == wq->max_workers)
			break;
		pthread_cond_wait(&wq->flush_cond, &wq->flush_lock);
	}
	pthread_mutex_unlock(&wq->flush_lock);
	return !error;
}

int workqueue_init(struct thread_data *td, struct workqueue *wq, const struct workqueue_ops *ops,
		   unsigned int max_workers, struct sk_out *sk_out)
{
	unsigned int i;

	wq->max_workers = max_workers;
	wq->td = td;
	wq->ops = *ops;
	wq->work_seq = 0;
	wq->next_free_worker = 0;
	wq->wake_idle = 0;
	wq->workers = nullptr;

	if (mutex_cond_init_pshared(&wq->flush_lock, &wq->flush_cond) ||
	    mutex_init_pshared(&wq->stat_lock))
		goto err;
	if (max_workers)
		wq->workers = static_cast<struct submit_worker *>(
			scalloc(max_workers, sizeof(struct submit_worker)));
	if (!wq->workers)
		goto err;

	for (i = 0; i < max_workers; i++)
		if (start_worker(wq, i, sk_out))
			break;
	wq->max_workers = i;
	if (!wq->max_workers)
		goto err;
	if (wait_workers_running(wq))
		return 0;
err:
	log_err("Can't create rate workqueue\n");
	if (td)
		zub_job_error(td, ESRCH, "workqueue_init", nullptr, "workqueue", __LINE__);
	workqueue_exit(wq);
	return 1;
}

void workqueue_exit(struct workqueue *wq)
{
	unsigned int counter = 0;

	if (!wq->workers)
		return;

	for (unsigned int i = 0; i < wq->max_workers; i++) {
		struct submit_worker *sw = &wq->workers[i];

		pthread_mutex_lock(&sw->lock);
		sw_set_flags(sw, SW_F_EXIT);
		pthread_cond_signal(&sw->cond);
		pthread_mutex_unlock(&sw->lock);
	}

	/* SW_F_ACCOUNTED makes each worker's teardown happen exactly once. */
	for (unsigned int i = 0; i < wq->max_workers; i++) {
		struct submit_worker *sw = &wq->workers[i];

		pthread_mutex_lock(&sw->lock);
		if (sw_flags(sw) & SW_F_ACCOUNTED) {
			pthread_mutex_unlock(&sw->lock);
			continue;
		}
		sw_set_flags(sw, SW_F_ACCOUNTED);
		pthread_mutex_unlock(&sw->lock);

		pthread_join(sw->thread, nullptr);
		if (wq->ops.exit_worker_fn)
			wq->ops.exit_worker_fn(sw, &counter);
		destroy_worker_locks(sw);
		if (wq->ops.free_worker_fn)
			wq->ops.free_worker_fn(sw);
	}

	sfree(wq->workers);
	wq->workers = nullptr;
	pthread_mutex_destroy(&wq->flush_lock);
	pthread_cond_destroy(&wq->flush_cond);
	pthread_mutex_destroy(&wq->stat_lock);
}

/*
 * The first idle worker from next_free_worker on, wrapping; with none idle
 * the one whose last item is oldest. Flags and seq are read without the
 * workers' locks: a stale value only changes the choice.
 */
static struct submit_worker *get_submit_worker(struct workqueue *wq)
{
	uint32_t next = __atomic_load_n(&wq->next_free_worker, __ATOMIC_RELAXED);
	struct submit_worker *best = nullptr, *sw = nullptr;
	uint64_t best_seq = 0;

	zub_assert(next < wq->max_workers);

	for (unsigned int n = 0; n < wq->max_workers; n++) {
		unsigned int i = next + n < wq->max_workers ? next + n : next + n - wq->max_workers;
		struct submit_worker *w = &wq->workers[i];
		uint64_t seq;

		if (sw_flags(w) & SW_F_IDLE) {
			sw = w;
			break;
		}
		seq = __atomic_load_n(&w->seq, __ATOMIC_RELAXED);
		if (!best || seq < best_seq) {
			best = w;
			best_seq = seq;
		}
	}
	if (!sw)
		sw = best;

	if (sw->index == next)
		set_next_free_worker(wq, next + 1 < wq->max_workers ? next + 1 : 0);
	return sw;
}

void workqueue_enqueue(struct workqueue *wq, struct workqueue_work *work)
{
	struct submit_worker *sw = get_submit_worker(wq);

	pthread_mutex_lock(&sw->lock);
	flist_add_tail(&work->list, &sw->work_list);
	__atomic_store_n(&sw->seq, __atomic_add_fetch(&wq->work_seq, 1, __ATOMIC_RELAXED),
			 __ATOMIC_RELAXED);
	sw_clear_flags(sw, SW_F_IDLE);
	pthread_cond_signal(&sw->cond);
	pthread_mutex_unlock(&sw->lock);
}

static bool all_workers_idle(const struct workqueue *wq)
{
	for (unsigned int i = 0; i < wq->max_workers; i++)
		if (!(sw_flags(&wq->workers[i]) & SW_F_IDLE))
			return false;
	return true;
}

void workqueue_flush(struct workqueue *wq)
{
	pthread_mutex_lock(&wq->flush_lock);
	wq->wake_idle = 1;
	while (!all_workers_idle(wq))
		pthread_cond_wait(&wq->flush_cond, &wq->flush_lock);
	wq->wake_idle = 0;
	pthread_mutex_unlock(&wq->flush_lock);
}
