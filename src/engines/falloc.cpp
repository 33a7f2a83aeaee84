/*
 * The preallocation engine: every unit is one fallocate call over its range
 * (allocate and extend on writes, allocate without changing the size on
 * reads, punch a hole on trims), to measure how the file system allocates.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include "file.h"
#include "filehash.h"
#include "io_u.h"
#include "ioengines.h"
#include "log.h"

static int zub_falloc_open_file(struct thread_data *td, struct zub_file *f)
{
	dprint(FD_FILE, "fd open %s\n", f->file_name);

	/* a refused file is the job's error: a run that did nothing must not pass */
	if (f->filetype != ZUB_TYPE_FILE && f->filetype != ZUB_TYPE_BLOCK) {
		log_err("zub: only files and blockdev are supported fallocate \n");
		zub_job_error(td, EINVAL, "open", nullptr, "falloc", __LINE__);
		return 1;
	}
	if (!strcmp(f->file_name, "-")) {
		log_err("zub: can't read/write to stdin/out\n");
		zub_job_error(td, EINVAL, "open", nullptr, "falloc", __LINE__);
		return 1;
	}

	for (;;) {
		const bool from_hash = file_lookup_open(f, O_CREAT | O_RDWR);

		if (f->fd == -1) {
			char buf[128];

			snprintf(buf, sizeof(buf), "open(%s)", f->file_name);
			zub_job_error(td, errno, buf, nullptr, "falloc", __LINE__);
			return 1;
		}
		/* a file of this name that another job entered first shares its lock */
		if (from_hash || !add_file_hash(f))
			return 0;
		generic_close_file(td, f);
	}
}

static enum zub_q_status zub_fallocate_queue(struct thread_data *td, struct io_u *io_u)
{
	int mode;

	zub_ro_check(td, io_u);
	if (ddir_sync(io_u->ddir)) {
		/* sets the unit's error itself */
		do_io_u_sync(td, io_u);
		return ZUB_Q_COMPLETED;
	}

	switch (io_u->ddir) {
	case DDIR_READ:
		mode = FALLOC_FL_KEEP_SIZE;
		break;
	case DDIR_TRIM:
		mode = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE;
		break;
	default:
		mode = 0;
		break;
	}
	if (fallocate(io_u->file->fd, mode, (off_t) io_u->offset, (off_t) io_u->xfer_buflen))
		io_u->error = (unsigned int) errno;
	return ZUB_Q_COMPLETED;
}

static struct ioengine_ops ioengine = {
	.name		= "falloc",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS,
	.queue		= zub_fallocate_queue,
	.open_file	= zub_falloc_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};

void zub_falloc_register(void)
{
	register_ioengine(&ioengine);
}

void zub_falloc_unregister(void)
{
	unregister_ioengine(&ioengine);
}
