#ifndef ZUB_IOLOG_H
#define ZUB_IOLOG_H

/* Per-sample logs of a job: what it takes to create one. */
struct thread_data;
struct io_log;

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

#endif
