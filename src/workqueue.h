#ifndef ZUB_WORKQUEUE_H
#define ZUB_WORKQUEUE_H

/*
 * A small pool of worker threads, each with its own list of work items,
 * driven by a table of callbacks. Items are links embedded in the user's
 * records. The pool's records live in shared memory with process-shared
 * locks, so a pool made in a job process serves that process's threads.
 */
#include <cstdint>
#include <pthread.h>
#include "lib/flist.h"

struct thread_data;
struct sk_out;
struct submit_worker;

struct workqueue_work {
	struct flist_head list;
};

enum {
	SW_F_IDLE	= 1U << 0,
	SW_F_RUNNING	= 1U << 1,
	SW_F_EXIT	= 1U << 2,
	SW_F_ACCOUNTED	= 1U << 3,
	SW_F_ERROR	= 1U << 4,
};

typedef int (workqueue_work_fn)(struct submit_worker *, struct workqueue_work *);
typedef bool (workqueue_pre_sleep_flush_fn)(struct submit_worker *);
typedef void (workqueue_pre_sleep_fn)(struct submit_worker *);
typedef void (workqueue_update_acct_fn)(struct submit_worker *);
typedef int (workqueue_alloc_worker_fn)(struct submit_worker *);
typedef void (workqueue_free_worker_fn)(struct submit_worker *);
typedef int (workqueue_init_worker_fn)(struct submit_worker *);
typedef void (workqueue_exit_worker_fn)(struct submit_worker *, unsigned int *);

/* Any callback may be null. */
struct workqueue_ops {
	workqueue_work_fn *fn;
	/* Asked when the worker's list is empty: flush before sleeping? */
	workqueue_pre_sleep_flush_fn *pre_sleep_flush_fn;
	/* The flush, run without the worker's lock. */
	workqueue_pre_sleep_fn *pre_sleep_fn;
	/* After each batch: merge the worker's accounting into its owner. */
	workqueue_update_acct_fn *update_acct_fn;
	/* Sets up priv before the worker's thread starts; non-zero fails. */
	workqueue_alloc_worker_fn *alloc_worker_fn;
	workqueue_free_worker_fn *free_worker_fn;
	/* First thing in the worker's thread; non-zero fails the pool. */
	workqueue_init_worker_fn *init_worker_fn;
	/* After the thread was joined, with a counter shared by one stop. */
	workqueue_exit_worker_fn *exit_worker_fn;
	/* Nice increment of each worker thread; 0 = none. */
	uint32_t nice;
};

struct submit_worker {
	pthread_t thread;
	pthread_mutex_t lock;
	pthread_cond_t cond;
	/* Under lock: pending items, flags and seq. */
	struct flist_head work_list;
	uint32_t flags;
	unsigned int index;
	uint64_t seq;		/* work_seq of the last item handed to it */
	struct workqueue *wq;
	void *priv;
	struct sk_out *sk_out;
};

struct workqueue {
	uint32_t max_workers;
	struct thread_data *td;
	struct workqueue_ops ops;
	uint64_t work_seq;
	struct submit_worker *workers;
	uint32_t next_free_worker;
	pthread_cond_t flush_cond;
	pthread_mutex_t flush_lock;
	pthread_mutex_t stat_lock;
	volatile int32_t wake_idle;
};

/*
 * 0 when at least one worker runs; 1 after "Can't create rate workqueue"
 * with job error ESRCH, the pool being torn down again.
 */
int workqueue_init(struct thread_data *td, struct workqueue *wq, const struct workqueue_ops *ops,
		   unsigned int max_workers, struct sk_out *sk_out);
/* Stops, joins and frees all workers; nothing for a pool without workers. */
void workqueue_exit(struct workqueue *wq);
/* Items given to one worker run in the order given, each exactly once. */
void workqueue_enqueue(struct workqueue *wq, struct workqueue_work *work);
/* Returns once every worker is idle. */
void workqueue_flush(struct workqueue *wq);

#endif
