#ifndef ZUB_OSLIB_BLKZONED_H
#define ZUB_OSLIB_BLKZONED_H

/*
 * Zones of Linux block devices through the block layer's sysfs attributes
 * and zone ioctls; offsets and lengths in bytes. The zone operations of an
 * engine that reaches block devices through the block layer forward here.
 */
#include <cstdint>

struct thread_data;
struct zub_file;
struct zbd_zone;

/* The kernel's zone report (BLKREPORTZONE, version 2 records); sectors of 512 bytes. */
struct blk_zone_v2 {
	uint64_t start;
	uint64_t len;
	uint64_t wp;
	uint8_t type;
	uint8_t cond;
	uint8_t non_seq;
	uint8_t reset;
	uint8_t resv[4];
	uint64_t capacity;
	uint8_t reserved[24];
};
static_assert(sizeof(struct blk_zone_v2) == 64);

struct blk_zone_report_v2 {
	uint64_t sector;
	uint32_t nr_zones;	/* in: room; out: zones returned */
	uint32_t flags;
	struct blk_zone_v2 zones[];
};
static_assert(sizeof(struct blk_zone_report_v2) == 16);

#define BLK_ZONE_REP_CAPACITY_FLAG	(1U << 0)

/* 0, or -EINVAL for a file that is not a block device. */
int blkzoned_get_zoned_model(struct thread_data *td, struct zub_file *f, int *model);
/* Number of zones filled from offset on, or a negative errno. */
int blkzoned_report_zones(struct thread_data *td, struct zub_file *f, uint64_t offset,
			  struct zbd_zone *zones, unsigned int nr_zones);
/* 0 or a negative errno. */
int blkzoned_reset_wp(struct thread_data *td, struct zub_file *f, uint64_t offset,
		      uint64_t length);
int blkzoned_move_zone_wp(struct thread_data *td, struct zub_file *f, struct zbd_zone *z,
			  uint64_t length, const char *buf);
/* 0, or -EIO for a file that is not a block device. */
int blkzoned_get_max_open_zones(struct thread_data *td, struct zub_file *f,
				unsigned int *max_open_zones);
int blkzoned_get_max_active_zones(struct thread_data *td, struct zub_file *f,
				  unsigned int *max_active_zones);
int blkzoned_finish_zone(struct thread_data *td, struct zub_file *f, uint64_t offset,
			 uint64_t length);

/*
 * The first line of a sysfs attribute (at most 256 bytes, without its line
 * end) of the whole block device that holds file_name; allocated, freed by
 * the caller; null when there is none.
 */
char *blkzoned_get_sysfs_attr(const char *file_name, const char *attr);
/* The directory that stands for /sys (tests point it at a tree of their own). */
void blkzoned_set_sysfs_root(const char *root);

/* The zoned model an attribute "queue/zoned" names (null: not zoned). */
int blkzoned_model_of(const char *zoned);
/*
 * The zones of a report the kernel filled in, at most room of them: the
 * number converted, or -EIO for a zone type that is not known.
 */
int blkzoned_zones_from_report(const struct blk_zone_report_v2 *hdr, unsigned int room,
			       struct zbd_zone *zones);

#endif
