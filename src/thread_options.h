#ifndef ZUB_THREAD_OPTIONS_H
#define ZUB_THREAD_OPTIONS_H

/*
 * One job's settings. The field order is fixed: the network form of the
 * record maps onto it field by field.
 */
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <sched.h>
#include "gettime.h"
#include "lib/pattern.h"
#include "parse.h"

#define ZUB_OPTIONS_MAGIC	0x4f50544e
#define ZUB_MAX_OPTS		512
#define BSSPLIT_MAX		64
#define ZONESPLIT_MAX		256
#define ZUB_IO_U_LIST_MAX_LEN	20
#define PAT_FMT_MAX		8
#define ZUB_DP_MAX_IDS		128

typedef cpu_set_t os_cpu_mask_t;

/*
 * The stored values of the choice options that the code tests, one enum per
 * option, named after the option. The option table stores these names and
 * every reader compares with them. The network form of the record carries
 * the values as plain numbers (and the verify header keeps the method on
 * the medium), so each value is pinned by a static_assert at the end of
 * this file: a new value is added, an old one never renumbered.
 */

/* `io_submit_mode` */
enum {
	IO_MODE_INLINE	= 0,
	IO_MODE_OFFLOAD	= 1,
};

/* `rw`: direction bits, and the mixes the option names */
enum td_ddir {
	TD_DDIR_READ		= 1 << 0,
	TD_DDIR_WRITE		= 1 << 1,
	TD_DDIR_RAND		= 1 << 2,
	TD_DDIR_TRIM		= 1 << 3,
	TD_DDIR_RW		= TD_DDIR_READ | TD_DDIR_WRITE,
	TD_DDIR_RANDREAD	= TD_DDIR_READ | TD_DDIR_RAND,
	TD_DDIR_RANDWRITE	= TD_DDIR_WRITE | TD_DDIR_RAND,
	TD_DDIR_RANDRW		= TD_DDIR_RW | TD_DDIR_RAND,
	TD_DDIR_RANDTRIM	= TD_DDIR_TRIM | TD_DDIR_RAND,
	TD_DDIR_TRIMWRITE	= TD_DDIR_TRIM | TD_DDIR_WRITE,
	TD_DDIR_RANDTRIMWRITE	= TD_DDIR_RANDTRIM | TD_DDIR_WRITE,
};

/* `rw_sequencer` */
enum zub_rw_seq {
	RW_SEQ_SEQ	= 0,
	RW_SEQ_IDENT	= 1,
};

/* `lockfile` */
enum file_lock_mode {
	FILE_LOCK_NONE		= 0,
	FILE_LOCK_EXCLUSIVE	= 1,
	FILE_LOCK_READWRITE	= 2,
};

/* `zonemode`; "not specified" is the record's zero, never a choice */
enum zub_zone_mode {
	ZONE_MODE_NOT_SPECIFIED	= 0,
	ZONE_MODE_NONE		= 1,
	ZONE_MODE_STRIDED	= 2,
	ZONE_MODE_ZBD		= 3,
};

/* `mem` */
enum zub_memtype {
	MEM_MALLOC	= 0,
	MEM_SHM		= 1,
	MEM_SHMHUGE	= 2,
	MEM_MMAP	= 3,
	MEM_MMAPHUGE	= 4,
	MEM_MMAPSHARED	= 5,
};

/* `fallocate` */
enum zub_fallocate_mode {
	ZUB_FALLOCATE_NONE	= 1,
	ZUB_FALLOCATE_POSIX	= 2,
	ZUB_FALLOCATE_KEEP_SIZE	= 3,
	ZUB_FALLOCATE_NATIVE	= 4,
	ZUB_FALLOCATE_TRUNCATE	= 5,
};

/* `random_generator` */
enum zub_random_generator {
	ZUB_RAND_GEN_TAUSWORTHE		= 0,
	ZUB_RAND_GEN_LFSR		= 1,
	ZUB_RAND_GEN_TAUSWORTHE64	= 2,
};

/* `random_distribution` */
enum {
	ZUB_RAND_DIST_RANDOM	= 0,
	ZUB_RAND_DIST_ZIPF	= 1,
	ZUB_RAND_DIST_PARETO	= 2,
	ZUB_RAND_DIST_GAUSS	= 3,
	ZUB_RAND_DIST_ZONED	= 4,
	ZUB_RAND_DIST_ZONED_ABS	= 5,
};

/* `file_service_type`: the skewed kinds carry the non-uniform bit */
enum {
	ZUB_FSERVICE_RANDOM	= 1,
	ZUB_FSERVICE_RR		= 2,
	ZUB_FSERVICE_SEQ	= 3,
	__ZUB_FSERVICE_NONUNIFORM = 0x100,
	ZUB_FSERVICE_ZIPF	= __ZUB_FSERVICE_NONUNIFORM | 4,
	ZUB_FSERVICE_PARETO	= __ZUB_FSERVICE_NONUNIFORM | 5,
	ZUB_FSERVICE_GAUSS	= __ZUB_FSERVICE_NONUNIFORM | 6,
};
/* A skewed file choice draws among nrfiles << ZUB_FSERVICE_SHIFT ranges. */
#define ZUB_FSERVICE_SHIFT	10

/* `fadvise_hint`; F_ADV_TYPE advises by the job's own access pattern */
enum {
	F_ADV_NONE		= 0,
	F_ADV_TYPE		= 1,
	F_ADV_RANDOM		= 2,
	F_ADV_SEQUENTIAL	= 3,
	F_ADV_NOREUSE		= 4,
};

/* `cpus_allowed_policy` */
enum {
	ZUB_CPUS_SHARED	= 0,
	ZUB_CPUS_SPLIT	= 1,
};

/* `numa_mem_mode`, set by the `numa_mem_policy` callback */
enum {
	ZUB_MPOL_DEFAULT	= 0,
	ZUB_MPOL_PREFERRED	= 1,
	ZUB_MPOL_BIND		= 2,
	ZUB_MPOL_INTERLEAVE	= 3,
	ZUB_MPOL_LOCAL		= 4,
};

/* `thinktime_blocks_type`: what counts towards the next think time */
enum {
	THINKTIME_BLOCKS_TYPE_COMPLETE	= 0,
	THINKTIME_BLOCKS_TYPE_ISSUE	= 1,
};

/* `rate_process` */
enum {
	RATE_PROCESS_LINEAR	= 0,
	RATE_PROCESS_POISSON	= 1,
};

/* `dataplacement` */
enum {
	ZUB_DP_NONE	= 0,
	ZUB_DP_FDP	= 1,
	ZUB_DP_STREAMS	= 2,
};

/* `plid_select` */
enum {
	ZUB_DP_RANDOM	= 1,
	ZUB_DP_RR	= 2,
	ZUB_DP_SCHEME	= 3,
};

/* `verify`: the method, also the type byte of every verify header */
enum verify_type {
	VERIFY_NONE		= 0,
	VERIFY_HDR_ONLY		= 1,
	VERIFY_MD5		= 2,
	VERIFY_CRC64		= 3,
	VERIFY_CRC32		= 4,
	VERIFY_CRC32C		= 5,
	VERIFY_CRC32C_INTEL	= 6,
	VERIFY_CRC16		= 7,
	VERIFY_CRC7		= 8,
	VERIFY_SHA256		= 9,
	VERIFY_SHA512		= 10,
	VERIFY_SHA3_224		= 11,
	VERIFY_SHA3_256		= 12,
	VERIFY_SHA3_384		= 13,
	VERIFY_SHA3_512		= 14,
	VERIFY_XXHASH		= 15,
	VERIFY_SHA1		= 16,
	VERIFY_PATTERN		= 17,
	VERIFY_PATTERN_NO_HDR	= 18,
	VERIFY_NULL		= 19,
};

enum error_type_bit {
	ERROR_TYPE_READ_BIT	= 0,
	ERROR_TYPE_WRITE_BIT	= 1,
	ERROR_TYPE_VERIFY_BIT	= 2,
	ERROR_TYPE_CNT		= 3,
};

/* `continue_on_error`: a mask of the error classes above */
enum error_type {
	ERROR_TYPE_NONE		= 0,
	ERROR_TYPE_READ		= 1 << ERROR_TYPE_READ_BIT,
	ERROR_TYPE_WRITE	= 1 << ERROR_TYPE_WRITE_BIT,
	ERROR_TYPE_VERIFY	= 1 << ERROR_TYPE_VERIFY_BIT,
	ERROR_TYPE_ANY		= 0xffff,
};

struct bssplit {
	uint64_t bs;
	uint32_t perc;
};

struct zone_split {
	uint8_t access_perc;
	uint8_t size_perc;
	uint8_t pad[6];
	uint64_t size;
};
static_assert(sizeof(struct zone_split) == 16, "zone_split has no hidden padding");

struct thread_options {
	int32_t magic;
	uint64_t set_options[8];
	char *description;
	char *name;
	char *wait_for;
	char *directory;
	char *filename;
	char *filename_format;
	char *opendir;
	char *ioengine;
	char *ioengine_so_path;
	char *mmapfile;
	enum td_ddir td_ddir;	/* `rw` */
	uint32_t rw_seq;	/* `rw_sequencer`: RW_SEQ_* */
	uint32_t kb_base;
	uint32_t unit_base;	/* 0, N2S_BYTEPERSEC or N2S_BITPERSEC */
	uint32_t ddir_seq_nr;
	int64_t ddir_seq_add;
	uint32_t iodepth;
	uint32_t iodepth_low;
	uint32_t iodepth_batch;
	uint32_t iodepth_batch_complete_min;
	uint32_t iodepth_batch_complete_max;
	uint32_t serialize_overlap;
	uint32_t unique_filename;
	uint64_t size;
	uint64_t io_size;
	uint32_t size_percent;
	uint32_t size_nz;
	uint32_t io_size_percent;
	uint32_t io_size_nz;
	uint32_t fill_device;
	uint32_t file_append;
	uint64_t file_size_low;	/* `filesize` */
	uint64_t file_size_high;	/* `filesize` */
	uint64_t start_offset;	/* `offset` */
	uint64_t start_offset_align;	/* `offset_align` */
	uint32_t start_offset_nz;
	uint64_t bs[3];
	uint64_t ba[3];
	uint64_t min_bs[3];	/* `bsrange` */
	uint64_t max_bs[3];	/* `bsrange` */
	struct bssplit *bssplit[3];
	uint32_t bssplit_nr[3];
	int *ignore_error[3];
	uint32_t ignore_error_nr[3];	/* `ignore_error` */
	uint32_t error_dump;
	uint32_t nr_files;	/* `nrfiles` */
	uint32_t open_files;	/* `openfiles` */
	uint32_t filetype;	/* ZUB_TYPE_* (file.h), 0 = found out */
	enum file_lock_mode file_lock_mode;	/* `lockfile` */
	uint32_t odirect;	/* `buffered`, `direct` */
	uint32_t oatomic;	/* `atomic` */
	uint32_t invalidate_cache;	/* `invalidate` */
	uint32_t create_serialize;
	uint32_t create_fsync;
	uint32_t create_on_open;
	uint32_t create_only;
	uint32_t end_fsync;
	uint32_t end_syncfs;
	uint32_t pre_read;
	uint32_t sync_io;	/* `sync`: 0, O_SYNC or O_DSYNC */
	uint32_t write_hint;
	uint32_t verify;	/* enum verify_type */
	uint32_t do_verify;
	uint32_t verify_interval;
	uint32_t verify_offset;
	char *verify_pattern;
	uint32_t verify_pattern_bytes;
	uint32_t verify_pattern_interval;
	struct pattern_fmt verify_fmt[8];
	uint32_t verify_fmt_sz;
	uint32_t verify_fatal;
	uint32_t verify_dump;
	uint32_t verify_async;
	uint64_t verify_backlog;
	uint32_t verify_batch;	/* `verify_backlog_batch` */
	uint32_t experimental_verify;
	uint32_t verify_state;	/* `verify_state_load` */
	uint32_t verify_state_save;
	uint32_t verify_write_sequence;
	uint32_t verify_header_seed;
	uint32_t use_thread;	/* `thread` */
	uint32_t unlink;
	uint32_t unlink_each_loop;
	uint32_t do_disk_util;	/* `disk_util` */
	uint32_t override_sync;
	uint32_t rand_repeatable;	/* `randrepeat` */
	uint64_t rand_seed;	/* `randseed` */
	uint32_t log_avg_msec;
	uint32_t log_hist_msec;
	uint32_t log_hist_coarseness;
	uint32_t log_max;	/* `log_window_value`: IO_LOG_SAMPLE_* (iolog.h) */
	uint32_t log_offset;
	uint32_t log_gz;	/* `log_compression` */
	uint32_t log_gz_store;	/* `log_store_compressed` */
	uint32_t log_alternate_epoch;
	uint32_t log_alternate_epoch_clock_id;
	uint32_t norandommap;
	uint32_t softrandommap;
	uint32_t pcrandom;
	uint32_t pcr_num_regions;
	uint64_t pcr_cache_size;	/* `pcr_cs` */
	zub_fp64_t pcr_over_provisioning;	/* `pcr_op` */
	uint32_t bs_unaligned;
	uint32_t fsync_on_close;
	uint32_t bs_is_seq_rand;
	uint32_t verify_only;
	uint32_t random_distribution;	/* ZUB_RAND_DIST_* */
	uint32_t exitall_error;	/* `exitall_on_error` */
	struct zone_split *zone_split[3];
	uint32_t zone_split_nr[3];
	zub_fp64_t zipf_theta;
	zub_fp64_t pareto_h;
	zub_fp64_t gauss_dev;
	zub_fp64_t random_center;
	uint32_t random_generator;	/* enum zub_random_generator */
	uint32_t perc_rand[3];	/* `percentage_random` */
	uint32_t hugepage_size;	/* `hugepage-size` */
	uint64_t rw_min_bs;
	uint32_t fsync_blocks;	/* `fsync` */
	uint32_t fdatasync_blocks;	/* `fdatasync` */
	uint32_t barrier_blocks;	/* `write_barrier` */
	uint64_t start_delay;	/* `startdelay` */
	uint64_t start_delay_orig;
	uint64_t start_delay_high;	/* `startdelay` */
	uint64_t timeout;	/* `runtime` */
	uint64_t ramp_time;
	uint64_t ramp_size;
	uint32_t ss_state;	/* `steadystate`: ZUB_SS_* bits (options-cb.h) */
	zub_fp64_t ss_limit;
	uint64_t ss_dur;	/* `steadystate_duration` */
	uint64_t ss_ramp_time;	/* `steadystate_ramp_time` */
	uint64_t ss_check_interval;	/* `steadystate_check_interval` */
	uint32_t overwrite;
	uint32_t bw_avg_time;	/* `bwavgtime` */
	uint32_t iops_avg_time;	/* `iopsavgtime` */
	uint32_t loops;
	uint64_t zone_range;	/* `zonerange` */
	uint64_t zone_size;	/* `zonesize` */
	uint64_t zone_capacity;	/* `zonecapacity` */
	uint64_t zone_skip;	/* `zoneskip` */
	uint32_t zone_skip_nz;
	enum zub_zone_mode zone_mode;	/* `zonemode` */
	uint64_t lockmem;
	enum zub_memtype mem_type;	/* `mem` */
	uint32_t mem_align;	/* `iomem_align` */
	uint64_t max_latency[3];
	uint32_t exit_what;	/* TERMINATE_* (libzub.h) */
	uint32_t stonewall;
	uint32_t new_group;
	uint32_t numjobs;
	os_cpu_mask_t cpumask;	/* `cpus_allowed` */
	os_cpu_mask_t verify_cpumask;	/* `verify_async_cpus` */
	os_cpu_mask_t log_gz_cpumask;	/* `log_compression_cpus` */
	uint32_t cpus_allowed_policy;	/* ZUB_CPUS_* */
	char *numa_cpunodes;	/* `numa_cpu_nodes` */
	uint16_t numa_mem_mode;	/* ZUB_MPOL_* */
	uint32_t numa_mem_prefer_node;
	char *numa_memnodes;	/* `numa_mem_policy` */
	uint32_t gpu_dev_id;
	uint32_t start_offset_percent;
	uint32_t iolog;
	uint32_t rwmixcycle;
	uint32_t rwmix[3];	/* `rwmixread`, `rwmixwrite` */
	char *comm;
	uint32_t nice;
	uint32_t ioprio;	/* `prio` */
	uint32_t ioprio_class;	/* `prioclass` */
	uint32_t ioprio_hint;	/* `priohint` */
	uint32_t file_service_type;	/* ZUB_FSERVICE_* */
	uint32_t group_reporting;
	uint32_t stats;
	uint32_t fadvise_hint;	/* F_ADV_* */
	enum zub_fallocate_mode fallocate_mode;	/* `fallocate` */
	uint32_t zero_buffers;
	uint32_t refill_buffers;
	uint32_t scramble_buffers;
	char *buffer_pattern;
	uint32_t buffer_pattern_bytes;
	uint32_t compress_percentage;	/* `buffer_compress_percentage` */
	uint32_t compress_chunk;	/* `buffer_compress_chunk` */
	uint32_t dedupe_percentage;
	uint32_t dedupe_mode;	/* DEDUPE_MODE_* (dedupe.h) */
	uint32_t dedupe_working_set_percentage;
	uint32_t dedupe_global;
	uint32_t time_based;
	uint32_t disable_lat;
	uint32_t disable_clat;
	uint32_t disable_slat;
	uint32_t disable_bw;	/* `disable_bw_measurement` */
	uint32_t unified_rw_rep;	/* `unified_rw_reporting`: UNIFIED_* (stat.h) */
	uint32_t gtod_reduce;
	uint32_t gtod_cpu;
	uint32_t job_start_clock_id;
	enum zub_cs clocksource;
	uint32_t no_stall;	/* `replay_no_stall` */
	uint32_t trim_percentage;
	uint32_t trim_batch;	/* `trim_backlog_batch` */
	uint32_t trim_zero;	/* `trim_verify_zero` */
	uint64_t trim_backlog;
	uint32_t clat_percentiles;
	uint32_t slat_percentiles;
	uint32_t lat_percentiles;
	uint32_t percentile_precision;	/* `percentile_list` */
	zub_fp64_t percentile_list[20];
	char *read_iolog_file;	/* `read_iolog` */
	bool read_iolog_chunked;
	char *write_iolog_file;	/* `write_iolog` */
	char *merge_blktrace_file;
	zub_fp64_t merge_blktrace_scalars[20];
	zub_fp64_t merge_blktrace_iters[20];
	uint32_t write_bw_log;
	uint32_t write_lat_log;
	uint32_t write_iops_log;
	uint32_t write_hist_log;
	char *bw_log_file;	/* `write_bw_log` */
	char *lat_log_file;	/* `write_lat_log` */
	char *iops_log_file;	/* `write_iops_log` */
	char *hist_log_file;	/* `write_hist_log` */
	char *replay_redirect;
	char *exec_prerun;
	char *exec_postrun;
	uint32_t thinkcycles;
	uint32_t thinktime;
	uint32_t thinktime_spin;
	uint32_t thinktime_blocks;
	uint32_t thinktime_blocks_type;	/* THINKTIME_BLOCKS_TYPE_* */
	uint32_t thinktime_iotime;
	uint64_t rate[3];
	uint64_t ratemin[3];	/* `rate_min` */
	uint32_t ratecycle;	/* `rate_cycle` */
	uint32_t io_submit_mode;	/* IO_MODE_* */
	uint32_t rate_iops[3];
	uint32_t rate_iops_min[3];
	uint32_t rate_process;	/* RATE_PROCESS_* */
	uint32_t rate_ign_think;	/* `rate_ignore_thinktime` */
	char *ioscheduler;
	enum error_type continue_on_error;
	char *profile;
	char *cgroup;
	uint32_t cgroup_weight;
	uint32_t cgroup_nodelete;
	uint32_t uid;
	uint32_t gid;
	uint32_t offset_increment_percent;
	uint32_t offset_increment_nz;
	uint64_t offset_increment;
	uint64_t number_ios;
	uint32_t num_range;
	uint32_t sync_file_range;	/* SYNC_FILE_RANGE_* bits */
	uint64_t latency_target;
	uint64_t latency_window;
	uint32_t latency_run;
	zub_fp64_t latency_percentile;
	int32_t flow_id;
	uint32_t flow;
	uint32_t flow_sleep;
	uint32_t sig_figs;	/* `significant_figures` */
	uint32_t block_error_hist;	/* `block_error_percentiles` */
	uint32_t replay_align;
	uint32_t replay_scale;
	uint32_t replay_time_scale;
	uint32_t replay_skip;
	uint32_t per_job_logs;
	uint32_t allow_create;	/* `allow_file_create` */
	uint32_t allow_mounted_write;
	uint32_t read_beyond_wp;
	int32_t max_open_zones;
	uint32_t job_max_open_zones;
	uint32_t ignore_zone_limits;
	uint32_t recover_zbd_write_error;
	uint32_t write_zone_remainder;
	zub_fp64_t zrt;	/* `zone_reset_threshold` */
	zub_fp64_t zrf;	/* `zone_reset_frequency` */
	uint32_t fdp;
	uint32_t dp_type;	/* `dataplacement`: ZUB_DP_NONE, _FDP, _STREAMS */
	uint32_t dp_id_select;	/* `plid_select`: ZUB_DP_RANDOM, _RR, _SCHEME */
	uint16_t dp_ids[128];	/* `plids` */
	uint32_t dp_nr_ids;
	char *dp_scheme_file;	/* `dp_scheme` */
	uint32_t log_entries;
	uint32_t log_prio;
	uint32_t log_issue_time;
};
/* job records live in shared memory and are copied byte for byte */
static_assert(std::is_trivially_copyable_v<struct thread_options>);
static_assert(offsetof(struct thread_options, magic) == 0,
	      "the magic tells a job record from an engine or profile record");

/* Values carried as numbers by the record's network form and, for verify, by the medium. */
static_assert(IO_MODE_INLINE == 0 && IO_MODE_OFFLOAD == 1);
static_assert(TD_DDIR_READ == 1 && TD_DDIR_WRITE == 2 && TD_DDIR_RAND == 4 && TD_DDIR_TRIM == 8);
static_assert(RW_SEQ_SEQ == 0 && RW_SEQ_IDENT == 1);
static_assert(FILE_LOCK_NONE == 0 && FILE_LOCK_EXCLUSIVE == 1 && FILE_LOCK_READWRITE == 2);
static_assert(ZONE_MODE_NOT_SPECIFIED == 0 && ZONE_MODE_NONE == 1);
static_assert(ZONE_MODE_STRIDED == 2 && ZONE_MODE_ZBD == 3);
static_assert(MEM_MALLOC == 0 && MEM_SHM == 1 && MEM_SHMHUGE == 2);
static_assert(MEM_MMAP == 3 && MEM_MMAPHUGE == 4 && MEM_MMAPSHARED == 5);
static_assert(ZUB_FALLOCATE_NONE == 1 && ZUB_FALLOCATE_POSIX == 2);
static_assert(ZUB_FALLOCATE_KEEP_SIZE == 3 && ZUB_FALLOCATE_NATIVE == 4);
static_assert(ZUB_FALLOCATE_TRUNCATE == 5);
static_assert(ZUB_RAND_GEN_TAUSWORTHE == 0 && ZUB_RAND_GEN_LFSR == 1);
static_assert(ZUB_RAND_GEN_TAUSWORTHE64 == 2);
static_assert(ZUB_RAND_DIST_RANDOM == 0 && ZUB_RAND_DIST_ZIPF == 1 && ZUB_RAND_DIST_PARETO == 2);
static_assert(ZUB_RAND_DIST_GAUSS == 3 && ZUB_RAND_DIST_ZONED == 4);
static_assert(ZUB_RAND_DIST_ZONED_ABS == 5);
static_assert(ZUB_FSERVICE_RANDOM == 1 && ZUB_FSERVICE_RR == 2 && ZUB_FSERVICE_SEQ == 3);
static_assert(ZUB_FSERVICE_ZIPF == 260 && ZUB_FSERVICE_PARETO == 261);
static_assert(ZUB_FSERVICE_GAUSS == 262);
static_assert(F_ADV_NONE == 0 && F_ADV_TYPE == 1 && F_ADV_RANDOM == 2);
static_assert(F_ADV_SEQUENTIAL == 3 && F_ADV_NOREUSE == 4);
static_assert(ZUB_CPUS_SHARED == 0 && ZUB_CPUS_SPLIT == 1);
static_assert(ZUB_MPOL_DEFAULT == 0 && ZUB_MPOL_PREFERRED == 1 && ZUB_MPOL_BIND == 2);
static_assert(ZUB_MPOL_INTERLEAVE == 3 && ZUB_MPOL_LOCAL == 4);
static_assert(THINKTIME_BLOCKS_TYPE_COMPLETE == 0 && THINKTIME_BLOCKS_TYPE_ISSUE == 1);
static_assert(RATE_PROCESS_LINEAR == 0 && RATE_PROCESS_POISSON == 1);
static_assert(ZUB_DP_NONE == 0 && ZUB_DP_FDP == 1 && ZUB_DP_STREAMS == 2);
static_assert(ZUB_DP_RANDOM == 1 && ZUB_DP_RR == 2 && ZUB_DP_SCHEME == 3);
static_assert(VERIFY_NONE == 0 && VERIFY_HDR_ONLY == 1 && VERIFY_MD5 == 2);
static_assert(VERIFY_CRC64 == 3 && VERIFY_CRC32 == 4 && VERIFY_CRC32C == 5);
static_assert(VERIFY_CRC32C_INTEL == 6 && VERIFY_CRC16 == 7 && VERIFY_CRC7 == 8);
static_assert(VERIFY_SHA256 == 9 && VERIFY_SHA512 == 10 && VERIFY_SHA3_224 == 11);
static_assert(VERIFY_SHA3_256 == 12 && VERIFY_SHA3_384 == 13 && VERIFY_SHA3_512 == 14);
static_assert(VERIFY_XXHASH == 15 && VERIFY_SHA1 == 16 && VERIFY_PATTERN == 17);
static_assert(VERIFY_PATTERN_NO_HDR == 18 && VERIFY_NULL == 19);
static_assert(ERROR_TYPE_NONE == 0 && ERROR_TYPE_READ == 1 && ERROR_TYPE_WRITE == 2);
static_assert(ERROR_TYPE_VERIFY == 4 && ERROR_TYPE_ANY == 0xffff);

#endif
