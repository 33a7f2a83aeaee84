/*
 * Carries one I/O unit through its life. get_io_u takes a unit from the requeue ring or the
 * freelist, gives it a file, direction, offset and length, readies its buffer and prepares it;
 * io_queue_event and the reaping functions bring the engine's answer to io_completed, which counts
 * bytes and latency. From there a unit goes back through put_io_u, or through requeue_io_u with a
 * rest to do. Rings and cur_depth belong to the parent job when an offload worker calls, under
 * io_u_lock if TD_F_NEED_LOCK is set. A file's last_start and last_pos link one unit's offset to
 * the next, and the latency target steers latency_qd, which queue_full reads.
 */
#include "io_u.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "compiler.h"
#include "dataplacement.h"
#include "file.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "iolog.h"
#include "jobs.h"
#include "lib/axmap.h"
#include "lib/lfsr.h"
#include "lib/udiv.h"
#include "libzub.h"
#include "log.h"
#include "options-cb.h"
#include "pcrandom.h"
#include "profile.h"
#include "ramp.h"
#include "rate.h"
#include "trim.h"
#include "verify.h"
#include "zbd.h"
#include "zone-dist.h"
#include "zub_time.h"

static inline bool file_open(const struct zub_file *f)
{
	return zub_file_flag(f, ZUB_FILE_open);
}

// Largest value the generator returns for its width; get_next_buflen measures the block size
// percentages against it.
static inline uint64_t rand_max(const struct frand_state *state)
{
	return state->use64 ? FRAND64_MAX : FRAND32_MAX;
}

bool should_fsync(const struct thread_data *td)
{
	// With a sync as the last unit issued, nothing has been written after it, so another one would
	// have nothing to flush.
	if (ddir_sync(td->last_ddir_issued))
		return false;
	return td_write(td) || td->o.override_sync;
}

bool queue_full(const struct thread_data *td)
{
	if (io_u_qempty(&td->io_u_freelist))
		return true;
	// With a latency target the limit is latency_qd, which may be lower than iodepth: units then
	// stay on the freelist on purpose.
	return td->o.latency_target && td->cur_depth >= td->latency_qd;
}

// Drops a file reference and turns a non-zero answer into the job's error, so that callers have no
// result to check.
void put_file_log(struct thread_data *td, struct zub_file *f)
{
	int ret = put_file(td, f);

	if (ret)
		zub_job_error(td, ret, "file close", nullptr, __FILE__, __LINE__);
}

// Returns a unit to the freelist and gives back what it holds: its zone hook, its file reference
// and its place in cur_depth. The caller must not touch the unit afterwards, since another thread
// may take it as soon as the lock is released.
void put_io_u(struct thread_data *td, struct io_u *io_u)
{
	// Both are read before td is switched to the parent: they describe the calling thread, and the
	// parent's flags would not tell that a worker is at work.
	const bool need_lock = td->flags & TD_F_NEED_LOCK;
	const bool child = td->parent && (td->flags & TD_F_CHILD);

	// The hook must run once for a unit. Clearing the pointers keeps a second put, or the same
	// unit's next use, from releasing the zone again.
	if (io_u->zbd_put_io) {
		io_u->zbd_put_io(td, io_u);
		io_u->zbd_queue_io = nullptr;
		io_u->zbd_put_io = nullptr;
	}

	if (td->parent && (td->flags & TD_F_CHILD))
		td = td->parent;
	if (need_lock)
		pthread_mutex_lock(&td->io_u_lock);

	if (io_u->file && !(io_u->flags & IO_U_F_NO_FILE_PUT))
		put_file_log(td, io_u->file);
	/*
	 * An offload worker must not drop the owner's file reference: the owner
	 * changes references and opens and closes files without the lock. The
	 * unit keeps its file and the owner drops it when it takes the unit.
	 */
	if (!child || !(io_u->flags & IO_U_F_NO_FILE_PUT))
		io_u->file = nullptr;
	io_u_set_flags(td, io_u, IO_U_F_FREE);

	// The flag records that __get_io_u counted this unit in cur_depth. requeue_io_u clears it as
	// well, so one taking is matched by one decrement whichever way the unit goes back.
	if (io_u->flags & IO_U_F_IN_CUR_DEPTH) {
		zub_assert(!(td->flags & TD_F_CHILD));
		td->cur_depth--;
		io_u_clear_flags(td, io_u, IO_U_F_IN_CUR_DEPTH);
	}
	io_u_qpush(&td->io_u_freelist, io_u);
	if (need_lock) {
		// Wakes a thread that waits in __get_io_u for a unit; the signal is sent with the lock
		// held, after the push, so the woken thread finds the unit.
		pthread_cond_signal(&td->free_cond);
		pthread_mutex_unlock(&td->io_u_lock);
	}
}

// Puts back a unit that does not pass through io_completed, such as one whose queueing failed at
// once. The flags that completion would have cleared have to go here, or the next use would start
// with them.
void clear_io_u(struct thread_data *td, struct io_u *io_u)
{
	io_u_clear_flags(td, io_u, IO_U_F_FLIGHT | IO_U_F_BUSY_OK | IO_U_F_PATTERN_DONE);
	put_io_u(td, io_u);
}

// Puts a unit on the requeue ring with its file, offset and buffer position kept, so get_io_u
// sends it out again without filling it. The caller's pointer becomes null, which tells callers
// such as io_u_sync_complete not to put the unit too.
void requeue_io_u(struct thread_data *td, struct io_u **io_u_ptr)
{
	struct io_u *io_u = *io_u_ptr;
	const bool need_lock = td->flags & TD_F_NEED_LOCK;
	enum zub_ddir ddir = io_u_acct_ddir(io_u);

	dprint(FD_IO, "requeue %p\n", (void *)io_u);

	if (td->parent && (td->flags & TD_F_CHILD))
		td = td->parent;
	if (need_lock)
		pthread_mutex_lock(&td->io_u_lock);

	io_u_set_flags(td, io_u, IO_U_F_FREE);
	// A unit still in flight was counted as issued and will be counted again when it goes out. For
	// the rest of a short transfer io_completed has already cleared IO_U_F_FLIGHT, and
	// unissue_rest takes the count back instead, so it is not subtracted twice.
	if ((io_u->flags & IO_U_F_FLIGHT) && ddir_rw(ddir))
		td->io_issues[ddir]--;
	io_u_clear_flags(td, io_u, IO_U_F_FLIGHT);
	if (io_u->flags & IO_U_F_IN_CUR_DEPTH) {
		td->cur_depth--;
		io_u_clear_flags(td, io_u, IO_U_F_IN_CUR_DEPTH);
	}
	io_u_rpush(&td->io_u_requeues, io_u);
	if (need_lock) {
		pthread_cond_signal(&td->free_cond);
		pthread_mutex_unlock(&td->io_u_lock);
	}
	*io_u_ptr = nullptr;
}

// Drops the file references that put_io_u left on freelist units when a worker returned them. The
// units stay on the list; clearing the pointer keeps the same reference from being dropped again.
void put_worker_file_refs(struct thread_data *td)
{
	const bool need_lock = td->flags & TD_F_NEED_LOCK;

	if (need_lock)
		pthread_mutex_lock(&td->io_u_lock);
	for (unsigned int i = 0; i < td->io_u_freelist.nr; i++) {
		struct io_u *io_u = td->io_u_freelist.io_us[i];

		if (io_u->file) {
			put_file_log(td, io_u->file);
			io_u->file = nullptr;
		}
	}
	if (need_lock)
		pthread_mutex_unlock(&td->io_u_lock);
}

// Takes a unit from the requeue ring first, then from the freelist if the depth limit allows. The
// answer is null when I/O is stopped or an error ends the wait, and also when the queue is full in
// a job without a lock, where no other thread could return a unit.
struct io_u *__get_io_u(struct thread_data *td)
{
	const bool need_lock = td->flags & TD_F_NEED_LOCK;
	struct io_u *io_u = nullptr;

	if (td->stop_io)
		return nullptr;
	if (need_lock)
		pthread_mutex_lock(&td->io_u_lock);

	// The conditions are tested afresh after each wake-up, because a condition wait may return
	// without a signal and another thread may have taken the unit first.
	for (;;) {
		// Requeued units go first and are not held back by queue_full: they are work already
		// begun, and the depth limit may have dropped since.
		if (!io_u_rempty(&td->io_u_requeues)) {
			io_u = io_u_rpop(&td->io_u_requeues);
			// The residue belongs to the previous transfer; left in place, the next completion
			// would be taken for a short one.
			io_u->resid = 0;
			// In this state a requeued unit gives up its file and the reference with it, so it
			// comes out like a fresh one.
			if (io_u->file && td->runstate == TD_FSYNCING) {
				put_file_log(td, io_u->file);
				io_u->file = nullptr;
			}
			break;
		}
		if (!queue_full(td)) {
			io_u = io_u_pop_free(td);
			break;
		}
		if (!need_lock)
			break;
		/* Another thread returns units; wait for one rather than spin. */
		int ret = pthread_cond_wait(&td->free_cond, &td->io_u_lock);
		if (ret) {
			td->error = ret;
			break;
		}
		if (td->error)
			break;
	}

	if (io_u) {
		zub_assert(io_u->flags & IO_U_F_FREE);
		// Flags of the previous use are dropped. IO_U_F_REST is left out of the list because
		// io_queue_event still has to recognise a requeued rest by it.
		io_u_clear_flags(td, io_u, IO_U_F_FREE | IO_U_F_NO_FILE_PUT | IO_U_F_TRIMMED |
					   IO_U_F_BARRIER | IO_U_F_VER_LIST);
		io_u->error = 0;
		io_u->acct_ddir = DDIR_INVAL;
		td->cur_depth++;
		io_u_set_flags(td, io_u, IO_U_F_IN_CUR_DEPTH);
		/* the rest of a short write still carries its block's written piece */
		if (!io_u->file)
			io_u->ipo = nullptr;
		zub_assert(!(td->flags & TD_F_CHILD));
	}

	if (need_lock)
		pthread_mutex_unlock(&td->io_u_lock);
	return io_u;
}

/* ---- Offsets ---- */

static bool io_u_fits(struct thread_data *td, struct io_u *io_u, unsigned long long len)
{
	struct zub_file *f = io_u->file;
	uint64_t end = f->io_size + get_start_offset(td, f);

	// The sum offset + len could wrap around 64 bits; testing len <= end first makes the
	// subtraction exact.
	return len <= end && io_u->offset <= end - len;
}

// Answers how many aligned positions can start a block, so valid block numbers run from 0 to one
// less and 0 means there is no room. With 1048576 bytes, an alignment of 4096 and a smallest block
// of 8192, 4096 is taken off and 1044480 / 4096 gives 255: block 254 ends exactly at the end.
uint64_t last_block(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir)
{
	zub_assert(ddir_rw(ddir));

	uint64_t max = f->io_size < f->real_file_size ? f->io_size : f->real_file_size;

	// Within a strided zone offsets are relative to the zone's start, so the range of the zone
	// replaces the file's size.
	if (td->o.zone_mode == ZONE_MODE_STRIDED && td->o.zone_range)
		max = td->o.zone_range;
	if (td->o.min_bs[ddir] > td->o.ba[ddir]) {
		uint64_t d = td->o.min_bs[ddir] - td->o.ba[ddir];

		/* A region smaller than one block holds no block at all. */
		max = max > d ? max - d : 0;
	}
	return td->o.ba[ddir] ? udiv_fast(max, td->o.ba[ddir]) : 0;
}

// Called where a sequential or random run starts a file over, so that a second pass is not served
// from pages the first one left in the cache. Direct I/O does not use that cache.
static void loop_cache_invalidate(struct thread_data *td, struct zub_file *f)
{
	if (td->o.invalidate_cache && !td->o.odirect)
		file_invalidate_cache(td, f);
}

static bool should_do_random(struct thread_data *td, enum zub_ddir ddir)
{
	// No number is drawn at 100 %, so a fully random job does not advance this generator. At 0 %
	// the smallest draw, 1, is already too large and the answer is sequential.
	if (td->o.perc_rand[ddir] == 100)
		return true;
	return rand_between(&td->seq_rand_state[ddir], 1, 100) <= td->o.perc_rand[ddir];
}

// Finds a block below lastb and answers 1 when there is none left. Without a random map a block
// may come up again; with one, a block already used is replaced by the next free one.
static int __get_next_rand_offset(struct thread_data *td, struct zub_file *f,
				  uint64_t *b, uint64_t lastb)
{
	if (td->o.random_generator == ZUB_RAND_GEN_LFSR) {
		zub_assert(zub_file_flag(f, ZUB_FILE_lfsr));
		if (lfsr_next(&f->lfsr, b))
			return 1;
	} else {
		// The draw is scaled to a share of lastb instead of being reduced by a remainder: halfway
		// through the generator's range with lastb 256, it gives block 128.
		uint64_t r = __rand(&td->offset_state);

		dprint(FD_RANDOM, "off rand %llu\n", (unsigned long long)r);
		*b = (uint64_t)((double)lastb * ((double)r * rand_unit_scale(&td->offset_state)));
	}

	if (td->o.norandommap || !zub_file_flag(f, ZUB_FILE_axmap) || !f->io_axmap)
		return 0;
	if (!axmap_isset(f->io_axmap, *b))
		return 0;

	dprint(FD_RANDOM, "get_next_rand_offset: offset %llu busy\n", (unsigned long long)*b);
	*b = axmap_next_free(f->io_axmap, *b);
	// -1 says the map has no free block left, meaning the pass over the file is complete.
	return *b == -1ULL ? 1 : 0;
}

static bool has_zone_index(const struct thread_data *td, enum zub_ddir ddir)
{
	return td->zone_state_index && td->zone_state_index[ddir];
}

/* The zone of one zoned draw, or null when the direction has no zone table. */
static const struct zone_split_index *draw_zone(struct thread_data *td, enum zub_ddir ddir)
{
	if (!has_zone_index(td, ddir))
		return nullptr;
	return td_zone_index_lookup(td, ddir, rand_between(&td->zone_state, 1, 100));
}

static int get_next_rand_offset(struct thread_data *td, struct zub_file *f,
				enum zub_ddir ddir, uint64_t *b)
{
	uint64_t lastb;

	// The zipf, pareto and gauss branches take their block straight from the file's own state.
	// They do not ask last_block or the random map, so blocks repeat and the limits are checked
	// later, in get_next_offset.
	switch (td->o.random_distribution) {
	case ZUB_RAND_DIST_RANDOM:
		lastb = last_block(td, f, ddir);
		if (!lastb)
			return 1;
		return __get_next_rand_offset(td, f, b, lastb);
	case ZUB_RAND_DIST_ZIPF:
		*b = zipf_next(&f->zipf);
		return 0;
	case ZUB_RAND_DIST_PARETO:
		*b = pareto_next(&f->zipf);
		return 0;
	case ZUB_RAND_DIST_GAUSS:
		*b = gauss_next(&f->gauss);
		return 0;
	case ZUB_RAND_DIST_ZONED: {
		lastb = last_block(td, f, ddir);
		if (!lastb)
			return 1;
		const struct zone_split_index *zsi = draw_zone(td, ddir);
		if (!zsi)
			return __get_next_rand_offset(td, f, b, lastb);

		// The percentages are running sums, so the difference is this zone's share. With lastb
		// 1000 and a zone from 20 to 50, range is 300; a draw of 0 to 299 is moved up by 200 and
		// lands in 200 to 499.
		uint64_t range = lastb * (zsi->size_perc - zsi->size_perc_prev) / 100;

		if (__get_next_rand_offset(td, f, b, range))
			return 1;
		if (zsi->size_perc_prev)
			*b += zsi->size_perc_prev * lastb / 100;
		return 0;
	}
	case ZUB_RAND_DIST_ZONED_ABS: {
		lastb = last_block(td, f, ddir);
		if (!lastb)
			return 1;
		const struct zone_split_index *zsi = draw_zone(td, ddir);
		if (!zsi)
			return __get_next_rand_offset(td, f, b, lastb);

		// Zone borders are bytes here and become block numbers: from 1 MiB to 3 MiB with 4096-byte
		// alignment, start is 256 and end 768, so the draw covers 512 blocks.
		uint64_t start = zsi->size_prev / td->o.ba[ddir];
		uint64_t end = zsi->size / td->o.ba[ddir];

		if (end == UINT32_MAX) {
			if (!zub_warned || !(*zub_warned & ZUB_WARN_ZONED_BUG)) {
				log_err("zub: bug in zoned generation\n");
				if (zub_warned)
					*zub_warned = *zub_warned | ZUB_WARN_ZONED_BUG;
			}
			return __get_next_rand_offset(td, f, b, lastb);
		}
		if (end > lastb) {
			log_err("zub: zoned_abs sizes exceed file size\n");
			return 1;
		}
		if (__get_next_rand_offset(td, f, b, end - start))
			return 1;
		*b += start;
		return 0;
	}
	default:
		log_err("zub: unknown random distribution: %d\n", td->o.random_distribution);
		return 1;
	}
}

int get_next_rand_block(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir,
			uint64_t *b)
{
	// Two passes are the limit: if a file that was just started over still yields no block, trying
	// again would not end.
	for (int pass = 0; pass < 2; pass++) {
		// Writes in this mode have no second pass: running out of offsets marks the whole job as
		// done, not just the file.
		if (td->o.pcrandom && ddir == DDIR_WRITE) {
			if (!pcrandom_get_next_offset(td, f, b))
				return 0;
			dprint(FD_PCRANDOM, "pcrandom is done\n");
			td->done = 1;
			return 1;
		}
		if (!get_next_rand_offset(td, f, ddir, b))
			return 0;
		/* A run that continues past one pass starts the file over. */
		if (pass || !(td->o.time_based ||
			      (td->o.file_service_type & __ZUB_FSERVICE_NONUNIFORM)))
			break;
		zub_file_reset(td, f);
		loop_cache_invalidate(td, f);
	}

	dprint(FD_IO, "%s: rand offset failed, last=%llu, size=%llu\n", f->file_name,
	       (unsigned long long)f->last_pos[ddir], (unsigned long long)f->real_file_size);
	return 1;
}

// Continues where the last unit of this direction ended, and answers 1 at the end of the file. The
// offset is relative to file_offset, which get_next_offset adds back.
int get_next_seq_offset(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir,
			uint64_t *offset)
{
	uint64_t region_end = f->io_size + get_start_offset(td, f);
	uint64_t pos;

	zub_assert(ddir_rw(ddir));

	// With a single file, a time-based job has no other file to move to, so it goes back to the
	// start and keeps running.
	if (f->last_pos[ddir] >= region_end && td->o.time_based && td->o.nr_files == 1) {
		f->last_pos[ddir] = f->file_offset;
		loop_cache_invalidate(td, f);
	}
	if (td_write(td) && f->io_size > td->o.size && f->last_pos[ddir] >= region_end) {
		f->last_pos[ddir] = f->file_offset;
		loop_cache_invalidate(td, f);
	}
	if (f->last_pos[ddir] >= f->real_file_size)
		return 1;

	if (f->file_offset && f->last_pos[ddir] == f->file_offset && td->o.ddir_seq_add < 0)
		f->last_pos[ddir] = f->io_size < f->real_file_size ? f->io_size : f->real_file_size;

	pos = f->last_pos[ddir] - f->file_offset;
	// A hole is added after the first unit, not before it. After a 4096-byte unit at 8192,
	// last_pos is 12288: a step of 4096 gives 16384, and a step of -8192 gives 4096, the block
	// before the last one, which is how a job runs backwards.
	if (pos && td->o.ddir_seq_add) {
		pos += td->o.ddir_seq_add;
		/* A negative hole below the start wraps as well: pos is unsigned. */
		if (pos >= f->real_file_size) {
			if (td->o.ddir_seq_add > 0) {
				pos = f->file_offset;
			} else {
				// Running backwards past the start continues at the top: with 1048576 bytes and a
				// step of -8192 the next offset is 1040384.
				uint64_t top = f->real_file_size < f->io_size ?
					       f->real_file_size : f->io_size;

				pos = top + td->o.ddir_seq_add;
			}
		}
	}
	*offset = pos;
	return 0;
}

// Chooses the position either as a byte offset or as a block number b; the one not chosen stays at
// -1, which is how the end of the function tells them apart. hit means a new position is due;
// without it, rw_seq says how to go on from the last one.
static int get_next_block(struct thread_data *td, struct io_u *io_u, enum zub_ddir ddir,
			  bool hit, bool *is_random)
{
	struct zub_file *f = io_u->file;
	uint64_t b = -1ULL, offset = -1ULL;
	int ret;

	if (td_randtrimwrite(td) && ddir == DDIR_WRITE) {
		/* The write goes where the last trim went. */
		io_u_set_flags(td, io_u, IO_U_F_BUSY_OK);
		// The trim has already claimed these blocks in the random map, and IO_U_F_BUSY_OK lets the
		// write use them again.
		offset = f->last_start[DDIR_TRIM] - f->file_offset;
		*is_random = true;
		ret = 0;
	} else if (hit) {
		if (td_random(td)) {
			if (should_do_random(td, ddir)) {
				ret = get_next_rand_block(td, f, ddir, &b);
				*is_random = true;
			} else {
				*is_random = false;
				// Sequential units of a partly random job may cross blocks that random ones have
				// used, so the map must not shorten them.
				io_u_set_flags(td, io_u, IO_U_F_BUSY_OK);
				ret = get_next_seq_offset(td, f, ddir, &offset);
				// The sequential position has reached the end while random blocks may still be
				// free, so the unit falls back to one of those.
				if (ret)
					ret = get_next_rand_block(td, f, ddir, &b);
			}
		} else {
			*is_random = false;
			ret = get_next_seq_offset(td, f, ddir, &offset);
		}
	} else {
		io_u_set_flags(td, io_u, IO_U_F_BUSY_OK);
		*is_random = false;
		if (td->o.rw_seq == RW_SEQ_SEQ) {
			ret = get_next_seq_offset(td, f, ddir, &offset);
			if (ret)
				ret = get_next_rand_block(td, f, ddir, &b);
		} else if (td->o.rw_seq == RW_SEQ_IDENT) {
			// -1 stands for no unit yet in this direction; the first one then starts at the
			// beginning of the region.
			if (f->last_start[ddir] != -1ULL)
				offset = f->last_start[ddir] - f->file_offset;
			else
				offset = 0;
			ret = 0;
		} else {
			log_err("zub: unknown rw_seq=%d\n", td->o.rw_seq);
			ret = 1;
		}
	}

	if (ret)
		return ret;
	if (offset != -1ULL) {
		io_u->offset = offset;
	} else if (b != -1ULL) {
		io_u->offset = b * td->o.ba[ddir];
	} else {
		log_err("zub: bug in offset generation: offset=%llu, b=%llu\n",
			(unsigned long long)offset, (unsigned long long)b);
		return 1;
	}
	return 0;
}

// Sets the unit's offset and answers non-zero when this file has none to give. The offset is first
// relative and checked against io_size, then moved by file_offset and checked against the real
// file size, so the order of the two checks matters.
int get_next_offset(struct thread_data *td, struct io_u *io_u, bool *is_random)
{
	struct zub_file *f = io_u->file;
	enum zub_ddir ddir = io_u->ddir;
	bool hit = false;

	zub_assert(ddir_rw(ddir));

	// A setting of 8 gives one new position, then seven units that follow rw_seq: the counter is
	// set to 8, counts down to 1, and the next call is a hit again. A setting of 1 makes each call
	// a hit.
	if (td->o.ddir_seq_nr) {
		/* An unset counter counts as run out rather than wrapping. */
		if (td->ddir_seq_nr <= 1) {
			hit = true;
			td->ddir_seq_nr = td->o.ddir_seq_nr;
		} else {
			td->ddir_seq_nr--;
		}
	}

	if (get_next_block(td, io_u, ddir, hit, is_random))
		return 1;

	if (io_u->offset >= f->io_size) {
		dprint(FD_IO, "get_next_offset: offset %llu >= io_size %llu\n", io_u->offset,
		       (unsigned long long)f->io_size);
		return 1;
	}
	io_u->offset += f->file_offset;
	if (io_u->offset >= f->real_file_size) {
		dprint(FD_IO, "get_next_offset: offset %llu >= size %llu\n", io_u->offset,
		       (unsigned long long)f->real_file_size);
		return 1;
	}

	/* Same offset as the last trim: make the pairing still pick a write next. */
	if (td_randtrimwrite(td) && ddir == DDIR_TRIM && io_u->offset == f->last_start[DDIR_TRIM])
		f->last_start[DDIR_WRITE]--;

	io_u->verify_offset = io_u->offset;
	return 0;
}

/* ---- Block sizes ---- */

unsigned long long get_next_buflen(struct thread_data *td, struct io_u *io_u, bool is_random)
{
	// Answers 0 when no permitted length fits at the unit's offset; the callers then treat the
	// file as having no more room.
	enum zub_ddir ddir = io_u->ddir;
	struct zub_file *f = io_u->file;
	unsigned long long minbs, maxbs, len;
	int d;

	zub_assert(ddir_rw(ddir));

	if (td_randtrimwrite(td) && ddir == DDIR_WRITE)
		return f->last_pos[DDIR_TRIM] - f->last_start[DDIR_TRIM];

	// In this mode the two slots change meaning: the read sizes serve sequential units and the
	// write sizes random ones, whatever the direction.
	d = td->o.bs_is_seq_rand ? (is_random ? DDIR_WRITE : DDIR_READ) : ddir;
	minbs = td->o.min_bs[d];
	maxbs = td->o.max_bs[d];
	if (minbs == maxbs) {
		/*
		 * A unit that would end past the job's region is not issued: a region
		 * that is not a multiple of the block size must not reach into the next
		 * job's (offset_increment) or past what the job was given.
		 */
		const uint64_t end = f->file_offset + f->io_size;

		// The first test skips the check when file_offset + io_size would wrap, since end means
		// nothing then. Otherwise, in a region of 10000 bytes with 4096-byte blocks, an offset of
		// 8192 is past 10000 - 4096 = 5904 and is refused.
		if (f->io_size <= -1ULL - f->file_offset &&
		    (minbs > end || io_u->offset > end - minbs))
			return 0;
		return minbs;
	}
	// If the smallest size does not fit, no draw can, and the loop below would not end.
	if (!io_u_fits(td, io_u, minbs))
		return 0;

	struct frand_state *state = &td->bsrange_state[d];
	const uint64_t max = rand_max(state);

	do {
		uint64_t r = __rand(state);

		if (!td->o.bssplit_nr[d]) {
			// The draw may overshoot, and the rounding and the cap below bring it back. For 4096
			// to 16384, a draw at half the range gives 4096 + 8192 = 12288; at nine tenths it
			// gives 18841, rounded down to 16384.
			len = minbs + (uint64_t)((double)maxbs * ((double)r * rand_unit_scale(state)));
		} else {
			unsigned int p = 0;
			bool stopped = false, any_fits = false;

			len = minbs;
			for (unsigned int i = 0; i < td->o.bssplit_nr[d]; i++) {
				const struct bssplit *bsp = &td->o.bssplit[d][i];

				if (!bsp->perc)
					continue;
				// p is the running sum of the percentages. An entry that does not fit still adds
				// its share, so a draw that falls to it goes on to the next one that fits.
				p += bsp->perc;
				len = bsp->bs;
				if (!io_u_fits(td, io_u, len))
					continue;
				any_fits = true;
				// Asks whether r lies within the first p percent of the range. Dividing both sides
				// avoids r * 100, which would overflow a 64-bit draw. With entries of 60 and 40, a
				// draw at 0.7 of the range fails at p = 60 and stops at p = 100.
				if (r / p <= max / 100) {
					stopped = true;
					break;
				}
			}
			/*
			 * The smallest size may belong to a 0 % entry: when no
			 * drawable size fits, no draw ever will.
			 */
			if (!stopped && !any_fits)
				return 0;
		}

		if (!td->o.bs_unaligned && minbs) {
			// A power of two is rounded with a mask; other sizes need the remainder: with a
			// minimum of 3000, a length of 10000 becomes 9000.
			if ((minbs & (minbs - 1)) == 0)
				len &= ~(minbs - 1);
			else
				len -= len % minbs;
		}
		if (len > maxbs)
			len = maxbs;
	} while (!io_u_fits(td, io_u, len));

	return len;
}

// Claims the unit's blocks in the random map and answers the length it may use. If a later block
// is taken, the unit ends before it: 16384 bytes from block 10 with 4096-byte blocks need four,
// but with block 12 in use two are claimed and 8192 is answered.
unsigned long long mark_random_map(struct thread_data *td, struct io_u *io_u, uint64_t offset,
				   unsigned long long buflen)
{
	struct zub_file *f = io_u->file;
	const unsigned long long m = td->o.min_bs[io_u->ddir];
	uint64_t block = udiv_fast(offset - f->file_offset, m);
	// Rounded up, so a tail shorter than a block still claims its block: 6000 bytes with 4096-byte
	// blocks count as two. The length itself then stays 6000, as two blocks cover it.
	uint64_t nr_blocks = udiv_fast(buflen + m - 1, m);

	zub_assert(nr_blocks > 0);

	if (!(io_u->flags & IO_U_F_BUSY_OK)) {
		nr_blocks = axmap_set_nr(f->io_axmap, block, (unsigned int)nr_blocks);
		zub_assert(nr_blocks > 0);
	}
	if (nr_blocks * m < buflen)
		buflen = nr_blocks * m;
	return buflen;
}

/* ---- Buffer contents ---- */

struct frand_state *get_buf_state(struct thread_data *td)
{
	// Chooses the generator state a buffer is filled from: equal states give equal contents, which
	// is how duplicates are made.
	if (!td->o.dedupe_percentage)
		return &td->buf_state;
	if (td->o.dedupe_percentage == 100) {
		// The state is saved before the fill and save_buf_state restores it afterwards, so each
		// buffer starts from the same state and has the same content.
		td->buf_state_prev = td->buf_state;
		return &td->buf_state;
	}

	unsigned int v = rand_between(&td->dedupe_state, 1, 100);

	// With 30 % the draws 1 to 30 make a duplicate and 31 to 100 a fresh buffer.
	if (v > td->o.dedupe_percentage)
		return &td->buf_state;

	switch (td->o.dedupe_mode) {
	case 0:
		// A copy is handed out so that filling does not advance buf_state_prev. That state was
		// saved after the last fresh buffer, where the next fresh one begins as well, so the
		// duplicates in between and that next buffer share their starting state.
		td->buf_state_ret = td->buf_state_prev;
		return &td->buf_state_ret;
	case 1: {
		uint64_t i = rand_between(&td->dedupe_working_set_index_state, 0,
					  td->num_unique_pages - 1);

		// The duplicate repeats one page of a fixed set, again through a copy, so the stored state
		// can serve later draws.
		td->buf_state_ret = td->dedupe_working_set_states[i];
		return &td->buf_state_ret;
	}
	default:
		log_err("unexpected dedupe mode %u\n", td->o.dedupe_mode);
		zub_assert(0);
	}
	return &td->buf_state;
}

static void save_buf_state(struct thread_data *td, struct frand_state *rs)
{
	if (td->o.dedupe_percentage == 100)
		*rs = td->buf_state_prev;
	else if (rs == &td->buf_state)
		td->buf_state_prev = *rs;
}

void fill_io_buffer(struct thread_data *td, void *buf, unsigned long long min_write,
		    unsigned long long max_bs)
{
	struct thread_options *o = &td->o;

	// The order of these branches is the precedence: compression or deduplication first, then a
	// plain pattern, then zeroes, and random data when none is asked for.
	if (o->compress_percentage || o->dedupe_percentage) {
		// One state serves the whole buffer, and it is saved after the last chunk; choosing a
		// state per chunk would change the share of duplicates.
		struct frand_state *rs = get_buf_state(td);
		unsigned long long left = max_bs;
		char *p = (char *)buf;

		do {
			unsigned long long chunk;

			if (min_write > left)
				min_write = left;
			chunk = min_write;
			// The compressible share is applied per chunk. With min_write 4096 and a
			// compress_chunk of 512 the buffer is filled in steps of 512; a min_write smaller than
			// compress_chunk stays the step itself.
			if (o->compress_chunk && (!min_write || min_write >= o->compress_chunk))
				chunk = o->compress_chunk;
			/* A chunk of 0 would never advance. */
			if (!chunk || chunk > left)
				chunk = left;
			fill_random_buf_percentage(rs, p, o->compress_percentage, chunk, chunk,
						   o->buffer_pattern, o->buffer_pattern_bytes);
			p += chunk;
			left -= chunk;
		} while (left);
		save_buf_state(td, rs);
	} else if (o->buffer_pattern_bytes) {
		fill_buffer_pattern(td, buf, max_bs);
	} else if (o->zero_buffers) {
		memset(buf, 0, max_bs);
	} else {
		fill_random_buf(get_buf_state(td), buf, max_bs);
	}
}

void io_u_fill_buffer(struct thread_data *td, struct io_u *io_u, unsigned long long min_write,
		      unsigned long long max_bs)
{
	io_u->buf_filled_len = 0;
	fill_io_buffer(td, io_u->buf, min_write, max_bs);
}

/*
 * Marks each whole 512-byte block so that buffers that would otherwise repeat
 * differ: its own offset and the unit's start time, 24 bytes in all.
 */
void small_content_scramble(struct io_u *io_u)
{
	// Bytes after the last whole 512-byte block are left as they are, and a unit shorter than 512
	// bytes is not marked.
	unsigned int nr_blocks = io_u->buflen >> 9;
	// k is 0 to 7 and picks a 64-byte step for the offset. The furthest place, 64 * 7 = 448,
	// leaves room for its 8 bytes within the block, and no choice touches bytes 48 to 63, where
	// the time goes.
	unsigned int k = ((uint32_t)io_u->start_time.tv_nsec ^ (uint32_t)io_u->offset) & 7;
	uint64_t boffset = io_u->offset;
	char *p = (char *)io_u->buf;

	for (unsigned int i = 0; i < nr_blocks; i++) {
		uint64_t sec = io_u->start_time.tv_sec, nsec = io_u->start_time.tv_nsec;

		memcpy(p + 64 * k, &boffset, sizeof(boffset));
		memcpy(p + 48, &sec, sizeof(sec));
		memcpy(p + 56, &nsec, sizeof(nsec));
		p += 512;
		boffset += 512;
	}
	io_u->buf_filled_len = 0;
}

/* ---- Direction ---- */

static enum zub_ddir rate_ddir(struct thread_data *td, enum zub_ddir ddir)
{
	// Flipping the lowest bit swaps read and write. For a trim the result is no data direction,
	// which the ddir_rw test below filters out.
	enum zub_ddir odir = (enum zub_ddir)(ddir ^ 1);
	uint64_t now = utime_since_now(&td->epoch);
	uint64_t usec;

	if (td->rate_next_io_time[ddir] <= now)
		return ddir;

	// In a mix the other direction may go first: if it is due now it is taken at once, otherwise
	// the one that is due sooner is waited for.
	if (td_rw(td) && ddir_rw(odir) && odir != DDIR_TRIM && td->o.rwmix[odir]) {
		if (td->rate_next_io_time[odir] <= now)
			return odir;
		if (td->rate_next_io_time[odir] < td->rate_next_io_time[ddir])
			ddir = odir;
	}
	usec = td->rate_next_io_time[ddir] - now;

	// Units in flight are reaped before the sleep; otherwise their completions would be noticed
	// after it and their latency would include the wait.
	if (td->o.io_submit_mode == IO_MODE_INLINE)
		io_u_quiesce(td);

	// The sleep is cut at the run time's end. At 9.8 s with a wait of 0.5 s and a limit of 10 s,
	// it sleeps 0.2 s and the answer is then DDIR_TIMEOUT.
	if (td->o.timeout && now + usec > td->o.timeout) {
		if (now >= td->o.timeout)
			return DDIR_TIMEOUT;
		usec = td->o.timeout - now;
	}
	usec_sleep(td, usec);

	now = utime_since_now(&td->epoch);
	if ((td->o.timeout && now >= td->o.timeout) || td->terminate)
		return DDIR_TIMEOUT;
	return ddir;
}

static enum zub_ddir get_rw_ddir(struct thread_data *td)
{
	enum zub_ddir ddir;

	/* Each cadence applies only when it is set. */
	if (should_fsync(td) && td->last_ddir_issued == DDIR_WRITE && td->io_issues[DDIR_WRITE]) {
		// The write count stands still while syncs go out, so the test on last_ddir_issued is what
		// keeps one multiple from asking for a sync twice. With fsync_blocks at 32 a sync follows
		// writes 32, 64 and so on; if several cadences meet, the first in this order wins.
		uint64_t w = td->io_issues[DDIR_WRITE];

		if (td->o.fsync_blocks && !(w % td->o.fsync_blocks))
			return DDIR_SYNC;
		if (td->o.fdatasync_blocks && !(w % td->o.fdatasync_blocks))
			return DDIR_DATASYNC;
		if (td->sync_file_range_nr && !(w % td->sync_file_range_nr))
			return DDIR_SYNC_FILE_RANGE;
	}

	if (td_rw(td)) {
		if (td->rwmix_ddir < DDIR_READ || td->rwmix_ddir > DDIR_WRITE)
			td->rwmix_ddir = DDIR_READ;
		// A direction is kept until its count reaches rwmix_issues, then a new one is drawn.
		// Leaving reads after 70 of them in a 70/30 mix sets the mark to 70 * 30 / 100 = 21, so
		// writes go on until 21 have been issued.
		if (td->io_issues[td->rwmix_ddir] >= td->rwmix_issues) {
			unsigned int v = rand_between(&td->rwmix_state, 1, 100);
			enum zub_ddir nd = v <= td->o.rwmix[DDIR_READ] ? DDIR_READ : DDIR_WRITE;

			if (nd != td->rwmix_ddir) {
				enum zub_ddir old = td->rwmix_ddir;

				td->rwmix_issues = td->io_issues[old] * td->o.rwmix[old ^ 1] / 100;
			}
			td->rwmix_ddir = nd;
		}
		ddir = td->rwmix_ddir;
	} else if (td_read(td)) {
		ddir = DDIR_READ;
	} else if (td_write(td)) {
		ddir = DDIR_WRITE;
	} else if (td_trim(td)) {
		ddir = DDIR_TRIM;
	} else {
		ddir = DDIR_INVAL;
	}

	if (!should_check_rate(td) || !ddir_rw(ddir)) {
		td->rwmix_ddir = ddir;
		return ddir;
	}
	ddir = rate_ddir(td, ddir);
	// A timeout answer is not stored, since rwmix_ddir is used as an index into io_issues.
	if (ddir_rw(ddir))
		td->rwmix_ddir = ddir;
	return ddir;
}

static void set_rw_ddir(struct thread_data *td, struct io_u *io_u)
{
	enum zub_ddir ddir = get_rw_ddir(td);
	struct zub_file *f = io_u->file;

	if (td->o.zone_mode == ZONE_MODE_ZBD)
		ddir = zbd_adjust_ddir(td, io_u, ddir);

	// Equal starts mean the last trim has had its write, so a trim is next; unequal ones mean the
	// write is still due. A trim that lands on the same offset twice would look finished, which is
	// why get_next_offset shifts the write's start by one in that case.
	if (td_trimwrite(td) && !ddir_sync(ddir) && ddir_rw(ddir))
		ddir = f->last_start[DDIR_TRIM] == f->last_start[DDIR_WRITE] ? DDIR_TRIM : DDIR_WRITE;

	io_u->ddir = io_u->acct_ddir = ddir;

	if (ddir == DDIR_WRITE && td_ioengine_flagged(td, ZUB_BARRIER) && td->o.barrier_blocks &&
	    td->io_issues[DDIR_WRITE] && !(td->io_issues[DDIR_WRITE] % td->o.barrier_blocks))
		io_u_set_flags(td, io_u, IO_U_F_BARRIER);
}

static void setup_strided_zone_mode(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	enum zub_ddir ddir = io_u->ddir;

	zub_assert(td->o.zone_size);
	zub_assert(td->o.zone_range);

	// zone_bytes counts what fill_io_u has given out in this zone. With zone_size 1 MiB, a range
	// of 4 MiB and a skip of 4 MiB, the zone's start moves on by 8 MiB after each 1 MiB, and
	// returns to the job's start offset past the file's end.
	if (td->zone_bytes >= td->o.zone_size) {
		td->zone_bytes = 0;
		f->file_offset += td->o.zone_range + td->o.zone_skip;
		if (f->file_offset >= f->real_file_size)
			f->file_offset = get_start_offset(td, f);
		f->last_pos[ddir] = f->file_offset;
		td->io_skip_bytes += td->o.zone_skip;
	}
	if (f->last_pos[ddir] >= f->file_offset + td->o.zone_range) {
		dprint(FD_IO, "io_u maintain zone offset=%lu/last_pos=%lu\n",
		       (unsigned long)f->file_offset, (unsigned long)f->last_pos[ddir]);
		f->last_pos[ddir] = f->file_offset;
	}
	// True on entering a zone, when zone_bytes is 0, and again after each whole range: the file
	// starts over so that its blocks can be used again.
	if (!(td->zone_bytes % td->o.zone_range))
		zub_file_reset(td, f);
}

/* ---- Filling a unit ---- */

static bool wants_random_map(const struct thread_data *td, const struct zub_file *f)
{
	return td_random(td) && !td->o.norandommap && zub_file_flag(f, ZUB_FILE_axmap);
}

static void dprint_fill(const struct io_u *io_u, unsigned long long off, unsigned long long len)
{
	dprint(FD_IO, "%s: io_u %p: off=0x%llx,len=0x%llx,ddir=%d,file=%s\n", "fill",
	       (const void *)io_u, off, len, io_u->ddir,
	       io_u->file ? io_u->file->file_name : "(null)");
}

// Writes an array of ranges into the unit's buffer and sets buflen to their total. Running out of
// room early is no failure: the ranges found so far are sent, and the unit is refused when there
// is not one.
static int fill_multi_range_trim(struct thread_data *td, struct io_u *io_u)
{
	struct trim_range *range = (struct trim_range *)io_u->buf;
	struct zub_file *f = io_u->file;
	unsigned long long total = 0;
	unsigned int i;
	bool is_random;

	for (i = 0; i < td->o.num_range; i++) {
		if (get_next_offset(td, io_u, &is_random)) {
			dprint(FD_IO, "io_u %p, failed getting offset\n", (void *)io_u);
			break;
		}
		io_u->buflen = get_next_buflen(td, io_u, is_random);
		if (!io_u->buflen) {
			dprint(FD_IO, "io_u %p, failed getting buflen\n", (void *)io_u);
			break;
		}
		if (io_u->buflen > f->real_file_size ||
		    io_u->offset > f->real_file_size - io_u->buflen) {
			dprint(FD_IO, "io_u %p, off=0x%llx + len=0x%llx exceeds file size=0x%llx\n",
			       (void *)io_u, io_u->offset, io_u->buflen,
			       (unsigned long long)f->real_file_size);
			break;
		}
		range[i].start = io_u->offset;
		range[i].len = io_u->buflen;
		// Moved on for each range because the next sequential offset is derived from these fields;
		// get_io_u leaves them alone for trims of several ranges.
		f->last_start[DDIR_TRIM] = io_u->offset;
		f->last_pos[DDIR_TRIM] = io_u->offset + io_u->buflen;
		if (wants_random_map(td, f))
			range[i].len = mark_random_map(td, io_u, io_u->offset, io_u->buflen);
		total += range[i].len;
		dprint_fill(io_u, range[i].start, range[i].len);
	}
	if (!total)
		return 1;
	io_u->buflen = total;
	io_u->number_trim = i;
	return 0;
}

// Gives the unit direction, offset and length within its file. A non-zero answer makes
// set_io_u_file give up this file and, unless the time has run out, try another.
static int fill_io_u(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	bool multi_trim = false;
	bool is_random = false;
	uint64_t offset;

	if (td_ioengine_flagged(td, ZUB_NOIO))
		goto out;

	set_rw_ddir(td, io_u);
	if (io_u->ddir == DDIR_INVAL || io_u->ddir == DDIR_TIMEOUT) {
		dprint(FD_IO, "invalid direction received ddir = %d", io_u->ddir);
		return 1;
	}
	if (ddir_sync(io_u->ddir))
		goto out;

	if (td->o.zone_mode == ZONE_MODE_STRIDED)
		setup_strided_zone_mode(td, io_u);
	else if (td->o.zone_mode == ZONE_MODE_ZBD)
		setup_zbd_zone_mode(td, io_u);

	if (io_u->ddir == DDIR_TRIM && td->o.num_range > 1) {
		multi_trim = true;
		if (fill_multi_range_trim(td, io_u))
			return 1;
	} else {
		if (get_next_offset(td, io_u, &is_random)) {
			dprint(FD_IO, "io_u %p, failed getting offset\n", (void *)io_u);
			return 1;
		}
		io_u->buflen = get_next_buflen(td, io_u, is_random);
		if (!io_u->buflen) {
			dprint(FD_IO, "io_u %p, failed getting buflen\n", (void *)io_u);
			return 1;
		}
	}
	// Kept because zbd_adjust_block may change the unit's offset, while the random map has to be
	// marked for the block that was drawn.
	offset = io_u->offset;

	if (td->o.zone_mode == ZONE_MODE_ZBD && zbd_adjust_block(td, io_u) == io_u_eof) {
		dprint(FD_IO, "zbd_adjust_block() returned io_u_eof\n");
		return 1;
	}
	if (td->o.dp_type != ZUB_DP_NONE)
		dp_fill_dspec_data(td, io_u);

	if (io_u->buflen > f->real_file_size || io_u->offset > f->real_file_size - io_u->buflen) {
		dprint(FD_IO, "io_u %p, off=0x%llx + len=0x%llx exceeds file size=0x%llx\n",
		       (void *)io_u, io_u->offset, io_u->buflen,
		       (unsigned long long)f->real_file_size);
		return 1;
	}

	// Marked last, after the checks that can refuse the unit, so that a refused unit does not use
	// up blocks. Trims of several ranges have marked theirs one by one.
	if (!multi_trim && wants_random_map(td, f))
		io_u->buflen = mark_random_map(td, io_u, offset, io_u->buflen);

out:
	dprint_fill(io_u, io_u->offset, io_u->buflen);
	io_u->verify_offset = io_u->offset;
	td->zone_bytes += io_u->buflen;
	return 0;
}

/* ---- Choosing a file ---- */

/* The file choice answers -EBUSY through its pointer, as get_io_u does. */
static inline struct zub_file *file_busy(void)
{
	return (struct zub_file *)(intptr_t)-EBUSY;
}

static inline bool file_is_busy(const struct zub_file *f)
{
	return f == file_busy();
}

/* Opens f when closed; -EBUSY at the open-files limit, 1 when the open failed. */
static int open_for_choice(struct thread_data *td, struct zub_file *f, bool *opened)
{
	*opened = false;
	// opened stays false for a file that was open before, so a caller that rejects the file closes
	// it just when this call opened it.
	if (file_open(f))
		return 0;
	if (td->nr_open_files >= td->o.open_files)
		return -EBUSY;
	int err = td_io_open_file(td, f);
	if (err) {
		dprint(FD_FILE, "error %d on open of %s\n", err, f->file_name);
		return 1;
	}
	*opened = true;
	return 0;
}

static bool usable_file(const struct zub_file *f)
{
	return file_open(f) && !zub_file_flag(f, ZUB_FILE_closing);
}

// Tries the files in order from next_file for one round at most, and answers null when none is
// usable. next_file moves on before the checks, so the next call starts after the file chosen
// here.
static struct zub_file *get_next_file_rr(struct thread_data *td, int goodf, int badf)
{
	unsigned int old_next_file = td->next_file;
	struct zub_file *f = nullptr;

	do {
		bool opened;

		f = td->files[td->next_file];
		td->next_file++;
		if (td->next_file >= td->o.nr_files)
			td->next_file = 0;

		dprint(FD_FILE, "trying file %s %x\n", f->file_name, f->flags);
		if (zub_file_flag(f, ZUB_FILE_done)) {
			f = nullptr;
			// In a do-while loop this goes to the condition, so a round in which every file is
			// done still comes to an end.
			continue;
		}
		int r = open_for_choice(td, f, &opened);
		if (r == -EBUSY)
			return file_busy();
		if (r) {
			f = nullptr;
			continue;
		}
		dprint(FD_FILE, "goodf=%x, badf=%x, ff=%x\n", goodf, badf, f->flags);
		if (usable_file(f))
			break;
		if (opened)
			td_io_close_file(td, f);
		f = nullptr;
	} while (td->next_file != old_next_file);

	dprint(FD_FILE, "get_next_file_rr: %p\n", (void *)f);
	return f;
}

static unsigned int __get_next_fileno_rand(struct thread_data *td)
{
	switch (td->o.file_service_type) {
	case ZUB_FSERVICE_RANDOM: {
		uint64_t r = __rand(&td->next_file_state);

		return (unsigned int)((double)td->o.nr_files *
				      ((double)r * rand_unit_scale(&td->next_file_state)));
	}
	case ZUB_FSERVICE_ZIPF:
		return (uint32_t)(zipf_next(&td->next_file_zipf) >> ZUB_FSERVICE_SHIFT);
	case ZUB_FSERVICE_PARETO:
		return (uint32_t)(pareto_next(&td->next_file_zipf) >> ZUB_FSERVICE_SHIFT);
	case ZUB_FSERVICE_GAUSS:
		return (uint32_t)(gauss_next(&td->next_file_gauss) >> ZUB_FSERVICE_SHIFT);
	default:
		log_err("zub: bad file service type: %d\n", td->o.file_service_type);
		zub_assert(0);
	}
	return 0;
}

static struct zub_file *get_next_file_rand(struct thread_data *td, int goodf, int badf)
{
	// Draws until a usable file comes up, with no limit of its own. It relies on get_next_file
	// having checked that at least one file is not done.
	for (;;) {
		unsigned int fno = __get_next_fileno_rand(td);
		struct zub_file *f;
		bool opened;

		/* A skewed draw may land past the last file; it is just another miss. */
		if (fno >= td->o.nr_files)
			continue;
		f = td->files[fno];
		if (zub_file_flag(f, ZUB_FILE_done))
			continue;
		int r = open_for_choice(td, f, &opened);
		if (r == -EBUSY)
			return file_busy();
		if (r)
			continue;
		dprint(FD_FILE, "goodf=%x, badf=%x, ff=%x\n", goodf, badf, f->flags);
		if (usable_file(f)) {
			dprint(FD_FILE, "get_next_file_rand: %p\n", (void *)f);
			return f;
		}
		if (opened)
			td_io_close_file(td, f);
	}
}

static struct zub_file *get_next_file(struct thread_data *td)
{
	struct zub_file *f;

	zub_assert(td->o.nr_files <= td->files_index);

	if (td->nr_done_files >= td->o.nr_files) {
		dprint(FD_FILE, "get_next_file: nr_open=%d, nr_done=%d, nr_files=%d\n",
		       (int)td->nr_open_files, (int)td->nr_done_files, (int)td->o.nr_files);
		return nullptr;
	}

	// The current file is kept while it has units left in its turn; in sequential service it is
	// kept until it is no longer usable or set_io_u_file gives it up.
	f = td->file_service_file;
	if (f && usable_file(f)) {
		if (td->o.file_service_type == ZUB_FSERVICE_SEQ)
			goto out;
		if (td->file_service_left) {
			td->file_service_left--;
			goto out;
		}
	}

	if (td->o.file_service_type == ZUB_FSERVICE_RR ||
	    td->o.file_service_type == ZUB_FSERVICE_SEQ)
		f = get_next_file_rr(td, ZUB_FILE_open, ZUB_FILE_closing);
	else
		f = get_next_file_rand(td, ZUB_FILE_open, ZUB_FILE_closing);
	// Left before the pointer is stored: this answer is an error code, and the next call would
	// read flags through it.
	if (file_is_busy(f))
		return f;

	td->file_service_file = f;
	// This choice is the first unit of the turn: with file_service_nr at 4, three are left and the
	// file serves four in a row. With 0, a file is chosen anew for the next unit.
	td->file_service_left = td->file_service_nr ? td->file_service_nr - 1 : 0;
out:
	if (f)
		dprint(FD_FILE, "get_next_file: %p [%s]\n", (void *)f, f->file_name);
	else
		dprint(FD_FILE, "get_next_file: NULL\n");
	return f;
}

// Goes from file to file until one can fill the unit. Answers 0 with a reference held on the file,
// 1 when no file is left, and -EBUSY when the open-files limit is reached or the time has run out.
static int set_io_u_file(struct thread_data *td, struct io_u *io_u)
{
	for (;;) {
		struct zub_file *f = get_next_file(td);

		if (!f)
			return 1;
		if (file_is_busy(f))
			return -EBUSY;

		io_u->file = f;
		get_file(f);
		if (!fill_io_u(td, io_u))
			return 0;

		// Zone adjustment may have set the hook before the unit was refused; it is released here
		// because the unit goes on to another file.
		if (io_u->zbd_put_io) {
			io_u->zbd_put_io(td, io_u);
			io_u->zbd_queue_io = nullptr;
			io_u->zbd_put_io = nullptr;
		}
		put_file_log(td, f);
		td_io_close_file(td, f);
		io_u->file = nullptr;
		if (td->file_service_file == f)
			td->file_service_file = nullptr;

		// The file is not exhausted in this case, so it must not be marked done.
		if (io_u->ddir == DDIR_TIMEOUT)
			return -EBUSY;
		// Files drawn by a skewed service are started over instead of being retired, so they stay
		// in the draw.
		if (td->o.file_service_type & __ZUB_FSERVICE_NONUNIFORM) {
			zub_file_reset(td, f);
		} else {
			zub_file_set_flag(f, ZUB_FILE_done);
			td->nr_done_files++;
			dprint(FD_FILE, "%s: is done (%d of %d)\n", f->file_name,
			       (int)td->nr_done_files, (int)td->o.nr_files);
		}
	}
}

/* ---- The generation pipeline ---- */

static bool check_get_verify(struct thread_data *td, struct io_u *io_u)
{
	if (!(td->flags & TD_F_VER_BACKLOG) || !td->io_hist_len)
		return false;
	if (!td->verify_batch) {
		// A batch starts when the history length is a multiple of the backlog. The test on the
		// last completed direction keeps verify reads that just finished from starting another
		// batch at the same length. With a backlog of 64 and verify_batch 16, 16 units are
		// verified at each multiple of 64; without verify_batch it is 64.
		if (!td->o.verify_backlog || td->io_hist_len % td->o.verify_backlog ||
		    td->last_ddir_completed == DDIR_READ)
			return false;
		td->verify_batch = td->o.verify_batch ? td->o.verify_batch
						      : (unsigned int)td->o.verify_backlog;
	}
	if (get_next_verify(td, io_u))
		return false;
	td->verify_batch--;
	return true;
}

static bool check_get_trim(struct thread_data *td, struct io_u *io_u)
{
	if (!(td->flags & TD_F_TRIM_BACKLOG))
		return false;
	if (!td->trim_entries) {
		td->trim_batch = 0;
		return false;
	}
	/* get_next_trim answers true when it set the unit up as a trim */
	if (td->trim_batch) {
		td->trim_batch--;
		if (get_next_trim(td, io_u))
			return true;
		td->trim_batch = 0;
		return false;
	}
	if (td->o.trim_backlog && !(td->io_hist_len % td->o.trim_backlog) &&
	    td->last_ddir_completed != DDIR_TRIM && get_next_trim(td, io_u)) {
		unsigned int batch = td->o.trim_batch ? td->o.trim_batch
						      : (unsigned int)td->o.trim_backlog;

		// The trim just set up is the first of its batch, so one less remains.
		td->trim_batch = batch - 1;
		return true;
	}
	return false;
}

// Answers a prepared unit, null when there is none to issue, or an error pointer holding -EBUSY
// when the caller may try again later. Callers have to tell these three apart before they use the
// pointer.
struct io_u *get_io_u(struct thread_data *td)
{
	struct io_u *io_u = __get_io_u(td);
	bool do_scramble = false;
	int ret = 0;

	if (!io_u) {
		dprint(FD_IO, "__get_io_u failed\n");
		return nullptr;
	}

	// These units arrive with file, offset and length set, so they skip the filling. Verification
	// is asked before trims.
	if (check_get_verify(td, io_u) || check_get_trim(td, io_u))
		goto prep;
	/* Came back from the requeue ring already filled. */
	if (io_u->file)
		goto prep;

	if (td->flags & TD_F_READ_IOLOG) {
		if (read_iolog_get(td, io_u))
			goto fail;
	} else {
		ret = set_io_u_file(td, io_u);
		if (ret) {
			dprint(FD_IO, "io_u %p, setting file failed\n", (void *)io_u);
			if (ret != -EBUSY)
				ret = 0;
			goto fail;
		}
	}

	{
		struct zub_file *f = io_u->file;
		enum zub_ddir ddir = io_u->ddir;

		if (!f) {
			dprint(FD_IO, "io_u %p, setting file failed\n", (void *)io_u);
			goto fail;
		}
		zub_assert(file_open(f));

		if (ddir_rw(ddir) && !(ddir == DDIR_TRIM && td->o.num_range > 1)) {
			if (!io_u->buflen && !td_ioengine_flagged(td, ZUB_NOIO)) {
				dprint(FD_IO, "get_io_u: zero buflen on %p\n", (void *)io_u);
				goto fail;
			}
			// Set after the random map may have shortened the unit, so the next sequential unit
			// starts where this one really ends.
			f->last_start[ddir] = io_u->offset;
			f->last_pos[ddir] = io_u->offset + io_u->buflen;

			if (ddir == DDIR_WRITE) {
				// Refilling replaces the whole content. Scrambling changes a few bytes and waits
				// until start_time is stamped below; compressed or verified buffers are left out
				// because it would alter content they depend on.
				if (td->flags & TD_F_REFILL_BUFFERS)
					io_u_fill_buffer(td, io_u, td->o.min_bs[DDIR_WRITE],
							 io_u->buflen);
				else if ((td->flags & TD_F_SCRAMBLE_BUFFERS) &&
					 !(td->flags & (TD_F_COMPRESS | TD_F_DO_VERIFY)))
					do_scramble = true;
			} else if (ddir == DDIR_READ) {
				io_u->buf_filled_len = 0;
			}
		}
		// The transfer fields start at the whole unit. A requeued rest does not come through here,
		// so it keeps the position that io_completed gave it.
		io_u->xfer_buf = io_u->buf;
		io_u->xfer_buflen = io_u->buflen;
		io_u->ioprio = td->ioprio;
		io_u->clat_prio_index = 0;
	}

prep:
	zub_assert(io_u->file);
	if (td_io_prep(td, io_u))
		goto fail;
	// Stamped after the preparation, so that td_io_prep does not count into the unit's latency.
	if (!td->o.disable_lat)
		io_u_stamp(td, &io_u->start_time);
	if (do_scramble)
		small_content_scramble(io_u);
	return io_u;

fail:
	dprint(FD_IO, "get_io_u failed\n");
	put_io_u(td, io_u);
	return ret == -EBUSY ? io_u_err_ptr(-EBUSY) : nullptr;
}

/* ---- Sync and trim units of synchronous engines ---- */

int do_io_u_sync(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	int ret;

	switch (io_u->ddir) {
	case DDIR_SYNC:
		ret = fsync(f->fd);
		break;
	case DDIR_DATASYNC:
		ret = fdatasync(f->fd);
		break;
	case DDIR_SYNC_FILE_RANGE:
		// Equal borders mean nothing was written since the last successful sync, which sets both
		// to ~0, so the call is skipped and counts as success.
		if (f->first_write == f->last_write)
			return 0;
		ret = sync_file_range(f->fd, f->first_write, f->last_write - f->first_write,
				      td->o.sync_file_range);
		break;
	case DDIR_SYNCFS:
		ret = syncfs(f->fd);
		break;
	default:
		io_u->error = EINVAL;
		return (int)io_u->xfer_buflen;
	}
	if (ret < 0)
		io_u->error = errno;
	return ret;
}

unsigned long long do_io_u_trim(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	// BLKDISCARD takes a pair of 64-bit numbers: start and length in bytes.
	uint64_t range[2] = { io_u->offset, io_u->xfer_buflen };

	if (td->o.zone_mode == ZONE_MODE_ZBD) {
		int ret = zbd_do_io_u_trim(td, io_u);

		// The zoned path may have done the trim itself. An answer of 0 falls through to the
		// discard below, and others are stored as a positive error whatever their sign.
		if (ret == io_u_completed)
			return (int)io_u->xfer_buflen;
		if (ret) {
			io_u->error = (unsigned int) (ret < 0 ? -ret : ret);
			return 0;
		}
	}
	if (ioctl(f->fd, BLKDISCARD, range) < 0) {
		io_u->error = errno;
		return 0;
	}
	return (int)io_u->xfer_buflen;
}

const char *io_ddir_name(enum zub_ddir ddir)
{
	static const char *const names[] = { "read", "write", "trim", "sync", "datasync",
					     "sync_file_range", "syncfs", "wait" };

	if (ddir >= DDIR_READ && ddir < DDIR_LAST)
		return names[ddir];
	return "invalid";
}

/* Bucket of a submit or complete batch size: 0, 1-4, 5-8, 9-16, 17-32, 33-64, more. */
static unsigned int batch_bucket(unsigned int nr)
{
	// Upper limits are inclusive: a batch of 12 passes 0, 4 and 8, stops at 16 and lands in bucket
	// 3.
	static const unsigned int upper[] = { 0, 4, 8, 16, 32, 64 };

	for (unsigned int i = 0; i < ZUB_ARRAY_SIZE(upper); i++)
		if (nr <= upper[i])
			return i;
	return 6;
}

void io_u_mark_submit(struct thread_data *td, unsigned int nr)
{
	td->ts.io_u_submit[batch_bucket(nr)]++;
	td->ts.total_submit++;
}

void io_u_mark_complete(struct thread_data *td, unsigned int nr)
{
	td->ts.io_u_complete[batch_bucket(nr)]++;
	td->ts.total_complete++;
}

/* Bucket of the depth the units were issued at: 1, 2-3, 4-7, ..., 32-63, else (0 too). */
void io_u_mark_depth(struct thread_data *td, unsigned int nr)
{
	const unsigned int d = td->cur_depth;
	unsigned int b;

	// Zero is kept away from __builtin_clz, whose result is undefined for it. For a depth of 5
	// there are 29 leading zeroes, so b is 2, the bucket for 4 to 7.
	if (d == 0 || d >= 64)
		b = 6;
	else
		b = 31 - (unsigned int) __builtin_clz(d);
	td->ts.io_u_map[b] += nr;
}

// Builds at compile time a table from a value below 1000 to its latency bucket, so a lookup
// replaces the search. 37 passes 2, 4, 10 and 20, stops at 50 and gets bucket 4; 750 and above get
// 9.
static constexpr std::array<uint8_t, 1000> make_lat_buckets()
{
	const unsigned int labels[] = { 2, 4, 10, 20, 50, 100, 250, 500, 750 };
	std::array<uint8_t, 1000> b = {};

	for (unsigned int v = 0; v < 1000; v++) {
		unsigned int i = 0;

		while (i < 9 && v >= labels[i])
			i++;
		b[v] = (uint8_t) i;
	}
	return b;
}

constexpr std::array<uint8_t, 1000> lat_bucket_below_1000 = make_lat_buckets();

// Samples of an offload worker go to its parent, which keeps the job's statistics.
static struct thread_data *acct_td(struct thread_data *td)
{
	return td->parent && (td->flags & TD_F_CHILD) ? td->parent : td;
}

void io_u_queued(struct thread_data *td, struct io_u *io_u)
{
	if (td->o.disable_slat || !ramp_period_over(td) || !td->o.stats)
		return;
	add_slat_sample(acct_td(td), io_u);
}

static void __io_u_log_error(struct thread_data *td, struct io_u *io_u)
{
	const enum error_type_bit eb = td_error_type(io_u->ddir, (int) io_u->error);
	const bool ignorable = td_non_fatal_error(td, eb, (int) io_u->error);

	if (ignorable && !td->o.error_dump)
		return;

	log_err("zub: io_u error%s%s: %s: %s offset=%llu, buflen=%llu\n",
		io_u->file ? " on file " : "", io_u->file ? io_u->file->file_name : "",
		(io_u->flags & IO_U_F_DEVICE_ERROR) ? "Device-specific error" :
						      strerror((int) io_u->error),
		io_ddir_name(io_u->ddir), io_u->offset, io_u->xfer_buflen);
	zbd_log_err(td, io_u);
	if (td->io_ops && td->io_ops->errdetails) {
		// The engine's text is released with free below, so errdetails has to return memory from
		// malloc that it hands over.
		char *msg = td->io_ops->errdetails(td, io_u);

		if (msg) {
			log_err("zub: %s\n", msg);
			free(msg);
		}
	}
	if (!ignorable && !td->error)
		zub_job_error(td, (int) io_u->error, "io_u error", nullptr, "io_u", __LINE__);
}

void io_u_log_error(struct thread_data *td, struct io_u *io_u)
{
	// A worker reports the error for its own thread data and then for the parent's, so that a
	// fatal error also stops the job itself.
	__io_u_log_error(td, io_u);
	if (td->parent && (td->flags & TD_F_CHILD))
		__io_u_log_error(td->parent, io_u);
}

static void lat_fatal(struct thread_data *td, struct io_u *io_u,
		      struct io_completion_data *icd, unsigned long long lat,
		      unsigned long long max)
{
	// The first error of the job is printed and stored; the completion data gets the error each
	// time, so that io_completed sees it for this unit as well.
	if (!td->error) {
		log_err("zub: latency of %llu nsec exceeds specified max (%llu nsec): %s %s %llu "
			"%llu\n", lat, max, io_u->file ? io_u->file->file_name : "",
			io_ddir_name(io_u->ddir), io_u->offset, io_u->buflen);
		zub_job_error(td, ETIMEDOUT, "max latency exceeded", nullptr, "io_u", __LINE__);
	}
	icd->error = ETIMEDOUT;
}

static bool lat_ramp_down(struct thread_data *td);

static void account_io_completion(struct thread_data *td, struct io_u *io_u,
				  struct io_completion_data *icd, enum zub_ddir ddir,
				  unsigned long long bytes)
{
	struct thread_data *at = acct_td(td);
	const struct thread_options *o = &td->o;
	unsigned long long clat = 0, lat;

	if (!o->stats || td_ioengine_flagged(td, ZUB_NOSTATS))
		return;

	// Completion latency runs from the issue, total latency below from start_time, which get_io_u
	// stamps earlier. clat stays 0 in a job that does not measure time.
	if (job_measures_time(td))
		clat = ntime_since(&io_u->issue_time, &icd->time);

	if (!o->disable_lat) {
		lat = ntime_since(&io_u->start_time, &icd->time);
		add_lat_sample(at, ddir, lat, bytes, io_u);
		if (unlikely(td->flags & TD_F_PROFILE_OPS) && td->prof_io_ops->io_u_lat) {
			int r = td->prof_io_ops->io_u_lat(td, lat);

			/* a profile fails a request; it never clears an error found before */
			if (r && !icd->error)
				icd->error = r;
		}
		if (ddir_rw(ddir)) {
			if (o->max_latency[ddir] && lat > o->max_latency[ddir])
				lat_fatal(td, io_u, icd, lat, o->max_latency[ddir]);
			if (o->latency_target && lat > o->latency_target) {
				// Below 100 % a miss is counted, and lat_target_check judges the share at the end
				// of the window. At 100 % one miss is already too many: the depth drops at once,
				// and at depth 1, where it cannot drop, the miss is fatal.
				if (o->latency_percentile.f != 100.0)
					td->latency_failed++;
				else if (!lat_ramp_down(td))
					lat_fatal(td, io_u, icd, lat, o->latency_target);
			}
		}
	}

	if (ddir_rw(ddir)) {
		if (!o->disable_clat) {
			add_clat_sample(at, ddir, clat, bytes, io_u);
			io_u_mark_latency(at, clat);
		}
		if (!o->disable_bw && bw_log_per_unit(at))
			add_bw_sample(at, io_u, (unsigned int) io_u->xfer_buflen, clat);
		if (job_measures_time(td) && iops_log_per_unit(at))
			add_iops_sample(at, io_u, (unsigned int) io_u->xfer_buflen);
	} else if (ddir_sync(ddir) && !o->disable_clat) {
		add_sync_clat_sample(&at->ts, clat);
	}

	if (at->ts.nr_block_infos && io_u->ddir == DDIR_TRIM) {
		uint32_t *info = __io_u_block_info(at, io_u->offset, io_u->file->file_offset);
		const uint32_t state = BLOCK_INFO_STATE(*info);

		// States above BLOCK_STATE_WRITTEN are kept, so a later trim does not overwrite them.
		if (state <= BLOCK_STATE_WRITTEN)
			*info = BLOCK_INFO(BLOCK_STATE_TRIMMED, BLOCK_INFO_TRIMS(*info) + 1);
	}
}

static bool job_accounts(struct thread_data *td)
{
	// Bytes are counted without this test; it holds back the latency samples of the ramp period
	// and of other run states.
	return ramp_period_over(td) &&
	       (td->runstate == TD_RUNNING || td->runstate == TD_VERIFYING);
}

static void widen_written_range(struct zub_file *f, uint64_t off, uint64_t len)
{
	// ~0 marks an empty range. Writes of 4096 bytes at 8192 and then at 0 give first_write 0 and
	// last_write 12288, the span that do_io_u_sync passes to sync_file_range.
	if (f->first_write == ~0ULL || off < f->first_write)
		f->first_write = off;
	if (f->last_write == ~0ULL || off + len > f->last_write)
		f->last_write = off + len;
}

/*
 * Bytes moved by one transfer, counted once whether the unit finishes or is
 * requeued for the rest, so a short transfer adds exactly what it moved.
 */
static void account_bytes(struct thread_data *td, struct io_u *io_u,
			  struct io_completion_data *icd, enum zub_ddir ddir,
			  unsigned long long bytes)
{
	td->io_bytes[ddir] += bytes;
	if (!(io_u->flags & IO_U_F_VER_LIST))
		td->this_io_bytes[ddir] += bytes;
	icd->bytes_done[ddir] += bytes;
	if (ddir == DDIR_WRITE && bytes && io_u->file)
		widen_written_range(io_u->file, io_u->offset, bytes);
}

/*
 * The rest of a short unit is queued again and counted again as issued; the
 * unit was already counted whole, and issue-byte limits end the job early
 * when its rest counts twice.
 */
static void unissue_rest(struct thread_data *td, const struct io_u *io_u,
			 unsigned long long rest)
{
	// A 64 KiB write that moved 48 KiB gives back one issue and 16 KiB here. Sending the rest adds
	// both again, and the totals stay at one unit and 64 KiB.
	const enum zub_ddir d = io_u_acct_ddir(io_u);

	if (!ddir_rw(d))
		return;
	/*
	 * An offload worker's unit was counted as issued by its owner, which
	 * counts with atomic additions while workers run.
	 */
	if (td->parent && (td->flags & TD_F_CHILD)) {
		td = td->parent;
		if (!(io_u->flags & IO_U_F_VER_LIST)) {
			__atomic_fetch_sub(&td->io_issues[d], 1, __ATOMIC_SEQ_CST);
			__atomic_fetch_sub(&td->io_issue_bytes[d], rest, __ATOMIC_SEQ_CST);
		}
		__atomic_fetch_sub(&td->rate_io_issue_bytes[d], rest, __ATOMIC_SEQ_CST);
		return;
	}
	if (!(io_u->flags & IO_U_F_VER_LIST)) {
		td->io_issues[d]--;
		td->io_issue_bytes[d] -= rest;
	}
	td->rate_io_issue_bytes[d] -= rest;
}

/* The unit leaves the in-flight write table; a new write refills its buffer. */
static void unit_finished(struct thread_data *td, struct io_u *io_u)
{
	io_u_clear_flags(td, io_u, IO_U_F_PATTERN_DONE);
	invalidate_inflight(td, io_u);
}

// Accounts one finished unit and leaves its error, if it is fatal, in icd. The caller's pointer is
// null afterwards when the unit was requeued, so callers must test it before putting the unit
// back.
void io_completed(struct thread_data *td, struct io_u **io_u_ptr, struct io_completion_data *icd)
{
	struct io_u *io_u = *io_u_ptr;
	const enum zub_ddir ddir = io_u->ddir;

	if (io_u->file)
		dprint(FD_IO, "%s: io_u %p: off=0x%llx,len=0x%llx,ddir=%d,file=%s\n", "complete",
		       (void *) io_u, io_u->offset, io_u->buflen, (int) ddir,
		       io_u->file->file_name);
	else
		dprint(FD_IO, "%s: io_u %p: off=0x%llx,len=0x%llx,ddir=%d\n", "complete",
		       (void *) io_u, io_u->offset, io_u->buflen, (int) ddir);

	zub_assert(io_u->flags & IO_U_F_FLIGHT);
	io_u_clear_flags(td, io_u, IO_U_F_FLIGHT | IO_U_F_BUSY_OK);

	if (io_u->error && ddir == DDIR_WRITE && td->o.zone_mode == ZONE_MODE_ZBD &&
	    td->o.recover_zbd_write_error && !td_ioengine_flagged(td, ZUB_SYNCIO))
		zbd_recover_write_error(td, io_u);

	if (ddir_sync(ddir)) {
		unit_finished(td, io_u);
		if (io_u->error)
			goto error;
		// The next sync_file_range should cover later writes alone. After a failed sync the range
		// is kept, because the error branch leaves before this line.
		if (io_u->file)
			io_u->file->first_write = io_u->file->last_write = ~0ULL;
		if (job_accounts(td))
			account_io_completion(td, io_u, icd, ddir, io_u->buflen);
		return;
	}

	td->last_ddir_completed = ddir;
	if (io_u->error) {
		unit_finished(td, io_u);
		// The write did not succeed, so its record is withdrawn and verification will not look for
		// its data.
		unlog_io_piece(td, io_u);
		goto error;
	}
	if (!ddir_rw(ddir)) {
		unit_finished(td, io_u);
		goto check_error;
	}

	{
		/* an engine answering more residue than it was asked for moved nothing */
		const unsigned long long resid =
			io_u->resid > io_u->xfer_buflen ? io_u->xfer_buflen : io_u->resid;
		const unsigned long long bytes = io_u->xfer_buflen - resid;
		const unsigned long long end = io_u->offset + bytes;

		/* a reaped unit that moved nothing failed, as one completed at once does */
		if (resid && !bytes) {
			zub_job_error(td, EIO, "full resid", nullptr, "io_u", __LINE__);
			io_u->error = EIO;
			goto error;
		}
		account_bytes(td, io_u, icd, ddir, bytes);
		if (resid && bytes) {
			// With 64 KiB asked and 16 KiB left over, 48 KiB were moved: the unit now describes
			// the last 16 KiB, and the buffer and file positions both move on by 48 KiB.
			io_u->xfer_buflen = resid;
			io_u->xfer_buf = (char *) io_u->xfer_buf + bytes;
			io_u->offset += bytes;
			td->ts.short_io_u[ddir]++;
			/*
			 * The rest goes out as the same write: its block keeps its
			 * content, sequence number and in-flight slot, and its piece
			 * is verifiable only once all of it is written.
			 */
			if (io_u->file && io_u->offset < io_u->file->real_file_size) {
				unissue_rest(td, io_u, resid);
				io_u_set_flags(td, io_u, IO_U_F_REST);
				requeue_io_u(td, io_u_ptr);
				return;
			}
		}
		unit_finished(td, io_u);
		io_piece_written(td, io_u, end);

		// Reached once per unit, after its last part; a requeued rest has returned above, so a
		// short transfer does not raise the unit count.
		td->io_blocks[ddir]++;
		if (!(io_u->flags & IO_U_F_VER_LIST))
			td->this_io_blocks[ddir]++;
		if (job_accounts(td))
			account_io_completion(td, io_u, icd, ddir, bytes);
	}
	if (io_u->end_io) {
		// The hook receives the pointer itself and may clear it, which is why the error reset
		// below tests it again.
		int ret = io_u->end_io(td, io_u_ptr);

		if (ret && !icd->error)
			icd->error = ret;
	}
	goto check_error;

error:
	icd->error = (int) io_u->error;
	io_u_log_error(td, io_u);

check_error:
	if (icd->error) {
		const enum error_type_bit eb = td_error_type(ddir, icd->error);

		// A fatal error stays in icd for the caller to report. One the job may pass over is
		// counted and then cleared in the job, its parent and the unit, so nothing later stops on
		// it.
		if (!td_non_fatal_error(td, eb, icd->error))
			return;
		update_error_count(td, icd->error);
		td->error = 0;
		if (td->parent)
			td->parent->error = 0;
		icd->error = 0;
		if (*io_u_ptr)
			(*io_u_ptr)->error = 0;
	}
}

int io_u_sync_complete(struct thread_data *td, struct io_u *io_u)
{
	struct io_completion_data icd;

	init_icd(td, &icd, 1);
	io_completed(td, &io_u, &icd);
	if (io_u)
		put_io_u(td, io_u);
	if (icd.error) {
		zub_job_error(td, icd.error, "io_u_sync_complete", nullptr, "io_u", __LINE__);
		return -1;
	}
	account_done(td, &icd);
	return 0;
}

int io_u_reap_events(struct thread_data *td, int min_evts)
{
	static const struct timespec poll = {};
	const struct timespec *tvp = nullptr;
	int ret;

	// With no minimum, a zero timeout makes the call a poll. A minimum above the number of units
	// taken would wait for completions that cannot come, so it is cut to cur_depth.
	if (!min_evts)
		tvp = &poll;
	else if (min_evts > (int) td->cur_depth)
		min_evts = (int) td->cur_depth;

	ret = td_io_getevents(td, (unsigned int) min_evts, td->o.iodepth_batch_complete_max, tvp);
	if (ret < 0)
		zub_job_error(td, -ret, "td_io_getevents", nullptr, "io_u", __LINE__);
	return ret;
}

int io_u_reap_end(struct thread_data *td, const struct io_completion_data *icd, int ret)
{
	if (icd->error) {
		zub_job_error(td, icd->error, "io_u_queued_complete", nullptr, "io_u", __LINE__);
		return -1;
	}
	account_done(td, icd);
	return ret;
}

int io_u_queued_complete(struct thread_data *td, int min_evts)
{
	struct io_completion_data icd;
	int ret;

	dprint(FD_IO, "io_u_queued_complete: min=%d\n", min_evts);
	ret = io_u_reap_events(td, min_evts);
	if (ret <= 0)
		return ret;

	init_icd(td, &icd, ret);
	// Runs to the end even after a unit failed, as the remaining events have been reaped and their
	// units must go back too. The error is looked at afterwards, in io_u_reap_end.
	for (int i = 0; i < ret; i++) {
		struct io_u *io_u = td->io_ops->event(td, i);

		io_completed(td, &io_u, &icd);
		if (io_u)
			put_io_u(td, io_u);
	}
	return io_u_reap_end(td, &icd, ret);
}

int io_u_quiesce(struct thread_data *td)
{
	int completed = 0, err = 0;

	// Units the engine has queued but not submitted would not complete, and the loop below would
	// wait for them in vain.
	if (td->io_u_queued || td->cur_depth)
		td_io_commit(td);
	while (td->io_u_in_flight) {
		int ret = io_u_queued_complete(td, 1);

		if (ret > 0) {
			completed += ret;
		} else if (ret < 0) {
			err = ret;
			break;
		}
	}
	if (td->flags & TD_F_REGROW_LOGS)
		regrow_logs(td);
	// The count wins over the error: a failure is answered when no unit completed before it.
	return completed ? completed : err;
}

/*
 * Whether the unit's or the job's error ends the loop: an error that
 * continue_on_error lets pass is counted and cleared, and a full device
 * ends a fill_device job without an error.
 */
static bool break_on_this_error(struct thread_data *td, enum zub_ddir ddir, int *retptr)
{
	int ret = *retptr;

	if (ret < 0 || td->error) {
		// A negative answer from the unit takes precedence over an error the job already carries.
		int err = td->error;
		enum error_type_bit eb;

		if (ret < 0)
			err = -ret;
		eb = td_error_type(ddir, err);
		if (!(td->o.continue_on_error & (1U << eb)))
			return true;
		if (td_non_fatal_error(td, eb, err)) {
			update_error_count(td, err);
			td->error = 0;
			if (td->parent)
				td->parent->error = 0;
			*retptr = 0;
			return false;
		}
		if (td->o.fill_device && (err == ENOSPC || err == EDQUOT)) {
			td->error = 0;
			if (td->parent)
				td->parent->error = 0;
			zub_mark_td_terminate(td);
			return true;
		}
		update_error_count(td, err);
		return true;
	}
	return false;
}

/*
 * What the engine's answer to one queued unit means for the job: a completed
 * unit is accounted at once, a queued one waits for reaping, a busy one goes
 * back on the requeue ring.
 */
int io_queue_event(struct thread_data *td, struct io_u *io_u, int *ret, enum zub_ddir ddir,
		   uint64_t *bytes_issued, int from_verify, struct timespec *comp_time)
{
	/* a rest queued again is in bytes_issued already, with its whole unit */
	const bool rest = io_u->flags & IO_U_F_REST;

	// Read above and cleared here, so that the unit's next use is not mistaken for a rest.
	if (rest)
		io_u_clear_flags(td, io_u, IO_U_F_REST);
	switch (*ret) {
	case ZUB_Q_COMPLETED:
		// A unit that failed at once does not go through io_completed, so its record, its
		// in-flight entry and its flags are cleaned up here.
		if (io_u->error) {
			*ret = -(int)io_u->error;
			if (!from_verify)
				unlog_io_piece(td, io_u);
			invalidate_inflight(td, io_u);
			clear_io_u(td, io_u);
			break;
		}
		if (io_u->resid) {
			// Only what was moved is added: a 64 KiB unit that moved 48 KiB adds 48 KiB now, and
			// the remaining 16 KiB are added when the rest completes.
			const unsigned long long bytes =
				io_u->resid >= io_u->xfer_buflen ? 0 : io_u->xfer_buflen - io_u->resid;

			if (!bytes) {
				if (!from_verify)
					unlog_io_piece(td, io_u);
				zub_job_error(td, EIO, "full resid", nullptr, "io_u", __LINE__);
				invalidate_inflight(td, io_u);
				clear_io_u(td, io_u);
				break;
			}
			if (bytes_issued)
				*bytes_issued += bytes;
			if (!from_verify)
				trim_io_piece(io_u);
			/* The completion requeues the rest, unless the file ends there. */
		} else if (bytes_issued) {
			*bytes_issued += io_u->xfer_buflen;
		}
		if (comp_time && should_check_rate(td))
			zub_gettime(comp_time, nullptr);
		*ret = io_u_sync_complete(td, io_u);
		if (*ret < 0) {
			/* Classify by the unit's error, not by the -1 that reports it. */
			if (td->error)
				*ret = -td->error;
			break;
		}
		if (td->flags & TD_F_REGROW_LOGS)
			regrow_logs(td);
		if (!from_verify)
			break;
		return 0;
	case ZUB_Q_QUEUED:
		// For an engine with a commit hook, queueing is not yet submission, so the submission
		// latency is not sampled here.
		if (!td->io_ops->commit)
			io_u_queued(td, io_u);
		if (bytes_issued && !rest)
			*bytes_issued += io_u->xfer_buflen;
		break;
	case ZUB_Q_BUSY:
		// The write has not gone out, so its record is withdrawn until it does. The commit that
		// follows pushes out what the engine holds, which can make room for the retry.
		if (!from_verify)
			unlog_io_piece(td, io_u);
		requeue_io_u(td, &io_u);
		td_io_commit(td);
		break;
	default:
		zub_assert(*ret < 0);
		zub_job_error(td, -(*ret), "td_io_queue", nullptr, "io_u", __LINE__);
		break;
	}

	return break_on_this_error(td, ddir, ret) ? 1 : 0;
}

static uint64_t sum_io_blocks(const struct thread_data *td)
{
	return td->io_blocks[DDIR_READ] + td->io_blocks[DDIR_WRITE] + td->io_blocks[DDIR_TRIM];
}

static void lat_new_cycle(struct thread_data *td)
{
	// Time, unit count and failures restart together, because lat_target_check works with the
	// differences from this point.
	zub_gettime(&td->latency_ts, nullptr);
	td->latency_ios = sum_io_blocks(td);
	td->latency_failed = 0;
}

/* false at depth 1, where there is nothing left to give up */
static bool lat_ramp_down(struct thread_data *td)
{
	if (td->latency_qd == 1)
		return false;
	// The current depth is too deep and becomes the upper bound; the next try is halfway to the
	// lower one. Failing at 16 with a lower bound of 8 gives 12. If the depth equals the lower
	// bound, that bound drops first: 8 becomes a bound of 7 and a depth of 7.
	td->latency_qd_high = td->latency_qd;
	if (td->latency_qd == td->latency_qd_low)
		td->latency_qd_low--;
	td->latency_qd = (td->latency_qd + td->latency_qd_low) / 2;
	td->latency_stable_count = 0;
	dprint(FD_RATE, "Ramped down: %d %d %d\n", td->latency_qd_low, td->latency_qd,
	       td->latency_qd_high);
	// Units issued at the old depth are reaped before the new cycle starts, so they do not count
	// into its result.
	io_u_quiesce(td);
	lat_new_cycle(td);
	return true;
}

static void lat_ramp_up(struct thread_data *td)
{
	const unsigned int old = td->latency_qd;
	const unsigned int iodepth = td->o.iodepth;
	unsigned int qd;

	td->latency_qd_low = td->latency_qd;
	// Just below a depth that failed, the midpoint no longer moves. After three good cycles in a
	// row the upper bound is raised to try again: at 11 with a bound of 12 it becomes 13, and the
	// midpoint is 12.
	if (td->latency_qd + 1 == td->latency_qd_high) {
		if (++td->latency_stable_count > 2) {
			td->latency_stable_count = 0;
			td->latency_qd_high = td->latency_qd + 2;
		}
	}
	// While the upper bound is still iodepth the depth doubles, 1, 2, 4 and so on up to iodepth;
	// otherwise it goes to the middle of the bounds.
	if (td->latency_qd_high == iodepth)
		qd = td->latency_qd * 2;
	else
		qd = (td->latency_qd + td->latency_qd_high) / 2;
	td->latency_qd = qd > iodepth ? iodepth : qd;
	dprint(FD_RATE, "Ramped up: %d %d %d\n", old, td->latency_qd, td->latency_qd_high);

	// An unchanged depth means the search has settled. The first time, statistics are reset for a
	// final run at this depth; the second time the job is done. With latency_run set, the search
	// goes on instead.
	if (!td->o.latency_run && td->latency_qd == old) {
		if (td->latency_end_run) {
			dprint(FD_RATE, "We are done\n");
			td->done = 1;
		} else {
			dprint(FD_RATE, "Quiesce and final run\n");
			io_u_quiesce(td);
			td->latency_end_run = 1;
			reset_all_stats(td);
			reset_io_stats(td);
		}
	}
	lat_new_cycle(td);
}

void lat_target_init(struct thread_data *td)
{
	// With a target the search starts at depth 1, with 1 and iodepth as its bounds. Without one,
	// latency_qd is simply iodepth.
	td->latency_end_run = 0;
	if (td->o.latency_target) {
		dprint(FD_RATE, "Latency target=%llu\n", (unsigned long long) td->o.latency_target);
		zub_gettime(&td->latency_ts, nullptr);
		td->latency_qd = 1;
		td->latency_qd_low = 1;
		td->latency_qd_high = td->o.iodepth;
		td->latency_ios = sum_io_blocks(td);
	} else {
		td->latency_qd = td->o.iodepth;
	}
}

void lat_target_reset(struct thread_data *td)
{
	// In the final run the depth that was found must survive a reset, so the search is not started
	// again.
	if (!td->latency_end_run)
		lat_target_init(td);
}

void lat_target_check(struct thread_data *td)
{
	double success = 0.0;
	uint64_t ios;

	if (utime_since_now(&td->latency_ts) < td->o.latency_window)
		return;
	ios = sum_io_blocks(td) - td->latency_ios;
	// 5 misses among 1000 units give 99.5, which lowers the depth if 99.9 is asked for. A window
	// in which no unit completed leaves success at 0. With a target of 100 % misses are not
	// counted here, since account_io_completion reacts to them at once.
	if (ios)
		success = (double) (ios - td->latency_failed) / (double) ios * 100.0;
	dprint(FD_RATE, "Success rate: %.2f%% (target %.2f%%)\n", success,
	       td->o.latency_percentile.f);
	if (success < td->o.latency_percentile.f)
		lat_ramp_down(td);
	else
		lat_ramp_up(td);
}
