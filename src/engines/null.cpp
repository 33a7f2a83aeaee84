/*
 * The null engine: accepts units and moves no data, to measure the cost of
 * the request road itself. At depth 1 a unit completes inside queue; deeper
 * jobs get a fake queue that collects units until commit and hands them all
 * back from one getevents call. No system call on the per-unit path.
 */
#include <cerrno>
#include <cstdlib>
#include "io_u.h"
#include "ioengines.h"
#include "log.h"
#include "zub_time.h"

/* The job's own state; the engine record is shared by every job of the process. */
struct null_data {
	struct io_u **io_us;
	int queued;
	int events;
};

struct io_u *zub_null_event(struct thread_data *td, int event)
{
	struct null_data *nd = (struct null_data *) td->io_ops_data;

	return nd->io_us[event];
}

static int zub_null_getevents(struct thread_data *td, unsigned int min, unsigned int,
			      const struct timespec *)
{
	struct null_data *nd = (struct null_data *) td->io_ops_data;
	int ret = 0;

	if (min) {
		ret = nd->events;
		nd->events = 0;
	}
	return ret;
}

static int zub_null_commit(struct thread_data *td)
{
	struct null_data *nd = (struct null_data *) td->io_ops_data;

	/* the previous batch is not reaped yet */
	if (nd->events)
		return 0;

	if (issue_time_wanted(td)) {
		struct timespec now;

		io_u_stamp(td, &now);
		for (int i = 0; i < nd->queued; i++) {
			nd->io_us[i]->issue_time = now;
			io_u_queued(td, nd->io_us[i]);
		}
	}
	io_u_mark_submit(td, (unsigned int) nd->queued);
	nd->events = nd->queued;
	nd->queued = 0;
	return 0;
}

enum zub_q_status zub_null_queue(struct thread_data *td, struct io_u *io_u)
{
	struct null_data *nd = (struct null_data *) td->io_ops_data;

	zub_ro_check(td, io_u);
	if (td_ioengine_flagged(td, ZUB_SYNCIO))
		return ZUB_Q_COMPLETED;
	if (nd->events)
		return ZUB_Q_BUSY;
	nd->io_us[nd->queued++] = io_u;
	return ZUB_Q_QUEUED;
}

static void zub_null_cleanup(struct thread_data *td)
{
	struct null_data *nd = (struct null_data *) td->io_ops_data;

	if (!nd)
		return;
	free(nd->io_us);
	free(nd);
	td->io_ops_data = nullptr;
}

/*
 * Depth decides whether the job sees a synchronous or an asynchronous
 * engine. The choice goes into the job's copy of the engine flags only:
 * thread jobs of one process share the record, and a flag left there by
 * another job would turn this job's fake queue on or off.
 */
static int zub_null_init(struct thread_data *td)
{
	const uint64_t mode_bits = (uint64_t) (ZUB_SYNCIO | ZUB_ASYNCIO_SETS_ISSUE_TIME)
				   << TD_ENG_FLAG_SHIFT;
	struct null_data *nd = (struct null_data *) calloc(1, sizeof(*nd));
	unsigned int mode;

	if (!nd)
		return ENOMEM;
	if (td->o.iodepth != 1) {
		/* a depth of 0 still queues one unit before a commit */
		const size_t depth = td->o.iodepth ? td->o.iodepth : 1;

		nd->io_us = (struct io_u **) calloc(depth, sizeof(struct io_u *));
		if (!nd->io_us) {
			log_err("zub: null: out of memory for %zu units\n", depth);
			free(nd);
			return ENOMEM;
		}
		mode = ZUB_ASYNCIO_SETS_ISSUE_TIME;
	} else {
		mode = ZUB_SYNCIO;
	}
	td_set_ioengine_flags(td);
	td->flags = (td->flags & ~mode_bits) | ((uint64_t) mode << TD_ENG_FLAG_SHIFT);
	td->io_ops_data = nd;
	return 0;
}

/* Nothing is opened: the file's descriptor stays closed while the job runs. */
static int zub_null_open(struct thread_data *, struct zub_file *)
{
	return 0;
}

static struct ioengine_ops ioengine_null = {
	.name		= "null",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_DISKLESSIO | ZUB_FAKEIO,
	.init		= zub_null_init,
	.queue		= zub_null_queue,
	.commit		= zub_null_commit,
	.getevents	= zub_null_getevents,
	.event		= zub_null_event,
	.cleanup	= zub_null_cleanup,
	.open_file	= zub_null_open,
};

void zub_null_register(void)
{
	register_ioengine(&ioengine_null);
}

void zub_null_unregister(void)
{
	unregister_ioengine(&ioengine_null);
}
