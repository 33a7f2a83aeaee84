#include "lib/mountcheck.h"

#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <sys/stat.h>

#define MTAB	"/etc/mtab"

/* A mounted source that names the same block device under another path. */
static bool same_block_device(const char *source, const struct stat *dev_st)
{
	struct stat st;

	/* Only absolute sources: "proc" or "tmpfs" would be looked up in the cwd. */
	return source[0] == '/' && !stat(source, &st) && S_ISBLK(st.st_mode) &&
	       st.st_rdev == dev_st->st_rdev;
}

int device_is_mounted_in(const char *dev, const char *table_path)
{
	/* Source and directory come first on a line; longer option lists may be cut. */
	char buf[16384];
	struct mntent mnt;
	struct stat dev_st;
	bool dev_is_blk;
	int found = 0;
	FILE *mtab;

	if (!dev)
		return 0;

	mtab = setmntent(table_path, "r");
	if (!mtab)
		return 0;

	dev_is_blk = !stat(dev, &dev_st) && S_ISBLK(dev_st.st_mode);

	while (getmntent_r(mtab, &mnt, buf, sizeof(buf))) {
		if (!strcmp(mnt.mnt_fsname, dev) ||
		    (dev_is_blk && same_block_device(mnt.mnt_fsname, &dev_st))) {
			found = 1;
			break;
		}
	}

	endmntent(mtab);
	return found;
}

int device_is_mounted(const char *dev)
{
	return device_is_mounted_in(dev, MTAB);
}
