/*
 * Gathers the whole state of one job in a single record, from its parsed options through its
 * engine, units, counters and clocks, so that code holding a job pointer can reach all of it.
 * Direction values double as indexes into the record's per-direction arrays, and the seed
 * enumeration gives the size of the seed array. The flags word is split between the job's own bits
 * and the engine's. The small predicates at the end read only the rw option, so they tell what a
 * job was asked to do, not what a given unit is doing.
 */
#ifndef ZUB_ZUB_H
#define ZUB_ZUB_H

/*
 * The job record: one per job, whether it runs as a thread or a process.
 * Records live in shared-memory segments (see jobs.h), so every field is
 * seen by the parent and by the job's own process. Components that come
 * with the execution core, statistics and logs add their fields in the
 * group where they belong.
 */
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <type_traits>
#include "io_u_queue.h"
#include "jobs.h"
#include "lib/flist.h"
#include "lib/gauss.h"
#include "lib/rand.h"
#include "lib/rbtree.h"
#include "lib/zipf.h"
#include "stat.h"
#include "steadystate.h"
#include "thread_options.h"
#include "workqueue.h"

/* The record holds these types only through pointers, so incomplete declarations are enough, and
   changing one of them does not alter the record's layout. */
struct zub_file;
struct zub_sem;
struct ioengine_ops;
struct io_log;
struct zub_flow;
struct prof_io_ops;
struct thread_io_list;
struct replay_state;

/* Read, write and trim must stay 0 to 2 because they index the arrays of DDIR_RWDIR_CNT entries.
   The negative values have to be ruled out before indexing, as td_zone_index_lookup does. The two
   CNT names are array sizes, not directions: they share the numbers 3 and 4 with DDIR_SYNC and
   DDIR_DATASYNC, so comparing a direction for equality with one of them matches a sync. */
enum zub_ddir {
	DDIR_READ = 0,
	DDIR_WRITE = 1,
	DDIR_TRIM = 2,
	DDIR_SYNC = 3,
	DDIR_DATASYNC = 4,
	DDIR_SYNC_FILE_RANGE = 5,
	DDIR_SYNCFS = 6,
	DDIR_WAIT = 7,
	DDIR_LAST = 8,
	DDIR_INVAL = -1,
	DDIR_TIMEOUT = -2,
	DDIR_RWDIR_CNT = 3,
	DDIR_RWDIR_SYNC_CNT = 4,
};

/* True exactly for the values that may index a three-entry per-direction array, so it also serves
   as a bounds check against the negative values. */
static inline bool ddir_rw(enum zub_ddir ddir)
{
	return ddir == DDIR_READ || ddir == DDIR_WRITE || ddir == DDIR_TRIM;
}

/* Not the opposite of ddir_rw: DDIR_WAIT, DDIR_INVAL and DDIR_TIMEOUT are false in both. */
static inline bool ddir_sync(enum zub_ddir ddir)
{
	return ddir == DDIR_SYNC || ddir == DDIR_DATASYNC || ddir == DDIR_SYNC_FILE_RANGE ||
	       ddir == DDIR_SYNCFS;
}

/* These take bits 0 to 17 of the flags word, right up to TD_ENG_FLAG_SHIFT. One more flag at bit
   18 would overlap the engine's lowest flag unless the shift is raised with it. */
enum td_flags {
	TD_F_VER_BACKLOG	= 1U << 0,
	TD_F_TRIM_BACKLOG	= 1U << 1,
	TD_F_READ_IOLOG		= 1U << 2,
	TD_F_REFILL_BUFFERS	= 1U << 3,
	TD_F_SCRAMBLE_BUFFERS	= 1U << 4,
	TD_F_DO_VERIFY		= 1U << 5,
	TD_F_PROFILE_OPS	= 1U << 6,
	TD_F_COMPRESS		= 1U << 7,
	TD_F_COMPRESS_LOG	= 1U << 8,
	TD_F_VSTATE_SAVED	= 1U << 9,
	TD_F_NEED_LOCK		= 1U << 10,
	TD_F_CHILD		= 1U << 11,
	TD_F_NO_PROGRESS	= 1U << 12,
	TD_F_REGROW_LOGS	= 1U << 13,
	TD_F_MMAP_KEEP		= 1U << 14,
	TD_F_DIRS_CREATED	= 1U << 15,
	TD_F_CHECK_RATE		= 1U << 16,
	TD_F_SYNCS		= 1U << 17,
};

/* Run states of a job; components compare them by this order. */
enum {
	/* Zero, so a cleared record reads as a job not yet created. */
	TD_NOT_CREATED = 0,
	TD_CREATED,
	TD_INITIALIZED,
	TD_RAMP,
	TD_SETTING_UP,
	TD_RUNNING,
	TD_PRE_READING,
	TD_VERIFYING,
	TD_FSYNCING,
	TD_FINISHING,
	TD_EXITED,
	TD_REAPED,
};

/* The engine's flags are kept in the job's flags word from this bit up. */
#define TD_ENG_FLAG_SHIFT	18

/* Slot numbers for rand_seeds. ZUB_RAND_NR_OFFS has to stay last, since its value, 23 here, is the
   array's length; a name inserted in the middle renumbers the slots after it. */
enum {
	ZUB_RAND_BS_OFF = 0,
	ZUB_RAND_BS1_OFF,
	ZUB_RAND_BS2_OFF,
	ZUB_RAND_VER_OFF,
	ZUB_RAND_MIX_OFF,
	ZUB_RAND_FILE_OFF,
	ZUB_RAND_BLOCK_OFF,
	ZUB_RAND_FILE_SIZE_OFF,
	ZUB_RAND_TRIM_OFF,
	ZUB_RAND_BUF_OFF,
	ZUB_RAND_SEQ_RAND_READ_OFF,
	ZUB_RAND_SEQ_RAND_WRITE_OFF,
	ZUB_RAND_SEQ_RAND_TRIM_OFF,
	ZUB_RAND_START_DELAY,
	ZUB_DEDUPE_OFF,
	ZUB_RAND_POISSON_OFF,
	ZUB_RAND_ZONE_OFF,
	ZUB_RAND_POISSON2_OFF,
	ZUB_RAND_POISSON3_OFF,
	ZUB_RAND_PRIO_CMDS,
	ZUB_RAND_DEDUPE_WORKING_SET_IX,
	ZUB_RAND_FDP_OFF,
	ZUB_RAND_PCRANDOM_OFF,
	ZUB_RAND_NR_OFFS,
};

/* Warned-once bits of the word in the first job segment. */
enum {
	/* Each value is a separate power of two so that warnings combine in one word: 1 and 4 both
	   given make 5, and neither hides the other. */
	ZUB_WARN_ROOT_FLUSH	= 1,
	ZUB_WARN_VERIFY_BUF	= 2,
	ZUB_WARN_ZONED_BUG	= 4,
	ZUB_WARN_IOLOG_DROP	= 8,
	ZUB_WARN_FADVISE	= 16,
	ZUB_WARN_BTRACE_ZERO	= 32,
};

/* A byte copy duplicates pointers, not what they point to, and an embedded list head still links
   to the source's list. Such fields need setting up anew in a copy before it uses them as its own. */
struct thread_data {
	/* Identity and configuration */
	struct flist_head opt_list;
	/* TD_F_ bits sit below bit 18 and the engine's flags above, which leaves the engine 46 of the
	   64 bits. Assigning the whole word replaces both groups. */
	uint64_t flags;
	struct thread_options o;
	void *eo;
	pthread_t thread;
	/* Zone locks and the write-zone set record their owner by this number (see zbd.h), so jobs
	   that share a zoned file must not share it. */
	unsigned int thread_number;
	unsigned int subjob_number;
	unsigned int groupid;

	/* Statistics and sample logs */
	struct thread_stat ts;
	int client_type;
	struct io_log *slat_log;
	struct io_log *clat_log;
	struct io_log *clat_hist_log;
	struct io_log *lat_log;
	struct io_log *bw_log;
	struct io_log *iops_log;
	struct thread_data *parent;
	uint64_t stat_io_bytes[DDIR_RWDIR_CNT];
	struct timespec bw_sample_time;
	uint64_t stat_io_blocks[DDIR_RWDIR_CNT];
	struct timespec iops_sample_time;
	volatile int update_rusage;
	struct zub_sem *rusage_sem;
	struct rusage ru_start;
	struct rusage ru_end;
	struct steadystate_data ss;

	/* Files */
	struct flist_head fs_list;
	struct zub_file **files;
	unsigned char *file_locks;
	unsigned int files_size;
	unsigned int files_index;
	unsigned int nr_open_files;
	unsigned int nr_done_files;
	/* Both members occupy the same storage, so setting up the generator overwrites the plain
	   index; only the member last written may be read. */
	union {
		unsigned int next_file;
		struct frand_state next_file_state;
	};
	union {
		struct zipf_state next_file_zipf;
		struct gauss_state next_file_gauss;
	};
	union {
		double zipf_theta;
		double pareto_h;
		double gauss_dev;
	};
	double random_center;

	/* Run state and errors */
	int error;
	int sig;
	int done;
	int stop_io;
	pid_t pid;
	char *orig_buffer;
	size_t orig_buffer_size;
	volatile int runstate;
	/* Volatile makes a loop reread the field from memory rather than keep an old value. It does
	   not order writes to other fields, so seeing it set proves nothing about them. */
	volatile bool terminate;
	/* Clearing the record leaves DDIR_READ here, not DDIR_INVAL, because read is zero. */
	enum zub_ddir last_ddir_completed;
	enum zub_ddir last_ddir_issued;
	int mmapfd;
	void *iolog_buf;
	FILE *iolog_f;

	/* Random generators */
	uint64_t rand_seeds[ZUB_RAND_NR_OFFS];
	struct frand_state bsrange_state[DDIR_RWDIR_CNT];
	struct frand_state verify_state;
	struct frand_state verify_state_last_do_io;
	struct frand_state trim_state;
	struct frand_state delay_state;
	struct frand_state fdp_state;
	struct frand_state buf_state;
	struct frand_state buf_state_prev;
	struct frand_state buf_state_ret;
	struct frand_state dedupe_state;
	struct frand_state zone_state;
	struct frand_state prio_state;
	struct frand_state dedupe_working_set_index_state;
	struct frand_state *dedupe_working_set_states;
	struct frand_state pcrandom_state;
	unsigned long long num_unique_pages;
	/* Null when no direction has a split list; otherwise three pointers, of which some may be
	   null, so both levels need checking. The tables come from calloc, so the pointer is
	   meaningful only in the process that built them, or a forked child. With access shares of 60
	   and 40, slots 0 to 59 describe the first zone and 60 to 99 the second, so percentile 61
	   reads slot 60. */
	struct zone_split_index **zone_state_index;
	unsigned int num_write_zones;

	/* Verification batches */
	unsigned int verify_batch;
	unsigned int trim_batch;
	bool trim_verify;
	struct thread_io_list *vstate;

	/* Engine and units */
	int shm_id;
	unsigned int ioprio;
	struct ioengine_ops *io_ops;
	int io_ops_init;
	void *io_ops_data;
	unsigned int cur_depth;
	unsigned int io_u_queued;
	unsigned int io_u_in_flight;
	struct io_u_ring io_u_requeues;
	struct io_u_queue io_u_freelist;
	struct io_u_queue io_u_all;
	pthread_mutex_t io_u_lock;
	pthread_cond_t free_cond;
	struct flist_head verify_list;
	pthread_t *verify_threads;
	unsigned int nr_verify_threads;
	pthread_cond_t verify_cond;
	int verify_thread_exit;
	struct workqueue io_wq;
	struct workqueue log_compress_wq;

	/* Sequence numbers of writes in flight, for saved verify state */
	uint64_t *inflight_numberio;
	unsigned int next_inflight_numberio_idx;
	uint64_t inflight_issued;

	/* Rate control */
	uint64_t rate_bps[DDIR_RWDIR_CNT];
	uint64_t rate_next_io_time[DDIR_RWDIR_CNT];
	unsigned long long last_rate_check_bytes[DDIR_RWDIR_CNT];
	unsigned long last_rate_check_blocks[DDIR_RWDIR_CNT];
	unsigned long long rate_io_issue_bytes[DDIR_RWDIR_CNT];
	struct timespec last_rate_check_time[DDIR_RWDIR_CNT];
	int64_t last_usec[DDIR_RWDIR_CNT];
	struct frand_state poisson_state[DDIR_RWDIR_CNT];

	/* Progress counters */
	uint64_t total_io_size;
	uint64_t fill_device_size;
	uint64_t io_issues[DDIR_RWDIR_CNT];
	uint64_t verify_read_issues;
	uint64_t io_issue_bytes[DDIR_RWDIR_CNT];
	uint64_t loops;
	uint64_t io_blocks[DDIR_RWDIR_CNT];
	uint64_t this_io_blocks[DDIR_RWDIR_CNT];
	uint64_t io_bytes[DDIR_RWDIR_CNT];
	uint64_t this_io_bytes[DDIR_RWDIR_CNT];
	uint64_t io_skip_bytes;
	uint64_t zone_bytes;
	struct zub_sem *sem;
	uint64_t bytes_done[DDIR_RWDIR_CNT];
	uint64_t bytes_verified;
	uint64_t thinktime_blocks_counter;
	struct timespec last_thinktime;
	uint64_t last_thinktime_blocks;
	struct frand_state offset_state;

	/* Time */
	struct timespec start;
	struct timespec epoch;
	unsigned long long alternate_epoch;
	unsigned long long job_start;
	struct timespec last_issue;
	long time_offset;
	struct timespec ts_cache;
	struct timespec terminate_time;
	unsigned int ts_cache_nr;
	unsigned int ts_cache_mask;
	bool ts_cache_fresh;	/* a unit's stamp refreshed ts_cache since the loop's last look */
	int ramp_period_state;
	struct timespec latency_ts;
	unsigned int latency_qd;
	unsigned int latency_qd_high;
	unsigned int latency_qd_low;
	unsigned int latency_failed;
	unsigned int latency_stable_count;
	uint64_t latency_ios;
	int latency_end_run;

	/* Direction mix */
	struct frand_state rwmix_state;
	unsigned long rwmix_issues;
	enum zub_ddir rwmix_ddir;
	unsigned int ddir_seq_nr;
	struct frand_state seq_rand_state[DDIR_RWDIR_CNT];

	/* Written-piece history and I/O logs */
	struct rb_root io_hist_tree;
	struct flist_head io_hist_list;
	unsigned long io_hist_len;
	struct flist_head io_log_list;
	FILE *io_log_rfile;
	unsigned int io_log_blktrace;
	unsigned int io_log_blktrace_swap;
	unsigned long long io_log_last_ttime;
	struct timespec io_log_start_time;
	unsigned int io_log_current;
	unsigned int io_log_checkmark;
	unsigned int io_log_highmark;
	unsigned int io_log_version;
	struct timespec io_log_highmark_time;
	struct replay_state *replay;	/* while a log is replayed; the job's own heap */
	struct flist_head trim_list;
	unsigned long trim_entries;

	/* File service and the rest */
	unsigned int file_service_nr;
	unsigned int file_service_left;
	struct zub_file *file_service_file;
	unsigned int sync_file_range_nr;
	struct frand_state file_size_state;
	unsigned int total_err_count;
	int first_error;
	struct zub_flow *flow;
	unsigned long long flow_counter;
	bool flow_running;
	struct prof_io_ops *prof_io_ops;
	void *prof_data;
	void *pinned_mem;
	/* Holds at most 127 characters and the terminating zero, so text must be bounded when it is
	   written here. */
	char verror[128];
};
/* Job records live in shared memory and numjobs copies are made byte for byte. */
static_assert(std::is_trivially_copyable_v<struct thread_data>);

/* What the job's rw option asks of it. */
static inline bool td_read(const struct thread_data *td)
{
	return td->o.td_ddir & TD_DDIR_READ;
}

static inline bool td_write(const struct thread_data *td)
{
	return td->o.td_ddir & TD_DDIR_WRITE;
}

static inline bool td_trim(const struct thread_data *td)
{
	return td->o.td_ddir & TD_DDIR_TRIM;
}

static inline bool td_random(const struct thread_data *td)
{
	return td->o.td_ddir & TD_DDIR_RAND;
}

/* Trim is not looked at, so a job that also trims still counts as long as it both reads and
   writes. */
static inline bool td_rw(const struct thread_data *td)
{
	return td_read(td) && td_write(td);
}

/* Comparing with the full mask demands every bit in it; a bare & would be true for a job that has
   just one of them. Bits outside the mask do not matter. */
static inline bool td_trimwrite(const struct thread_data *td)
{
	return (td->o.td_ddir & TD_DDIR_TRIMWRITE) == TD_DDIR_TRIMWRITE;
}

static inline bool td_randtrimwrite(const struct thread_data *td)
{
	return (td->o.td_ddir & TD_DDIR_RANDTRIMWRITE) == TD_DDIR_RANDTRIMWRITE;
}

#endif
