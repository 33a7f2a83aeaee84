#ifndef ZUB_IOLOG_H
#define ZUB_IOLOG_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <zlib.h>
#include "lib/flist.h"
#include "lib/rbtree.h"
#include "stat.h"
#include "workqueue.h"
#include "zub.h"

/* Per-sample logs of a job: what it takes to create one. */
struct thread_data;
struct io_log;
struct io_u;
struct sk_out;
struct io_u_plat_entry;

enum {
	IO_LOG_TYPE_LAT = 1,
	IO_LOG_TYPE_CLAT,
	IO_LOG_TYPE_SLAT,
	IO_LOG_TYPE_BW,
	IO_LOG_TYPE_IOPS,
	IO_LOG_TYPE_HIST,
};

struct log_params {
	struct thread_data *td;
	unsigned long avg_msec;
	unsigned long hist_msec;
	int hist_coarseness;
	int log_type;
	int log_offset;
	int log_prio;
	int log_issue_time;
	int log_gz;
	int log_gz_store;
	int log_compress;
};

/* Values of log_window_value: what an averaged window logs. */
enum {
	IO_LOG_SAMPLE_AVG = 0,
	IO_LOG_SAMPLE_MAX,
	IO_LOG_SAMPLE_BOTH,
};

/* Bits of io_sample.__ddir above the direction. */
#define LOG_OFFSET_SAMPLE_BIT	0x80000000U
#define LOG_PRIO_SAMPLE_BIT	0x40000000U
#define LOG_AVG_MAX_SAMPLE_BIT	0x20000000U
#define LOG_ISSUE_TIME_SAMPLE_BIT 0x10000000U
#define LOG_DDIR_MASK		0x0fffffffU

#define LOG_MIN_ENTRIES		1024U
#define LOG_MAX_ENTRIES		1048576U

union io_sample_data {
	struct {
		uint64_t val0;
		uint64_t val1;
	} val;
	struct io_u_plat_entry *plat_entry;
};

/* One stored sample; offset and issue time follow in aux when their bits are set. */
struct io_sample {
	uint64_t time;
	union io_sample_data data;
	uint32_t __ddir;
	uint16_t priority;
	uint16_t pad;
	uint64_t bs;
	uint64_t aux[];
};
static_assert(sizeof(struct io_sample) == 40, "stored sample layout");

struct log_sample {
	union io_sample_data data;
	uint32_t ddir;
	uint16_t priority;
	uint64_t bs;
	uint64_t offset;
	uint64_t issue_time;
};

struct io_logs {
	struct flist_head list;
	uint64_t nr_samples;
	uint64_t max_samples;
	void *log;
};

struct io_hist {
	uint64_t samples;
	uint64_t hist_last;
	struct flist_head list;
};

struct io_log {
	struct flist_head io_logs;
	uint32_t cur_log_max;
	struct io_logs *pending;
	uint32_t log_ddir_mask;
	char *filename;
	struct thread_data *td;
	uint32_t log_type;
	bool disabled;
	uint32_t log_offset;
	uint32_t log_prio;
	uint32_t log_issue_time;
	uint32_t log_gz;
	uint32_t log_gz_store;
	struct io_stat avg_window[ZUB_STAT_DDIRS];
	uint64_t avg_msec;
	uint64_t avg_last[ZUB_STAT_DDIRS];
	struct io_hist hist_window[ZUB_STAT_DDIRS];
	uint64_t hist_msec;
	uint32_t hist_coarseness;

	/* Compressed pieces, appended by the job's compression worker. */
	pthread_mutex_t chunk_lock;
	uint32_t chunk_seq;
	struct flist_head chunk_list;
};

/* One full chunk handed to the compression worker; lives in shared memory. */
struct iolog_flush_data {
	struct workqueue_work work;
	struct io_log *log;
	void *samples;
	uint32_t nr_samples;
	bool free;
};

/* Pieces of compressed output are this large. */
#define GZ_CHUNK	131072U

/* One piece of a chunk's zlib stream; private heap of the job's process. */
struct iolog_compress {
	struct flist_head list;
	void *buf;
	size_t len;
	uint32_t seq;
};

/*
 * Turns zlib streams of samples back into text lines. The output buffer has
 * a fixed size and whole samples are printed as it fills, so the memory used
 * does not depend on what the input inflates to.
 */
struct inflate_chunk_iter {
	uint32_t seq;		/* stream being inflated; 0 for none */
	int err;		/* first zlib error */
	void *buf;
	size_t buf_size;
	size_t buf_used;
	size_t sample_sz;	/* of the open stream, once its first sample is in */
	bool open;		/* a stream has begun and not yet ended */
	bool started;		/* stream holds zlib state to be ended */
	int write_err;
	z_stream stream;
};

static inline size_t __log_entry_sz(uint32_t ddir_bits)
{
	size_t sz = sizeof(struct io_sample);

	if (ddir_bits & LOG_OFFSET_SAMPLE_BIT)
		sz += sizeof(uint64_t);
	if (ddir_bits & LOG_ISSUE_TIME_SAMPLE_BIT)
		sz += sizeof(uint64_t);
	return sz;
}

static inline size_t log_entry_sz(const struct io_log *log)
{
	return __log_entry_sz(log->log_ddir_mask);
}

static inline struct io_sample *get_sample(const struct io_log *log, const struct io_logs *cur,
					   uint64_t i)
{
	return (struct io_sample *)((char *)cur->log + i * log_entry_sz(log));
}

/* Creates a log that will be written to filename and stores it through log. */
void setup_log(struct io_log **log, struct log_params *p, const char *filename);
struct io_logs *get_new_log(struct io_log *log);
/* Frees a chunk taken off its log. */
void free_chunk(struct io_logs *c);
/*
 * Turns the compressed pieces of the log back into sample chunks ahead of
 * those it still holds, so the log can be handed on as samples; 0, or 1
 * when a piece cannot be inflated (the pieces are freed either way).
 */
int iolog_inflate_pieces(struct io_log *log);
struct io_logs *iolog_cur_log(struct io_log *log);
uint64_t iolog_nr_samples(struct io_log *log);
/* Stores one sample at time t without windowing; the chunk used, or null. */
struct io_logs *__add_log_sample(struct io_log *log, uint64_t t, const struct log_sample *s);
/* Milliseconds until the log's current window ends; 0 without a window. */
unsigned long add_log_sample(struct thread_data *td, struct io_log *log, struct log_sample *s);
struct io_logs *regrow_log(struct io_log *log);
void regrow_agg_logs(void);
/* Formats the samples of one chunk of size bytes as text lines; non-zero on a failed write. */
int flush_samples(FILE *f, void *samples, uint64_t size);
uint64_t hist_sum(int j, int stride, const uint64_t *plat, const uint64_t *plat_last);
/* One windowed sampling step over the three directions; ms until the next one. */
unsigned long __add_samples(struct thread_data *td, struct timespec *parent_tv,
			    struct timespec *t, unsigned long avg_time, uint64_t *this_io_bytes,
			    uint64_t *stat_io_bytes, struct io_stat *stat, struct io_log *log,
			    bool is_kb);
void add_agg_sample(union io_sample_data data, int ddir, uint64_t bs);
/* The aggregate bandwidth logs of the run (read, write, trim), set by the runner. */
void set_agg_logs(struct io_log **logs);
/* Jobs whose logs written at the end of the run could not be written. */
unsigned int iolog_write_errors(void);

/* ---- Text I/O logs: recording and replay ---- */

/* File actions of a text I/O log; unlink has no text form. */
enum file_log_act {
	ZUB_LOG_ADD_FILE = 0,
	ZUB_LOG_OPEN_FILE = 1,
	ZUB_LOG_CLOSE_FILE = 2,
	ZUB_LOG_UNLINK_FILE = 3,
};

/* First line of a version 3 log; a version 2 log has the digit 2 in its place. */
extern const char iolog_ver3[];

/* Longest length of one replayed entry: beyond it a log or trace is refused. */
#define ZUB_REPLAY_MAX_LEN	(256ULL << 20)

/*
 * What a replay keeps while its log is read, on the heap of the job's own
 * process (td->replay). Each logged file is checked against its own opens
 * and closes, so that no entry ever reaches a file the replay has not opened.
 */
#define REPLAY_UNKNOWN_DEVS	64

struct replay_state {
	unsigned long lineno;		/* lines of a text log read so far */
	bool at_line_start;		/* the last piece read ended its line */
	bool failed;			/* a bad log or trace ended the reading */
	unsigned int *opens;		/* per file index: logged opens not closed yet */
	unsigned int nr_opens;
	unsigned int trace_ddir;	/* TD_DDIR_* bits of rw=: what a trace may change */
	/* trace devices found under no name, so that /dev is searched once for each */
	unsigned int unknown_devs[REPLAY_UNKNOWN_DEVS];
	unsigned int nr_unknown_devs;
};

/* A fresh replay_state for the job (the old one dropped); null without memory. */
struct replay_state *new_replay_state(struct thread_data *td);

/*
 * Job I/O logs (write_iolog / read_iolog), set up before the job's files are
 * opened; false (with the job error set) when the job cannot go on.
 */
bool init_iolog(struct thread_data *td);
void write_iolog_close(struct thread_data *td);
/* Closes the replayed log and drops what is left of its queue. */
void read_iolog_close(struct thread_data *td);

void __log_io_u(struct thread_data *td, const struct io_u *io_u);
/* Records an issued unit; only a job that records pays more than this test. */
static inline void log_io_u(struct thread_data *td, const struct io_u *io_u)
{
	if (td->iolog_f)
		__log_io_u(td, io_u);
}
void log_file(struct thread_data *td, const struct zub_file *f, enum file_log_act what);

/* Fills the unit with the next request of the replayed log; 1 when there is none. */
int read_iolog_get(struct thread_data *td, struct io_u *io_u);
/* A zeroed replay entry from the heap (file actions: ddir DDIR_INVAL); null without memory. */
struct io_piece *new_replay_entry(enum zub_ddir ddir, int fileno, uint64_t delay);
/* Appends a replay entry to the job's queue. */
void queue_io_piece(struct thread_data *td, struct io_piece *ipo);
/* Scaled delay from the previous time stamp to time (same unit); the caller stores time. */
uint64_t delay_since_ttime(const struct thread_data *td, uint64_t time);
/* Entries the next chunk of a chunked replay reads; moves the chunk marks. */
int64_t iolog_items_to_fetch(struct thread_data *td);
/*
 * The end of a chunk: marks moved, directions set for what the replay may
 * still meet (may_change: the TD_DDIR_WRITE/TRIM bits it can queue), buffers
 * rebuilt when block sizes grew (realloc). False when the queue is empty or
 * the buffers could not be rebuilt.
 */
bool replay_chunk_done(struct thread_data *td, bool realloc, unsigned int may_change);
/* Sample log output at the end of a run or job. */
/*
 * Writes the log to its file; non-zero (after reporting it) when writing
 * failed. A file that cannot be opened drops the samples and gives 0.
 */
int flush_log(struct io_log *log, bool do_append);
void free_log(struct io_log *log);
/* A windowed bandwidth or IOPS log, sampled and written by the runner's helper thread. */
bool log_written_by_runner(const struct io_log *log);
/* Frees the job's logs that nobody wrote (a run that never happened). */
void free_job_logs(struct thread_data *td);
/*
 * Hands each private allocation of the job's logs that a job process writes
 * and frees itself (all but the windowed logs the runner writes) to keep().
 */
void job_log_private_parts(const struct thread_data *td, void (*keep)(void *ptr, void *arg),
			   void *arg);
void td_writeout_logs(struct thread_data *td, bool unit_logs);
int iolog_compress_init(struct thread_data *td, struct sk_out *sk_out);
void iolog_compress_exit(struct thread_data *td);
/* Hands a full chunk to the job's compression worker; 1 when it cannot. */
int iolog_cur_flush(struct io_log *log, struct io_logs *cur_log);
/* Compresses one chunk into the log's pieces; 0, or 1 (the samples are lost). */
int gz_work(struct iolog_flush_data *data);
/* Prepares it to inflate into a buffer of chunk_sz bytes; non-zero without memory. */
int inflate_chunk_init(struct inflate_chunk_iter *ic, size_t chunk_sz);
/* Feeds one piece of a stream; prints whole samples to f. Gives the bytes consumed. */
size_t inflate_chunk(struct inflate_chunk_iter *ic, bool gz_hdr, FILE *f,
		     const struct iolog_compress *piece);
/* Ends the open stream, prints what it held; non-zero when it did not end cleanly. */
int inflate_chunk_finish(struct inflate_chunk_iter *ic, FILE *f);
/* The --inflate-log action: 0, the zlib error of a failed inflation, or 1. */
int iolog_file_inflate(const char *file);
/*
 * One written piece of a verifying job (or one entry of a replay queue). A
 * piece is born in flight when its write is issued; it ends as a verify
 * read, as a failed write, evicted by a newer write over its range, or when
 * the history is pruned.
 */
enum {
	IP_F_ONRB	= 1,	/* on the history tree */
	IP_F_ONLIST	= 2,	/* on the history list */
	IP_F_TRIMMED	= 4,	/* its block was trimmed */
	IP_F_IN_FLIGHT	= 8,	/* its write has not completed */
};

struct io_piece {
	union {
		struct zub_rb_node rb_node;
		struct flist_head list;
	};
	struct flist_head trim_list;
	union {
		int fileno;
		struct zub_file *file;
	};
	unsigned long long offset;
	uint64_t numberio;
	uint64_t rand_seed;	/* of the write's data, for its read-back */
	unsigned long len;
	unsigned int flags;
	enum zub_ddir ddir;
	unsigned long delay;
	unsigned int file_action;
};

/* History of written pieces, read back by the verify phase. */
void log_io_piece(struct thread_data *td, struct io_u *io_u);
void unlog_io_piece(struct thread_data *td, struct io_u *io_u);
void trim_io_piece(const struct io_u *io_u);
void prune_io_piece_log(struct thread_data *td);
/*
 * The unit's write is complete, ending at end: its piece becomes verifiable,
 * or is freed when a newer write evicted it meanwhile.
 */
void io_piece_written(struct thread_data *td, struct io_u *io_u, unsigned long long end);
/* Around changes of the history by others than the completion path above. */
void io_hist_lock(struct thread_data *td);
void io_hist_unlock(struct thread_data *td);
/* Takes a piece out of the history (under the history lock) and frees it. */
void io_piece_drop(struct thread_data *td, struct io_piece *ipo);
/* The unit gets file f, opened when closed, with its own reference; 1 (job error) when not. */
int io_piece_take_file(struct thread_data *td, struct io_u *io_u, struct zub_file *f);

/* Milliseconds to the next averaged log sample; 0 when no log needs one. */
unsigned int calc_log_samples(void);
/* The averaged logs of every job, at the end of the run (unit_logs false). */
void zub_writeout_logs(bool unit_logs);

#endif
