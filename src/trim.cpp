#include "trim.h"

#include "file.h"
#include "iolog.h"
#include "log.h"

bool io_u_should_trim(struct thread_data *td, struct io_u *)
{
	unsigned long long r, max;

	if (!td->o.trim_percentage)
		return false;
	r = __rand(&td->trim_state);
	max = td->trim_state.use64 ? FRAND64_MAX : FRAND32_MAX;
	return r <= td->o.trim_percentage * (max / 100);
}

bool get_next_trim(struct thread_data *td, struct io_u *io_u)
{
	struct io_piece *ipo;
	struct zub_file *f;

	/* a requeued trim is ready as it is */
	if (io_u->file)
		return true;

	io_hist_lock(td);
	/* a piece whose write is still in flight is not trimmed under it */
	ipo = nullptr;
	if (!flist_empty(&td->trim_list)) {
		struct io_piece *first = flist_first_entry(&td->trim_list, struct io_piece, trim_list);

		if (!(__atomic_load_n(&first->flags, __ATOMIC_ACQUIRE) & IP_F_IN_FLIGHT))
			ipo = first;
	}
	if (!ipo) {
		io_hist_unlock(td);
		return false;
	}
	zub_assert(td->trim_entries);
	flist_del_init(&ipo->trim_list);
	td->trim_entries--;

	io_u->offset = ipo->offset;
	io_u->buflen = ipo->len;
	f = ipo->file;
	/*
	 * The piece stays in the history, in flight again until its trim
	 * completes, so its verify read never races the trim. Without
	 * trim_verify_zero that read is skipped, but its seeds are still drawn.
	 */
	__atomic_fetch_or(&ipo->flags, IP_F_TRIMMED | IP_F_IN_FLIGHT, __ATOMIC_ACQ_REL);
	io_u->ipo = ipo;
	io_hist_unlock(td);

	if (io_piece_take_file(td, io_u, f)) {
		io_piece_written(td, io_u, io_u->offset);
		return false;
	}
	io_u->ddir = DDIR_TRIM;
	io_u->xfer_buf = nullptr;
	io_u->xfer_buflen = io_u->buflen;
	dprint(FD_VERIFY, "get_next_trim: ret io_u %p\n", (void *)io_u);
	return true;
}
