/*
 * The splice engine: file data moves between the unit's buffer and the file
 * through a private pipe with splice and vmsplice instead of read and write.
 * Writes map the buffer into the pipe and splice the pipe into the file;
 * reads splice the file into the pipe and move the pages out with vmsplice,
 * or copy them out with read where the kernel refuses that.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "log.h"

/* The pipe holds 64 KiB: no piece moved through it is larger. */
#define SPLICE_PIECE	65536ULL

struct spliceio_data {
	int pipe[2];
	int vmsplice_to_user;
	int vmsplice_to_user_map;
};

static void splice_job_error(struct thread_data *td, int err, const char *what)
{
	zub_job_error(td, err, what, nullptr, "splice", __LINE__);
}

/*
 * What a failed transfer left in the pipe would be the start of the next
 * unit's data: it is thrown away.
 */
static void splice_drain(struct spliceio_data *sd)
{
	char scrap[4096];
	int left;

	while (!ioctl(sd->pipe[0], FIONREAD, &left) && left > 0)
		if (read(sd->pipe[0], scrap, std::min<size_t>(sizeof(scrap), (size_t) left)) <= 0)
			break;
}

/* The next piece of the file into the pipe: its length, 0 at end of file, or -errno. */
static ssize_t splice_from_file(struct spliceio_data *sd, struct zub_file *f, loff_t *off,
				unsigned long long left, unsigned int more)
{
	const size_t len = (size_t) std::min(left, SPLICE_PIECE);

	for (;;) {
		ssize_t ret = splice(f->fd, off, sd->pipe[1], nullptr, len, more);

		if (ret >= 0)
			return ret;
		if (errno != ENODATA && errno != EAGAIN)
			return -errno;
	}
}

static long long __splice_write(struct spliceio_data *sd, struct io_u *io_u)
{
	struct iovec iov = { io_u->xfer_buf, (size_t) io_u->xfer_buflen };
	struct pollfd pfd = { .fd = sd->pipe[1], .events = POLLOUT, .revents = 0 };
	loff_t off = (loff_t) io_u->offset;

	while (iov.iov_len) {
		ssize_t in;

		if (poll(&pfd, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		in = vmsplice(sd->pipe[1], &iov, 1, SPLICE_F_NONBLOCK);
		if (in < 0) {
			if (errno == EAGAIN || errno == EINTR)
				continue;
			return -errno;
		}
		iov.iov_base = (char *) iov.iov_base + in;
		iov.iov_len -= (size_t) in;

		while (in) {
			ssize_t out = splice(sd->pipe[0], nullptr, io_u->file->fd, &off, (size_t) in, 0);

			if (out < 0 && errno == EINTR)
				continue;
			/* a file that takes nothing would keep the loop going for ever */
			if (out <= 0)
				return out < 0 ? -errno : -EIO;
			in -= out;
		}
	}
	return (long long) io_u->xfer_buflen;
}

static long long splice_write(struct thread_data *td, struct io_u *io_u)
{
	struct spliceio_data *sd = (struct spliceio_data *) td->io_ops_data;
	long long ret = __splice_write(sd, io_u);

	if (ret < 0)
		splice_drain(sd);
	return ret;
}

/*
 * A read through vmsplice into the buffer, or first into a fresh read-only
 * mapping while the kernel accepts that. The answer is the bytes read (a
 * short count at end of file) or -errno; -EBADF asks for the read fallback.
 */
static long long splice_read_vmsplice(struct thread_data *td, struct io_u *io_u)
{
	struct spliceio_data *sd = (struct spliceio_data *) td->io_ops_data;
	unsigned long long left = io_u->xfer_buflen, done = 0;
	char *target = (char *) io_u->xfer_buf;
	loff_t off = (loff_t) io_u->offset;
	void *map = nullptr;
	long long ret = 0;

	if (sd->vmsplice_to_user_map) {
		map = mmap(io_u->xfer_buf, io_u->xfer_buflen, PROT_READ,
			   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (map == MAP_FAILED) {
			splice_job_error(td, errno, "mmap io_u");
			return -errno;
		}
		target = (char *) map;
	}

	while (left) {
		ssize_t piece = splice_from_file(sd, io_u->file, &off, left,
						 left > SPLICE_PIECE ? SPLICE_F_MORE : 0);

		if (piece < 0) {
			splice_job_error(td, (int) -piece, "splice-from-fd");
			ret = piece;
			break;
		}
		if (!piece)
			break;

		while (piece) {
			struct iovec iov = { target + done, (size_t) piece };
			ssize_t moved = vmsplice(sd->pipe[0], &iov, 1, SPLICE_F_MOVE);

			if (moved < 0 && errno == EFAULT && map) {
				/* the kernel will not fill a mapping: the buffer from here on */
				sd->vmsplice_to_user_map = 0;
				memcpy(io_u->xfer_buf, map, done);
				munmap(map, io_u->xfer_buflen);
				map = nullptr;
				target = (char *) io_u->xfer_buf;
				continue;
			}
			if (moved < 0 && errno == EINTR)
				continue;
			if (moved < 0) {
				ret = -errno;
				if (errno != EBADF)
					splice_job_error(td, errno, "vmsplice");
				break;
			}
			if (!moved) {
				splice_job_error(td, ENODATA, "vmsplice");
				ret = -ENODATA;
				break;
			}
			done += (unsigned long long) moved;
			left -= (unsigned long long) moved;
			piece -= moved;
		}
		if (ret < 0)
			break;
	}

	if (map) {
		/* the mapping is removed here once; what it received belongs in the buffer */
		if (ret >= 0)
			memcpy(io_u->xfer_buf, map, done);
		if (munmap(map, io_u->xfer_buflen) < 0 && ret >= 0) {
			splice_job_error(td, errno, "munnap io_u");
			ret = -errno;
		}
	}
	if (ret < 0)
		splice_drain(sd);
	return ret < 0 ? ret : (long long) done;
}

/* The read fallback: file to pipe with splice, pipe to buffer with read. */
static long long splice_read(struct thread_data *td, struct io_u *io_u)
{
	struct spliceio_data *sd = (struct spliceio_data *) td->io_ops_data;
	unsigned long long left = io_u->xfer_buflen, done = 0;
	char *p = (char *) io_u->xfer_buf;
	loff_t off = (loff_t) io_u->offset;

	while (left) {
		ssize_t piece = splice_from_file(sd, io_u->file, &off, left, SPLICE_F_MORE);

		if (piece < 0) {
			splice_drain(sd);
			return piece;
		}
		if (!piece)
			break;
		while (piece) {
			ssize_t got = read(sd->pipe[0], p, (size_t) piece);

			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0) {
				splice_drain(sd);
				return got < 0 ? -errno : -EIO;
			}
			p += got;
			piece -= got;
			done += (unsigned long long) got;
			left -= (unsigned long long) got;
		}
	}
	return (long long) done;
}

static enum zub_q_status zub_spliceio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct spliceio_data *sd = (struct spliceio_data *) td->io_ops_data;
	long long ret;

	zub_ro_check(td, io_u);
	switch (io_u->ddir) {
	case DDIR_READ:
		if (sd->vmsplice_to_user) {
			ret = splice_read_vmsplice(td, io_u);
			if (ret == -EBADF) {
				sd->vmsplice_to_user = 0;
				ret = splice_read(td, io_u);
			}
		} else {
			ret = splice_read(td, io_u);
		}
		break;
	case DDIR_WRITE:
		ret = splice_write(td, io_u);
		break;
	case DDIR_TRIM:
		ret = (long long) do_io_u_trim(td, io_u);
		/* a failed trim has its error already; a byte count of 0 must not clear it */
		if (io_u->error)
			goto failed;
		break;
	default:
		ret = do_io_u_sync(td, io_u);
		if (io_u->error)
			goto failed;
		break;
	}

	if (ret == (long long) io_u->xfer_buflen)
		return ZUB_Q_COMPLETED;
	if (ret >= 0) {
		io_u->resid = io_u->xfer_buflen - (unsigned long long) ret;
		io_u->error = 0;
		return ZUB_Q_COMPLETED;
	}
	io_u->error = (unsigned int) -ret;
failed:
	zub_job_error(td, (int) io_u->error, "xfer", nullptr, "splice", __LINE__);
	if (io_u->error == EINVAL)
		log_err("zub: looks like splice doesn't work on this file system\n");
	return ZUB_Q_COMPLETED;
}

static int zub_spliceio_init(struct thread_data *td)
{
	struct spliceio_data *sd = (struct spliceio_data *) calloc(1, sizeof(*sd));

	if (!sd)
		return ENOMEM;
	if (pipe(sd->pipe) < 0) {
		splice_job_error(td, errno, "pipe");
		free(sd);
		return 1;
	}
	sd->vmsplice_to_user = 1;
	sd->vmsplice_to_user_map = 1;
	td->io_ops_data = sd;
	return 0;
}

static void zub_spliceio_cleanup(struct thread_data *td)
{
	struct spliceio_data *sd = (struct spliceio_data *) td->io_ops_data;

	if (!sd)
		return;
	close(sd->pipe[0]);
	close(sd->pipe[1]);
	free(sd);
	td->io_ops_data = nullptr;
}

static struct ioengine_ops ioengine = {
	.name		= "splice",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_PIPEIO,
	.init		= zub_spliceio_init,
	.queue		= zub_spliceio_queue,
	.cleanup	= zub_spliceio_cleanup,
	.open_file	= generic_open_file,
	.close_file	= generic_close_file,
	.get_file_size	= generic_get_file_size,
};

void zub_spliceio_register(void)
{
	register_ioengine(&ioengine);
}

void zub_spliceio_unregister(void)
{
	unregister_ioengine(&ioengine);
}
