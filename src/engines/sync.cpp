/*
 * The system-call engine family: plain, positional and vectored reads and
 * writes, one system call per transfer in the job's own thread. "vsync"
 * gathers units that continue one another into one vector; "pvsync2" adds
 * per-call flags (RWF_*) that need preadv2/pwritev2.
 */
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <sys/uio.h>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "lib/rand.h"
#include "log.h"
#include "os/linux/fs.h"
#include "os/syscall.h"
#include "parse.h"

/* Private state of the vectored engines; "pvsync" and "pvsync2" use entry 0 only. */
struct syncio_data {
	// Entry i describes the buffer of io_us[i]; the two arrays are allocated with the same length
	// and filled together.
	struct iovec *iovecs;
	struct io_u **io_us;
	// Units gathered but not yet handed to the kernel. They sit in the slots from events to events
	// + queued - 1.
	unsigned int queued;
	// Units whose vector call is over but which getevents has not reported. While this is not 0,
	// queue takes nothing new.
	unsigned int events;
	// What the pending vector should move; commit compares it with the call's return value to
	// notice a short transfer.
	unsigned long queued_bytes;
	// Where the last gathered unit ended. Together with last_file and last_ddir it decides whether
	// the next unit continues the vector.
	unsigned long long last_offset;
	struct zub_file *last_file;
	enum zub_ddir last_ddir;
	struct frand_state rand_state;
};

// The table below reaches these fields by offsetof, so a field and its entry have to change
// together.
struct psyncv2_options {
	void *pad;
	unsigned int hipri;
	unsigned int hipri_percentage;
	unsigned int uncached;
	unsigned int nowait;
};

// The entry with a null name ends the table and has to stay last.
static struct zub_option options[] = {
	{
		.name		= "hipri",
		.lname		= "RWF_HIPRI",
		.type		= ZUB_OPT_STR_SET,
		.off1		= offsetof(struct psyncv2_options, hipri),
		.help		= "Set RWF_HIPRI for pwritev2/preadv2",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "hipri_percentage",
		.lname		= "RWF_HIPRI_PERCENTAGE",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct psyncv2_options, hipri_percentage),
		.maxval		= 100,
		.minval		= 0,
		.help		= "Probabilistically set RWF_HIPRI for pwritev2/preadv2",
		.def		= "100",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "uncached",
		.lname		= "Uncached",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct psyncv2_options, uncached),
		.help		= "Use RWF_DONTCACHE for buffered read/writes",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "nowait",
		.lname		= "RWF_NOWAIT",
		.type		= ZUB_OPT_BOOL,
		.off1		= offsetof(struct psyncv2_options, nowait),
		.help		= "Set RWF_NOWAIT for pwritev2/preadv2",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= nullptr,
	},
};

/*
 * The end of every transfer. ret stays a full ssize_t: a transfer above
 * 2 GiB must not turn into a negative count or a wrong resid.
 */
static enum zub_q_status zub_syncio_end(struct thread_data *td, struct io_u *io_u, ssize_t ret)
{
	// Remembers where the transfer ended so that prep can skip a seek: 4096 bytes at offset 8192
	// leave 12288 here.
	if (io_u->file && ret >= 0 &&
	    (io_u->ddir == DDIR_READ || io_u->ddir == DDIR_WRITE || io_u->ddir == DDIR_TRIM))
		io_u->file->engine_pos = io_u->offset + (unsigned long long) ret;

	// A short count is not an error: 1024 bytes of a 4096-byte unit give a resid of 3072, and a
	// read at end of file leaves the whole length as resid. Only a negative count takes errno,
	// which is read before any other call can change it.
	if (ret != (ssize_t) io_u->xfer_buflen) {
		if (ret >= 0) {
			io_u->resid = io_u->xfer_buflen - (unsigned long long) ret;
			io_u->error = 0;
			return ZUB_Q_COMPLETED;
		}
		io_u->error = (unsigned int) errno;
	}

	// A complete transfer gets here too, so an error the unit already carried is still reported.
	if (io_u->error) {
		io_u_log_error(td, io_u);
		zub_job_error(td, (int) io_u->error, "xfer", nullptr, "sync", __LINE__);
	}
	// Failure travels in io_u->error, not in the status: the unit is finished either way.
	return ZUB_Q_COMPLETED;
}

/* Sync-type units pass through the end of the transfer; trims complete as they stand. */
static enum zub_q_status zub_syncio_other(struct thread_data *td, struct io_u *io_u)
{
	if (io_u->ddir == DDIR_TRIM) {
		do_io_u_trim(td, io_u);
		return ZUB_Q_COMPLETED;
	}
	return zub_syncio_end(td, io_u, do_io_u_sync(td, io_u));
}

// Puts the descriptor at the unit's offset, because the queue method of "sync" passes none to read
// and write. It has to run before that method for each unit. Sync-type units have no position and
// are let through.
static int zub_syncio_prep(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;

	if (io_u->ddir != DDIR_READ && io_u->ddir != DDIR_WRITE && io_u->ddir != DDIR_TRIM)
		return 0;
	// ~0ULL marks an unknown position and never counts as a match. With 12288 recorded, a unit at
	// 12288 goes on without a seek, while one at 0 needs lseek.
	if (f->engine_pos != ~0ULL && f->engine_pos == io_u->offset)
		return 0;
	if (lseek(f->fd, (off_t) io_u->offset, SEEK_SET) == -1) {
		zub_job_error(td, errno, "lseek", nullptr, "sync", __LINE__);
		/* the descriptor's position is unknown after a failed seek */
		f->engine_pos = ~0ULL;
		return 1;
	}
	return 0;
}

// Transfers at the descriptor's current position, which prep has set.
static enum zub_q_status zub_syncio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;

	zub_ro_check(td, io_u);
	if (io_u->ddir == DDIR_READ)
		return zub_syncio_end(td, io_u, zub_read(f->fd, io_u->xfer_buf, io_u->xfer_buflen));
	if (io_u->ddir == DDIR_WRITE)
		return zub_syncio_end(td, io_u, zub_write(f->fd, io_u->xfer_buf, io_u->xfer_buflen));
	return zub_syncio_other(td, io_u);
}

// The offset goes with each call and the descriptor's position plays no part, so this engine needs
// no prep.
enum zub_q_status zub_psyncio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;

	zub_ro_check(td, io_u);
	if (io_u->ddir == DDIR_READ)
		return zub_syncio_end(td, io_u, zub_pread(f->fd, io_u->xfer_buf, io_u->xfer_buflen,
						      (off_t) io_u->offset));
	if (io_u->ddir == DDIR_WRITE)
		return zub_syncio_end(td, io_u, zub_pwrite(f->fd, io_u->xfer_buf, io_u->xfer_buflen,
						       (off_t) io_u->offset));
	return zub_syncio_other(td, io_u);
}

// Entry 0 is rewritten for each unit. That works because the positional engines finish their
// system call inside queue, before another unit can need the entry.
static struct iovec *zub_first_iovec(struct thread_data *td, struct io_u *io_u)
{
	struct syncio_data *sd = (struct syncio_data *) td->io_ops_data;

	sd->iovecs[0].iov_base = io_u->xfer_buf;
	sd->iovecs[0].iov_len = io_u->xfer_buflen;
	return &sd->iovecs[0];
}

static enum zub_q_status zub_pvsyncio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;

	zub_ro_check(td, io_u);
	if (io_u->ddir == DDIR_READ)
		return zub_syncio_end(td, io_u, zub_preadv(f->fd, zub_first_iovec(td, io_u), 1,
						       (off_t) io_u->offset));
	if (io_u->ddir == DDIR_WRITE)
		return zub_syncio_end(td, io_u, zub_pwritev(f->fd, zub_first_iovec(td, io_u), 1,
							(off_t) io_u->offset));
	return zub_syncio_other(td, io_u);
}

// Works out the flags anew for each call, since RWF_HIPRI may apply to only a share of them.
static int zub_pvsyncio2_flags(struct thread_data *td)
{
	struct syncio_data *sd = (struct syncio_data *) td->io_ops_data;
	const struct psyncv2_options *o = (const struct psyncv2_options *) td->eo;
	int flags = 0;

	/* a job whose engine options were never applied asks for no flags */
	if (!o)
		return 0;
	if (o->hipri) {
		// Scales a 32-bit random number to a whole number from 1 to 100. The middle value
		// 2147483648 gives 1 + 50 = 51, so a percentage of 51 sets the flag and 50 does not. A
		// percentage of 0 is below every draw, and 100 is never exceeded.
		uint32_t draw = 1 + (uint32_t) (100.0 * (double) (uint32_t) __rand(&sd->rand_state) /
						 4294967296.0);

		if (draw <= o->hipri_percentage)
			flags |= RWF_HIPRI;
	}
	// Direct I/O bypasses the page cache, so the flag is left out there.
	if (o->uncached && !td->o.odirect)
		flags |= RWF_DONTCACHE;
	// A call that would have to wait can now fail with EAGAIN, which ends up as the unit's error
	// like any other failure.
	if (o->nowait)
		flags |= RWF_NOWAIT;
	return flags;
}

static enum zub_q_status zub_pvsyncio2_queue(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	int flags;

	zub_ro_check(td, io_u);
	// Sync-type units and trims leave before the flags are computed, so they use up no random
	// draw.
	if (io_u->ddir != DDIR_READ && io_u->ddir != DDIR_WRITE)
		return zub_syncio_other(td, io_u);

	flags = zub_pvsyncio2_flags(td);
	if (io_u->ddir == DDIR_READ)
		return zub_syncio_end(td, io_u, zub_preadv2(f->fd, zub_first_iovec(td, io_u), 1,
							(off_t) io_u->offset, flags));
	// Added after the read has returned, as this flag applies to writes only.
	if (td->o.oatomic)
		flags |= RWF_ATOMIC;
	return zub_syncio_end(td, io_u, zub_pwritev2(f->fd, zub_first_iovec(td, io_u), 1,
						 (off_t) io_u->offset, flags));
}

static bool zub_vsyncio_appendable(const struct syncio_data *sd, const struct io_u *io_u)
{
	// After a 4096-byte write at 0, only a write to the same file at 4096 qualifies. The queued
	// count is not looked at: a unit that continues a vector already committed and reaped passes
	// as well, and is stored at index 0.
	return (io_u->ddir == DDIR_READ || io_u->ddir == DDIR_WRITE) &&
	       io_u->offset == sd->last_offset && io_u->file == sd->last_file &&
	       io_u->ddir == sd->last_ddir;
}

/*
 * The pending vector starts after the units committed but not yet reaped:
 * the core may commit again before it reaps, and those units must still be
 * there for getevents. Both together never exceed the job's iodepth units.
 */
static void zub_vsyncio_set_iov(struct syncio_data *sd, struct io_u *io_u, unsigned int idx)
{
	// Queue answers busy while events is not 0, so a unit coming from there lands in slot idx
	// itself.
	const unsigned int slot = sd->events + idx;

	sd->io_us[slot] = io_u;
	sd->iovecs[slot].iov_base = io_u->xfer_buf;
	sd->iovecs[slot].iov_len = io_u->xfer_buflen;
	sd->last_offset = io_u->offset + io_u->xfer_buflen;
	sd->last_file = io_u->file;
	sd->last_ddir = io_u->ddir;
	// Index 0 thus restarts the count for a new vector.
	sd->queued = idx + 1;
}

// Only gathers reads and writes; commit does the transfer. A busy answer leaves the unit with the
// caller and the vector unchanged.
static enum zub_q_status zub_vsyncio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct syncio_data *sd = (struct syncio_data *) td->io_ops_data;

	zub_ro_check(td, io_u);

	/*
	 * A committed vector is reaped before the next one forms: committing
	 * again would overwrite its units, which then never complete.
	 */
	if (sd->events)
		return ZUB_Q_BUSY;

	if (zub_vsyncio_appendable(sd, io_u)) {
		// The arrays have room for iodepth units, so this bound also keeps the next slot inside
		// them.
		if (sd->queued == td->o.iodepth) {
			dprint(FD_IO, "vsyncio_queue: max depth %d\n", sd->queued);
			return ZUB_Q_BUSY;
		}
		dprint(FD_IO, "vsyncio_queue: append\n");
		sd->queued_bytes += io_u->xfer_buflen;
		zub_vsyncio_set_iov(sd, io_u, sd->queued);
		dprint(FD_IO, "vsyncio_queue: depth now %d\n", sd->queued);
		return ZUB_Q_QUEUED;
	}

	dprint(FD_IO, "vsyncio_queue: no append (%d)\n", sd->queued);
	// The unit does not continue the pending vector, which has to be committed and reaped first.
	if (sd->queued)
		return ZUB_Q_BUSY;
	// A sync or trim gets this far only with nothing pending or unreaped, so it runs after the
	// transfers queued before it.
	if (io_u->ddir != DDIR_READ && io_u->ddir != DDIR_WRITE)
		return zub_syncio_other(td, io_u);

	sd->queued_bytes = io_u->xfer_buflen;
	zub_vsyncio_set_iov(sd, io_u, 0);
	dprint(FD_IO, "vsyncio_queue: depth now %d\n", sd->queued);
	return ZUB_Q_QUEUED;
}

/*
 * Hands the bytes of a short vector call out to its units in order, or the
 * error of a failed one to each of them.
 */
static void zub_vsyncio_end(struct syncio_data *sd, unsigned int first, ssize_t bytes, int err)
{
	// The caller must have added the vector to events already, since that is the upper end of the
	// loop.
	for (unsigned int i = first; i < sd->events; i++) {
		struct io_u *io_u = sd->io_us[i];

		if (err) {
			io_u->error = (unsigned int) err;
		} else {
			// With 10240 bytes for three units of 4096, the first two are complete and the third
			// gets 2048, leaving a resid of 2048. Units after the bytes run out keep their whole
			// length as resid.
			unsigned long long this_io = (unsigned long long) bytes;

			if (this_io > io_u->xfer_buflen)
				this_io = io_u->xfer_buflen;
			io_u->resid = io_u->xfer_buflen - this_io;
			io_u->error = 0;
			bytes -= (ssize_t) this_io;
		}
	}
}

// Moves the pending vector with one seek and one call; that is enough because its units are
// contiguous, in one file and one direction. The result is 0 or a negative errno, and a short
// transfer counts as 0 with the shortfall in the units.
static int zub_vsyncio_commit(struct thread_data *td)
{
	struct syncio_data *sd = (struct syncio_data *) td->io_ops_data;
	struct zub_file *f = sd->last_file;
	// Taken before events grows: it marks this vector's first slot for the call and for handing
	// out the result.
	const unsigned int first = sd->events;
	unsigned long bytes;
	ssize_t ret;
	int err;

	if (!sd->queued)
		return 0;

	io_u_mark_submit(td, sd->queued);
	/*
	 * A failed seek fails the whole vector: the core counts these units
	 * in flight, and a vector kept pending would never be reaped.
	 */
	if (lseek(f->fd, (off_t) sd->io_us[first]->offset, SEEK_SET) == -1) {
		// Saved at once, as the calls below may change errno.
		err = errno;
		// Moving the units to events lets getevents report them, each carrying the error.
		sd->events += sd->queued;
		sd->queued = 0;
		zub_vsyncio_end(sd, first, -1, err);
		zub_job_error(td, err, "lseek", nullptr, "sync", __LINE__);
		return -err;
	}

	if (sd->last_ddir == DDIR_READ)
		ret = zub_readv(f->fd, &sd->iovecs[first], (int) sd->queued);
	else
		ret = zub_writev(f->fd, &sd->iovecs[first], (int) sd->queued);
	// Has to come before dprint, which may change errno.
	err = ret < 0 ? errno : 0;

	dprint(FD_IO, "vsyncio_commit: %d\n", (int) ret);
	sd->events += sd->queued;
	sd->queued = 0;
	bytes = sd->queued_bytes;
	/* a unit that continues this vector starts the next one from nothing */
	sd->queued_bytes = 0;
	if (ret >= 0 && (unsigned long) ret == bytes)
		return 0;
	zub_vsyncio_end(sd, first, ret, err);
	if (err) {
		zub_job_error(td, err, "xfer vsync", nullptr, "sync", __LINE__);
		return -err;
	}
	return 0;
}

// The transfer was finished in commit, so there is nothing to wait for and the timeout is unused.
// A min of 0 reports nothing and keeps the units for a later call; otherwise all of them are
// reported at once and queue can accept units again.
static int zub_vsyncio_getevents(struct thread_data *td, unsigned int min, unsigned int max,
				 const struct timespec *)
{
	struct syncio_data *sd = (struct syncio_data *) td->io_ops_data;
	int ret = 0;

	if (min) {
		ret = (int) sd->events;
		sd->events = 0;
	}
	dprint(FD_IO, "vsyncio_getevents: min=%d,max=%d: %d\n", (int) min, (int) max, ret);
	return ret;
}

// Valid for indexes below the count getevents last returned. The slots outlive the reset of
// events, until queue fills them again.
static struct io_u *zub_vsyncio_event(struct thread_data *td, int event)
{
	struct syncio_data *sd = (struct syncio_data *) td->io_ops_data;

	return sd->io_us[event];
}

// Also undoes a partly failed init, where either array may be null. Clearing the pointer makes a
// second call harmless.
static void zub_vsyncio_cleanup(struct thread_data *td)
{
	struct syncio_data *sd = (struct syncio_data *) td->io_ops_data;

	if (!sd)
		return;
	free(sd->iovecs);
	free(sd->io_us);
	free(sd);
	td->io_ops_data = nullptr;
}

static int zub_vsyncio_init(struct thread_data *td)
{
	/* a depth of 0 still needs the one entry the positional engines use */
	const size_t depth = td->o.iodepth ? td->o.iodepth : 1;
	struct syncio_data *sd = (struct syncio_data *) calloc(1, sizeof(*sd));

	if (!sd)
		return ENOMEM;
	// No read or write carries DDIR_INVAL, so the first unit always starts a vector instead of
	// being appended.
	sd->last_offset = ~0ULL;
	sd->last_ddir = DDIR_INVAL;
	sd->iovecs = (struct iovec *) calloc(depth, sizeof(struct iovec));
	sd->io_us = (struct io_u **) calloc(depth, sizeof(struct io_u *));
	// Stored before the arrays are checked, because cleanup finds the state through this pointer.
	td->io_ops_data = sd;
	if (!sd->iovecs || !sd->io_us) {
		log_err("zub: %s: out of memory for %zu vector entries\n", td->io_ops->name, depth);
		zub_vsyncio_cleanup(td);
		return ENOMEM;
	}
	init_rand(&sd->rand_state, false);
	return 0;
}

// The one engine here with a prep method, as it depends on the descriptor's position. It keeps no
// private state and so has no init.
static struct ioengine_ops ioengine_rw = {
	.name		= "sync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS | ZUB_NO_OFFLOAD,
	.prep		= zub_syncio_prep,
	.queue		= zub_syncio_queue,
	.open_file	= generic_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};

static struct ioengine_ops ioengine_prw = {
	.name		= "psync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS,
	.queue		= zub_psyncio_queue,
	.open_file	= generic_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};

// The only engine here that answers queued, hence the only one with commit, getevents and event.
static struct ioengine_ops ioengine_vrw = {
	.name		= "vsync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS | ZUB_NO_OFFLOAD,
	.init		= zub_vsyncio_init,
	.queue		= zub_vsyncio_queue,
	.commit		= zub_vsyncio_commit,
	.getevents	= zub_vsyncio_getevents,
	.event		= zub_vsyncio_event,
	.cleanup	= zub_vsyncio_cleanup,
	.open_file	= generic_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};

// Shares init and cleanup with "vsync" for the sake of entry 0, but completes each unit in queue.
static struct ioengine_ops ioengine_pvrw = {
	.name		= "pvsync",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_SYNCFS,
	.init		= zub_vsyncio_init,
	.queue		= zub_pvsyncio_queue,
	.cleanup	= zub_vsyncio_cleanup,
	.open_file	= generic_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};

static struct ioengine_ops ioengine_pvrw2 = {
	.name			= "pvsync2",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO | ZUB_ATOMICWRITES | ZUB_SYNCFS,
	.init			= zub_vsyncio_init,
	.queue			= zub_pvsyncio2_queue,
	.cleanup		= zub_vsyncio_cleanup,
	.open_file		= generic_open_file,
	.close_file		= generic_close_file,
	.get_file_size		= generic_get_file_size,
	.option_struct_size	= sizeof(struct psyncv2_options),
	.options		= options,
};

/* In the order --enghelp lists them. */
static struct ioengine_ops *const syncio_engines[] = {
	&ioengine_rw, &ioengine_prw, &ioengine_vrw, &ioengine_pvrw, &ioengine_pvrw2,
};

void zub_syncio_register(void)
{
	for (struct ioengine_ops *ops : syncio_engines)
		register_ioengine(ops);
}

void zub_syncio_unregister(void)
{
	// Goes backwards through the table. The test compares before it decrements, so the unsigned
	// index reaches 0 in the body and the loop then stops.
	for (size_t i = ZUB_ARRAY_SIZE(syncio_engines); i-- > 0;)
		unregister_ioengine(syncio_engines[i]);
}
