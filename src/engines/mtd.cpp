/*
 * The flash engine: raw flash chips through the MTD character devices
 * (/dev/mtdN) and the flash library. Reads and writes go through the
 * library's page-aware calls and trims erase whole erase blocks. Each unit
 * is cut at erase-block boundaries and every piece is done on its own, so an
 * error belongs to one erase block: known bad blocks can be skipped, and a
 * block that fails with EIO is marked bad.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include "file.h"
#include "io_u.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "log.h"
#include "oslib/libmtd.h"
#include "parse.h"

#define mtd_error(td, err, func, msg)	zub_job_error((td), (err), (func), (msg), "mtd", __LINE__)

/*
 * The process-wide library handle, opened when the engine is registered:
 * null when that failed, and then every flash file is refused at open.
 */
static libmtd_t desc;

/* Per file (its engine_data): what the library said the device is. */
struct zub_mtd_data {
	struct mtd_dev_info info;
};

struct zub_mtd_options {
	void *pad;
	unsigned int skip_bad;
};

static struct zub_option options[] = {
	{
		.name		= "skip_bad",
		.lname		= "Skip operations against bad blocks",
		.type		= ZUB_OPT_BOOL,
		.off1		= offsetof(struct zub_mtd_options, skip_bad),
		.help		= "Skip operations against known bad blocks.",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_MTD,
	},
	{
		.name		= nullptr,
	},
};

/* A failed call's errno, never 0: a failure must not read as success. */
static int mtd_errno(void)
{
	return errno ? errno : EIO;
}

/*
 * After a piece failed with err: a block that failed with EIO is marked bad.
 * False when marking it failed, which ends the unit.
 */
static bool zub_mtd_after_failure(struct thread_data *td, struct zub_mtd_data *fmd,
				  struct zub_file *f, struct io_u *io_u, int eb, int err)
{
	if (err != EIO)
		return true;
	if (!mtd_mark_bad(&fmd->info, f->fd, eb))
		return true;
	err = mtd_errno();
	io_u->error = (unsigned int) err;
	mtd_error(td, err, "mtd_mark_bad", nullptr);
	return false;
}

static enum zub_q_status zub_mtd_queue(struct thread_data *td, struct io_u *io_u)
{
	const struct zub_mtd_options *o = (const struct zub_mtd_options *) td->eo;
	struct zub_file *f = io_u->file;
	struct zub_mtd_data *fmd = (struct zub_mtd_data *) f->engine_data;
	const unsigned long long eb_size = (unsigned long long) fmd->info.eb_size;

	zub_ro_check(td, io_u);

	if (io_u->ddir != DDIR_READ && io_u->ddir != DDIR_WRITE && io_u->ddir != DDIR_TRIM) {
		io_u->error = ENOTSUP;
		mtd_error(td, ENOTSUP, "mtd_queue", "operation not supported on mtd");
		return ZUB_Q_COMPLETED;
	}

	for (unsigned long long local_offs = 0; local_offs < io_u->buflen;) {
		const unsigned long long at = io_u->offset + local_offs;
		/* a block past int is past the device: the library refuses it by number */
		const int eb = at / eb_size > INT_MAX ? -1 : (int) (at / eb_size);
		const int eb_offs = (int) (at % eb_size);
		const int len = (int) std::min(io_u->buflen - local_offs,
					       eb_size - (unsigned long long) eb_offs);
		char *piece = (char *) io_u->buf + local_offs;
		int ret, err;

		local_offs += (unsigned long long) len;

		if (o->skip_bad) {
			ret = mtd_is_bad(&fmd->info, f->fd, eb);
			if (ret == -1) {
				err = mtd_errno();
				io_u->error = (unsigned int) err;
				mtd_error(td, err, "mtd_is_bad", nullptr);
				break;
			}
			if (ret == 1) {
				io_u->error = EIO;
				continue;
			}
		}

		switch (io_u->ddir) {
		case DDIR_READ:
			if (!mtd_read(&fmd->info, f->fd, eb, eb_offs, piece, len))
				continue;
			err = mtd_errno();
			mtd_error(td, err, "mtd_read", nullptr);
			break;
		case DDIR_WRITE:
			if (!mtd_write(desc, &fmd->info, f->fd, eb, eb_offs, piece, len, nullptr, 0,
				       0))
				continue;
			err = mtd_errno();
			mtd_error(td, err, "mtd_write", nullptr);
			break;
		default:
			if (eb_offs != 0 || len != fmd->info.eb_size) {
				io_u->error = EINVAL;
				mtd_error(td, EINVAL, "mtd_erase",
					  "trim on MTD must be erase block-aligned");
				continue;
			}
			if (!mtd_erase(desc, &fmd->info, f->fd, eb))
				continue;
			err = mtd_errno();
			mtd_error(td, err, "mtd_erase", nullptr);
			break;
		}
		io_u->error = (unsigned int) err;
		if (!zub_mtd_after_failure(td, fmd, f, io_u, eb, err))
			break;
	}
	return ZUB_Q_COMPLETED;
}

/*
 * What the library says the device is; every caller divides by its erase
 * block size, so a device it cannot describe is refused here.
 */
static int zub_mtd_describe(struct thread_data *td, struct zub_file *f,
			    struct mtd_dev_info *info)
{
	int err;

	if (!desc) {
		log_err("zub: mtd: %s: the flash device library could not be opened\n",
			f->file_name);
		mtd_error(td, ENODEV, "mtd_get_dev_info", "flash device library unavailable");
		return ENODEV;
	}
	if (!mtd_get_dev_info(desc, f->file_name, info))
		return 0;
	err = errno ? errno : ENODEV;
	log_err("zub: mtd: %s is not a flash device the flash library can describe: %s\n",
		f->file_name, strerror(err));
	mtd_error(td, err, "mtd_get_dev_info", nullptr);
	return err;
}

static int zub_mtd_open_file(struct thread_data *td, struct zub_file *f)
{
	struct zub_mtd_data *fmd;

	if (generic_open_file(td, f))
		return 1;

	fmd = (struct zub_mtd_data *) calloc(1, sizeof(*fmd));
	if (!fmd) {
		mtd_error(td, ENOMEM, "calloc", nullptr);
		generic_close_file(td, f);
		return 1;
	}
	if (zub_mtd_describe(td, f, &fmd->info)) {
		free(fmd);
		generic_close_file(td, f);
		return 1;
	}
	f->engine_data = fmd;
	return 0;
}

static int zub_mtd_close_file(struct thread_data *td, struct zub_file *f)
{
	free(f->engine_data);
	f->engine_data = nullptr;
	return generic_close_file(td, f);
}

/* The device's size from the library: stat of a character device knows none. */
static int zub_mtd_get_file_size(struct thread_data *td, struct zub_file *f)
{
	struct mtd_dev_info info;
	int err = zub_mtd_describe(td, f, &info);

	if (err)
		return err;
	f->real_file_size = (uint64_t) info.size;
	zub_file_set_flag(f, ZUB_FILE_size_known);
	return 0;
}

static struct ioengine_ops ioengine = {
	.name			= "mtd",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO | ZUB_NOEXTEND,
	.queue			= zub_mtd_queue,
	.open_file		= zub_mtd_open_file,
	.close_file		= zub_mtd_close_file,
	.get_file_size		= zub_mtd_get_file_size,
	.option_struct_size	= sizeof(struct zub_mtd_options),
	.options		= options,
};

void zub_mtd_register(void)
{
	desc = libmtd_open();
	register_ioengine(&ioengine);
}

void zub_mtd_unregister(void)
{
	unregister_ioengine(&ioengine);
	libmtd_close(desc);
	desc = nullptr;
}
