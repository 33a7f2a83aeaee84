#ifndef ZUB_DISKUTIL_H
#define ZUB_DISKUTIL_H
/*
 * Utilisation of the block devices behind a run's files: the kernel's
 * per-device counters, sampled while jobs have files open on a device, with
 * stacked devices followed to their member ("slave") devices.
 */
#include <cstddef>
#include <cstdint>
#include <ctime>
#include "lib/flist.h"
#include "parse.h"

struct thread_data;
struct zub_sem;
struct json_array;
struct json_object;
struct buf_output;

/* Counters of one device; [0] reads, [1] writes. On the wire inside the DU payload. */
struct disk_util_stats {
	uint64_t ios[2];
	uint64_t merges[2];
	uint64_t sectors[2];
	uint64_t ticks[2];	/* ms spent on reads, writes */
	uint64_t io_ticks;	/* ms with I/O in flight */
	uint64_t time_in_queue;	/* weighted ms */
	uint64_t msec;		/* wall-clock ms covered */
};

struct disk_util_stat {
	char name[64];		/* the device's sysfs directory name */
	struct disk_util_stats s;
};

/* The aggregate over a device's slaves, filled by the report. */
struct disk_util_agg {
	uint64_t ios[2];
	uint64_t merges[2];
	uint64_t sectors[2];
	uint64_t ticks[2];
	uint64_t io_ticks;
	uint64_t time_in_queue;
	uint32_t slavecount;
	uint32_t pad;
	zub_fp64_t max_util;
};

static_assert(sizeof(struct disk_util_stats) == 88);
static_assert(sizeof(struct disk_util_stat) == 152, "dus fills the DU payload up to agg");
static_assert(offsetof(struct disk_util_stat, s) == 64);
static_assert(sizeof(struct disk_util_agg) == 104, "dus and agg make the 256-byte DU payload");
static_assert(offsetof(struct disk_util_agg, slavecount) == 80);
static_assert(offsetof(struct disk_util_agg, max_util) == 88);

/* One watched device, in shared memory so that job processes see it. */
struct disk_util {
	struct flist_head list;
	struct flist_head slavelist;
	char *sysfs_root;
	char path[4096];	/* sysfs_root + "/stat" */
	int major, minor;
	struct disk_util_stat dus;	/* accumulated since the device was added */
	struct disk_util_stat last_dus;	/* raw counters of the last reading */
	struct disk_util_agg agg;
	struct flist_head slaves;
	struct timespec time;		/* of the last reading, monotonic */
	struct zub_sem *lock;		/* guards users */
	unsigned long users;
};

/*
 * Where whole disks are listed, "/sys/block" unless a test points it at a
 * tree of its own before any device is added.
 */
extern const char *disk_util_sysfs_root;

/* Before the helper thread starts sampling: creates the list's lock. */
void setup_disk_util(void);
/* Gives every file of the job (up to nr_files) its device record, or none. */
void init_disk_util(struct thread_data *td);
/* The record for the device behind filename, created when new; null when it has none. */
struct disk_util *init_per_file_disk_util(struct thread_data *td, const char *filename);
/* The record for a device by its numbers, created when new; null when sysfs has none. */
struct disk_util *disk_util_lookup(struct thread_data *td, int majdev, int mindev);
/* One sampling step; 1 without sampling when the helper thread is exiting. */
int update_io_ticks(void);
/* Frees every record; the end of the run. */
void disk_util_prune_entries(void);

/* A job opened or closed a file on du (null: no watched device). */
void disk_util_inc(struct disk_util *du);
void disk_util_dec(struct disk_util *du);

/*
 * A wrap-aware difference of a kernel counter that is 32 bits wide on some
 * kernels: new - last, or across one wrap at 2^32.
 */
uint64_t disk_util_delta32(uint64_t last, uint64_t now);
/* Parses one line of a device's stat file; 0 when all ten fields were read. */
int disk_util_parse_stat(const char *line, struct disk_util_stats *s);

/* ---- reports ---- */

/* Utilisation in percent, io_ticks over the covered time, capped at 100. */
double disk_util_percent(const struct disk_util_stats *s);
/* One device in normal (terse 0) or terse (1) form; agg counts only with slaves. */
void print_disk_util(const struct disk_util_stat *dus, const struct disk_util_agg *agg,
		     int terse, struct buf_output *out);
void json_array_add_disk_util(const struct disk_util_stat *dus, const struct disk_util_agg *agg,
			      struct json_array *array);
/*
 * Calls fn for every watched device, under the list's lock, with the sums
 * over its slaves formed afresh (a server sends each one to its client).
 */
void disk_util_for_each(void (*fn)(const struct disk_util_stat *dus,
				   const struct disk_util_agg *agg, void *arg),
			void *arg);
/*
 * The disk section of every watched device: terse fields (terse 1, no
 * parent), the "disk_util" array in parent (JSON), or the normal block.
 * Nothing when no device is watched.
 */
void show_disk_util(int terse, struct json_object *parent, struct buf_output *out);

#endif
