#ifndef ZUB_OPTIONS_CB_H
#define ZUB_OPTIONS_CB_H

/*
 * Callbacks and checks of the job option table. String kinds get the value
 * text, numeric kinds a pointer to the parsed 64-bit value, BOOL and STR_SET
 * a pointer to the int. `data` is the job (struct thread_data *).
 */
struct zub_option;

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
