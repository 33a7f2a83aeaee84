#ifndef ZUB_IO_LOOP_H
#define ZUB_IO_LOOP_H

/*
 * The I/O loop's own checks, shared by the general loop of a job's phases
 * (do_io, do_verify in backend.cpp) and the specialised loop (io_loop.cpp)
 * that runs the common job shapes without the general road's branches.
 */
#include <cstdint>
#include "ramp.h"
#include "zub.h"
#include "zub_time.h"

static inline uint64_t ddir_rw_sum(const uint64_t *v)
{
	return v[DDIR_READ] + v[DDIR_WRITE] + v[DDIR_TRIM];
}

static inline bool io_in_polling(const struct thread_data *td)
{
	return !td->o.iodepth_batch_complete_min && !td->o.iodepth_batch_complete_max;
}

/*
 * The loop's look at the clock, once per unit. A stamp a unit took since
 * the last look (start, issue or completion, io_u_stamp) is the time now,
 * a few nanoseconds ago: it refreshes the cache instead of another read.
 */
static inline void update_ts_cache(struct thread_data *td)
{
	if ((++td->ts_cache_nr & td->ts_cache_mask) != td->ts_cache_mask)
		return;
	if (td->ts_cache_fresh)
		td->ts_cache_fresh = false;
	else
		zub_gettime(&td->ts_cache, nullptr);
}

static inline bool runtime_exceeded(struct thread_data *td, const struct timespec *t)
{
	if (in_ramp_period(td))
		return false;
	if (!td->o.timeout)
		return false;
	return utime_since(&td->epoch, t) >= td->o.timeout;
}

/* The run time is checked on the cached time and confirmed on a fresh one. */
static inline bool runtime_over(struct thread_data *td)
{
	if (!runtime_exceeded(td, &td->ts_cache))
		return false;
	zub_gettime(&td->ts_cache, nullptr);
	return runtime_exceeded(td, &td->ts_cache);
}

static inline uint64_t loops_or_one(const struct thread_data *td)
{
	return td->loops ? td->loops : 1;
}

static inline bool exceeds_number_ios(const struct thread_data *td, uint64_t number_ios)
{
	uint64_t number;

	if (!number_ios)
		return false;
	number = ddir_rw_sum(td->io_blocks) + td->io_u_queued + td->io_u_in_flight;
	return number >= number_ios * loops_or_one(td);
}

static inline bool io_bytes_exceeded(const struct thread_data *td, const uint64_t *this_bytes,
				     uint64_t number_ios)
{
	unsigned long long bytes, limit;

	if (td_rw(td))
		bytes = this_bytes[DDIR_READ] + this_bytes[DDIR_WRITE];
	else if (td_write(td))
		bytes = this_bytes[DDIR_WRITE];
	else if (td_read(td))
		bytes = this_bytes[DDIR_READ];
	else
		bytes = this_bytes[DDIR_TRIM];

	limit = td->o.io_size ? td->o.io_size : td->o.size;
	return bytes >= limit * loops_or_one(td) || exceeds_number_ios(td, number_ios);
}

static inline bool io_issue_bytes_exceeded(const struct thread_data *td, uint64_t number_ios)
{
	return io_bytes_exceeded(td, td->io_issue_bytes, number_ios);
}

static inline bool io_complete_bytes_exceeded(const struct thread_data *td)
{
	return io_bytes_exceeded(td, td->this_io_bytes, td->o.number_ios);
}

/* The general loop's condition to go on issuing. */
static inline bool io_loop_continues(const struct thread_data *td, uint64_t number_ios)
{
	return ((td->flags & TD_F_READ_IOLOG) && !flist_empty(&td->io_log_list)) ||
	       !flist_empty(&td->trim_list) || !io_issue_bytes_exceeded(td, number_ios) ||
	       td->o.time_based;
}

/*
 * The specialised loop. At the start of each pass of do_io the general
 * loop offers it the job; it issues and completes units while they keep
 * the shape it was chosen for, and answers how the general loop goes on.
 */
enum io_loop_exit {
	IO_LOOP_GENERAL,	/* this pass needs the general road; nothing of it was done */
	IO_LOOP_BREAK,		/* leave the loop, as the general loop would have now */
	IO_LOOP_ISSUED,		/* a unit was queued: the general road takes the engine's answer */
};

struct io_loop_args {
	uint64_t *bytes_issued;		/* do_io's count of bytes issued in this phase */
	uint64_t total_bytes;		/* its budget */
	uint64_t number_ios;		/* its unit limit */
	/* IO_LOOP_ISSUED: the unit, its direction and td_io_queue's answer */
	struct io_u *io_u;
	enum zub_ddir ddir;
	int ret;
};

typedef enum io_loop_exit (*io_loop_fn)(struct thread_data *td, struct io_loop_args *args);

/*
 * The features of a job that act on a unit's road, one bit each, as
 * io_loop_features() finds them at the start of a phase. The specialised
 * loop runs a job only when it covers every bit the job has; so a new
 * per-unit feature adds its bit here and sets it in io_loop_features()
 * (io_loop.cpp), and its jobs keep the general loop until the specialised
 * one covers it. Anything the function does not recognise is IOF_UNKNOWN.
 */
enum io_loop_feature : uint64_t {
	/* the shape, covered: these choose the specialised loop's variant */
	IOF_WRITE		= 1ULL << 0,	/* writes, else reads */
	IOF_RANDOM		= 1ULL << 1,	/* random offsets, else sequential */
	IOF_RANDMAP		= 1ULL << 2,	/* random offsets that do not repeat */
	IOF_ENGINE_PSYNC	= 1ULL << 3,
	IOF_ENGINE_NULL		= 1ULL << 4,
	IOF_QUEUED		= 1ULL << 5,	/* units complete through getevents */
	/* not covered */
	IOF_ENGINE_OTHER	= 1ULL << 16,	/* any other engine, or a loaded one */
	IOF_OFFLOAD		= 1ULL << 17,	/* units completed by other threads */
	IOF_MIXED		= 1ULL << 18,	/* read/write mixes, trims */
	IOF_SYNCS		= 1ULL << 19,	/* sync cadences, write barriers */
	IOF_FILES		= 1ULL << 20,	/* several files, file service, file locks */
	IOF_BLOCK_SIZES		= 1ULL << 21,	/* ranges, splits, unaligned sizes */
	IOF_OFFSETS		= 1ULL << 22,	/* distributions, LFSR, strides, pcrandom */
	IOF_ZONES		= 1ULL << 23,	/* zone modes, data placement */
	IOF_BUFFERS		= 1ULL << 24,	/* write buffers refilled per unit */
	IOF_RATE		= 1ULL << 25,	/* rates, think time */
	IOF_LATENCY		= 1ULL << 26,	/* latency target and limits */
	IOF_FLOW		= 1ULL << 27,
	IOF_QUEUE_RULES		= 1ULL << 28,	/* overlap serialising, completion polling */
	IOF_VERIFY		= 1ULL << 29,	/* verification, its backlogs and state */
	IOF_IOLOG		= 1ULL << 30,	/* I/O logs written or replayed, traces */
	IOF_SAMPLE_LOGS		= 1ULL << 31,	/* per-unit sample logs */
	IOF_DEBUG		= 1ULL << 32,	/* debug output asked for */
	IOF_UNKNOWN		= 1ULL << 63,
};

uint64_t io_loop_features(const struct thread_data *td);

/*
 * The specialised loop for the job's shape as it is at the start of a
 * phase, or null when the shape has a feature it does not know: then only
 * the general loop runs.
 */
io_loop_fn io_loop_choose(struct thread_data *td);

/*
 * For tests that compare the two loops: set, it leaves every job to the
 * general loop; the count is of the units the specialised loop issued.
 */
extern bool io_loop_general_only;
extern uint64_t io_loop_units;

#endif
