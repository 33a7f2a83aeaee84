#ifndef ZUB_IOLOG_H
#define ZUB_IOLOG_H

/* Per-sample logs of a job: what it takes to create one. */
struct thread_data;
struct io_log;
struct io_u;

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

#endif
