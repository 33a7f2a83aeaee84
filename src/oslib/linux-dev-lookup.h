#ifndef ZUB_LINUX_DEV_LOOKUP_H
#define ZUB_LINUX_DEV_LOOKUP_H

/* Finding the block device node that carries given device numbers. */

/* Room for a device path found by blktrace_lookup_device. */
#define DEV_LOOKUP_PATH_MAX	256

/*
 * With redirect, copies it into path. Otherwise searches the directory tree
 * at path (symbolic links are not followed) for a block device of major:minor
 * and puts its name in path (DEV_LOOKUP_PATH_MAX bytes). False when none.
 */
bool blktrace_lookup_device(const char *redirect, char *path, unsigned int maj, unsigned int min);

#endif
