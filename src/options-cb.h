#ifndef ZUB_OPTIONS_CB_H
#define ZUB_OPTIONS_CB_H

/*
 * Callbacks and checks of the job option table. String kinds get the value
 * text, numeric kinds a pointer to the parsed 64-bit value, BOOL and STR_SET
 * a pointer to the int. `data` is the job's options (struct thread_options *
 * inside its struct thread_data).
 */
#include <cstddef>
#include <cstdint>
#include "thread_options.h"
#include "zub.h"

struct zub_option;

#define ZUB_DEF_ZIPF		1.1
#define ZUB_DEF_PARETO		0.2

#define ZUB_MAX_CPUS		1024

/* Steady-state criterion bits (`ss_state`). */
enum {
	ZUB_SS_IOPS		= 1 << 0,
	ZUB_SS_BW		= 1 << 1,
	ZUB_SS_SLOPE		= 1 << 2,
	ZUB_SS_ATTAINED		= 1 << 3,
	ZUB_SS_RAMP_OVER	= 1 << 4,
	ZUB_SS_DATA		= 1 << 5,
	ZUB_SS_PCT		= 1 << 6,
	ZUB_SS_BUFFER_FULL	= 1 << 7,
	ZUB_SS_LAT		= 1 << 8,
};

/* A percentage p arrives as ~p, a zone count n as 2^63 + n (n below 2^32). */
#define ZUB_ZONE_BASE_VAL	(1ULL << 63)

/* One cmdprio_bssplit entry: block size, priority word (-1 none), share. */
struct split_prio {
	uint64_t bs;
	int32_t prio;
	uint32_t perc;
};

/* Set by `exitall`: a job that ends takes the others with it. */
extern bool exitall_on_terminate;


/* Parses one direction's part of a per-direction value (the text may be changed). */
typedef int (split_parse_fn)(struct thread_options *o, void *eo, enum zub_ddir ddir, char *str,
			     bool data);

int str_split_parse(struct thread_data *td, char *str, split_parse_fn *fn, void *eo, bool data);
int split_parse_prio_ddir(struct thread_options *o, struct split_prio **entries, int *nr_entries,
			  char *str);
int parse_zoned_distribution(struct thread_data *td, const char *input, bool absolute);
int zub_cpus_split(os_cpu_mask_t *mask, unsigned int cpu_index);
int str2error(const char *name);

/*
 * ":"-separated name lists: "\:" keeps a colon inside a name, a colon at
 * the start of an entry is skipped. get_next_str changes the text it walks.
 */
char *get_next_str(char **ptr);
int get_max_str_idx(const char *input);
/* Entry (index mod count), malloc'd; null when the list has no entry. */
char *get_name_by_idx(const char *input, int index);
/* Entry (index mod count) and "/" into target; its length (0 when the list is empty). */
int set_name_idx(char *target, size_t tlen, const char *input, int index, bool unique_filename);

/* value lists and splits */
int str_bssplit_cb(void *data, const char *input);
int str_ignore_error_cb(void *data, const char *input);
int str_cpumask_cb(void *data, unsigned long long *val);
int str_cpus_allowed_cb(void *data, const char *input);
int str_verify_cpus_allowed_cb(void *data, const char *input);
int str_log_cpus_allowed_cb(void *data, const char *input);
int str_numa_cpunodes_cb(void *data, const char *input);
int str_numa_mpol_cb(void *data, const char *input);
int str_random_distribution_cb(void *data, const char *input);
int str_fdp_pli_cb(void *data, const char *input);
int str_buffer_pattern_cb(void *data, const char *input);
int str_verify_pattern_cb(void *data, const char *input);
int str_replay_skip_cb(void *data, const char *input);

/* other callbacks */
int str_filename_cb(void *data, const char *input);
int str_directory_cb(void *data, const char *input);
int str_opendir_cb(void *data, const char *input);
int str_rw_cb(void *data, const char *input);
int str_ioengine_external_cb(void *data, const char *input);
int str_mem_cb(void *data, const char *input);
int str_fst_cb(void *data, const char *input);
int str_sfr_cb(void *data, const char *input);
int str_steadystate_cb(void *data, const char *input);
int str_dp_scheme_cb(void *data, const char *input);
int str_write_bw_log_cb(void *data, const char *input);
int str_write_lat_log_cb(void *data, const char *input);
int str_write_iops_log_cb(void *data, const char *input);
int str_write_hist_log_cb(void *data, const char *input);
int zub_clock_source_cb(void *data, const char *input);
int str_size_cb(void *data, unsigned long long *val);
int str_io_size_cb(void *data, unsigned long long *val);
int str_offset_cb(void *data, unsigned long long *val);
int str_offset_increment_cb(void *data, unsigned long long *val);
int str_zoneskip_cb(void *data, unsigned long long *val);
int str_rwmix_read_cb(void *data, unsigned long long *val);
int str_rwmix_write_cb(void *data, unsigned long long *val);
int str_buffer_compress_cb(void *data, unsigned long long *val);
int str_dedupe_cb(void *data, unsigned long long *val);
int str_gtod_reduce_cb(void *data, int *il);
int str_exitall_cb(void *data, int *il);

/* checks run after a successful store */
int rw_verify(const struct zub_option *o, void *data);
int gtod_cpu_verify(const struct zub_option *o, void *data);

#endif
