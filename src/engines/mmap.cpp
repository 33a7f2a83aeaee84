/*
 * The memory-map engine: reads and writes are memory copies between the
 * unit's buffer and a mapping of the file. It maps the job's whole region
 * of each file when it can, else a window over each unit that the current
 * one does not cover. Syncs become msync, trims the core's trim.
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "parse.h"

/*
 * The largest unit mapped on its own, shared out among the job's files;
 * each job works it out from its own file count.
 */
#define MMAP_TOTAL_SZ	(1ULL << 30)

/*
 * The current mapping of a file (its engine data). A mapping starts at a
 * page boundary: mmap_off is the page below the offset asked for.
 */
struct zub_mmap_data {
	void *mmap_ptr;
	size_t mmap_sz;
	uint64_t mmap_off;
};

struct mmap_options {
	void *pad;
	unsigned int thp;
};

static struct zub_option options[] = {
	{
		.name		= "thp",
		.lname		= "Transparent Huge Pages",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct mmap_options, thp),
		.help		= "Memory Advise Huge Page",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_MMAP,
	},
	{
		.name		= nullptr,
	},
};

static uint64_t mmap_map_size(const struct thread_data *td)
{
	return MMAP_TOTAL_SZ / (td->o.nr_files ? td->o.nr_files : 1);
}

static bool mmap_thp(const struct thread_data *td)
{
	const struct mmap_options *o = (const struct mmap_options *) td->eo;

	return o && o->thp;
}

static int mmap_prot(const struct thread_data *td)
{
	const struct thread_options *o = &td->o;

	if (td_rw(td))
		return o->verify_only ? PROT_READ : PROT_READ | PROT_WRITE;
	if (td_write(td) && !o->verify_only)
		return o->verify != VERIFY_NONE ? PROT_READ | PROT_WRITE : PROT_WRITE;
	return PROT_READ;
}

/* The access advice of fadvise_hint, or -1 for a hint the mapping has no advice for. */
static int mmap_advice(const struct thread_data *td)
{
	switch (td->o.fadvise_hint) {
	case F_ADV_TYPE:
		return td_random(td) ? POSIX_MADV_RANDOM : POSIX_MADV_SEQUENTIAL;
	case F_ADV_RANDOM:
		return POSIX_MADV_RANDOM;
	case F_ADV_SEQUENTIAL:
		return POSIX_MADV_SEQUENTIAL;
	default:
		return -1;
	}
}

static void mmap_unmap(struct zub_mmap_data *md)
{
	if (md->mmap_ptr)
		munmap(md->mmap_ptr, md->mmap_sz);
	md->mmap_ptr = nullptr;
}

/*
 * Maps length bytes at file offset off, from the page below off, and
 * advises the kernel. Answers the job's error (0 on success).
 */
static int zub_mmap_file(struct thread_data *td, struct zub_file *f, uint64_t length,
			 uint64_t off)
{
	struct zub_mmap_data *md = (struct zub_mmap_data *) f->engine_data;
	const uint64_t start = off & ~(uint64_t) (page_size - 1);
	const int flags = mmap_thp(td) ? MAP_PRIVATE : MAP_SHARED;
	const char *failed = nullptr;
	int advice, err = 0;

	md->mmap_off = start;
	md->mmap_sz = (size_t) (length + (off - start));
	md->mmap_ptr = mmap(nullptr, md->mmap_sz, mmap_prot(td), flags, f->fd, (off_t) start);
	if (md->mmap_ptr == MAP_FAILED) {
		md->mmap_ptr = nullptr;
		err = errno;
		zub_job_error(td, err, "mmap", nullptr, "mmap", __LINE__);
		return err;
	}

	if (mmap_thp(td))
		madvise(md->mmap_ptr, md->mmap_sz, MADV_HUGEPAGE);

	if (td->o.fadvise_hint != F_ADV_NONE) {
		advice = mmap_advice(td);
		if (advice < 0) {
			/* the mapping is usable without the advice */
			log_err("zub: unknown madvise type %d\n", (int) td->o.fadvise_hint);
			return 0;
		}
		err = posix_madvise(md->mmap_ptr, md->mmap_sz, advice);
		if (err)
			failed = "madvise";
	}
	if (!err) {
		err = posix_madvise(md->mmap_ptr, md->mmap_sz, POSIX_MADV_DONTNEED);
		if (err)
			failed = "madvise";
		else if (f->filetype == ZUB_TYPE_BLOCK)
			madvise(md->mmap_ptr, md->mmap_sz, MADV_REMOVE);
	}

	if (err) {
		zub_job_error(td, err, failed, nullptr, "mmap", __LINE__);
		mmap_unmap(md);
	}
	return err;
}

static bool mmap_covers(const struct zub_mmap_data *md, const struct io_u *io_u)
{
	return md->mmap_ptr && io_u->offset >= md->mmap_off &&
	       io_u->buflen <= md->mmap_sz &&
	       io_u->offset - md->mmap_off <= md->mmap_sz - io_u->buflen;
}

static void mmap_clear_error(struct thread_data *td)
{
	td->error = 0;
	td->verror[0] = '\0';
	if (td->parent && td->parent != td) {
		td->parent->error = 0;
		td->parent->verror[0] = '\0';
	}
}

static int zub_mmapio_prep(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	struct zub_mmap_data *md = (struct zub_mmap_data *) f->engine_data;

	/* a sync covers whatever is mapped now */
	if (!ddir_rw(io_u->ddir))
		return 0;

	if (!mmap_covers(md, io_u)) {
		if (md->mmap_ptr && munmap(md->mmap_ptr, md->mmap_sz) < 0)
			return errno;
		md->mmap_ptr = nullptr;

		if (!zub_file_flag(f, ZUB_FILE_partial_mmap)) {
			if (!zub_mmap_file(td, f, f->io_size, f->file_offset) && mmap_covers(md, io_u))
				goto done;
			mmap_unmap(md);
			zub_file_set_flag(f, ZUB_FILE_partial_mmap);
		}

		/* the whole region would not map: windows over each unit from now on */
		mmap_clear_error(td);
		if (io_u->buflen > mmap_map_size(td)) {
			log_err("zub: bs too big for mmap engine\n");
			return EIO;
		}
		int err = zub_mmap_file(td, f, io_u->buflen, io_u->offset);

		if (err)
			return err;
	}
done:
	io_u->mmap_data = (char *) md->mmap_ptr + (io_u->offset - md->mmap_off);
	return 0;
}

/* Writes a unit's pages back and drops them, for direct; the range starts at a page. */
static void mmap_write_back(struct thread_data *td, struct io_u *io_u)
{
	const uintptr_t at = (uintptr_t) io_u->mmap_data;
	const uintptr_t start = at & ~(uintptr_t) (page_size - 1);
	const size_t len = io_u->xfer_buflen + (at - start);

	int err;

	if (msync((void *) start, len, MS_SYNC) < 0) {
		io_u->error = (unsigned int) errno;
		zub_job_error(td, errno, "msync", nullptr, "mmap", __LINE__);
		return;
	}
	err = posix_madvise((void *) start, len, POSIX_MADV_DONTNEED);
	if (err) {
		io_u->error = (unsigned int) err;
		zub_job_error(td, err, "madvise", nullptr, "mmap", __LINE__);
	}
}

static enum zub_q_status zub_mmapio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	struct zub_mmap_data *md = (struct zub_mmap_data *) f->engine_data;

	zub_ro_check(td, io_u);
	if (io_u->ddir == DDIR_READ) {
		memcpy(io_u->xfer_buf, io_u->mmap_data, io_u->xfer_buflen);
	} else if (io_u->ddir == DDIR_WRITE) {
		memcpy(io_u->mmap_data, io_u->xfer_buf, io_u->xfer_buflen);
	} else if (io_u->ddir == DDIR_TRIM) {
		if (!do_io_u_trim(td, io_u))
			zub_job_error(td, (int) io_u->error, "trim", nullptr, "mmap", __LINE__);
	} else if (ddir_sync(io_u->ddir)) {
		if (md->mmap_ptr && msync(md->mmap_ptr, md->mmap_sz, MS_SYNC) < 0) {
			io_u->error = (unsigned int) errno;
			zub_job_error(td, errno, "msync", nullptr, "mmap", __LINE__);
		}
	}

	if (td->o.odirect && ddir_rw(io_u->ddir) && !io_u->error)
		mmap_write_back(td, io_u);
	return ZUB_Q_COMPLETED;
}

static int zub_mmapio_init(struct thread_data *td)
{
	const struct thread_options *o = &td->o;

	if ((o->rw_min_bs & (page_size - 1)) &&
	    (o->odirect || o->fsync_blocks || o->fdatasync_blocks)) {
		log_err("zub: mmap options dictate a minimum block size of %llu bytes\n",
			(unsigned long long) page_size);
		return 1;
	}
	/* a private mapping keeps what is written to itself: the file would never see it */
	if (mmap_thp(td) && td_write(td)) {
		log_err("zub: mmap: thp maps the file privately, so writes would not reach it; "
			"use thp only with jobs that read\n");
		return 1;
	}
	return 0;
}

static int zub_mmapio_open_file(struct thread_data *td, struct zub_file *f)
{
	int ret = generic_open_file(td, f);

	if (ret)
		return ret;
	f->engine_data = calloc(1, sizeof(struct zub_mmap_data));
	if (!f->engine_data) {
		generic_close_file(td, f);
		return 1;
	}
	return 0;
}

static int zub_mmapio_close_file(struct thread_data *td, struct zub_file *f)
{
	struct zub_mmap_data *md = (struct zub_mmap_data *) f->engine_data;

	if (md) {
		mmap_unmap(md);
		free(md);
		f->engine_data = nullptr;
	}
	zub_file_clear_flag(f, ZUB_FILE_partial_mmap);
	return generic_close_file(td, f);
}

static struct ioengine_ops ioengine = {
	.name			= "mmap",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO | ZUB_NOEXTEND,
	.init			= zub_mmapio_init,
	.prep			= zub_mmapio_prep,
	.queue			= zub_mmapio_queue,
	.open_file		= zub_mmapio_open_file,
	.close_file		= zub_mmapio_close_file,
	.get_file_size		= generic_get_file_size,
	.option_struct_size	= sizeof(struct mmap_options),
	.options		= options,
};

void zub_mmapio_register(void)
{
	register_ioengine(&ioengine);
}

void zub_mmapio_unregister(void)
{
	unregister_ioengine(&ioengine);
}
