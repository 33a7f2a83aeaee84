/*
 * The ext4 extent move engine: each write unit moves its range of the file
 * into freshly allocated blocks of a donor file with the ext4 move-extent
 * call, exercising online defragmentation. The layout changes, the data
 * never does. Needs ext4 (or a file system that offers the same call).
 */
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "log.h"
#include "parse.h"

/* ext4's own call; its definitions are not among the kernel's exported headers. */
struct move_extent {
	uint32_t reserved;
	uint32_t donor_fd;
	uint64_t orig_start;
	uint64_t donor_start;
	uint64_t len;
	uint64_t moved_len;
};
static_assert(sizeof(struct move_extent) == 40);
static_assert(offsetof(struct move_extent, moved_len) == 32);

#ifndef EXT4_IOC_MOVE_EXT
#define EXT4_IOC_MOVE_EXT	_IOWR('f', 15, struct move_extent)
#endif
static_assert(EXT4_IOC_MOVE_EXT == 0xc028660f);

struct e4defrag_data {
	int donor_fd;
	int bsz;
};

struct e4defrag_options {
	void *pad;
	unsigned int inplace;
	char *donor_name;
};

static struct zub_option options[] = {
	{
		.name		= "donorname",
		.lname		= "Donor Name",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= offsetof(struct e4defrag_options, donor_name),
		.help		= "File used as a block donor",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_E4DEFRAG,
	},
	{
		.name		= "inplace",
		.lname		= "In Place",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct e4defrag_options, inplace),
		.maxval		= 1,
		.minval		= 0,
		.help		= "Alloc and free space inside defrag event",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_E4DEFRAG,
	},
	{
		.name		= nullptr,
	},
};

/*
 * How far the job's files reach: its size options, or the files themselves
 * when they are larger. Files are sized only after the engine starts, so
 * they are looked at here directly.
 */
static uint64_t e4defrag_job_size(const struct thread_data *td)
{
	uint64_t len = std::max(td->o.size, td->o.file_size_high);

	for (unsigned int i = 0; i < td->files_index; i++) {
		struct stat sb;

		if (td->files[i] && !stat(td->files[i]->file_name, &sb) &&
		    (uint64_t) sb.st_size > td->o.start_offset)
			len = std::max(len, (uint64_t) sb.st_size - td->o.start_offset);
	}
	return len;
}

static void e4defrag_fail_init(struct thread_data *td, struct e4defrag_data *ed, int err)
{
	zub_job_error(td, err, "io_queue_init", nullptr, "e4defrag", __LINE__);
	if (ed->donor_fd >= 0)
		close(ed->donor_fd);
	free(ed);
}

static int zub_e4defrag_init(struct thread_data *td)
{
	const struct e4defrag_options *o = (const struct e4defrag_options *) td->eo;
	const char *dir = td->o.directory && *td->o.directory ? td->o.directory : nullptr;
	struct e4defrag_data *ed;
	char donor[4096];
	struct stat sb;
	int n;

	if (!o->donor_name || !o->donor_name[0]) {
		log_err("'donorname' options required\n");
		return 1;
	}
	n = snprintf(donor, sizeof(donor), "%s%s%s", dir ? dir : "", dir ? "/" : "",
		     o->donor_name);
	if (n < 0 || (size_t) n >= sizeof(donor)) {
		log_err("zub: e4defrag: the donor path of '%s' is too long\n", o->donor_name);
		return 1;
	}

	ed = (struct e4defrag_data *) calloc(1, sizeof(*ed));
	if (!ed) {
		zub_job_error(td, ENOMEM, "io_queue_init", nullptr, "e4defrag", __LINE__);
		return 1;
	}
	ed->donor_fd = open(donor, O_CREAT | O_WRONLY, 0644);
	if (ed->donor_fd < 0) {
		const int err = errno;

		log_err("Can't open donor file %s err:%d\n", donor, ed->donor_fd);
		e4defrag_fail_init(td, ed, err);
		return 1;
	}

	if (!o->inplace) {
		const uint64_t len = e4defrag_job_size(td);

		if (len && fallocate(ed->donor_fd, 0, (off_t) td->o.start_offset, (off_t) len)) {
			e4defrag_fail_init(td, ed, errno);
			return 1;
		}
	}
	if (fstat(ed->donor_fd, &sb)) {
		e4defrag_fail_init(td, ed, errno);
		return 1;
	}
	/* every unit divides by it */
	if (sb.st_blksize <= 0) {
		e4defrag_fail_init(td, ed, EINVAL);
		return 1;
	}
	ed->bsz = (int) sb.st_blksize;
	td->io_ops_data = ed;
	return 0;
}

static void zub_e4defrag_cleanup(struct thread_data *td)
{
	struct e4defrag_data *ed = (struct e4defrag_data *) td->io_ops_data;

	if (!ed)
		return;
	if (ed->donor_fd >= 0)
		close(ed->donor_fd);
	free(ed);
	td->io_ops_data = nullptr;
}

static enum zub_q_status zub_e4defrag_queue(struct thread_data *td, struct io_u *io_u)
{
	const struct e4defrag_options *o = (const struct e4defrag_options *) td->eo;
	struct e4defrag_data *ed = (struct e4defrag_data *) td->io_ops_data;
	struct move_extent me = {};
	const uint64_t bsz = (uint64_t) ed->bsz;
	uint64_t moved;

	zub_ro_check(td, io_u);
	/* the move changes the layout, never the data: only writes mean anything */
	if (io_u->ddir != DDIR_WRITE) {
		io_u->error = EINVAL;
		return ZUB_Q_COMPLETED;
	}

	if (o->inplace &&
	    fallocate(ed->donor_fd, 0, (off_t) io_u->offset, (off_t) io_u->xfer_buflen)) {
		io_u->error = (unsigned int) errno;
		return ZUB_Q_COMPLETED;
	}

	me.donor_fd = (uint32_t) ed->donor_fd;
	me.orig_start = me.donor_start = io_u->offset / bsz;
	me.len = (io_u->offset + io_u->xfer_buflen + bsz - 1) / bsz - me.orig_start;
	if (ioctl(io_u->file->fd, EXT4_IOC_MOVE_EXT, &me)) {
		io_u->error = (unsigned int) errno;
	} else {
		moved = std::min<uint64_t>(me.moved_len * bsz, io_u->xfer_buflen);
		if (!moved)
			/* the range lies beyond the end of the file */
			io_u->error = EINVAL;
		else
			io_u->resid = io_u->xfer_buflen - moved;
	}

	if (o->inplace && ftruncate(ed->donor_fd, 0) && !io_u->error)
		io_u->error = (unsigned int) errno;
	return ZUB_Q_COMPLETED;
}

static struct ioengine_ops ioengine = {
	.name			= "e4defrag",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO,
	.init			= zub_e4defrag_init,
	.queue			= zub_e4defrag_queue,
	.cleanup		= zub_e4defrag_cleanup,
	.open_file		= generic_open_file,
	.close_file		= generic_close_file,
	.get_file_size		= generic_get_file_size,
	.option_struct_size	= sizeof(struct e4defrag_options),
	.options		= options,
};

void zub_e4defrag_register(void)
{
	register_ioengine(&ioengine);
}

void zub_e4defrag_unregister(void)
{
	unregister_ioengine(&ioengine);
}
