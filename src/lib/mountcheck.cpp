#include "lib/mountcheck.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define MTAB	"/etc/mtab"

/* A mounted source that names block device rdev, under whatever path. */
static bool same_block_device(const char *source, dev_t rdev)
{
	struct stat st;

	/* Only absolute sources: "proc" or "tmpfs" would be looked up in the cwd. */
	return source[0] == '/' && !stat(source, &st) && S_ISBLK(st.st_mode) &&
	       st.st_rdev == rdev;
}

/* dev by name, or block device rdev (when is_blk) by number, as a source in the table. */
static int source_is_mounted(const char *dev, bool is_blk, dev_t rdev, const char *table_path)
{
	/* Source and directory come first on a line; longer option lists may be cut. */
	char buf[16384];
	struct mntent mnt;
	int found = 0;
	FILE *mtab;

	mtab = setmntent(table_path, "r");
	if (!mtab)
		return 0;
	while (getmntent_r(mtab, &mnt, buf, sizeof(buf))) {
		if ((dev && !strcmp(mnt.mnt_fsname, dev)) ||
		    (is_blk && same_block_device(mnt.mnt_fsname, rdev))) {
			found = 1;
			break;
		}
	}
	endmntent(mtab);
	return found;
}

int device_is_mounted_in(const char *dev, const char *table_path)
{
	struct stat dev_st;
	bool is_blk;

	if (!dev)
		return 0;
	is_blk = !stat(dev, &dev_st) && S_ISBLK(dev_st.st_mode);
	return source_is_mounted(dev, is_blk, is_blk ? dev_st.st_rdev : 0, table_path);
}

int blockdev_is_mounted_in(dev_t rdev, const char *table_path)
{
	return source_is_mounted(nullptr, true, rdev, table_path);
}

int chardev_block_device(const char *sysfs_root, dev_t chr, dev_t *blk)
{
	char dir[4096], file[4096 + 512];
	struct dirent *ent;
	int found = 0;
	DIR *d;

	snprintf(dir, sizeof(dir), "%s/dev/char/%u:%u/device/block", sysfs_root, major(chr),
		 minor(chr));
	d = opendir(dir);
	if (!d)
		return 0;
	while (!found && (ent = readdir(d))) {
		unsigned int ma, mi;
		char text[64], extra;
		FILE *f;

		if (ent->d_name[0] == '.')
			continue;
		snprintf(file, sizeof(file), "%s/%s/dev", dir, ent->d_name);
		f = fopen(file, "re");
		if (!f)
			continue;
		if (fgets(text, sizeof(text), f) &&
		    sscanf(text, "%u:%u%c", &ma, &mi, &extra) == 3 && extra == '\n') {
			*blk = makedev(ma, mi);
			found = 1;
		}
		fclose(f);
	}
	closedir(d);
	return found;
}

int device_is_mounted(const char *dev)
{
	return device_is_mounted_in(dev, MTAB);
}

int blockdev_is_mounted(dev_t rdev)
{
	return blockdev_is_mounted_in(rdev, MTAB);
}
