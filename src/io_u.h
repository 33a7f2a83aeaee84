#ifndef ZUB_IO_U_H
#define ZUB_IO_U_H

/*
 * One I/O request of a job. A job owns exactly iodepth units and recycles
 * them through its free list and requeue ring.
 */
#include <cstdint>
#include <ctime>
#include "lib/flist.h"
#include "workqueue.h"
#include "zub.h"

struct zub_file;
struct io_piece;

enum io_u_flags {
	IO_U_F_FREE		= 1 << 0,
	IO_U_F_FLIGHT		= 1 << 1,
	IO_U_F_NO_FILE_PUT	= 1 << 2,
	IO_U_F_IN_CUR_DEPTH	= 1 << 3,
	IO_U_F_BUSY_OK		= 1 << 4,
	IO_U_F_TRIMMED		= 1 << 5,
	IO_U_F_BARRIER		= 1 << 6,
	IO_U_F_VER_LIST		= 1 << 7,
	IO_U_F_PATTERN_DONE	= 1 << 8,
	IO_U_F_DEVICE_ERROR	= 1 << 9,
	IO_U_F_VER_IN_DEV	= 1 << 10,
};

/* One range of a multi-range trim, as the unit's buffer holds it. */
struct trim_range {
	uint64_t start;
	uint64_t len;
};
static_assert(sizeof(struct trim_range) == 16);

struct io_u {
	struct timespec start_time;
	struct timespec issue_time;
	struct zub_file *file;
	unsigned int flags;
	enum zub_ddir ddir;
	enum zub_ddir acct_ddir;
	uint64_t numberio;
	uint16_t ioprio;
	uint16_t clat_prio_index;
	uint32_t number_trim;
	unsigned long long buflen;
	unsigned long long offset;
	unsigned long long verify_offset;
	void *buf;
	uint64_t rand_seed;
	void *xfer_buf;
	unsigned long long xfer_buflen;
	unsigned long long buf_filled_len;
	struct io_piece *ipo;
	unsigned long long resid;
	unsigned int error;
	int inflight_idx;
	union {
		unsigned int index;
		unsigned int seen;
	};
	void *engine_data;
	union {
		struct flist_head verify_list;
		struct workqueue_work work;
	};
	void (*zbd_queue_io)(struct thread_data *td, struct io_u *, int q, bool success);
	void (*zbd_put_io)(struct thread_data *td, const struct io_u *);
	int (*end_io)(struct thread_data *, struct io_u **);
	uint32_t dtype;
	uint32_t dspec;
	union {
		void *hdr;
		void *mmap_data;
	};
	void *pi_attr;
};

#endif
