#ifndef ZUB_ZBD_H
#define ZUB_ZBD_H

/*
 * Zoned storage: the zone table of a zoned target (a zoned block device, or
 * zones emulated over a regular file or a device that is not zoned), shared
 * by every job that uses the same file name; the hooks that keep each unit
 * of a job with zonemode=zbd below the write pointers for reads and at a
 * write pointer for writes; zone resets, finishing and write-pointer
 * recovery after failed writes.
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <type_traits>
#include "io_u.h"
#include "zbd_types.h"
#include "zub.h"

struct thread_stat;
struct zub_file;

/* The largest write-zone set a table can hold (max_open_zones). */
#define ZBD_MAX_WRITE_ZONES	4096

/* Zones asked of a device per report. */
#define ZBD_REPORT_MAX_ZONES	8192

/* Answers of zbd_adjust_block and zbd_do_io_u_trim. */
enum io_u_action {
	io_u_accept	= 0,
	io_u_eof	= 1,
	io_u_completed	= 2,
};

/*
 * The lock of one zone. It is held by a job rather than by a thread, and a
 * job may take it again while it holds it: a unit of an asynchronous job
 * keeps its zone locked until it completes, and the unit may complete, and
 * so unlock, in another thread of the job (a verify thread).
 */
struct zub_zone_mutex {
	pthread_mutex_t lock;	/* guards owner and depth */
	pthread_cond_t cond;	/* signalled when the zone is let go */
	uint32_t owner;		/* thread_number of the holding job */
	uint32_t depth;		/* times the holder took it; 0: free */
};

/* One zone of a table. */
struct zub_zone_info {
	struct zub_zone_mutex mutex;
	uint64_t start;
	uint64_t wp;		/* write pointer */
	uint64_t capacity;	/* writable bytes from start */
	uint32_t writes_in_flight;
	uint32_t max_write_error_offset;	/* farthest end of a failed write, from start */
	uint32_t write_owner;	/* thread_number of the job that put it in the write-zone set */
	uint8_t type;		/* enum zbd_zone_type */
	uint8_t cond;		/* enum zbd_zone_cond */
	uint8_t has_wp;
	uint8_t write;		/* in the write-zone set */
	uint8_t reset_zone;	/* reset before the next write */
	uint8_t fixing_zone_wp;	/* write-pointer recovery in progress */
	uint8_t pad[2];
};
static_assert(std::is_trivially_copyable_v<struct zub_zone_info>);
static_assert(offsetof(struct zub_zone_info, start) == sizeof(struct zub_zone_mutex));
static_assert(sizeof(struct zub_zone_info) % 8 == 0);

/*
 * The table of one target, in shared memory. zone_info has nr_zones + 1
 * records: the last one only holds the end of the last zone in start, so
 * that a zone's end is always the next record's start.
 */
struct zoned_block_device_info {
	uint32_t model;			/* enum zbd_zoned_model */
	uint32_t max_write_zones;	/* bound of the write-zone set, 0: none */
	uint32_t max_active_zones;	/* the device's limit, 0: unknown */
	uint32_t pad;
	/* guards wp_valid_data_bytes, write_cnt, the write-zone set, refcount, zones' write bits */
	pthread_mutex_t mutex;
	uint64_t zone_size;
	uint64_t wp_valid_data_bytes;	/* written bytes of the range the reset threshold counts */
	uint32_t write_min_zone;
	uint32_t write_max_zone;
	uint32_t zone_size_log2;	/* 0 when zone_size is not a power of 2 */
	uint32_t nr_zones;
	uint32_t refcount;
	uint32_t num_write_zones;
	uint32_t write_cnt;		/* writes left until the next forced reset */
	uint32_t write_zones[ZBD_MAX_WRITE_ZONES];
	uint32_t pad2;
	struct zub_zone_info zone_info[];
};
static_assert(std::is_trivially_copyable_v<struct zoned_block_device_info>);
static_assert(offsetof(struct zoned_block_device_info, zone_info) % 8 == 0);

/* Zone table set-up (file set-up of a job with zonemode=zbd): 0, or 1 on failure. */
int zbd_init_files(struct thread_data *td);
int zbd_setup_files(struct thread_data *td);
/* Zone counts of size, io_size, offset, offset_increment and zoneskip in bytes: 0 or 1. */
int zbd_recalc_options_with_zone_granularity(struct thread_data *td);
/* Drops the file's reference; the last one frees the table. */
void zbd_free_zone_info(struct zub_file *f);
/* Whether the file's region holds a zone with a write pointer. */
bool zbd_is_seq_job(const struct zub_file *f);
/* One report through the job's engine or the block layer: zones filled, or a negative errno. */
int zbd_report_zones(struct thread_data *td, struct zub_file *f, uint64_t offset,
		     struct zbd_zone *zones, unsigned int nr_zones);

/* The hooks of unit generation. */
void setup_zbd_zone_mode(struct thread_data *td, struct io_u *io_u);
enum zub_ddir zbd_adjust_ddir(struct thread_data *td, struct io_u *io_u, enum zub_ddir ddir);
enum io_u_action zbd_adjust_block(struct thread_data *td, struct io_u *io_u);

/* Resets, finishing and recovery. */
void zbd_file_reset(struct thread_data *td, struct zub_file *f);
/* A trim as a zone reset: io_u_completed, 0 (not a zone with a write pointer) or -errno. */
int zbd_do_io_u_trim(struct thread_data *td, struct io_u *io_u);
/* For a failed write of a job with recover_zbd_write_error. */
void zbd_recover_write_error(struct thread_data *td, struct io_u *io_u);

/* The errors a zoned device gives for a write that is not at the write pointer. */
static inline bool zbd_unaligned_write(int error)
{
	return error == EIO || error == EREMOTEIO;
}

void zbd_log_err(const struct thread_data *td, const struct io_u *io_u);
/* "; N zone resets" for the normal report; the caller frees it; null when none can be made. */
char *zbd_write_status(const struct thread_stat *ts);

#endif
