#ifndef ZUB_STAT_H
#define ZUB_STAT_H

/*
 * Running statistics, latency histograms and the result records of a job
 * and of a reporting group. thread_stat and group_run_stats travel to a
 * client as they are, so their layouts are fixed to the byte; the job
 * record includes this header, which therefore depends on nothing of it.
 */
#include <cstddef>
#include <cstdint>
#include "compiler.h"
#include "lib/flist.h"
#include "parse.h"

struct thread_data;

/* Directions with statistics of their own: read, write, trim. */
#define ZUB_STAT_DDIRS		3
/* The same plus the sync-type operations, for the issued-unit counters. */
#define ZUB_STAT_DDIRS_SYNC	4

/* Latency kinds of the histograms. */
enum zub_lat {
	ZUB_SLAT = 0,
	ZUB_CLAT = 1,
	ZUB_LAT = 2,
	ZUB_LAT_CNT = 3,
};

/* unified_rw_rep values. */
enum {
	UNIFIED_SPLIT = 0,
	UNIFIED_MIXED = 1,
	UNIFIED_BOTH = 2,
};

/*
 * Latency histogram: 29 groups of 64 buckets over nanoseconds. Groups 0 and
 * 1 hold the values 0-127 exactly; every later group covers one power of
 * two with 64 buckets, so a bucket is at most 1/64 of its value wide.
 */
#define ZUB_IO_U_PLAT_BITS	6
#define ZUB_IO_U_PLAT_VAL	(1U << ZUB_IO_U_PLAT_BITS)
#define ZUB_IO_U_PLAT_GROUP_NR	29
#define ZUB_IO_U_PLAT_NR	(ZUB_IO_U_PLAT_GROUP_NR * ZUB_IO_U_PLAT_VAL)

#define ZUB_IO_U_MAP_NR		7
#define ZUB_IO_U_LAT_N_NR	10
#define ZUB_IO_U_LAT_U_NR	10
#define ZUB_IO_U_LAT_M_NR	12
#define ZUB_STAT_PLIST_LEN	20

#define ZUB_JOBNAME_SIZE	128
#define ZUB_VERROR_SIZE		128
#define ZUB_JOBDESC_SIZE	256

#define MAX_NR_BLOCK_INFOS	8192

/* Bucket of a latency: a highest-set-bit, a shift and a mask, as it runs per I/O. */
static inline unsigned int plat_val_to_idx(uint64_t val)
{
	if (val < 2 * ZUB_IO_U_PLAT_VAL)
		return (unsigned int) val;

	unsigned int msb = 63 - __builtin_clzll(val);
	unsigned int error_bits = msb - ZUB_IO_U_PLAT_BITS;
	unsigned int idx = ((error_bits + 1) << ZUB_IO_U_PLAT_BITS) +
			   (unsigned int) ((val >> error_bits) & (ZUB_IO_U_PLAT_VAL - 1));

	return idx < ZUB_IO_U_PLAT_NR ? idx : ZUB_IO_U_PLAT_NR - 1;
}

/* The midpoint of a bucket's range, for percentiles. */
uint64_t plat_idx_to_val(unsigned int idx);

/* One running statistic (Welford); latencies in nanoseconds. */
struct io_stat {
	uint64_t max_val;
	uint64_t min_val;
	uint64_t samples;
	zub_fp64_t mean;
	zub_fp64_t S;
};
static_assert(sizeof(struct io_stat) == 56, "io_stat is part of the wire records");

/* Completion (or total) latency of one I/O priority value. */
struct clat_prio_stat {
	uint64_t io_u_plat[ZUB_IO_U_PLAT_NR];
	struct io_stat clat_stat;
	uint32_t ioprio;	/* class bits 13-15, hint bits 3-12, level bits 0-2 */
	uint32_t pad;
};
static_assert(sizeof(struct clat_prio_stat) == 14912, "clat_prio_stat is appended to TS payloads");

/* One histogram snapshot of a histogram log. */
struct io_u_plat_entry {
	struct flist_head list;
	uint64_t io_u_plat[ZUB_IO_U_PLAT_NR];
};

/* Block lifetime entries: state in the top 3 bits, trim count below. */
enum block_info_state {
	BLOCK_STATE_UNINIT = 0,
	BLOCK_STATE_TRIMMED = 1,
	BLOCK_STATE_WRITTEN = 2,
	BLOCK_STATE_TRIM_FAILURE = 3,
	BLOCK_STATE_WRITE_FAILURE = 4,
	BLOCK_STATE_COUNT = 5,
};

#define BLOCK_INFO_STATE_SHIFT	29
#define BLOCK_INFO_TRIMS_MASK	((1U << BLOCK_INFO_STATE_SHIFT) - 1)
#define BLOCK_INFO_STATE(info)	((info) >> BLOCK_INFO_STATE_SHIFT)
#define BLOCK_INFO_TRIMS(info)	((info) & BLOCK_INFO_TRIMS_MASK)
#define BLOCK_INFO(state, trims) \
	(((uint32_t) (state) << BLOCK_INFO_STATE_SHIFT) | ((trims) & BLOCK_INFO_TRIMS_MASK))

extern const char *const block_state_names[BLOCK_STATE_COUNT];

/*
 * Everything measured for one job or reporting group. Packed, with explicit
 * pads: 4 bytes before sync_stat put every statistic and histogram on an
 * 8-byte boundary and 4 at the end make the record 183904 bytes, where the
 * statistics message places group_run_stats.
 */
struct zub_packed __attribute__((aligned(8))) thread_stat {
	char name[ZUB_JOBNAME_SIZE];
	char verror[ZUB_VERROR_SIZE];
	uint32_t error;
	uint32_t thread_number;
	uint32_t groupid;
	uint64_t job_start;
	uint32_t pid;
	char description[ZUB_JOBDESC_SIZE];
	uint32_t members;
	uint32_t unified_rw_rep;
	uint32_t disable_prio_stat;
	uint32_t pad0;

	struct io_stat sync_stat;
	struct io_stat clat_stat[ZUB_STAT_DDIRS];
	struct io_stat slat_stat[ZUB_STAT_DDIRS];
	struct io_stat lat_stat[ZUB_STAT_DDIRS];
	struct io_stat bw_stat[ZUB_STAT_DDIRS];
	struct io_stat iops_stat[ZUB_STAT_DDIRS];

	uint64_t usr_time;
	uint64_t sys_time;
	uint64_t ctx;
	uint64_t minf;
	uint64_t majf;

	uint32_t clat_percentiles;
	uint32_t lat_percentiles;
	uint32_t slat_percentiles;
	uint32_t pad;
	uint64_t percentile_precision;
	zub_fp64_t percentile_list[ZUB_STAT_PLIST_LEN];

	uint64_t io_u_map[ZUB_IO_U_MAP_NR];
	uint64_t io_u_submit[ZUB_IO_U_MAP_NR];
	uint64_t io_u_complete[ZUB_IO_U_MAP_NR];
	uint64_t io_u_lat_n[ZUB_IO_U_LAT_N_NR];
	uint64_t io_u_lat_u[ZUB_IO_U_LAT_U_NR];
	uint64_t io_u_lat_m[ZUB_IO_U_LAT_M_NR];
	uint64_t io_u_plat[ZUB_LAT_CNT][ZUB_STAT_DDIRS][ZUB_IO_U_PLAT_NR];
	uint64_t io_u_sync_plat[ZUB_IO_U_PLAT_NR];

	uint64_t total_io_u[ZUB_STAT_DDIRS_SYNC];
	uint64_t short_io_u[ZUB_STAT_DDIRS];
	uint64_t drop_io_u[ZUB_STAT_DDIRS];
	uint64_t total_submit;
	uint64_t total_complete;

	uint64_t io_bytes[ZUB_STAT_DDIRS];
	uint64_t runtime[ZUB_STAT_DDIRS];
	uint64_t total_run_time;

	union {
		uint16_t continue_on_error;
		uint32_t pad2;
	};
	int32_t first_error;
	uint64_t total_err_count;

	uint64_t nr_block_infos;
	uint32_t block_infos[MAX_NR_BLOCK_INFOS];

	uint32_t kb_base;
	uint32_t unit_base;

	uint64_t nr_zone_resets;
	uint16_t count_zone_resets;
	uint16_t pad3;

	uint32_t latency_depth;
	uint64_t latency_target;
	zub_fp64_t latency_percentile;
	uint64_t latency_window;

	uint32_t sig_figs;

	uint64_t ss_dur;
	uint32_t ss_state;
	uint32_t ss_head;
	zub_fp64_t ss_limit;
	zub_fp64_t ss_slope;
	zub_fp64_t ss_deviation;
	zub_fp64_t ss_criterion;

	uint32_t ioprio;

	/* On the wire these slots carry payload offsets in place of addresses. */
	union {
		uint64_t *ss_iops_data;
		uint64_t pad4;
	};
	union {
		uint64_t *ss_bw_data;
		uint64_t pad5;
	};
	union {
		uint64_t *ss_lat_data;
		uint64_t pad5b;
	};
	union {
		struct clat_prio_stat *clat_prio[ZUB_STAT_DDIRS];
		uint64_t pad6[ZUB_STAT_DDIRS];
	};
	uint32_t nr_clat_prio[ZUB_STAT_DDIRS];

	uint64_t cachehit;
	uint64_t cachemiss;
	uint32_t pad7;
};

static_assert(sizeof(struct thread_stat) == 183904, "group_run_stats follows at 183904 on the wire");
static_assert(offsetof(struct thread_stat, sync_stat) == 552);
static_assert(offsetof(struct thread_stat, percentile_list) == 1512);
static_assert(offsetof(struct thread_stat, io_u_plat) == 2256);
static_assert(offsetof(struct thread_stat, total_io_u) == 150736);
static_assert(offsetof(struct thread_stat, block_infos) == 150912);
static_assert(offsetof(struct thread_stat, ss_iops_data) == 183824);
static_assert(offsetof(struct thread_stat, clat_prio) == 183848);
static_assert(offsetof(struct thread_stat, cachemiss) == 183892);

/* Run-time and bandwidth ranges of one reporting group; the GS payload as it is. */
struct zub_packed group_run_stats {
	uint64_t max_run[ZUB_STAT_DDIRS];
	uint64_t min_run[ZUB_STAT_DDIRS];
	uint64_t max_bw[ZUB_STAT_DDIRS];
	uint64_t min_bw[ZUB_STAT_DDIRS];
	uint64_t iobytes[ZUB_STAT_DDIRS];
	uint64_t agg[ZUB_STAT_DDIRS];
	uint32_t kb_base;
	uint32_t unit_base;
	uint32_t sig_figs;
	uint32_t groupid;
	uint32_t unified_rw_rep;
};
static_assert(sizeof(struct group_run_stats) == 164, "GS payload size");

/* Welford's step: one value into a running statistic. Runs per I/O. */
static inline void add_stat_sample(struct io_stat *is, uint64_t data)
{
	double val = (double) data;
	double delta;

	if (data > is->max_val)
		is->max_val = data;
	if (data < is->min_val)
		is->min_val = data;

	delta = val - is->mean.f;
	if (delta) {
		is->mean.f += delta / (double) (is->samples + 1);
		is->S.f += delta * (val - is->mean.f);
	}
	is->samples++;
}

/*
 * The statistics and histograms one latency sample updates, without its
 * log lines or the lock: all of the update for a job that keeps no per-unit
 * logs and whose units only its own thread completes. The entry points
 * below add the rest around these.
 */
static inline void clat_sample_stats(struct thread_stat *ts, int ddir, uint64_t nsec,
				     unsigned int prio_index)
{
	struct clat_prio_stat *prio = ts->lat_percentiles ? nullptr : ts->clat_prio[ddir];

	add_stat_sample(&ts->clat_stat[ddir], nsec);
	if (prio)
		add_stat_sample(&prio[prio_index].clat_stat, nsec);
	if (ts->clat_percentiles) {
		unsigned int idx = plat_val_to_idx(nsec);

		ts->io_u_plat[ZUB_CLAT][ddir][idx]++;
		if (prio)
			prio[prio_index].io_u_plat[idx]++;
	}
}

static inline void slat_sample_stats(struct thread_stat *ts, int ddir, uint64_t nsec)
{
	add_stat_sample(&ts->slat_stat[ddir], nsec);
	if (ts->slat_percentiles)
		ts->io_u_plat[ZUB_SLAT][ddir][plat_val_to_idx(nsec)]++;
}

static inline void lat_sample_stats(struct thread_stat *ts, int ddir, uint64_t nsec,
				    unsigned int prio_index)
{
	add_stat_sample(&ts->lat_stat[ddir], nsec);
	if (ts->lat_percentiles) {
		unsigned int idx = plat_val_to_idx(nsec);
		struct clat_prio_stat *prio = ts->clat_prio[ddir];

		ts->io_u_plat[ZUB_LAT][ddir][idx]++;
		if (prio) {
			prio[prio_index].io_u_plat[idx]++;
			add_stat_sample(&prio[prio_index].clat_stat, nsec);
		}
	}
}

/*
 * What a latency sample takes from its I/O unit; a sample without a unit
 * passes null, which reads as all zero.
 */
struct stat_unit_info {
	uint64_t offset;
	uint64_t issue_ns;	/* from the job's epoch to the unit's issue_time */
	uint32_t ioprio;
	uint16_t clat_prio_index;
};

/*
 * Per-I/O sample entry points over the unit's values; the unit-taking forms
 * of the completion path read the unit and call these. ddir is read, write
 * or trim for the clat form; the slat and lat forms ignore any other.
 */
void __add_clat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		       const struct stat_unit_info *unit);
void log_hist_snapshot(struct thread_data *td, struct io_log *log, int ddir, uint64_t bs,
		       const struct stat_unit_info *unit, uint64_t now);
void __add_slat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		       const struct stat_unit_info *unit);
void __add_lat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		      const struct stat_unit_info *unit);
void add_sync_clat_sample(struct thread_stat *ts, uint64_t nsec);

/* The same over a unit (null for clat and lat when there is none). */
void add_clat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		     const struct io_u *io_u);
void add_slat_sample(struct thread_data *td, const struct io_u *io_u);
void add_lat_sample(struct thread_data *td, int ddir, uint64_t nsec, uint64_t bs,
		    const struct io_u *io_u);

/*
 * Per-unit bandwidth and IOPS samples, taken when the job's log records every
 * unit, and the deferred growth of the job's logs (src/iolog.cpp).
 */
bool bw_log_per_unit(const struct thread_data *td);
bool iops_log_per_unit(const struct thread_data *td);
void add_bw_sample(struct thread_data *td, struct io_u *io_u, unsigned int bytes,
		   unsigned long long spent);
void add_iops_sample(struct thread_data *td, struct io_u *io_u, unsigned int bytes);
void regrow_logs(struct thread_data *td);

/*
 * Percentile values of a histogram that stands for nr samples. Gives the
 * number of values (plist is sorted in place) and a new array of them in
 * *output, which the caller frees; *maxv and *minv get their range.
 */
unsigned int calc_clat_percentiles(const uint64_t *io_u_plat, unsigned long long nr,
				   zub_fp64_t *plist, unsigned long long **output,
				   unsigned long long *maxv, unsigned long long *minv);
/* qsort order of zub_fp64_t values by their double member, ascending. */
int double_cmp(const void *a, const void *b);

/* Per-priority records (shared memory): 0, or 1 when the pool is exhausted. */
int alloc_clat_prio_stat_ddir(struct thread_stat *ts, int ddir, unsigned int nr_prios);
void free_clat_prio_stats(struct thread_stat *ts);
int clat_prio_stat_add_samples(struct thread_stat *dst, int dst_ddir, uint32_t ioprio,
			       const struct io_stat *stat, const uint64_t *io_u_plat);
int sum_clat_prio_stats(struct thread_stat *dst, const struct thread_stat *src,
			int dst_ddir, int src_ddir);

void init_thread_stat(struct thread_stat *ts);
void init_thread_stat_min_vals(struct thread_stat *ts);
void init_group_run_stat(struct group_run_stats *gs);

/* Merges src into dst: statistically, or with pure_sum field by field. */
void sum_stat(struct io_stat *dst, const struct io_stat *src, bool pure_sum);
void sum_thread_stats(struct thread_stat *dst, const struct thread_stat *src);
void sum_group_stats(struct group_run_stats *dst, const struct group_run_stats *src);
/*
 * A private record with every direction folded into read, or null when out
 * of memory; the caller frees its priority arrays (free_clat_prio_stats),
 * then the record (free).
 */
struct thread_stat *gen_mixed_ddir_stats_from_ts(const struct thread_stat *ts);

void update_rusage_stat(struct thread_data *td);
void clear_rusage_stat(struct thread_data *td);

/* The block entry of a unit at offset in a file starting at file_offset. */
uint32_t *__io_u_block_info(struct thread_data *td, uint64_t offset, uint64_t file_offset);
/*
 * Trim-count percentiles of the block entries (sorted in place): the number
 * of values and a new array of them in *percentiles (caller frees); the
 * count of entries per state in types[BLOCK_STATE_COUNT].
 */
unsigned int calc_block_percentiles(unsigned long long nr_block_infos, uint32_t *block_infos,
				    zub_fp64_t *plist, unsigned int **percentiles,
				    unsigned int *types);

/* ---- reports ---- */

struct buf_output;
struct json_object;
struct flist_head;
struct zub_sem;

/* Held by interim reports; a job takes it between I/O passes. */
extern struct zub_sem *stat_sem;
/* Set once the status-dump trigger file could not be removed. */
extern bool status_file_disabled;

/*
 * Report text goes to out, or straight to normal output when out is null.
 * Records are read only; percentile lists are sorted in private copies.
 */
void display_lat(const char *name, unsigned long long min, unsigned long long max,
		 double mean, double dev, struct buf_output *out);
void show_clat_percentiles(const uint64_t *io_u_plat, unsigned long long nr,
			   const zub_fp64_t *plist, unsigned int precision,
			   const char *pre, struct buf_output *out);
void show_ddir_status(const struct group_run_stats *rs, const struct thread_stat *ts,
		      int ddir, struct buf_output *out);
void show_thread_status_normal(const struct thread_stat *ts, const struct group_run_stats *rs,
			       struct buf_output *out);
void show_group_stats(const struct group_run_stats *rs, struct buf_output *out);

/* ver is 2 to 5; the callers check it. */
void show_ddir_status_terse(const struct thread_stat *ts, const struct group_run_stats *rs,
			    int ddir, int ver, struct buf_output *out);
void show_thread_status_terse_all(const struct thread_stat *ts,
				  const struct group_run_stats *rs, int ver,
				  struct buf_output *out);

/* rs may be null; opt_list (print_option entries) may be null or empty. */
struct json_object *show_thread_status_json(const struct thread_stat *ts,
					    const struct group_run_stats *rs,
					    const struct flist_head *opt_list);
void add_ddir_status_json(const struct thread_stat *ts, const struct group_run_stats *rs,
			  int ddir, struct json_object *parent);
struct json_object *add_ddir_lat_json(const struct thread_stat *ts, bool percentiles,
				      const struct io_stat *lat_stat, const uint64_t *io_u_plat);

/*
 * One record in every selected format (terse, normal into out); gives its
 * JSON job object when JSON is selected, else null.
 */
struct json_object *show_thread_status(const struct thread_stat *ts,
				       const struct group_run_stats *rs,
				       const struct flist_head *opt_list, struct buf_output *out);

/* The report over all jobs; also the body of the interim report. */
void __show_run_stats(void);
/* Interim report while jobs run, under stat_sem; gives 0. */
int __show_running_run_stats(void);
/* Asks the helper thread for an interim report (SIGUSR1). */
void show_running_run_stats(void);
/* Interim report when the status-dump trigger file was there. */
void check_for_running_stats(void);
/* 1 when the trigger file was there (and was removed or could not be), else 0. */
int check_status_file(void);
/* An empty statistic: no samples, no minimum yet. */
void reset_io_stat(struct io_stat *is);
void reset_io_stats(struct thread_data *td);
void stat_init(void);
void stat_exit(void);

/* Progress line (more in eta.h): marks job thr_number (0-based) pending. */
void print_status_init(int thr_number);
/* The helper thread's step: prints the progress line when due. */
void print_thread_status(void);

#endif
