/*
 * Keeps a job's latency, bandwidth and resource statistics and reduces them to reportable figures.
 * Each I/O feeds a latency into running statistics and histogram buckets of the job's thread_stat;
 * when the job keeps logs, the same call also writes the log entry, under one lock if other
 * threads complete its units. Records are then merged into zero-initialised destinations whose
 * minimums start at the highest value, so initialisation has to come before any sample or sum.
 * Percentile functions turn histograms and block entries into values, sorting the lists they are
 * given in place. Per-priority arrays live outside the record and need freeing separately.
 */
#include "stat.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include "io_u.h"
#include "iolog.h"
#include "lib/getrusage.h"
#include "log.h"
#include "smalloc.h"
#include "zub.h"
#include "zub_time.h"

// stat.h defines these counts on its own, so a direction added on the I/O side has to break the
// build here; otherwise it would index past the per-direction arrays.
static_assert(ZUB_STAT_DDIRS == DDIR_RWDIR_CNT && ZUB_STAT_DDIRS_SYNC == DDIR_RWDIR_SYNC_CNT);
static_assert(ZUB_STAT_PLIST_LEN == ZUB_IO_U_LIST_MAX_LEN);

// Indexed by enum block_info_state, so the order of the strings has to follow the enum values.
const char *const block_state_names[BLOCK_STATE_COUNT] = {
	"unwritten", "trimmed", "written", "trim failure", "write failure",
};

// Start value of every minimum: the first sample is at or below it and replaces it, whereas a
// minimum left at 0 could never be raised to the real one.
static const uint64_t no_min_val = ~0ULL;

uint64_t plat_idx_to_val(unsigned int idx)
{
	zub_assert(idx < ZUB_IO_U_PLAT_NR);

	// The first two groups are exact, so the index is the latency itself.
	if (idx < 2 * ZUB_IO_U_PLAT_VAL)
		return idx;

	// Reverses plat_val_to_idx. Index 200 is in group 3, so error_bits is 2, base is 256 and k is
	// 8; the bucket holds 288 to 291 and the result is 256 + 8.5 * 4 = 290.
	unsigned int error_bits = (idx >> ZUB_IO_U_PLAT_BITS) - 1;
	uint64_t base = 1ULL << (error_bits + ZUB_IO_U_PLAT_BITS);
	unsigned int k = idx % ZUB_IO_U_PLAT_VAL;

	return (uint64_t) ((double) base + ((double) k + 0.5) * (double) (1ULL << error_bits));
}

/*
 * The per-I/O functions lock only when other threads complete units of the
 * job too; the lock then covers statistics and histograms as one update.
 */
static inline bool stat_lock(struct thread_data *td)
{
	if (!(td->flags & TD_F_NEED_LOCK))
		return false;
	pthread_mutex_lock(&td->io_u_lock);
	return true;
}

// Goes by what stat_lock returned and does not read the flags again, so unlocking always matches
// the locking even if the flag changes in between.
static inline void stat_unlock(struct thread_data *td, bool locked)
{
	if (locked)
		pthread_mutex_unlock(&td->io_u_lock);
}

static inline bool is_stat_ddir(int ddir)
{
	// The cast turns a negative direction into a huge number, so one comparison rejects both ends.
	return (unsigned int) ddir < ZUB_STAT_DDIRS;
}

/* bs and the unit's offset and issue time belong to the per-sample logs. */
static void log_unit_sample(struct thread_data *td, struct io_log *log, int ddir, uint64_t val,
			    uint64_t bs, const struct stat_unit_info *unit)
{
	// Zeroed first, so a sample without a unit logs offset, priority and issue time as 0.
	struct log_sample s = {};

	s.data.val.val0 = val;
	s.ddir = (uint32_t) ddir;
	s.bs = bs;
	if (unit) {
		s.offset = unit->offset;
		s.priority = (uint16_t) unit->ioprio;
		s.issue_time = unit->issue_ns;
	}
	add_log_sample(td, log, &s);
}

/* One line of the histogram log: the cumulative histogram as it is now. */
void log_hist_snapshot(struct thread_data *td, struct io_log *log, int ddir, uint64_t bs,
		       const struct stat_unit_info *unit, uint64_t now)
{
	struct io_hist *hw = &log->hist_window[ddir];
	// If this allocation fails, the snapshot is skipped but the window's sample count still
	// restarts. The histogram itself is cumulative, so the next snapshot includes what this one
	// would have shown.
	struct io_u_plat_entry *e = (struct io_u_plat_entry *) malloc(sizeof(*e));

	if (e) {
		memcpy(e->io_u_plat, td->ts.io_u_plat[ZUB_CLAT][ddir], sizeof(e->io_u_plat));
		// Linked before the check for a disabled log, so the entry can be reached from the
		// window's list even when no log sample points to it.
		flist_add(&e->list, &hw->list);
		if (!log->disabled) {
			struct log_sample s = {};

			s.data.plat_entry = e;
			s.ddir = (uint32_t) ddir;
			s.bs = bs;
			if (unit) {
				s.offset = unit->offset;
				s.priority = (uint16_t) unit->ioprio;
			}
			__add_log_sample(log, now, &s);
		}
	}
	hw->samples = 0;
}

/* A snapshot of the cumulative histogram every hist_msec, at a fixed cadence. */
static void log_hist_sample(struct thread_data *td, struct io_log *log, int ddir, uint64_t bs,
			    const struct stat_unit_info *unit)
{
	struct io_hist *hw = &log->hist_window[ddir];
	uint64_t now = mtime_since_now(&td->epoch);

	hw->samples++;
	// The first sample only starts the period; without this, hist_last would count from the job's
	// epoch.
	if (!hw->hist_last)
		hw->hist_last = now;
	if (now - hw->hist_last < log->hist_msec)
		return;
	log_hist_snapshot(td, log, ddir, bs, unit, now);
	// Advances by one period instead of to now, so late samples do not shift the schedule. With
	// hist_msec 1000 and a start at 300, a sample at 1350 takes a snapshot and sets 1300, making
	// the next one due at 2300.
	hw->hist_last += log->hist_msec;
}

void __add_clat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		       const struct stat_unit_info *unit)
{
	bool locked = stat_lock(td);

	// Done before the histogram log below, so a snapshot taken by this call already contains this
	// sample. A sample without a unit counts towards priority record 0.
	clat_sample_stats(&td->ts, ddir, nsec, unit ? unit->clat_prio_index : 0);
	if (td->clat_log)
		log_unit_sample(td, td->clat_log, ddir, nsec, bs, unit);
	if (td->clat_hist_log && td->clat_hist_log->hist_msec && is_stat_ddir(ddir))
		log_hist_sample(td, td->clat_hist_log, ddir, bs, unit);

	stat_unlock(td, locked);
}

void __add_slat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		       const struct stat_unit_info *unit)
{
	if (!is_stat_ddir(ddir))
		return;

	bool locked = stat_lock(td);

	slat_sample_stats(&td->ts, ddir, nsec);
	if (td->slat_log)
		log_unit_sample(td, td->slat_log, ddir, nsec, bs, unit);

	stat_unlock(td, locked);
}

void __add_lat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		      const struct stat_unit_info *unit)
{
	if (!is_stat_ddir(ddir))
		return;

	bool locked = stat_lock(td);

	lat_sample_stats(&td->ts, ddir, nsec, unit ? unit->clat_prio_index : 0);
	if (td->lat_log)
		log_unit_sample(td, td->lat_log, ddir, nsec, bs, unit);

	stat_unlock(td, locked);
}

static void unit_info(const struct thread_data *td, const struct io_u *io_u,
		      struct stat_unit_info *info)
{
	info->offset = io_u->offset;
	// Relative to the job's epoch, not an absolute time.
	info->issue_ns = ntime_since(&td->epoch, &io_u->issue_time);
	info->ioprio = io_u->ioprio;
	info->clat_prio_index = io_u->clat_prio_index;
}

/*
 * The unit's values go to the per-sample logs alone: a job that keeps none
 * and locks nothing updates its statistics without gathering them.
 */
static inline bool unlogged(const struct thread_data *td, const struct io_log *log)
{
	return !log && !(td->flags & TD_F_NEED_LOCK);
}

void add_clat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		     const struct io_u *io_u)
{
	struct stat_unit_info info;

	if (!io_u) {
		__add_clat_sample(td, ddir, nsec, bs, nullptr);
		return;
	}
	// The histogram log is tested separately because unlogged only sees the log it is given, and a
	// snapshot needs the unit's offset and priority too.
	if (unlogged(td, td->clat_log) && !td->clat_hist_log) {
		clat_sample_stats(&td->ts, ddir, nsec, io_u->clat_prio_index);
		return;
	}
	unit_info(td, io_u, &info);
	__add_clat_sample(td, ddir, nsec, bs, &info);
}

void add_slat_sample(struct thread_data *td, const struct io_u *io_u)
{
	struct stat_unit_info info;

	// Tested before the fast path, which indexes the per-direction arrays without a check of its
	// own.
	if (!is_stat_ddir(io_u->ddir))
		return;
	if (unlogged(td, td->slat_log)) {
		// Submission latency is the time from the unit's start_time to its issue_time.
		slat_sample_stats(&td->ts, io_u->ddir,
				  ntime_since(&io_u->start_time, &io_u->issue_time));
		return;
	}
	unit_info(td, io_u, &info);
	__add_slat_sample(td, io_u->ddir, ntime_since(&io_u->start_time, &io_u->issue_time),
			  io_u->xfer_buflen, &info);
}

void add_lat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		    const struct io_u *io_u)
{
	struct stat_unit_info info;

	// Any other direction takes the long way and is dropped by __add_lat_sample.
	if (is_stat_ddir(ddir) && unlogged(td, td->lat_log)) {
		lat_sample_stats(&td->ts, ddir, nsec, io_u->clat_prio_index);
		return;
	}
	unit_info(td, io_u, &info);
	/* a total latency sample carries no issue time */
	info.issue_ns = 0;
	__add_lat_sample(td, ddir, nsec, bs, &info);
}

void add_sync_clat_sample(struct thread_stat *ts, uint64_t nsec)
{
	// Works on the record alone, without the job, so it takes no lock; unlike the other kinds, it
	// fills its histogram whatever the percentile settings are.
	ts->io_u_sync_plat[plat_val_to_idx(nsec)]++;
	add_stat_sample(&ts->sync_stat, nsec);
}

int double_cmp(const void *a, const void *b)
{
	const zub_fp64_t *fa = static_cast<const zub_fp64_t *>(a);
	const zub_fp64_t *fb = static_cast<const zub_fp64_t *>(b);

	// Compares instead of subtracting: 99.5 - 99.9 cut down to an int would be 0 and make the two
	// look equal.
	if (fa->f > fb->f)
		return 1;
	if (fa->f < fb->f)
		return -1;
	return 0;
}

/* Entries before the first 0, at most the list size, sorted ascending in place. */
static unsigned int plist_prepare(zub_fp64_t *plist)
{
	unsigned int len = 0;

	// A completely filled list has no terminating 0, hence the length test before the read. The
	// list {99, 50, 0, 90} gives length 2 and becomes {50, 99, 0, 90}.
	while (len < ZUB_STAT_PLIST_LEN && plist[len].f != 0.0)
		len++;
	if (len > 1)
		qsort(plist, len, sizeof(plist[0]), double_cmp);
	return len;
}

unsigned int calc_clat_percentiles(const uint64_t *io_u_plat, unsigned long long nr,
				   zub_fp64_t *plist, unsigned long long **output,
				   unsigned long long *maxv, unsigned long long *minv)
{
	unsigned long long *ovals;
	uint64_t sum = 0;
	unsigned int len, i, j = 0;
	bool is_last = false;

	*minv = ~0ULL;
	*maxv = 0;
	*output = nullptr;

	len = plist_prepare(plist);
	if (!len)
		return 0;
	for (i = 0; i < len; i++)
		zub_assert(plist[i].f <= 100.0);

	/* Zeroed, so that percentiles a short histogram never reaches read as 0. */
	ovals = static_cast<unsigned long long *>(calloc(len, sizeof(*ovals)));
	if (!ovals)
		return 0;

	// Each percentile gets the first bucket where the running count reaches its share of nr. With
	// 200 samples, 150 in bucket 10 and 50 in bucket 11, the list {50, 99} needs 100 and 198 and
	// yields 10 and 11. One pass is enough because the list is sorted, and the inner loop lets one
	// bucket serve several percentiles.
	for (i = 0; i < ZUB_IO_U_PLAT_NR && !is_last; i++) {
		sum += io_u_plat[i];
		while (sum >= (long double) nr * 0.01L * plist[j].f) {
			ovals[j] = plat_idx_to_val(i);
			if (ovals[j] < *minv)
				*minv = ovals[j];
			if (ovals[j] > *maxv)
				*maxv = ovals[j];
			// Stops before j can step past the last percentile, which the loop condition would
			// read.
			is_last = (j == len - 1);
			if (is_last)
				break;
			j++;
		}
	}

	// Happens when nr exceeds what the histogram holds. The array and its full length are still
	// returned; the entries left at 0 are not reflected in *minv.
	if (!is_last)
		log_err("zub: error calculating latency percentiles\n");

	*output = ovals;
	return len;
}

static void init_clat_prio_stat(struct clat_prio_stat *cps, uint32_t ioprio)
{
	// Sets only what does not start at zero, so the record has to be zeroed beforehand.
	cps->clat_stat.min_val = no_min_val;
	cps->ioprio = ioprio;
}

int alloc_clat_prio_stat_ddir(struct thread_stat *ts, int ddir, unsigned int nr_prios)
{
	struct clat_prio_stat *cps;

	/* An array without records would read as a direction that keeps some. */
	if (!nr_prios)
		return 0;

	cps = static_cast<struct clat_prio_stat *>(scalloc(nr_prios, sizeof(*cps)));
	if (!cps) {
		log_err("zub: failed to allocate ts clat data\n");
		return 1;
	}
	for (unsigned int i = 0; i < nr_prios; i++)
		init_clat_prio_stat(&cps[i], 0);

	// Replaces the direction's pointer without freeing an earlier array, so there must be none.
	// All records start with priority 0; the caller fills in the real ones.
	ts->clat_prio[ddir] = cps;
	ts->nr_clat_prio[ddir] = nr_prios;
	return 0;
}

void free_clat_prio_stats(struct thread_stat *ts)
{
	if (!ts)
		return;

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		sfree(ts->clat_prio[d]);
		// Pointer and count are cleared together because sum_clat_prio_stats asserts that a
		// direction without an array has a count of 0.
		ts->clat_prio[d] = nullptr;
		ts->nr_clat_prio[d] = 0;
	}
}

static void sum_array(uint64_t *dst, const uint64_t *src, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++)
		dst[i] += src[i];
}

int clat_prio_stat_add_samples(struct thread_stat *dst, int dst_ddir, uint32_t ioprio,
			       const struct io_stat *stat, const uint64_t *io_u_plat)
{
	struct clat_prio_stat *cps = dst->clat_prio[dst_ddir];
	unsigned int nr = dst->nr_clat_prio[dst_ddir];
	struct clat_prio_stat *rec = nullptr;

	for (unsigned int i = 0; i < nr; i++) {
		if (cps[i].ioprio == ioprio) {
			rec = &cps[i];
			break;
		}
	}

	if (!rec) {
		struct clat_prio_stat *grown;

		// The larger array is obtained before the old one is freed, so a failure leaves dst as it
		// was. Existing records keep their positions, but pointers into the old array become
		// stale; stat and io_u_plat must not point there, as they are read after the free.
		grown = static_cast<struct clat_prio_stat *>(scalloc(nr + 1, sizeof(*grown)));
		if (!grown) {
			log_err("zub: failed to grow clat prio array\n");
			return 1;
		}
		if (nr)
			memcpy(grown, cps, nr * sizeof(*grown));
		sfree(cps);

		rec = &grown[nr];
		init_clat_prio_stat(rec, ioprio);
		dst->clat_prio[dst_ddir] = grown;
		dst->nr_clat_prio[dst_ddir] = nr + 1;
	}

	sum_stat(&rec->clat_stat, stat, false);
	sum_array(rec->io_u_plat, io_u_plat, ZUB_IO_U_PLAT_NR);
	return 0;
}

int sum_clat_prio_stats(struct thread_stat *dst, const struct thread_stat *src,
			int dst_ddir, int src_ddir)
{
	const struct clat_prio_stat *scps = src->clat_prio[src_ddir];

	if (scps) {
		unsigned int nr = src->nr_clat_prio[src_ddir];

		zub_assert(src->nr_clat_prio[src_ddir]);

		// With nothing to merge into, the source array is taken over whole, including records
		// without samples; the merge below skips those so they add no empty priorities.
		if (!dst->clat_prio[dst_ddir]) {
			struct clat_prio_stat *copy;

			copy = static_cast<struct clat_prio_stat *>(smalloc(nr * sizeof(*copy)));
			if (!copy) {
				log_err("zub: failed to alloc clat prio array\n");
				return 1;
			}
			memcpy(copy, scps, nr * sizeof(*copy));
			dst->clat_prio[dst_ddir] = copy;
			dst->nr_clat_prio[dst_ddir] = nr;
			return 0;
		}

		for (unsigned int i = 0; i < nr; i++) {
			if (!scps[i].clat_stat.samples)
				continue;
			if (clat_prio_stat_add_samples(dst, dst_ddir, scps[i].ioprio,
						       &scps[i].clat_stat, scps[i].io_u_plat))
				return 1;
		}
		return 0;
	}

	zub_assert(src->nr_clat_prio[src_ddir] == 0);

	/* Without records the source's one priority is its job's, over its plain statistic. */
	const struct io_stat *stat;
	const uint64_t *plat;

	// Priority records follow total latency when lat_percentiles is set and completion latency
	// otherwise, so the plain statistic standing in for them has to be the same kind.
	if (src->lat_percentiles) {
		stat = &src->lat_stat[src_ddir];
		plat = src->io_u_plat[ZUB_LAT][src_ddir];
	} else {
		stat = &src->clat_stat[src_ddir];
		plat = src->io_u_plat[ZUB_CLAT][src_ddir];
	}
	if (!stat->samples)
		return 0;
	return clat_prio_stat_add_samples(dst, dst_ddir, src->ioprio, stat, plat);
}

void init_thread_stat_min_vals(struct thread_stat *ts)
{
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		ts->clat_stat[d].min_val = no_min_val;
		ts->slat_stat[d].min_val = no_min_val;
		ts->lat_stat[d].min_val = no_min_val;
		ts->bw_stat[d].min_val = no_min_val;
		ts->iops_stat[d].min_val = no_min_val;
	}
	ts->sync_stat.min_val = no_min_val;
}

void init_thread_stat(struct thread_stat *ts)
{
	// Also wipes the priority array pointers without freeing them, so a used record needs
	// free_clat_prio_stats first.
	memset(ts, 0, sizeof(*ts));
	init_thread_stat_min_vals(ts);
	ts->groupid = ~0U;
}

void init_group_run_stat(struct group_run_stats *gs)
{
	memset(gs, 0, sizeof(*gs));
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		gs->min_run[d] = ~0ULL;
		gs->min_bw[d] = ~0ULL;
	}
}

void sum_stat(struct io_stat *dst, const struct io_stat *src, bool pure_sum)
{
	if (!src->samples)
		return;

	/* Bandwidth of several jobs adds up; their latencies pool. */
	if (pure_sum) {
		// An empty dst is overwritten, not added to: its minimum is still all ones, and adding 5
		// to that would wrap to 4.
		if (!dst->samples) {
			*dst = *src;
			return;
		}
		dst->max_val += src->max_val;
		dst->min_val += src->min_val;
		dst->samples += src->samples;
		dst->mean.f += src->mean.f;
		dst->S.f += src->S.f;
		return;
	}

	if (src->min_val < dst->min_val)
		dst->min_val = src->min_val;
	if (src->max_val > dst->max_val)
		dst->max_val = src->max_val;

	if (!dst->samples) {
		dst->mean.f = src->mean.f;
		dst->S.f = src->S.f;
	} else {
		// Pools two sets without their samples. Two values of 10 and two of 20 have means 10 and
		// 20 and S of 0; the result is mean 15 and S = 2 * 2 * 100 / 4 = 100. delta needs dst's
		// old mean, and samples may grow only afterwards.
		uint64_t n1 = dst->samples, n2 = src->samples, n = n1 + n2;
		double delta = src->mean.f - dst->mean.f;

		dst->mean.f = ((double) n2 * src->mean.f + (double) n1 * dst->mean.f) / (double) n;
		dst->S.f = (double) (n1 * n2) * (delta * delta) / (double) n + (src->S.f + dst->S.f);
	}
	dst->samples += src->samples;
}

void sum_thread_stats(struct thread_stat *dst, const struct thread_stat *src)
{
	// The destination's mode decides, so it must be set before the call. Names, settings and block
	// entries of dst are left alone.
	bool mixed = dst->unified_rw_rep == UNIFIED_MIXED;

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		int t = mixed ? DDIR_READ : d;

		sum_stat(&dst->clat_stat[t], &src->clat_stat[d], false);
		sum_stat(&dst->slat_stat[t], &src->slat_stat[d], false);
		sum_stat(&dst->lat_stat[t], &src->lat_stat[d], false);
		sum_stat(&dst->bw_stat[t], &src->bw_stat[d], true);
		sum_stat(&dst->iops_stat[t], &src->iops_stat[d], true);
		if (!dst->disable_prio_stat)
			sum_clat_prio_stats(dst, src, t, d);

		dst->io_bytes[t] += src->io_bytes[d];
		// Runtime keeps the longest value instead of adding up.
		if (dst->runtime[t] < src->runtime[d])
			dst->runtime[t] = src->runtime[d];
	}

	sum_stat(&dst->sync_stat, &src->sync_stat, false);
	dst->usr_time += src->usr_time;
	dst->sys_time += src->sys_time;
	dst->ctx += src->ctx;
	dst->majf += src->majf;
	dst->minf += src->minf;

	sum_array(dst->io_u_map, src->io_u_map, ZUB_IO_U_MAP_NR);
	sum_array(dst->io_u_submit, src->io_u_submit, ZUB_IO_U_MAP_NR);
	sum_array(dst->io_u_complete, src->io_u_complete, ZUB_IO_U_MAP_NR);
	sum_array(dst->io_u_lat_n, src->io_u_lat_n, ZUB_IO_U_LAT_N_NR);
	sum_array(dst->io_u_lat_u, src->io_u_lat_u, ZUB_IO_U_LAT_U_NR);
	sum_array(dst->io_u_lat_m, src->io_u_lat_m, ZUB_IO_U_LAT_M_NR);

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		int t = mixed ? DDIR_READ : d;

		dst->total_io_u[t] += src->total_io_u[d];
		dst->short_io_u[t] += src->short_io_u[d];
		dst->drop_io_u[t] += src->drop_io_u[d];
	}
	// Sync operations keep their own counter even when the directions are folded into read.
	dst->total_io_u[DDIR_SYNC] += src->total_io_u[DDIR_SYNC];

	for (int k = 0; k < ZUB_LAT_CNT; k++)
		for (int d = 0; d < ZUB_STAT_DDIRS; d++)
			sum_array(dst->io_u_plat[k][mixed ? DDIR_READ : d], src->io_u_plat[k][d],
				  ZUB_IO_U_PLAT_NR);
	sum_array(dst->io_u_sync_plat, src->io_u_sync_plat, ZUB_IO_U_PLAT_NR);

	dst->total_submit += src->total_submit;
	dst->total_complete += src->total_complete;
	dst->total_run_time += src->total_run_time;
	dst->cachehit += src->cachehit;
	dst->cachemiss += src->cachemiss;
	if (src->count_zone_resets) {
		dst->count_zone_resets = 1;
		dst->nr_zone_resets += src->nr_zone_resets;
	}
}

void sum_group_stats(struct group_run_stats *dst, const struct group_run_stats *src)
{
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (dst->max_run[d] < src->max_run[d])
			dst->max_run[d] = src->max_run[d];
		// The all-ones start from init_group_run_stat gives way to the first smaller value; a
		// minimum of 0 cannot go lower and stays.
		if (dst->min_run[d] && dst->min_run[d] > src->min_run[d])
			dst->min_run[d] = src->min_run[d];
		if (dst->max_bw[d] < src->max_bw[d])
			dst->max_bw[d] = src->max_bw[d];
		if (dst->min_bw[d] && dst->min_bw[d] > src->min_bw[d])
			dst->min_bw[d] = src->min_bw[d];
		dst->iobytes[d] += src->iobytes[d];
		dst->agg[d] += src->agg[d];
	}

	// For the display settings, the first non-zero value wins.
	if (!dst->kb_base)
		dst->kb_base = src->kb_base;
	if (!dst->unit_base)
		dst->unit_base = src->unit_base;
	if (!dst->sig_figs)
		dst->sig_figs = src->sig_figs;
}

struct thread_stat *gen_mixed_ddir_stats_from_ts(const struct thread_stat *ts)
{
	struct thread_stat *mixed;

	mixed = static_cast<struct thread_stat *>(malloc(sizeof(*mixed)));
	if (!mixed) {
		log_err("zub: failed to allocate local thread stat\n");
		return nullptr;
	}

	init_thread_stat(mixed);
	// Set after init_thread_stat, which zeroes it, and before the sum, which would otherwise keep
	// the directions apart.
	mixed->unified_rw_rep = UNIFIED_MIXED;
	mixed->clat_percentiles = ts->clat_percentiles;
	mixed->lat_percentiles = ts->lat_percentiles;
	mixed->slat_percentiles = ts->slat_percentiles;
	mixed->percentile_precision = ts->percentile_precision;
	memcpy(mixed->percentile_list, ts->percentile_list, sizeof(ts->percentile_list));
	mixed->sig_figs = ts->sig_figs;

	sum_thread_stats(mixed, ts);
	return mixed;
}

void update_rusage_stat(struct thread_data *td)
{
	struct thread_stat *ts = &td->ts;
	const struct rusage *s = &td->ru_start, *e = &td->ru_end;

	/* A failed reading would count everything since zero as this period's. */
	if (zub_getrusage(&td->ru_end))
		return;

	ts->usr_time += mtime_since_tv(&s->ru_utime, &e->ru_utime);
	ts->sys_time += mtime_since_tv(&s->ru_stime, &e->ru_stime);
	ts->ctx += (e->ru_nvcsw + e->ru_nivcsw) - (s->ru_nvcsw + s->ru_nivcsw);
	ts->minf += e->ru_minflt - s->ru_minflt;
	ts->majf += e->ru_majflt - s->ru_majflt;

	// The next call counts from here, so repeated calls do not count usage twice. After a failed
	// reading the start stays put, and the next successful one covers both periods.
	td->ru_start = td->ru_end;
}

void clear_rusage_stat(struct thread_data *td)
{
	struct thread_stat *ts = &td->ts;

	zub_getrusage(&td->ru_start);
	ts->usr_time = 0;
	ts->sys_time = 0;
	ts->ctx = 0;
	ts->minf = 0;
	ts->majf = 0;
}

uint32_t *__io_u_block_info(struct thread_data *td, uint64_t offset, uint64_t file_offset)
{
	// One entry per trim-sized block: with 4096-byte trims, offset 12288 in a file starting at
	// 4096 gives entry 2. offset must not lie below file_offset, as the unsigned difference would
	// wrap.
	uint64_t idx = (offset - file_offset) / td->o.bs[DDIR_TRIM];

	zub_assert(idx < td->ts.nr_block_infos);
	return &td->ts.block_infos[idx];
}

/* Never-written blocks first, then live ones, then failed ones. */
static int block_state_category(unsigned int state)
{
	switch (state) {
	case BLOCK_STATE_UNINIT:
		return 0;
	case BLOCK_STATE_TRIMMED:
	case BLOCK_STATE_WRITTEN:
		return 1;
	case BLOCK_STATE_TRIM_FAILURE:
	case BLOCK_STATE_WRITE_FAILURE:
		return 2;
	}
	// Three state bits can also hold 5 to 7, which no case above takes; the assert is there for
	// those.
	zub_assert(state <= BLOCK_STATE_WRITE_FAILURE);
	return 0;
}

static int compare_block_infos(const void *a, const void *b)
{
	uint32_t ia = *static_cast<const uint32_t *>(a);
	uint32_t ib = *static_cast<const uint32_t *>(b);
	unsigned int sa = BLOCK_INFO_STATE(ia), sb = BLOCK_INFO_STATE(ib);
	int ca = block_state_category(sa), cb = block_state_category(sb);

	// Category comes before trim count so that calc_block_percentiles finds all never-written
	// blocks at the front; the state only breaks ties.
	if (ca != cb)
		return ca < cb ? -1 : 1;
	if (BLOCK_INFO_TRIMS(ia) != BLOCK_INFO_TRIMS(ib))
		return BLOCK_INFO_TRIMS(ia) < BLOCK_INFO_TRIMS(ib) ? -1 : 1;
	if (sa != sb)
		return sa < sb ? -1 : 1;
	return 0;
}

unsigned int calc_block_percentiles(unsigned long long nr_block_infos, uint32_t *block_infos,
				    zub_fp64_t *plist, unsigned int **percentiles,
				    unsigned int *types)
{
	unsigned long long nr = nr_block_infos, u = 0;
	unsigned int len, i;
	unsigned int *ovals;

	*percentiles = nullptr;

	if (nr > 1)
		qsort(block_infos, nr, sizeof(block_infos[0]), compare_block_infos);

	// Counted before the early returns, so types is valid even when no percentiles come back.
	memset(types, 0, BLOCK_STATE_COUNT * sizeof(types[0]));
	for (unsigned long long b = 0; b < nr; b++) {
		unsigned int state = BLOCK_INFO_STATE(block_infos[b]);

		zub_assert(state <= BLOCK_STATE_WRITE_FAILURE);
		types[state]++;
	}

	len = plist_prepare(plist);
	if (!len)
		return 0;

	// Never-written blocks are left out of the percentiles; u becomes the index of the first block
	// that counts.
	while (u < nr && BLOCK_INFO_STATE(block_infos[u]) == BLOCK_STATE_UNINIT)
		u++;
	if (u == nr)
		return 0;

	ovals = static_cast<unsigned int *>(malloc(len * sizeof(*ovals)));
	if (!ovals)
		return 0;

	for (i = 0; i < len; i++) {
		// Position among the counted blocks, moved past the skipped ones. With 110 entries, 10 of
		// them never written, 50 gives 60, while 100 gives 110 and is brought back to the last
		// entry, 109. Limiting comes before the conversion because casting an out-of-range double
		// to an integer is undefined.
		double pos = (double) (nr - u) * 0.01 * plist[i].f + (double) u;
		unsigned long long idx;

		/* The comparisons also catch a NaN from a peer's list. */
		if (!(pos >= (double) u))
			idx = u;
		else if (pos >= (double) nr)
			idx = nr - 1;
		else
			idx = (unsigned long long) pos;
		ovals[i] = BLOCK_INFO_TRIMS(block_infos[idx]);
	}

	*percentiles = ovals;
	return len;
}
