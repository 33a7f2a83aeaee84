#ifndef ZUB_MOUNTCHECK_H
#define ZUB_MOUNTCHECK_H

#include <sys/types.h>

/*
 * 1 when dev is the source of a mounted file system in "/etc/mtab": the same
 * name, or a block device with the same device number as a mounted source (an
 * alias such as a symlink or a second device node). 0 otherwise, also when the
 * table cannot be read.
 */
int device_is_mounted(const char *dev);

/* The same against the mount table at table_path. */
int device_is_mounted_in(const char *dev, const char *table_path);

/* 1 when block device rdev, under any name, is a mounted source; 0 otherwise. */
int blockdev_is_mounted(dev_t rdev);
int blockdev_is_mounted_in(dev_t rdev, const char *table_path);

/*
 * The disk behind character device chr as the sysfs tree under sysfs_root
 * shows it (a SCSI generic device and its block device): 1 with its
 * number in *blk, 0 when it has none.
 */
int chardev_block_device(const char *sysfs_root, dev_t chr, dev_t *blk);

#endif
