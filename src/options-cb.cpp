#include "options-cb.h"

/* Placeholder bodies until the callbacks land: every value is accepted. */
int str_bssplit_cb(void *, const char *) { return 0; }
int str_ignore_error_cb(void *, const char *) { return 0; }
int str_cpumask_cb(void *, unsigned long long *) { return 0; }
int str_cpus_allowed_cb(void *, const char *) { return 0; }
int str_verify_cpus_allowed_cb(void *, const char *) { return 0; }
int str_log_cpus_allowed_cb(void *, const char *) { return 0; }
int str_numa_cpunodes_cb(void *, const char *) { return 0; }
int str_numa_mpol_cb(void *, const char *) { return 0; }
int str_random_distribution_cb(void *, const char *) { return 0; }
int str_fdp_pli_cb(void *, const char *) { return 0; }
int str_buffer_pattern_cb(void *, const char *) { return 0; }
int str_verify_pattern_cb(void *, const char *) { return 0; }
int str_replay_skip_cb(void *, const char *) { return 0; }
int str_filename_cb(void *, const char *) { return 0; }
int str_directory_cb(void *, const char *) { return 0; }
int str_opendir_cb(void *, const char *) { return 0; }
int str_rw_cb(void *, const char *) { return 0; }
int str_ioengine_external_cb(void *, const char *) { return 0; }
int str_mem_cb(void *, const char *) { return 0; }
int str_fst_cb(void *, const char *) { return 0; }
int str_sfr_cb(void *, const char *) { return 0; }
int str_steadystate_cb(void *, const char *) { return 0; }
int str_dp_scheme_cb(void *, const char *) { return 0; }
int str_write_bw_log_cb(void *, const char *) { return 0; }
int str_write_lat_log_cb(void *, const char *) { return 0; }
int str_write_iops_log_cb(void *, const char *) { return 0; }
int str_write_hist_log_cb(void *, const char *) { return 0; }
int zub_clock_source_cb(void *, const char *) { return 0; }
int str_size_cb(void *, unsigned long long *) { return 0; }
int str_io_size_cb(void *, unsigned long long *) { return 0; }
int str_offset_cb(void *, unsigned long long *) { return 0; }
int str_offset_increment_cb(void *, unsigned long long *) { return 0; }
int str_zoneskip_cb(void *, unsigned long long *) { return 0; }
int str_rwmix_read_cb(void *, unsigned long long *) { return 0; }
int str_rwmix_write_cb(void *, unsigned long long *) { return 0; }
int str_buffer_compress_cb(void *, unsigned long long *) { return 0; }
int str_dedupe_cb(void *, unsigned long long *) { return 0; }
int str_gtod_reduce_cb(void *, int *) { return 0; }
int str_exitall_cb(void *, int *) { return 0; }
int rw_verify(const struct zub_option *, void *) { return 0; }
int gtod_cpu_verify(const struct zub_option *, void *) { return 0; }
