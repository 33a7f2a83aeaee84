#ifndef ZUB_DISKUTIL_H
#define ZUB_DISKUTIL_H
/* Utilisation of the block devices behind a run's files. */
#include <cstdint>
#include "parse.h"

/* Counters of one device; a server sends them to its client as they are. */
struct disk_util_stats {
	uint64_t ios[2];
	uint64_t merges[2];
	uint64_t sectors[2];
	uint64_t ticks[2];
	uint64_t io_ticks;
	uint64_t time_in_queue;
	uint64_t msec;
};

struct disk_util_stat {
	uint8_t name[64];
	struct disk_util_stats s;
};
static_assert(sizeof(struct disk_util_stat) == 152, "DISK_UTIL payload layout");

/* Aggregate over a device's slaves; max_util travels packed. */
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
static_assert(sizeof(struct disk_util_agg) == 104, "DISK_UTIL payload layout");

struct thread_data;
void init_disk_util(struct thread_data *td);
/* One sampling step; 1 without sampling when the helper thread is exiting. */
int update_io_ticks(void);
void disk_util_prune_entries(void);
/* Before the helper thread starts sampling. */
void setup_disk_util(void);
/*
 * Calls fn for every watched device with its counters and its slave
 * aggregate, as a server sends them at the end of a run.
 */
void for_each_disk_util_stat(void (*fn)(const struct disk_util_stat *dus,
					const struct disk_util_agg *agg, void *arg),
			     void *arg);

#endif
