#ifndef ZUB_MOUNTCHECK_H
#define ZUB_MOUNTCHECK_H

/*
 * 1 when dev is the source of a mounted file system in "/etc/mtab": the same
 * name, or a block device with the same device number as a mounted source (an
 * alias such as a symlink or a second device node). 0 otherwise, also when the
 * table cannot be read.
 */
int device_is_mounted(const char *dev);

/* The same against the mount table at table_path. */
int device_is_mounted_in(const char *dev, const char *table_path);

#endif
