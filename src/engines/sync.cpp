/*
 * The system-call engine family: plain, positional and vectored reads and
 * writes issued in the job's own thread. The records carry their names and
 * flags; the transfers are not wired up yet, so every unit is refused.
 */
#include <cerrno>
#include "ioengines.h"

static enum zub_q_status zub_syncio_unbuilt_queue(struct thread_data *, struct io_u *)
{
	return (enum zub_q_status) -ENOSYS;
}

static struct ioengine_ops ioengine_rw = {
	.name		= "sync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS,
	.queue		= zub_syncio_unbuilt_queue,
};

static struct ioengine_ops ioengine_prw = {
	.name		= "psync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS,
	.queue		= zub_syncio_unbuilt_queue,
};

static struct ioengine_ops ioengine_vrw = {
	.name		= "vsync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS,
	.queue		= zub_syncio_unbuilt_queue,
};

static struct ioengine_ops ioengine_pvrw = {
	.name		= "pvsync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS,
	.queue		= zub_syncio_unbuilt_queue,
};

static struct ioengine_ops ioengine_pvrw2 = {
	.name		= "pvsync2",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_ATOMICWRITES | ZUB_SYNCFS,
	.queue		= zub_syncio_unbuilt_queue,
};

void zub_syncio_register(void)
{
	register_ioengine(&ioengine_rw);
	register_ioengine(&ioengine_prw);
	register_ioengine(&ioengine_vrw);
	register_ioengine(&ioengine_pvrw);
	register_ioengine(&ioengine_pvrw2);
}

void zub_syncio_unregister(void)
{
	unregister_ioengine(&ioengine_pvrw2);
	unregister_ioengine(&ioengine_pvrw);
	unregister_ioengine(&ioengine_vrw);
	unregister_ioengine(&ioengine_prw);
	unregister_ioengine(&ioengine_rw);
}
