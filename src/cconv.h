/*
 * Fixes the byte layout in which a job's options cross the network and declares the conversions in
 * both directions. A sender sizes a buffer with thread_options_pack_size, zeroes it and lets
 * convert_thread_options_to_net fill it. A receiver hands the record and its byte count to
 * convert_thread_options_to_cpu and later releases what that allocated with cconv_free_options.
 * Both ends must agree on each byte, so assertions pin the record's size and a series of offsets,
 * and a change that resizes the record stops the build. cconv_fields describes the converted
 * fields as data, so a test can walk a record without naming its members.
 */
#ifndef ZUB_CCONV_H
#define ZUB_CCONV_H

/*
 * The network form of a job's options: what a server sends for every job it
 * adds and what a client may send back changed. Little-endian, packed, with
 * text in fixed 256-byte fields and floating values as 64-bit IEEE-754 bit
 * patterns; the verify and buffer patterns follow the record.
 */
#include <bit>
#include <cstddef>
#include <cstdint>
#include "thread_options.h"

static_assert(std::endian::native == std::endian::little,
	      "the network records are copied as little-endian host integers");

#define ZUB_TOP_STR_MAX		256

/* One floating value: its packed bit pattern, then eight zero bytes. */
struct zub_packed net_fp64 {
	uint64_t bits;
	uint64_t zero;
};
static_assert(sizeof(struct net_fp64) == 16);

/* One entry of a split list. Packing adds no padding of its own, so the explicit pad brings 8 + 4
   bytes up to 16 and entry i of a list starts 16 * i bytes into it. */
struct zub_packed bssplit_pack {
	uint64_t bs;
	uint32_t perc;
	uint32_t pad;
};
static_assert(sizeof(struct bssplit_pack) == 16);

/* Two one-byte percentages and six pad bytes put size at offset 8 and make the entry 16 bytes
   long, the same stride as a bssplit_pack. */
struct zub_packed zone_split_pack {
	uint8_t access_perc;
	uint8_t size_perc;
	uint8_t pad[6];
	uint64_t size;
};
static_assert(sizeof(struct zone_split_pack) == 16);

/* Packing leaves no alignment gaps, so 64-bit fields may start at offsets that are not multiples
   of eight: ddir_seq_add lies at 2368 + 5 * 4 = 2388. Read and write such a field by value through
   the struct; an ordinary uint64_t pointer to it would break the alignment the compiler assumes. */
struct zub_packed thread_options_pack {
	uint64_t set_options[8];
	/* The eight option words take 64 bytes and nine text fields follow, which puts td_ddir at 64 +
	   9 * 256 = 2368. Changing ZUB_TOP_STR_MAX therefore moves the fields behind the first text. */
	uint8_t description[ZUB_TOP_STR_MAX];
	uint8_t name[ZUB_TOP_STR_MAX];
	uint8_t wait_for[ZUB_TOP_STR_MAX];
	uint8_t directory[ZUB_TOP_STR_MAX];
	uint8_t filename[ZUB_TOP_STR_MAX];
	uint8_t filename_format[ZUB_TOP_STR_MAX];
	uint8_t opendir[ZUB_TOP_STR_MAX];
	uint8_t ioengine[ZUB_TOP_STR_MAX];
	uint8_t mmapfile[ZUB_TOP_STR_MAX];
	uint32_t td_ddir;
	uint32_t rw_seq;
	uint32_t kb_base;
	uint32_t unit_base;
	uint32_t ddir_seq_nr;
	uint64_t ddir_seq_add;
	uint32_t iodepth;
	uint32_t iodepth_low;
	uint32_t iodepth_batch;
	uint32_t iodepth_batch_complete_min;
	uint32_t iodepth_batch_complete_max;
	uint32_t serialize_overlap;
	uint64_t size;
	uint64_t io_size;
	uint32_t size_percent;
	uint32_t size_nz;
	uint32_t io_size_percent;
	uint32_t io_size_nz;
	uint32_t fill_device;
	uint32_t file_append;
	uint32_t unique_filename;
	uint64_t file_size_low;
	uint64_t file_size_high;
	uint64_t start_offset;
	uint64_t start_offset_align;
	uint32_t start_offset_nz;
	uint64_t bs[3];
	uint64_t ba[3];
	uint64_t min_bs[3];
	uint64_t max_bs[3];
	/* The three lists travel at full length, whatever bssplit_nr says. The offsets asserted below
	   hold only for BSSPLIT_MAX = (5680 - 12 - 2596) / (3 * 16) = 64, so changing that constant
	   changes the wire format. */
	struct bssplit_pack bssplit[3][BSSPLIT_MAX];
	uint32_t bssplit_nr[3];
	uint32_t ignore_error[3][128];
	uint32_t ignore_error_nr[3];
	uint32_t error_dump;
	uint32_t nr_files;
	uint32_t open_files;
	uint32_t filetype;
	uint32_t file_lock_mode;
	uint32_t odirect;
	uint32_t oatomic;
	uint32_t invalidate_cache;
	uint32_t create_serialize;
	uint32_t create_fsync;
	uint32_t create_on_open;
	uint32_t create_only;
	uint32_t end_fsync;
	uint32_t pre_read;
	uint32_t sync_io;
	uint32_t write_hint;
	uint32_t verify;
	uint32_t do_verify;
	uint32_t verify_interval;
	uint32_t verify_offset;
	/* Counts bytes that lie behind the record, in patterns. Together with buffer_pattern_bytes it
	   says how much must follow, so a receiver has to compare both with the received size before
	   it reads a pattern. */
	uint32_t verify_pattern_bytes;
	uint32_t verify_pattern_interval;
	uint32_t verify_fatal;
	uint32_t verify_dump;
	uint32_t verify_async;
	uint64_t verify_backlog;
	uint32_t verify_batch;
	uint32_t experimental_verify;
	uint32_t verify_state;
	uint32_t verify_state_save;
	uint32_t verify_write_sequence;
	uint32_t verify_header_seed;
	uint32_t use_thread;
	uint32_t unlink;
	uint32_t unlink_each_loop;
	uint32_t do_disk_util;
	uint32_t override_sync;
	uint32_t rand_repeatable;
	uint64_t rand_seed;
	uint32_t log_avg_msec;
	uint32_t log_hist_msec;
	uint32_t log_hist_coarseness;
	uint32_t log_max;
	uint32_t log_offset;
	uint32_t log_gz;
	uint32_t log_gz_store;
	uint32_t log_alternate_epoch;
	uint32_t log_alternate_epoch_clock_id;
	uint32_t norandommap;
	uint32_t softrandommap;
	uint32_t pcrandom;
	uint32_t pcr_num_regions;
	uint64_t pcr_cache_size;
	struct net_fp64 pcr_over_provisioning;
	uint32_t bs_unaligned;
	uint32_t fsync_on_close;
	uint32_t bs_is_seq_rand;
	uint32_t random_distribution;
	uint32_t exitall_error;
	uint32_t sync_file_range;
	uint32_t end_syncfs;
	/* Counted by the asserted offsets: after the 16 bytes of pcr_over_provisioning come seven
	   32-bit fields and this one, so zone_split starts at 7452 + 16 + 32 = 7500. */
	uint32_t pad;
	/* By far the largest part of the record: (19800 - 12 - 7500) = 12288 bytes, which is three
	   lists of 256 entries of 16 bytes. ZONESPLIT_MAX is thus part of the wire format too. */
	struct zone_split_pack zone_split[3][ZONESPLIT_MAX];
	uint32_t zone_split_nr[3];
	struct net_fp64 zipf_theta;
	struct net_fp64 pareto_h;
	struct net_fp64 gauss_dev;
	struct net_fp64 random_center;
	uint32_t random_generator;
	uint32_t perc_rand[3];
	uint32_t hugepage_size;
	uint64_t rw_min_bs;
	uint32_t fsync_blocks;
	uint32_t fdatasync_blocks;
	uint32_t barrier_blocks;
	uint64_t start_delay;
	uint64_t start_delay_high;
	uint64_t timeout;
	uint64_t ramp_time;
	uint64_t ramp_size;
	uint64_t ss_dur;
	uint64_t ss_ramp_time;
	uint32_t ss_state;
	struct net_fp64 ss_limit;
	uint64_t ss_check_interval;
	uint32_t overwrite;
	uint32_t bw_avg_time;
	uint32_t iops_avg_time;
	uint32_t loops;
	uint64_t zone_range;
	uint64_t zone_size;
	uint64_t zone_capacity;
	uint64_t zone_skip;
	uint64_t lockmem;
	uint32_t zone_skip_nz;
	uint32_t mem_type;
	uint32_t mem_align;
	uint32_t exit_what;
	uint32_t stonewall;
	uint32_t new_group;
	uint32_t numjobs;
	uint32_t gpu_dev_id;
	uint32_t start_offset_percent;
	uint32_t cpus_allowed_policy;
	uint32_t iolog;
	uint32_t rwmixcycle;
	uint32_t rwmix[3];
	uint8_t comm[ZUB_TOP_STR_MAX];
	uint32_t nice;
	uint32_t ioprio;
	uint32_t ioprio_class;
	uint32_t ioprio_hint;
	uint32_t file_service_type;
	uint32_t group_reporting;
	uint32_t stats;
	uint32_t fadvise_hint;
	uint32_t fallocate_mode;
	uint32_t zero_buffers;
	uint32_t refill_buffers;
	uint32_t scramble_buffers;
	uint32_t buffer_pattern_bytes;
	uint32_t compress_percentage;
	uint32_t compress_chunk;
	uint32_t dedupe_percentage;
	uint32_t dedupe_mode;
	uint32_t dedupe_working_set_percentage;
	uint32_t dedupe_global;
	uint32_t time_based;
	uint32_t disable_lat;
	uint32_t disable_clat;
	uint32_t disable_slat;
	uint32_t disable_bw;
	uint32_t unified_rw_rep;
	uint32_t gtod_reduce;
	uint32_t gtod_cpu;
	uint32_t job_start_clock_id;
	uint32_t clocksource;
	uint32_t no_stall;
	uint32_t trim_percentage;
	uint32_t trim_batch;
	uint32_t trim_zero;
	uint64_t trim_backlog;
	uint32_t clat_percentiles;
	uint32_t lat_percentiles;
	uint32_t slat_percentiles;
	uint32_t percentile_precision;
	uint32_t pad2;
	/* This list and the two merge_blktrace ones share a length that the offsets fix at 20. Between
	   here and thinkcycles lie 24056 - 20520 = 3536 bytes, of which 2576 are text and log
	   switches, leaving 960 = 3 * 20 * 16. */
	struct net_fp64 percentile_list[ZUB_IO_U_LIST_MAX_LEN];
	uint8_t read_iolog_file[ZUB_TOP_STR_MAX];
	uint8_t write_iolog_file[ZUB_TOP_STR_MAX];
	uint8_t merge_blktrace_file[ZUB_TOP_STR_MAX];
	struct net_fp64 merge_blktrace_scalars[ZUB_IO_U_LIST_MAX_LEN];
	struct net_fp64 merge_blktrace_iters[ZUB_IO_U_LIST_MAX_LEN];
	uint32_t write_bw_log;
	uint32_t write_lat_log;
	uint32_t write_iops_log;
	uint32_t write_hist_log;
	uint8_t bw_log_file[ZUB_TOP_STR_MAX];
	uint8_t lat_log_file[ZUB_TOP_STR_MAX];
	uint8_t iops_log_file[ZUB_TOP_STR_MAX];
	uint8_t hist_log_file[ZUB_TOP_STR_MAX];
	uint8_t replay_redirect[ZUB_TOP_STR_MAX];
	uint8_t exec_prerun[ZUB_TOP_STR_MAX];
	uint8_t exec_postrun[ZUB_TOP_STR_MAX];
	uint32_t thinkcycles;
	uint32_t thinktime;
	uint32_t thinktime_spin;
	uint32_t thinktime_blocks;
	uint32_t thinktime_blocks_type;
	uint32_t thinktime_iotime;
	uint64_t rate[3];
	uint64_t ratemin[3];
	uint32_t ratecycle;
	uint32_t io_submit_mode;
	uint32_t rate_iops[3];
	uint32_t rate_iops_min[3];
	uint32_t rate_process;
	uint32_t rate_ign_think;
	uint8_t ioscheduler[ZUB_TOP_STR_MAX];
	uint32_t continue_on_error;
	uint8_t profile[ZUB_TOP_STR_MAX];
	uint8_t cgroup[ZUB_TOP_STR_MAX];
	uint32_t cgroup_weight;
	uint32_t cgroup_nodelete;
	uint32_t uid;
	uint32_t gid;
	uint32_t offset_increment_percent;
	uint32_t offset_increment_nz;
	uint64_t offset_increment;
	uint64_t number_ios;
	uint64_t latency_target;
	uint64_t latency_window;
	uint64_t max_latency[3];
	uint32_t latency_run;
	struct net_fp64 latency_percentile;
	int32_t flow_id;
	uint32_t flow;
	uint32_t flow_sleep;
	uint32_t sig_figs;
	uint32_t block_error_hist;
	uint32_t replay_align;
	uint32_t replay_scale;
	uint32_t replay_time_scale;
	uint32_t replay_skip;
	uint32_t per_job_logs;
	uint32_t allow_create;
	uint32_t allow_mounted_write;
	uint32_t zone_mode;
	int32_t max_open_zones;
	uint32_t ignore_zone_limits;
	uint32_t recover_zbd_write_error;
	uint32_t write_zone_remainder;
	uint32_t log_entries;
	uint32_t log_prio;
	uint32_t log_issue_time;
	uint32_t fdp;
	uint32_t dp_type;
	uint32_t dp_id_select;
	/* Room for 128 identifiers of two bytes: 25132 + 256, then four bytes of count and 256 of
	   text, gives the 25648 asserted for num_range. */
	uint16_t dp_ids[ZUB_DP_MAX_IDS];
	uint32_t dp_nr_ids;
	uint8_t dp_scheme_file[ZUB_TOP_STR_MAX];
	uint32_t num_range;
	/* A flexible array adds nothing to sizeof, so an allocation must add the pattern bytes to
	   ZUB_TOP_SIZE itself. */
	uint8_t patterns[];
};

/* Written as a number and not as sizeof, so that the assertion compares the struct with a fixed
   value. */
#define ZUB_TOP_SIZE	25652U
static_assert(sizeof(struct thread_options_pack) == ZUB_TOP_SIZE, "option record size on the wire");
/* The offsets are checked at points spread over the record, which narrows a mismatch to one
   stretch of fields. Swapping two fields of equal width between two checked points still compiles,
   although it changes what a peer reads. */
static_assert(offsetof(struct thread_options_pack, td_ddir) == 2368);
static_assert(offsetof(struct thread_options_pack, bssplit) == 2596);
static_assert(offsetof(struct thread_options_pack, ignore_error) == 5680);
static_assert(offsetof(struct thread_options_pack, pcr_over_provisioning) == 7452);
static_assert(offsetof(struct thread_options_pack, zone_split) == 7500);
static_assert(offsetof(struct thread_options_pack, zipf_theta) == 19800);
static_assert(offsetof(struct thread_options_pack, comm) == 20104);
static_assert(offsetof(struct thread_options_pack, percentile_list) == 20520);
static_assert(offsetof(struct thread_options_pack, thinkcycles) == 24056);
static_assert(offsetof(struct thread_options_pack, latency_percentile) == 25024);
static_assert(offsetof(struct thread_options_pack, dp_ids) == 25132);
static_assert(offsetof(struct thread_options_pack, num_range) == 25648);
static_assert(offsetof(struct thread_options_pack, patterns) == 25652);

/* A received pattern longer than this is refused. */
#define ZUB_TOP_MAX_PATTERN	0x7FFFFFFU

/* Bytes of the network form of o: the record and both patterns. */
size_t thread_options_pack_size(const struct thread_options *o);
/* Fills top, which the caller zeroed with room for the patterns. */
void convert_thread_options_to_net(struct thread_options_pack *top, const struct thread_options *o);
/*
 * Fills o from a received record of top_sz bytes; 0, or -EINVAL when the
 * record is short or its patterns do not fit. Text, split lists and
 * patterns it sets are newly allocated.
 */
int convert_thread_options_to_cpu(struct thread_options *o, const struct thread_options_pack *top,
				  size_t top_sz);
/* Frees the text, split lists and patterns that a conversion to o allocated. */
void cconv_free_options(struct thread_options *o);
/* 0 when o survives to network form, back and to network form again unchanged. */
int zub_test_cconv(const struct thread_options *o);

/*
 * The fields the table converts, by name, for tests that fill every field
 * of a record: kind 0 integer, 1 text, 2 floating value; nr elements of
 * opt_size bytes in the options and wire_size bytes on the wire.
 */
struct cconv_field {
	const char *name;
	/* Both offsets count bytes from the start of their own struct, so one row is enough to find a
	   field in the options and in the record. */
	uint32_t opt_off;
	uint32_t wire_off;
	uint8_t kind;
	uint8_t opt_size;
	/* Sixteen bits wide because a text field's 256 bytes do not fit into eight. */
	uint16_t wire_size;
	/* Holds at most 255, so an array such as ignore_error with its 3 * 128 = 384 elements cannot
	   be described by one row. */
	uint8_t nr;
};
enum { CCONV_INT = 0, CCONV_TEXT = 1, CCONV_FP = 2 };
extern const struct cconv_field cconv_fields[];
/* The array is declared without a bound, so code that includes this header cannot take its sizeof
   and needs the count from here. */
extern const size_t cconv_nr_fields;

#endif
