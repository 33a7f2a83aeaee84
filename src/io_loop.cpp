/*
 * The specialised I/O loop: the common job shapes (one file, one direction,
 * one block size, the psync or null engine, no logs, rates, verification
 * or zones) take this road instead of the general one of do_io, get_io_u,
 * td_io_queue and io_completed. It makes exactly the state changes the
 * general road makes for such a unit, in the same order, and calls the
 * built-in engine's operations directly; what it leaves out are the
 * general road's tests of features the shape does not have. Every
 * variant is one instantiation of one template over the shape.
 *
 * Anything it does not cover hands back to the general loop before the
 * unit's state is touched: a resource-usage request, termination, a ramp
 * period, a file that changes or ends, a random map that is full, the
 * end of the byte budget. An error, a short transfer or a busy engine is
 * only known once the engine answered; that unit goes to the general
 * road at the engine's answer (IO_LOOP_ISSUED).
 *
 * The general road stays the definition: a change to what it does for a
 * shape this loop covers is made here too, and the tests run each covered
 * shape through both loops and compare the reports.
 */
#include "io_loop.h"

#include <cerrno>
#include "file.h"
#include "io_u.h"
#include "io_u_queue.h"
#include "ioengines.h"
#include "lib/axmap.h"
#include "libzub.h"
#include "log.h"
#include "ramp.h"
#include "stat.h"

/* The steps of a unit, one body of straight code per variant. */
#define inline_unit inline __attribute__((always_inline))

bool io_loop_general_only;
uint64_t io_loop_units;

/* ---- The shape ---- */

/*
 * The loop's variant: the shape bits of the job's features (IOF_WRITE,
 * IOF_RANDOM, IOF_RANDMAP, the engine), which the template is
 * instantiated over.
 */
static constexpr uint64_t shape_bits = IOF_WRITE | IOF_RANDOM | IOF_RANDMAP |
				       IOF_ENGINE_PSYNC | IOF_ENGINE_NULL | IOF_QUEUED;

/* Every feature the loop covers; a job with any other takes the general loop. */
static constexpr uint64_t loop_covered = shape_bits;

/*
 * What the dispatch layer does around each engine, from its flags: the
 * same tests td_io_queue makes on the job's copy of the flags, fixed at
 * compile time for the engines this loop drives. A queued engine that
 * joins the loop adds its engine bit, its case here and its shapes in the
 * tests.
 */
template <uint64_t S> struct loop_engine {
	/* ZUB_SYNCIO: completes in queue, stamped before it */
	static constexpr bool sync = !(S & IOF_QUEUED);
	/* the record has a commit operation */
	static constexpr bool commit = !(S & IOF_ENGINE_PSYNC);
	/* ZUB_ASYNCIO_SETS_ISSUE_TIME: a queued engine that stamps its own units */
	static constexpr bool sets_issue_time = (S & IOF_QUEUED) && (S & IOF_ENGINE_NULL);

	static enum zub_q_status queue(struct thread_data *td, struct io_u *io_u)
	{
		if constexpr (S & IOF_ENGINE_PSYNC)
			return zub_psyncio_queue(td, io_u);
		else
			return zub_null_queue(td, io_u);
	}

	static struct io_u *event(struct thread_data *td, int i)
	{
		return zub_null_event(td, i);
	}
};

/* The job flags whose meaning the loop knows; any other is IOF_UNKNOWN. */
static constexpr uint64_t known_job_flags =
	TD_F_VER_BACKLOG | TD_F_TRIM_BACKLOG | TD_F_READ_IOLOG | TD_F_REFILL_BUFFERS |
	TD_F_SCRAMBLE_BUFFERS | TD_F_DO_VERIFY | TD_F_PROFILE_OPS | TD_F_COMPRESS |
	TD_F_COMPRESS_LOG | TD_F_NEED_LOCK | TD_F_CHILD | TD_F_NO_PROGRESS | TD_F_REGROW_LOGS |
	TD_F_MMAP_KEEP | TD_F_DIRS_CREATED | TD_F_CHECK_RATE;

/* The engine flags each engine may carry in the job's copy; any other is IOF_ENGINE_OTHER. */
static constexpr uint64_t psync_flags = ZUB_SYNCIO | ZUB_SYNCFS | ZUB_RAWIO;
static constexpr uint64_t null_flags = ZUB_DISKLESSIO | ZUB_FAKEIO;

/*
 * The engine's features. Only the built-in records count: an engine from a
 * shared object may carry the same name.
 */
static uint64_t engine_features(const struct thread_data *td)
{
	const uint64_t ef = td->flags >> TD_ENG_FLAG_SHIFT;

	/* the loop prepares no unit: an engine with a prep step is another engine */
	if (td->io_ops->prep)
		return IOF_ENGINE_OTHER;
	if (td->io_ops->queue == zub_psyncio_queue && !(ef & ~psync_flags) && (ef & ZUB_SYNCIO))
		return IOF_ENGINE_PSYNC;
	if (td->io_ops->queue == zub_null_queue) {
		if (td->o.iodepth == 1 && ef == (null_flags | ZUB_SYNCIO))
			return IOF_ENGINE_NULL;
		if (td->o.iodepth > 1 && ef == (null_flags | ZUB_ASYNCIO_SETS_ISSUE_TIME))
			return IOF_ENGINE_NULL | IOF_QUEUED;
	}
	return IOF_ENGINE_OTHER;
}

uint64_t io_loop_features(const struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	const enum zub_ddir ddir = td_write(td) ? DDIR_WRITE : DDIR_READ;
	uint64_t m = 0;

	if (!td->io_ops)
		return IOF_UNKNOWN;
	m |= engine_features(td);
	if (o->io_submit_mode != IO_MODE_INLINE || (td->flags & TD_F_NEED_LOCK))
		m |= IOF_OFFLOAD;
	/* job flags and records of features that are not options of their own */
	if ((td->flags & ((1ULL << TD_ENG_FLAG_SHIFT) - 1) & ~known_job_flags) ||
	    (td->flags & (TD_F_CHILD | TD_F_PROFILE_OPS)) || td->parent || td->prof_io_ops)
		m |= IOF_UNKNOWN;
	/* the loop prints no debug lines: a category asked for takes the general loop */
	if (zub_debug)
		m |= IOF_DEBUG;

	/* directions: reads or writes alone, sequential or random */
	if (ddir == DDIR_WRITE)
		m |= IOF_WRITE;
	if (td_random(td))
		m |= IOF_RANDOM;
	if ((o->td_ddir & ~TD_DDIR_RAND) != (ddir == DDIR_WRITE ? TD_DDIR_WRITE : TD_DDIR_READ))
		m |= IOF_MIXED;
	if (o->fsync_blocks || o->fdatasync_blocks || td->sync_file_range_nr || o->barrier_blocks)
		m |= IOF_SYNCS;

	/* files: one, served in turn, without locks */
	if (o->nr_files != 1 || td->files_index != 1 || !td->files || !td->files[0] ||
	    (o->file_service_type != ZUB_FSERVICE_RR &&
	     o->file_service_type != ZUB_FSERVICE_SEQ) ||
	    o->file_lock_mode != FILE_LOCK_NONE)
		m |= IOF_FILES;

	/* block sizes: one, aligned to itself */
	if (o->min_bs[ddir] != o->max_bs[ddir] || o->ba[ddir] != o->min_bs[ddir] ||
	    !o->min_bs[ddir] || o->bssplit_nr[ddir] || o->bs_is_seq_rand)
		m |= IOF_BLOCK_SIZES;

	/* offsets: uniform from the Tausworthe generators, or in order; the map or not */
	if (o->ddir_seq_nr != 1 || o->ddir_seq_add || o->pcrandom ||
	    ((m & IOF_RANDOM) && (o->random_distribution != ZUB_RAND_DIST_RANDOM ||
				  o->perc_rand[ddir] != 100 ||
				  o->random_generator == ZUB_RAND_GEN_LFSR)))
		m |= IOF_OFFSETS;
	if ((m & IOF_RANDOM) && !o->norandommap)
		m |= IOF_RANDMAP;

	/* zones and data placement */
	if ((o->zone_mode != ZONE_MODE_NONE && o->zone_mode != ZONE_MODE_NOT_SPECIFIED) ||
	    o->dp_type != ZUB_DP_NONE)
		m |= IOF_ZONES;

	/* write buffers: scrambled or left as they are, not refilled */
	if ((m & IOF_WRITE) && (td->flags & TD_F_REFILL_BUFFERS))
		m |= IOF_BUFFERS;

	/* pacing and the latency search */
	if ((td->flags & TD_F_CHECK_RATE) || o->thinktime || o->thinkcycles)
		m |= IOF_RATE;
	if (o->latency_target || o->max_latency[DDIR_READ] || o->max_latency[DDIR_WRITE] ||
	    o->max_latency[DDIR_TRIM])
		m |= IOF_LATENCY;
	if (td->flow)
		m |= IOF_FLOW;
	if (o->serialize_overlap || io_in_polling(td))
		m |= IOF_QUEUE_RULES;

	/* verification and its state */
	if (o->verify != VERIFY_NONE || o->verify_backlog || o->trim_backlog ||
	    o->experimental_verify || o->verify_only || td->inflight_numberio ||
	    (td->flags & (TD_F_VER_BACKLOG | TD_F_TRIM_BACKLOG | TD_F_DO_VERIFY)))
		m |= IOF_VERIFY;

	/* I/O logs written or replayed, block traces */
	if (o->read_iolog_file || o->write_iolog_file || o->merge_blktrace_file ||
	    (td->flags & TD_F_READ_IOLOG) || td->iolog_f || td->replay)
		m |= IOF_IOLOG;

	/* per-unit sample logs */
	if (td->slat_log || td->clat_log || td->clat_hist_log || td->lat_log || td->bw_log ||
	    td->iops_log || (td->flags & TD_F_REGROW_LOGS))
		m |= IOF_SAMPLE_LOGS;

	/*
	 * A new per-unit feature sets its bit here (declared in io_loop.h);
	 * which statistics a job keeps needs none: each is tested per unit.
	 */
	return m;
}

/* ---- One unit ---- */

/* A random draw taken one unit ahead, and the generator as it was before it. */
struct draw {
	struct frand_state before;
	uint64_t b;		/* the block it gives, before the map is asked */
	bool taken;
};

/*
 * Everything that stays as it is while the loop runs: only the general road
 * changes it. The options a unit's steps ask about are read once here.
 */
struct loop_ctx {
	struct zub_file *f;
	uint64_t flags;		/* the job's flags word at the start */
	uint64_t bs;
	uint64_t lastb;		/* blocks a random offset is drawn from */
	uint64_t region_end;	/* end of the file's region, for sequential offsets */
	uint64_t byte_limit;	/* the bytes of all loops, as io_bytes_exceeded counts them */
	uint64_t unit_limit;	/* number_ios of all loops */
	bool unit_limited;	/* number_ios was given */
	uint64_t timeout;	/* runtime in microseconds, or 0 */
	bool scramble;		/* write buffers get their 24-byte marks */
	bool stats;		/* statistics kept at all */
	bool measures_time;	/* completions stamped (job_measures_time) */
	bool issue_time;	/* issue times stamped (issue_time_wanted) */
	bool lat;		/* start stamps and total latencies */
	bool clat;		/* completion latencies */
};

template <uint64_t S>
static inline_unit void take_draw(struct thread_data *td, const struct loop_ctx *c, struct draw *d)
{
	if constexpr (S & IOF_RANDOM) {
		if (d->taken)
			return;
		d->before = td->offset_state;

		const uint64_t r = __rand(&td->offset_state);

		d->b = (uint64_t) ((double) c->lastb *
				   ((double) r * rand_unit_scale(&td->offset_state)));
		d->taken = true;
	}
}

/* The generator goes back to where the general road will draw from again. */
template <uint64_t S> static inline_unit void undo_draw(struct thread_data *td, struct draw *d)
{
	if constexpr (S & IOF_RANDOM) {
		if (d->taken)
			td->offset_state = d->before;
		d->taken = false;
	}
}

/*
 * The next unit's offset as the general road would find it, found without
 * changing anything: false when finding it would fail or change the file
 * (a wrap, a full map), which the general road handles.
 */
template <uint64_t S>
static inline_unit bool peek_offset(struct thread_data *td, const struct loop_ctx *c,
			       const struct draw *d, uint64_t *offset, uint64_t *block)
{
	constexpr enum zub_ddir ddir = S & IOF_WRITE ? DDIR_WRITE : DDIR_READ;
	struct zub_file *f = c->f;
	uint64_t off;

	if constexpr (S & IOF_RANDOM) {
		uint64_t b = d->b;

		if constexpr (S & IOF_RANDMAP) {
			if (axmap_isset(f->io_axmap, b)) {
				b = axmap_next_free(f->io_axmap, b);
				if (b == -1ULL)
					return false;
			}
		}
		/* the block size is its own alignment: the map's block is the draw */
		*block = b;
		off = b * td->o.ba[ddir];
	} else {
		/* neither of the wraps of a sequential pass, nor its end */
		if (f->last_pos[ddir] >= c->region_end || f->last_pos[ddir] >= f->real_file_size)
			return false;
		off = f->last_pos[ddir] - f->file_offset;
	}
	/* a unit that would end past the job's region is not issued */
	if (off >= f->io_size || c->bs > f->io_size - off)
		return false;
	off += f->file_offset;
	/* below the file's end, and the block within it (the start checked bs <= its size) */
	if (off > f->real_file_size - c->bs)
		return false;
	*offset = off;
	return true;
}

/* __get_io_u, for a job whose units only its own thread returns. */
static inline_unit struct io_u *take_unit(struct thread_data *td)
{
	struct io_u *io_u = io_u_pop_free(td);

	zub_assert(io_u->flags & IO_U_F_FREE);
	io_u->flags &= ~(IO_U_F_FREE | IO_U_F_NO_FILE_PUT | IO_U_F_TRIMMED | IO_U_F_BARRIER |
			 IO_U_F_VER_LIST);
	io_u->error = 0;
	io_u->acct_ddir = DDIR_INVAL;
	td->cur_depth++;
	io_u->flags |= IO_U_F_IN_CUR_DEPTH;
	io_u->ipo = nullptr;
	return io_u;
}

/* The rest of get_io_u for the one file: its choice, the unit's fill and its start stamp. */
template <uint64_t S>
static inline_unit void fill_unit(struct thread_data *td, const struct loop_ctx *c,
			     struct io_u *io_u, uint64_t offset, uint64_t block)
{
	constexpr enum zub_ddir ddir = S & IOF_WRITE ? DDIR_WRITE : DDIR_READ;
	struct zub_file *f = c->f;

	/* get_next_file: the file in service, or the one file chosen again */
	if (!(td->file_service_file == f && (td->o.file_service_type == ZUB_FSERVICE_SEQ ||
					     (td->file_service_left && td->file_service_left--)))) {
		td->file_service_file = f;
		td->file_service_left = td->file_service_nr ? td->file_service_nr - 1 : 0;
	}
	io_u->file = f;
	get_file(f);

	/* fill_io_u */
	td->rwmix_ddir = ddir;
	io_u->ddir = io_u->acct_ddir = ddir;
	td->ddir_seq_nr = td->o.ddir_seq_nr;
	io_u->offset = offset;
	io_u->buflen = c->bs;
	if constexpr (S & IOF_RANDMAP) {
		unsigned int set = axmap_set_nr(f->io_axmap, block, 1);

		zub_assert(set > 0);
	}
	io_u->verify_offset = io_u->offset;
	td->zone_bytes += io_u->buflen;

	/* the rest of get_io_u */
	f->last_start[ddir] = io_u->offset;
	f->last_pos[ddir] = io_u->offset + io_u->buflen;
	if constexpr (!(S & IOF_WRITE))
		io_u->buf_filled_len = 0;
	io_u->xfer_buf = io_u->buf;
	io_u->xfer_buflen = io_u->buflen;
	io_u->ioprio = td->ioprio;
	io_u->clat_prio_index = 0;
	if (c->lat)
		io_u_stamp(td, &io_u->start_time);
	if ((S & IOF_WRITE) && c->scramble)
		small_content_scramble(io_u);
}

/*
 * td_io_queue for the loop's engines. What the general road does with an
 * answer other than the plain one (COMPLETED without error or residue at
 * a synchronous engine, QUEUED at a queued one) is left to it.
 */
template <uint64_t S>
static inline_unit enum zub_q_status queue_unit(struct thread_data *td, const struct loop_ctx *c,
						struct io_u *io_u)
{
	using E = loop_engine<S>;
	const enum zub_ddir ddir = io_u->ddir;
	const unsigned long long buflen = io_u->xfer_buflen;
	enum zub_q_status ret;

	zub_assert(!(io_u->flags & IO_U_F_FLIGHT));
	io_u->flags |= IO_U_F_FLIGHT;
	io_u->error = 0;
	io_u->resid = 0;
	if constexpr (E::sync) {
		if (c->issue_time)
			io_u_stamp(td, &io_u->issue_time);
	}
	td->io_issues[ddir]++;
	td->io_issue_bytes[ddir] += buflen;
	td->rate_io_issue_bytes[ddir] += buflen;

	ret = E::queue(td, io_u);
	if (unlikely(io_u->zbd_queue_io)) {
		io_u->zbd_queue_io(td, io_u, ret, ret == ZUB_Q_COMPLETED && !io_u->error);
		io_u->zbd_queue_io = nullptr;
	}

	if (ret == ZUB_Q_BUSY) {
		td->io_issues[ddir]--;
		td->io_issue_bytes[ddir] -= buflen;
		td->rate_io_issue_bytes[ddir] -= buflen;
		io_u->flags &= ~IO_U_F_FLIGHT;
	}
	if (unlikely(io_u->error))
		td_io_queue_error(td, io_u);
	if constexpr (!E::commit) {
		io_u_mark_submit(td, 1);
		io_u_mark_complete(td, 1);
	}
	if (ret == ZUB_Q_COMPLETED) {
		io_u_mark_depth(td, 1);
		td->ts.total_io_u[ddir]++;
		td->last_ddir_issued = ddir;
	} else if (ret == ZUB_Q_QUEUED) {
		td->io_u_queued++;
		td->ts.total_io_u[ddir]++;
		if (td->io_u_queued >= td->o.iodepth_batch)
			td_io_commit(td);
		td->last_ddir_issued = ddir;
	}
	if constexpr (!E::sync && !E::sets_issue_time) {
		if (c->issue_time)
			io_u_stamp(td, &io_u->issue_time);
	}
	return ret;
}

/* account_io_completion for a job without logs, profiles or latency limits. */
static inline_unit void account_unit(struct thread_data *td, const struct loop_ctx *c,
				     struct io_u *io_u, const struct io_completion_data *icd,
				     enum zub_ddir ddir)
{
	unsigned long long clat = 0;

	if (!c->stats)
		return;
	if (c->measures_time)
		clat = ntime_since(&io_u->issue_time, &icd->time);
	if (c->lat)
		lat_sample_stats(&td->ts, ddir, ntime_since(&io_u->start_time, &icd->time),
				 io_u->clat_prio_index);
	if (c->clat) {
		clat_sample_stats(&td->ts, ddir, clat, io_u->clat_prio_index);
		io_u_mark_latency(td, clat);
	}
}

/* A read or write that moved all its bytes and has nothing to run at its completion. */
static inline bool plain_completion(const struct io_u *io_u)
{
	return !io_u->error && !io_u->resid && !io_u->end_io && !io_u->ipo && !io_u->zbd_put_io &&
	       (io_u->ddir == DDIR_READ || io_u->ddir == DDIR_WRITE) &&
	       !(io_u->flags & IO_U_F_VER_LIST);
}

/* io_completed and put_io_u of a plain completion. */
template <uint64_t S>
static inline_unit void complete_unit(struct thread_data *td, const struct loop_ctx *c,
				      struct io_u *io_u, struct io_completion_data *icd)
{
	const enum zub_ddir ddir = io_u->ddir;
	struct zub_file *f = io_u->file;

	zub_assert(io_u->flags & IO_U_F_FLIGHT);
	io_u->flags &= ~(IO_U_F_FLIGHT | IO_U_F_BUSY_OK | IO_U_F_PATTERN_DONE);
	td->last_ddir_completed = ddir;

	const unsigned long long bytes = io_u->xfer_buflen;

	td->io_bytes[ddir] += bytes;
	td->this_io_bytes[ddir] += bytes;
	icd->bytes_done[ddir] += bytes;
	if ((S & IOF_WRITE) && bytes) {
		if (f->first_write == ~0ULL || io_u->offset < f->first_write)
			f->first_write = io_u->offset;
		if (f->last_write == ~0ULL || io_u->offset + bytes > f->last_write)
			f->last_write = io_u->offset + bytes;
	}
	td->io_blocks[ddir]++;
	td->this_io_blocks[ddir]++;
	/* the ramp period was over when the unit was taken, and it does not come back */
	if (td->runstate == TD_RUNNING)
		account_unit(td, c, io_u, icd, ddir);

	/* put_io_u: the job's reference to the file outlives the unit's */
	if (!(io_u->flags & IO_U_F_NO_FILE_PUT)) {
		if (f->references > 1 && zub_file_flag(f, ZUB_FILE_open))
			f->references--;
		else
			put_file_log(td, f);
	}
	io_u->file = nullptr;
	io_u->flags |= IO_U_F_FREE;
	if (io_u->flags & IO_U_F_IN_CUR_DEPTH) {
		td->cur_depth--;
		io_u->flags &= ~IO_U_F_IN_CUR_DEPTH;
	}
	io_u_qpush(&td->io_u_freelist, io_u);
}

/* io_u_queued_complete: every unit of one reaping call in one pass, each in order. */
template <uint64_t S>
static int reap_units(struct thread_data *td, const struct loop_ctx *c, int min_evts)
{
	struct io_completion_data icd;
	const int ret = io_u_reap_events(td, min_evts);

	if (ret <= 0)
		return ret;

	init_icd_timed(td, &icd, ret, c->measures_time);
	for (int i = 0; i < ret; i++) {
		struct io_u *io_u = loop_engine<S>::event(td, i);

		if (plain_completion(io_u)) {
			complete_unit<S>(td, c, io_u, &icd);
		} else {
			io_completed(td, &io_u, &icd);
			if (io_u)
				put_io_u(td, io_u);
		}
	}
	return io_u_reap_end(td, &icd, ret);
}

/* wait_for_completions, when the queue is full. */
template <uint64_t S> static int wait_units(struct thread_data *td, const struct loop_ctx *c)
{
	const struct thread_options *o = &td->o;
	int min_evts, ret;

	min_evts = (int) (o->iodepth_batch_complete_min < td->cur_depth ?
			  o->iodepth_batch_complete_min : td->cur_depth);
	if (!min_evts || !o->iodepth_batch_complete_min)
		min_evts = 1;
	do {
		ret = reap_units<S>(td, c, min_evts);
		if (ret < 0)
			break;
	} while (td->cur_depth > o->iodepth_low);
	return ret;
}

/*
 * What the loop starts from, and keeps while it runs: the job running past
 * any ramp period, without an error or units to issue again, and its one
 * file open and in use, with nothing that would make the road choose again.
 */
static inline bool may_start(const struct thread_data *td, const struct loop_ctx *c)
{
	const struct zub_file *f = c->f;

	if (td->runstate != TD_RUNNING || in_ramp_period(td) || td->error ||
	    !io_u_rempty(&td->io_u_requeues))
		return false;
	return !td->nr_done_files && !td->next_file && td->ddir_seq_nr <= 1 &&
	       zub_file_flag(f, ZUB_FILE_open) && !zub_file_flag(f, ZUB_FILE_closing) &&
	       !zub_file_flag(f, ZUB_FILE_done) && c->bs <= f->real_file_size;
}

/*
 * What other threads may change at any time, or the units themselves: a
 * unit is taken only without any of it, which the general loop acts on.
 */
static inline_unit bool may_take_unit(const struct thread_data *td, const struct loop_ctx *c,
				 const struct io_loop_args *a)
{
	if (td->update_rusage || td->terminate || td->done || td->stop_io || td->flags != c->flags)
		return false;
	if (*a->bytes_issued >= a->total_bytes &&
	    (!td->o.time_based || td->o.verify != VERIFY_NONE))
		return false;
	return !io_u_qempty(&td->io_u_freelist);
}

/*
 * io_loop_continues for the loop's shape: one direction, no I/O log to
 * replay (the flags that would say so are watched), the limits taken once.
 */
template <uint64_t S>
static inline_unit bool loop_continues(const struct thread_data *td, const struct loop_ctx *c)
{
	constexpr enum zub_ddir ddir = S & IOF_WRITE ? DDIR_WRITE : DDIR_READ;

	if (td->o.time_based || !flist_empty(&td->trim_list))
		return true;
	if (td->io_issue_bytes[ddir] >= c->byte_limit)
		return false;
	return !c->unit_limited ||
	       ddir_rw_sum(td->io_blocks) + td->io_u_queued + td->io_u_in_flight < c->unit_limit;
}

/* runtime_over, past the ramp period (which does not come back) */
static inline_unit bool loop_runtime_over(struct thread_data *td, const struct loop_ctx *c)
{
	return c->timeout && utime_since(&td->epoch, &td->ts_cache) >= c->timeout &&
	       runtime_over(td);
}

template <uint64_t S>
static enum io_loop_exit io_loop(struct thread_data *td, struct io_loop_args *a)
{
	constexpr enum zub_ddir ddir = S & IOF_WRITE ? DDIR_WRITE : DDIR_READ;
	struct loop_ctx c;
	struct draw d = {};
	enum io_loop_exit ex;
	uint64_t units = 0;

	c.f = td->files[0];
	c.flags = td->flags;
	c.bs = td->o.min_bs[ddir];
	c.lastb = (S & IOF_RANDOM) ? last_block(td, c.f, ddir) : 0;
	c.region_end = c.f->io_size + get_start_offset(td, c.f);
	c.scramble = (td->flags & TD_F_SCRAMBLE_BUFFERS) && !(td->flags & TD_F_COMPRESS);
	c.byte_limit = (td->o.io_size ? td->o.io_size : td->o.size) * loops_or_one(td);
	c.unit_limited = a->number_ios != 0;
	c.unit_limit = a->number_ios * loops_or_one(td);
	c.timeout = td->o.timeout;
	c.stats = td->o.stats;
	c.measures_time = job_measures_time(td);
	c.issue_time = issue_time_wanted(td);
	c.lat = !td->o.disable_lat;
	c.clat = !td->o.disable_clat;
	if (!may_start(td, &c) || ((S & IOF_RANDOM) && !c.lastb))
		return IO_LOOP_GENERAL;
	if ((S & IOF_RANDMAP) && (!zub_file_flag(c.f, ZUB_FILE_axmap) || !c.f->io_axmap))
		return IO_LOOP_GENERAL;

	for (;;) {
		uint64_t offset, block = 0;

		if (!loop_continues<S>(td, &c)) {
			ex = IO_LOOP_BREAK;
			break;
		}
		if (!may_take_unit(td, &c, a)) {
			ex = IO_LOOP_GENERAL;
			break;
		}
		take_draw<S>(td, &c, &d);
		if (!peek_offset<S>(td, &c, &d, &offset, &block)) {
			ex = IO_LOOP_GENERAL;
			break;
		}

		update_ts_cache(td);
		if (loop_runtime_over(td, &c)) {
			zub_mark_td_terminate(td);
			ex = IO_LOOP_BREAK;
			break;
		}
		d.taken = false;
		units++;

		struct io_u *io_u = take_unit(td);

		fill_unit<S>(td, &c, io_u, offset, block);
		enum zub_q_status q = queue_unit<S>(td, &c, io_u);

		if constexpr (loop_engine<S>::sync) {
			/* the loop's own unit has no hooks: its error or residue decides */
			if (unlikely(q != ZUB_Q_COMPLETED || io_u->error || io_u->resid || td->error)) {
				a->io_u = io_u;
				a->ddir = ddir;
				a->ret = q;
				ex = IO_LOOP_ISSUED;
				break;
			}
			/* io_queue_event, then io_u_sync_complete */
			*a->bytes_issued += io_u->xfer_buflen;

			struct io_completion_data icd;

			init_icd_timed(td, &icd, 1, c.measures_time);
			complete_unit<S>(td, &c, io_u, &icd);
			account_done(td, &icd);
		} else {
			if (unlikely(q != ZUB_Q_QUEUED || td->error)) {
				a->io_u = io_u;
				a->ddir = ddir;
				a->ret = q;
				ex = IO_LOOP_ISSUED;
				break;
			}
			*a->bytes_issued += io_u->xfer_buflen;
			if (io_u_qempty(&td->io_u_freelist) && wait_units<S>(td, &c) < 0) {
				ex = IO_LOOP_BREAK;
				break;
			}
		}

		/* the next unit's draw now, and its word of the map on its way to the cache */
		if constexpr (S & IOF_RANDOM) {
			take_draw<S>(td, &c, &d);
			if constexpr (S & IOF_RANDMAP) {
				if (d.b < c.f->io_axmap->nr_bits)
					__builtin_prefetch(&c.f->io_axmap->levels[0].map[d.b >> UNIT_SHIFT]);
			}
		}
	}
	undo_draw<S>(td, &d);
	__atomic_fetch_add(&io_loop_units, units, __ATOMIC_RELAXED);
	return ex;
}

/* ---- Choice ---- */

static const struct {
	uint64_t shape;
	io_loop_fn fn;
} loops[] = {
#define IOF_ENTRY(s) { (s), io_loop<(s)> }, { (s) | IOF_WRITE, io_loop<(s) | IOF_WRITE> }
#define IOF_ENTRIES(e) IOF_ENTRY(e), IOF_ENTRY((e) | IOF_RANDOM), \
		       IOF_ENTRY((e) | IOF_RANDOM | IOF_RANDMAP)
	IOF_ENTRIES(IOF_ENGINE_PSYNC),
	IOF_ENTRIES(IOF_ENGINE_NULL),
	IOF_ENTRIES(IOF_ENGINE_NULL | IOF_QUEUED),
#undef IOF_ENTRIES
#undef IOF_ENTRY
};

io_loop_fn io_loop_choose(struct thread_data *td)
{
	const uint64_t features = io_loop_features(td);

	if (io_loop_general_only || (features & ~loop_covered))
		return nullptr;
	for (const auto &l : loops)
		if (l.shape == (features & shape_bits))
			return l.fn;
	return nullptr;
}
