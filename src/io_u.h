#ifndef ZUB_IO_U_H
#define ZUB_IO_U_H

/*
 * One I/O request of a job. A job owns exactly iodepth units and recycles
 * them through its free list and requeue ring.
 */
#include <array>
#include <cstdint>
#include <ctime>
#include <type_traits>
#include "io_u_queue.h"
#include "lib/flist.h"
#include "workqueue.h"
#include "zub.h"
#include "zub_time.h"

struct zub_file;
struct io_piece;

enum io_u_flags {
	IO_U_F_FREE		= 1 << 0,
	IO_U_F_FLIGHT		= 1 << 1,
	IO_U_F_NO_FILE_PUT	= 1 << 2,
	IO_U_F_IN_CUR_DEPTH	= 1 << 3,
	IO_U_F_BUSY_OK		= 1 << 4,
	IO_U_F_TRIMMED		= 1 << 5,
	IO_U_F_BARRIER		= 1 << 6,
	IO_U_F_VER_LIST		= 1 << 7,
	IO_U_F_PATTERN_DONE	= 1 << 8,
	IO_U_F_DEVICE_ERROR	= 1 << 9,
	IO_U_F_VER_IN_DEV	= 1 << 10,
	/* the rest of a unit that completed short: counted as issued with the whole unit */
	IO_U_F_REST		= 1 << 11,
};

/* One range of a multi-range trim, as the unit's buffer holds it. */
struct trim_range {
	uint64_t start;
	uint64_t len;
};
static_assert(sizeof(struct trim_range) == 16);

struct io_u {
	struct timespec start_time;
	struct timespec issue_time;
	struct zub_file *file;
	unsigned int flags;
	enum zub_ddir ddir;
	enum zub_ddir acct_ddir;
	uint64_t numberio;
	uint16_t ioprio;
	uint16_t clat_prio_index;
	uint32_t number_trim;
	unsigned long long buflen;
	unsigned long long offset;
	unsigned long long verify_offset;
	void *buf;
	uint64_t rand_seed;
	void *xfer_buf;
	unsigned long long xfer_buflen;
	unsigned long long buf_filled_len;
	struct io_piece *ipo;
	unsigned long long resid;
	unsigned int error;
	int inflight_idx;
	union {
		unsigned int index;
		unsigned int seen;
	};
	void *engine_data;
	union {
		struct flist_head verify_list;
		struct workqueue_work work;
	};
	void (*zbd_queue_io)(struct thread_data *td, struct io_u *, int q, bool success);
	void (*zbd_put_io)(struct thread_data *td, const struct io_u *);
	int (*end_io)(struct thread_data *, struct io_u **);
	uint32_t dtype;
	uint32_t dspec;
	union {
		void *hdr;
		void *mmap_data;
	};
	void *pi_attr;
};
/* Units of an offloading job with serialize_overlap live in shared memory. */
static_assert(std::is_trivially_copyable_v<struct io_u>);

/*
 * A unit's flags change through these two: with TD_F_NEED_LOCK other
 * threads (verify workers, offload workers) complete the job's units, so a
 * change is an atomic OR or AND; without it a plain one costs nothing.
 */
static inline void io_u_set_flags(const struct thread_data *td, struct io_u *io_u,
				  unsigned int flags)
{
	if (td->flags & TD_F_NEED_LOCK)
		__atomic_fetch_or(&io_u->flags, flags, __ATOMIC_SEQ_CST);
	else
		io_u->flags |= flags;
}

static inline void io_u_clear_flags(const struct thread_data *td, struct io_u *io_u,
				    unsigned int flags)
{
	if (td->flags & TD_F_NEED_LOCK)
		__atomic_fetch_and(&io_u->flags, ~flags, __ATOMIC_SEQ_CST);
	else
		io_u->flags &= ~flags;
}

/* The direction the unit's bytes and counts are accounted to. */
static inline enum zub_ddir io_u_acct_ddir(const struct io_u *io_u)
{
	return io_u->acct_ddir != DDIR_INVAL ? io_u->acct_ddir : io_u->ddir;
}

/* An errno value carried in a unit pointer, as get_io_u answers -EBUSY. */
static inline struct io_u *io_u_err_ptr(int err)
{
	return (struct io_u *)(intptr_t)err;
}

static inline bool io_u_is_err(const struct io_u *io_u)
{
	return (uintptr_t)io_u >= (uintptr_t)-4095;
}

static inline int io_u_ptr_err(const struct io_u *io_u)
{
	return (int)(intptr_t)io_u;
}

/* Units, taken and returned. */
struct io_u *__get_io_u(struct thread_data *td);
/* Drops the file references that offload workers left on free units; the owner calls it. */
void put_worker_file_refs(struct thread_data *td);
/*
 * The next prepared unit; null when none can be produced (the phase ends),
 * or io_u_err_ptr(-EBUSY) when the caller should reap completions and try
 * again (too many open files, or the rate time-out was reached).
 */
struct io_u *get_io_u(struct thread_data *td);
void put_io_u(struct thread_data *td, struct io_u *io_u);
void clear_io_u(struct thread_data *td, struct io_u *io_u);
/* Back on the requeue ring with its file and fill kept; *io_u becomes null. */
void requeue_io_u(struct thread_data *td, struct io_u **io_u);
bool queue_full(const struct thread_data *td);
void put_file_log(struct thread_data *td, struct zub_file *f);

/* A unit off the free list, emptied of its last use; the caller holds the list. */
static inline struct io_u *io_u_pop_free(struct thread_data *td)
{
	struct io_u *io_u = io_u_qpop(&td->io_u_freelist);

	if (io_u->file)
		put_file_log(td, io_u->file);
	io_u->file = nullptr;
	io_u->buflen = 0;
	io_u->resid = 0;
	io_u->end_io = nullptr;
	return io_u;
}

/* Gives every unit its buffer, sized for the job's largest block size; 0, or 1 without memory. */
int init_io_u_buffers(struct thread_data *td);

/* Waits until nothing is in flight; units completed, or the last error. */
int io_u_quiesce(struct thread_data *td);

/* One reaping call's completions; on the caller's stack. */
struct io_completion_data {
	int nr;
	int error;	/* first error that stops the job */
	uint64_t bytes_done[DDIR_RWDIR_CNT];
	struct timespec time;	/* one stamp for every unit of the call */
};

/*
 * Interprets one completion. *io_u becomes null when the unit went back on
 * the requeue ring for the rest of a short transfer, or a hook took it.
 */
void io_completed(struct thread_data *td, struct io_u **io_u, struct io_completion_data *icd);
/* Units reaped (>= 0), or negative with the job error set. */
int io_u_queued_complete(struct thread_data *td, int min_evts);
/*
 * The getevents call of a reap: at least min_evts (no more than are in
 * flight; 0 polls). The number reaped, or a negative errno with the job
 * error set.
 */
int io_u_reap_events(struct thread_data *td, int min_evts);
/* The end of a reap of ret units: the job error of their completions, or their accounting. */
int io_u_reap_end(struct thread_data *td, const struct io_completion_data *icd, int ret);
/* Completes a unit the engine finished in queue: 0, or -1 with the job error set. */
int io_u_sync_complete(struct thread_data *td, struct io_u *io_u);
/*
 * Acts on td_io_queue's answer *ret for io_u, of direction ddir. Afterwards
 * *ret is still ZUB_Q_QUEUED or ZUB_Q_BUSY for a unit handed over or turned
 * away, 0 for a completed unit, or the negative error of a failed one (0
 * again when continue_on_error lets it pass); the answer is 1 when the error
 * ends the loop. bytes_issued adds what was handed over; comp_time is
 * restamped for rate checks; units of the verify phase (from_verify) have no
 * written piece to undo.
 */
int io_queue_event(struct thread_data *td, struct io_u *io_u, int *ret, enum zub_ddir ddir,
		   uint64_t *bytes_issued, int from_verify, struct timespec *comp_time);

/*
 * Bucket of a value below 1000 among the labels 2, 4, 10, 20, 50, 100, 250,
 * 500, 750, 1000: the first label above it. The nanosecond and microsecond
 * groups have those labels, the millisecond group adds 2000 and more.
 */
extern const std::array<uint8_t, 1000> lat_bucket_below_1000;

/* Latency buckets of a completion latency (nanoseconds), by table, once per unit. */
static inline void io_u_mark_latency(struct thread_data *td, uint64_t nsec)
{
	struct thread_stat *ts = &td->ts;

	if (nsec < 1000) {
		ts->io_u_lat_n[lat_bucket_below_1000[nsec]]++;
	} else if (nsec < 1000000) {
		ts->io_u_lat_u[lat_bucket_below_1000[nsec / 1000]]++;
	} else {
		const uint64_t msec = nsec / 1000000;

		ts->io_u_lat_m[msec < 1000 ? lat_bucket_below_1000[msec] : msec < 2000 ? 10 : 11]++;
	}
}

/* Direction name for messages; "invalid" outside the known directions. */
const char *io_ddir_name(enum zub_ddir ddir);

/* Adapting the usable depth to a latency target. */
void lat_target_init(struct thread_data *td);
void lat_target_reset(struct thread_data *td);
void lat_target_check(struct thread_data *td);

/* Offsets, lengths and buffer contents of generated units. */
int get_next_offset(struct thread_data *td, struct io_u *io_u, bool *is_random);
unsigned long long get_next_buflen(struct thread_data *td, struct io_u *io_u, bool is_random);
int get_next_seq_offset(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir,
			uint64_t *offset);
int get_next_rand_block(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir,
			uint64_t *b);
unsigned long long mark_random_map(struct thread_data *td, struct io_u *io_u, uint64_t offset,
				   unsigned long long buflen);
void fill_io_buffer(struct thread_data *td, void *buf, unsigned long long min_write,
		    unsigned long long max_bs);
void io_u_fill_buffer(struct thread_data *td, struct io_u *io_u, unsigned long long min_write,
		      unsigned long long max_bs);
struct frand_state *get_buf_state(struct thread_data *td);

/* The I/O loop syncs only after writes, and only for jobs that write or override. */
bool should_fsync(const struct thread_data *td);

/*
 * Execute a sync-type or trim unit at once, for engines that complete in
 * queue: the sync result (0 or -1), or the trimmed length (0 on failure).
 */
int do_io_u_sync(struct thread_data *td, struct io_u *io_u);
unsigned long long do_io_u_trim(struct thread_data *td, struct io_u *io_u);

/*
 * Steps of a unit's road that the general loop and the specialised one
 * (io_loop.cpp) take alike.
 */

/* Blocks of ddir the file's region holds, for random offsets. */
uint64_t last_block(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir);
/* The 24-byte marks that make repeated write buffers differ. */
void small_content_scramble(struct io_u *io_u);

/*
 * A time stamp taken for a unit. It also refreshes the I/O loop's time
 * cache, so that the loop's next look at the clock takes this value, a
 * few nanoseconds old, instead of reading the clock again.
 */
static inline void io_u_stamp(struct thread_data *td, struct timespec *ts)
{
	struct timespec now;

	zub_gettime(&now, nullptr);
	/* field by field from registers: reading the fresh stamp back whole would stall */
	ts->tv_sec = td->ts_cache.tv_sec = now.tv_sec;
	ts->tv_nsec = td->ts_cache.tv_nsec = now.tv_nsec;
	td->ts_cache_fresh = true;
}

/* Whether completions are timed at all. */
static inline bool job_measures_time(const struct thread_data *td)
{
	const struct thread_options *o = &td->o;

	return !o->gtod_reduce && !(o->disable_clat && o->disable_slat && o->disable_bw);
}

/* A reaping call's record: one time stamp serves every unit it completes. */
static inline void init_icd_timed(struct thread_data *td, struct io_completion_data *icd, int nr,
				  bool measures_time)
{
	icd->nr = nr;
	icd->error = 0;
	for (int d = 0; d < DDIR_RWDIR_CNT; d++)
		icd->bytes_done[d] = 0;
	if (measures_time)
		io_u_stamp(td, &icd->time);
	else
		icd->time = {};
}

static inline void init_icd(struct thread_data *td, struct io_completion_data *icd, int nr)
{
	init_icd_timed(td, icd, nr, job_measures_time(td));
}

/* The bytes a reaping call completed, into the job's counts. */
static inline void account_done(struct thread_data *td, const struct io_completion_data *icd)
{
	if (td->runstate == TD_VERIFYING) {
		td->bytes_verified += icd->bytes_done[DDIR_READ];
		/* verify reads of a job that writes are not job bytes */
		if (td_write(td))
			return;
	}
	for (int d = 0; d < DDIR_RWDIR_CNT; d++)
		td->bytes_done[d] += icd->bytes_done[d];
}

#endif
