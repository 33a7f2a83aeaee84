/*
 * The truncate engine: each write unit sets its file's size to the unit's
 * offset, to measure how long size changes take. The unit's length is not
 * used; nothing else is done to the file.
 */
#include <cerrno>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"

static enum zub_q_status zub_ftruncate_queue(struct thread_data *td, struct io_u *io_u)
{
	zub_ro_check(td, io_u);
	if (io_u->ddir == DDIR_WRITE) {
		if (ftruncate(io_u->file->fd, (off_t) io_u->offset))
			io_u->error = (unsigned int) errno;
	} else if (ddir_sync(io_u->ddir)) {
		/* sets the unit's error itself */
		do_io_u_sync(td, io_u);
	} else {
		io_u->error = EINVAL;
	}
	return ZUB_Q_COMPLETED;
}

static struct ioengine_ops ioengine = {
	.name		= "ftruncate",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_FAKEIO | ZUB_SYNCFS,
	.queue		= zub_ftruncate_queue,
	.open_file	= generic_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};

void zub_ftruncate_register(void)
{
	register_ioengine(&ioengine);
}

void zub_ftruncate_unregister(void)
{
	unregister_ioengine(&ioengine);
}
