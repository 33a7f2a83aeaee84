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

#endif
