/*
 * An engine for the end-to-end tests that moves data with pread/pwrite on
 * the job's files, completes every unit at once and, on request, misbehaves
 * the way real devices rarely do on cue. What it does is read from the
 * environment when the job initialises its engine:
 *
 *   ZUB_FAULT_KIND      error | none | half | eof | busy (what a chosen unit gets)
 *   ZUB_FAULT_NTH       the Nth read or write unit is chosen (counting from 1)
 *   ZUB_FAULT_EVERY     every Nth read or write unit is chosen
 *   ZUB_FAULT_DIR       read | write | sync: only units of this direction are
 *                       counted (sync: every sync type; "error" and "busy" apply)
 *   ZUB_FAULT_ERRNO     the error of "error" (a name such as EIO, or a number)
 *   ZUB_FAULT_BUSY      how many tries of a chosen unit "busy" refuses (default 1)
 *   ZUB_FAULT_DELAY_US  a delay added to every read and write ...
 *   ZUB_FAULT_DELAY_AFTER_MS  ... from this long after the engine started on
 *   ZUB_FAULT_SYNC_DELAY_US  a delay added to every sync type unit
 *   ZUB_FAULT_REAP      queued build: at most this many units (or the least the
 *                       caller asks for) come back from one reap
 *
 * Built a second time with ZUB_FAULT_QUEUED, it is an asynchronous engine:
 * queue moves the data but only records the unit, with its error or short
 * count, and the unit completes when the core reaps it; a reap hands back the
 * oldest units first.
 *
 * "none" transfers nothing, "half" moves the first half of the unit and
 * reports the rest as residue, "eof" cuts the file at the unit's middle so
 * the read really ends short at the new end of file.
 *
 * The rest of a short unit and a unit refused as busy come back to the
 * engine; they are the same unit and are not counted again.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"

enum fault_kind {
	FAULT_NONE_SET,
	FAULT_ERROR,
	FAULT_NOTHING,
	FAULT_HALF,
	FAULT_EOF,
	FAULT_BUSY,
};

struct fault_data {
	enum fault_kind kind;
	unsigned long long nth;
	unsigned long long every;
	int dir;			/* -1: read and write; DDIR_SYNC: all sync types */
	int err;
	unsigned long long busy_tries;
	unsigned long long delay_us;
	struct timespec delay_from;

	unsigned long long sync_delay_us;
	/*
	 * Queued build: units queued and not reaped, with the error each is to
	 * complete with, and those of the last reap.
	 */
	struct flight {
		struct io_u *io_u;
		unsigned int error;
	} *flight;
	unsigned int nr_flight;
	struct io_u **reaped;
	unsigned long long reap_limit;

	unsigned long long counted;
	/*
	 * Units that must come back: the rest of a cut one, or a retry after
	 * busy. A synchronous engine gets each back at once; a queued one when
	 * its completion is reaped, so several may be waiting.
	 */
	struct back {
		const struct io_u *io_u;
		unsigned long long offset;
		unsigned long long len;
		bool chosen;
	} *back;
	unsigned int nr_back;
	unsigned long long busy_left;
};

static unsigned long long env_num(const char *name, unsigned long long def)
{
	const char *v = getenv(name);

	return v && *v ? strtoull(v, nullptr, 0) : def;
}

static int env_errno(void)
{
	static const struct {
		const char *name;
		int err;
	} names[] = {
		{ "EIO", EIO }, { "ENOSPC", ENOSPC }, { "EILSEQ", EILSEQ },
		{ "EDQUOT", EDQUOT }, { "EINVAL", EINVAL }, { "ENXIO", ENXIO },
		{ "ETIMEDOUT", ETIMEDOUT }, { "EAGAIN", EAGAIN },
	};
	const char *v = getenv("ZUB_FAULT_ERRNO");

	if (!v || !*v)
		return EIO;
	for (const auto &n : names)
		if (!strcmp(v, n.name))
			return n.err;
	return (int) strtol(v, nullptr, 0);
}

static int fault_init(struct thread_data *td)
{
	static const char *const kinds[] = { "", "error", "none", "half", "eof", "busy" };
	struct fault_data *fd = (struct fault_data *) calloc(1, sizeof(*fd));
	const char *kind = getenv("ZUB_FAULT_KIND");
	const char *dir = getenv("ZUB_FAULT_DIR");
	unsigned long long after_ms;

	if (!fd)
		return 1;
	for (unsigned int i = 1; kind && i < sizeof(kinds) / sizeof(kinds[0]); i++)
		if (!strcmp(kind, kinds[i]))
			fd->kind = (enum fault_kind) i;
	fd->nth = env_num("ZUB_FAULT_NTH", 0);
	fd->every = env_num("ZUB_FAULT_EVERY", 0);
	fd->dir = -1;
	if (dir && !strcmp(dir, "read"))
		fd->dir = DDIR_READ;
	else if (dir && !strcmp(dir, "write"))
		fd->dir = DDIR_WRITE;
	else if (dir && !strcmp(dir, "sync"))
		fd->dir = DDIR_SYNC;
	fd->err = env_errno();
	fd->busy_tries = env_num("ZUB_FAULT_BUSY", 1);
	fd->delay_us = env_num("ZUB_FAULT_DELAY_US", 0);
	fd->sync_delay_us = env_num("ZUB_FAULT_SYNC_DELAY_US", 0);
	fd->reap_limit = env_num("ZUB_FAULT_REAP", 0);
	fd->back = (struct fault_data::back *) calloc(td->o.iodepth + 1, sizeof(*fd->back));
	if (!fd->back) {
		free(fd);
		return 1;
	}
#ifdef ZUB_FAULT_QUEUED
	fd->flight = (struct fault_data::flight *) calloc(td->o.iodepth + 1, sizeof(*fd->flight));
	fd->reaped = (struct io_u **) calloc(td->o.iodepth + 1, sizeof(*fd->reaped));
	if (!fd->flight || !fd->reaped) {
		free(fd->flight);
		free(fd->reaped);
		free(fd->back);
		free(fd);
		return 1;
	}
#endif
	after_ms = env_num("ZUB_FAULT_DELAY_AFTER_MS", 0);
	clock_gettime(CLOCK_MONOTONIC, &fd->delay_from);
	fd->delay_from.tv_sec += (time_t) (after_ms / 1000);
	fd->delay_from.tv_nsec += (long) (after_ms % 1000) * 1000000;
	if (fd->delay_from.tv_nsec >= 1000000000) {
		fd->delay_from.tv_sec++;
		fd->delay_from.tv_nsec -= 1000000000;
	}
	td->io_ops_data = fd;
	return 0;
}

static void fault_cleanup(struct thread_data *td)
{
	struct fault_data *fd = (struct fault_data *) td->io_ops_data;

	if (fd) {
		free(fd->flight);
		free(fd->reaped);
		free(fd->back);
	}
	free(fd);
	td->io_ops_data = nullptr;
}

static void delay(const struct fault_data *fd, unsigned long long us)
{
	struct timespec ts = { (time_t) (us / 1000000), (long) (us % 1000000) * 1000 };
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	if (now.tv_sec < fd->delay_from.tv_sec ||
	    (now.tv_sec == fd->delay_from.tv_sec && now.tv_nsec < fd->delay_from.tv_nsec))
		return;
	while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
		;
}

static ssize_t transfer(struct io_u *io_u, unsigned long long len)
{
	const int fd = io_u->file->fd;

	if (io_u->ddir == DDIR_READ)
		return pread(fd, io_u->xfer_buf, len, (off_t) io_u->offset);
	return pwrite(fd, io_u->xfer_buf, len, (off_t) io_u->offset);
}

static void expect_back(struct fault_data *fd, const struct io_u *io_u,
			unsigned long long offset, unsigned long long len, bool chosen)
{
	fd->back[fd->nr_back++] = { io_u, offset, len, chosen };
}

/* Whether the unit is one that was to come back, and whether it was chosen then. */
static bool came_back(struct fault_data *fd, const struct io_u *io_u, bool *chosen)
{
	bool again = false;

	for (unsigned int i = 0; i < fd->nr_back;) {
		const struct fault_data::back &b = fd->back[i];

		if (b.io_u != io_u) {
			i++;
			continue;
		}
		if (b.offset == io_u->offset && b.len == io_u->xfer_buflen) {
			again = true;
			*chosen = b.chosen;
		}
		/* the unit is here: whatever it was to bring back is settled */
		fd->back[i] = fd->back[--fd->nr_back];
	}
	return again;
}

/* The unit comes back unchanged, and is refused again while tries are left. */
static enum zub_q_status refuse(struct fault_data *fd, const struct io_u *io_u)
{
	fd->busy_left--;
	expect_back(fd, io_u, io_u->offset, io_u->xfer_buflen, true);
	return ZUB_Q_BUSY;
}

static enum zub_q_status fault_fail(struct thread_data *td, struct io_u *io_u, int err)
{
	io_u->error = (unsigned int) err;
#ifndef ZUB_FAULT_QUEUED
	/* a synchronous engine reports its failures; a reaped unit's is the core's */
	io_u_log_error(td, io_u);
	zub_job_error(td, err, "xfer", nullptr, "fault", __LINE__);
#else
	(void) td;
#endif
	return ZUB_Q_COMPLETED;
}

static enum zub_q_status fault_do(struct thread_data *td, struct io_u *io_u)
{
	struct fault_data *fd = (struct fault_data *) td->io_ops_data;
	const unsigned long long len = io_u->xfer_buflen;
	bool chosen = false, again;
	ssize_t ret;

	zub_ro_check(td, io_u);
	if (io_u->ddir == DDIR_TRIM) {
		do_io_u_trim(td, io_u);
		return ZUB_Q_COMPLETED;
	}

	again = came_back(fd, io_u, &chosen);
	if (!again && (fd->dir < 0 ? ddir_rw(io_u->ddir) :
		       fd->dir == DDIR_SYNC ? ddir_sync(io_u->ddir) :
					      fd->dir == (int) io_u->ddir)) {
		fd->counted++;
		chosen = (fd->nth && fd->counted == fd->nth) ||
			 (fd->every && fd->counted % fd->every == 0);
		if (chosen && fd->kind == FAULT_BUSY)
			fd->busy_left = fd->busy_tries;
	}

	if (io_u->ddir != DDIR_READ && io_u->ddir != DDIR_WRITE) {
		if (fd->sync_delay_us)
			delay(fd, fd->sync_delay_us);
		if (chosen && fd->kind == FAULT_ERROR)
			return fault_fail(td, io_u, fd->err);
		if (chosen && fd->kind == FAULT_BUSY && fd->busy_left)
			return refuse(fd, io_u);
		if (do_io_u_sync(td, io_u) < 0)
			return fault_fail(td, io_u, errno);
		return ZUB_Q_COMPLETED;
	}

	if (fd->delay_us)
		delay(fd, fd->delay_us);

	if (!chosen || (again && fd->kind != FAULT_BUSY))
		goto plain;

	switch (fd->kind) {
	case FAULT_ERROR:
		return fault_fail(td, io_u, fd->err);
	case FAULT_NOTHING:
		io_u->resid = len;
		return ZUB_Q_COMPLETED;
	case FAULT_HALF:
		ret = transfer(io_u, len / 2);
		if (ret < 0)
			return fault_fail(td, io_u, errno);
		io_u->resid = len - (unsigned long long) ret;
		/* the rest comes back as the same unit */
		expect_back(fd, io_u, io_u->offset + (unsigned long long) ret, io_u->resid, false);
		return ZUB_Q_COMPLETED;
	case FAULT_EOF:
		/*
		 * The file really ends inside the unit now, as the engine sees
		 * it; by name, since a reading job's descriptor cannot cut it.
		 */
		if (truncate(io_u->file->file_name, (off_t) (io_u->offset + len / 2)))
			return fault_fail(td, io_u, errno);
		io_u->file->real_file_size = io_u->offset + len / 2;
		break;
	case FAULT_BUSY:
		if (fd->busy_left)
			return refuse(fd, io_u);
		break;
	default:
		break;
	}

plain:
	ret = transfer(io_u, len);
	if (ret < 0)
		return fault_fail(td, io_u, errno);
	io_u->resid = len - (unsigned long long) ret;
	return ZUB_Q_COMPLETED;
}

#ifndef ZUB_FAULT_QUEUED
static enum zub_q_status fault_queue(struct thread_data *td, struct io_u *io_u)
{
	return fault_do(td, io_u);
}
#else
static enum zub_q_status fault_queue(struct thread_data *td, struct io_u *io_u)
{
	struct fault_data *fd = (struct fault_data *) td->io_ops_data;
	const enum zub_q_status ret = fault_do(td, io_u);

	if (ret != ZUB_Q_COMPLETED)
		return ret;
	/* an asynchronous unit fails when it completes, not when it is queued */
	fd->flight[fd->nr_flight++] = { io_u, io_u->error };
	io_u->error = 0;
	return ZUB_Q_QUEUED;
}

static int fault_getevents(struct thread_data *td, unsigned int min, unsigned int max,
			   const struct timespec *)
{
	struct fault_data *fd = (struct fault_data *) td->io_ops_data;
	unsigned long long n = fd->nr_flight;

	/* a partial reap: what the limit allows, but never less than asked for */
	if (fd->reap_limit && n > (fd->reap_limit > min ? fd->reap_limit : min))
		n = fd->reap_limit > min ? fd->reap_limit : min;
	if (n > max)
		n = max;
	for (unsigned int i = 0; i < n; i++) {
		fd->reaped[i] = fd->flight[i].io_u;
		fd->reaped[i]->error = fd->flight[i].error;
	}
	fd->nr_flight -= (unsigned int) n;
	memmove(fd->flight, fd->flight + n, fd->nr_flight * sizeof(*fd->flight));
	return (int) n;
}

static struct io_u *fault_event(struct thread_data *td, int event)
{
	return ((struct fault_data *) td->io_ops_data)->reaped[event];
}
#endif

extern "C" struct ioengine_ops ioengine;
struct ioengine_ops ioengine = {
#ifndef ZUB_FAULT_QUEUED
	.name		= "fault",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO,
#else
	.name		= "fault_queued",
	.version	= ZUB_IOOPS_VERSION,
#endif
	.init		= fault_init,
	.queue		= fault_queue,
#ifdef ZUB_FAULT_QUEUED
	.getevents	= fault_getevents,
	.event		= fault_event,
#endif
	.cleanup	= fault_cleanup,
	.open_file	= generic_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};
