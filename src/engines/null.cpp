/*
 * The null engine: accepts units and moves no data, to measure the cost of
 * the request road itself. The record carries its name and flags; the fake
 * queue is not wired up yet, so every unit is refused.
 */
#include <cerrno>
#include "ioengines.h"

static enum zub_q_status zub_null_queue(struct thread_data *, struct io_u *)
{
	return (enum zub_q_status) -ENOSYS;
}

static int zub_null_getevents(struct thread_data *, unsigned int, unsigned int,
			      const struct timespec *)
{
	return 0;
}

static struct io_u *zub_null_event(struct thread_data *, int)
{
	return nullptr;
}

/* Nothing is opened: the file's descriptor stays closed while the job runs. */
static int zub_null_open(struct thread_data *, struct zub_file *)
{
	return 0;
}

static struct ioengine_ops ioengine = {
	.name		= "null",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_DISKLESSIO | ZUB_FAKEIO,
	.queue		= zub_null_queue,
	.getevents	= zub_null_getevents,
	.event		= zub_null_event,
	.open_file	= zub_null_open,
};

void zub_null_register(void)
{
	register_ioengine(&ioengine);
}

void zub_null_unregister(void)
{
	unregister_ioengine(&ioengine);
}
