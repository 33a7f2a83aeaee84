#ifndef ZUB_IOLOG_H
#define ZUB_IOLOG_H

/* Per-sample logs of a job: what it takes to create one. */
struct thread_data;
struct io_log;
struct io_u;
struct sk_out;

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

/* Creates a log that will be written to filename and stores it through log. */
void setup_log(struct io_log **log, struct log_params *p, const char *filename);

/*
 * Fills the unit with the next request of the replayed I/O log; non-zero
 * when the log has none. Replay is not read yet, so it never has one.
 */
static inline int read_iolog_get(struct thread_data *, struct io_u *)
{
	return 1;
}

/* Job I/O logs (write_iolog / read_iolog); false when the job cannot go on. */
bool init_iolog(struct thread_data *td);
void write_iolog_close(struct thread_data *td);
/* Sample log output at the end of a run or job. */
void flush_log(struct io_log *log, bool do_append);
void free_log(struct io_log *log);
void td_writeout_logs(struct thread_data *td, bool unit_logs);
int iolog_compress_init(struct thread_data *td, struct sk_out *sk_out);
void iolog_compress_exit(struct thread_data *td);
/* History of written pieces, read back by the verify phase. */
void log_io_piece(struct thread_data *td, struct io_u *io_u);
void unlog_io_piece(struct thread_data *td, struct io_u *io_u);
void trim_io_piece(const struct io_u *io_u);
void prune_io_piece_log(struct thread_data *td);

/* Milliseconds to the next averaged log sample; 0 when no log needs one. */
unsigned int calc_log_samples(void);
/* The averaged logs of every job, at the end of the run (unit_logs false). */
void zub_writeout_logs(bool unit_logs);

#endif
