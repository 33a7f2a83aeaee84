/*
 * Linux zoned block devices: the model and limits from the block layer's
 * sysfs attributes, zone reports, resets and finishing through the zone
 * ioctls, and write-pointer moves by writing at the pointer.
 */
#include "oslib/blkzoned.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "file.h"
#include "io_u_error.h"
#include "log.h"
#include "zbd_types.h"
#include "zub.h"

/* The uapi's zone ioctls: report (version 2 records), reset and finish of a sector range. */
#define ZUB_BLKREPORTZONE	0xc0101282UL
#define ZUB_BLKRESETZONE	0x40101283UL
#define ZUB_BLKFINISHZONE	0x40101288UL

struct blk_zone_range {
	uint64_t sector;
	uint64_t nr_sectors;
};
// The request numbers above carry the argument size in their bits 16 to 29, 0x10 for reset and
// finish, so the range must stay at 16 bytes or it no longer fits the call.
static_assert(sizeof(struct blk_zone_range) == 16);

// Read afresh at each attribute lookup, so a changed root takes effect from the next lookup on.
static std::string sysfs_root = "/sys";

// Copies root, so the caller keeps its string; null goes back to "/sys".
void blkzoned_set_sysfs_root(const char *root)
{
	sysfs_root = root ? root : "/sys";
}

/* The first line of path, at most 256 bytes, without its line end; null when unreadable. */
static char *read_first_line(const std::string &path)
{
	char line[257];
	FILE *fp = fopen(path.c_str(), "re");
	char *p;

	if (!fp)
		return nullptr;
	// An empty file also ends up as null, since fgets then delivers nothing.
	p = fgets(line, sizeof(line), fp);
	fclose(fp);
	if (!p)
		return nullptr;
	line[strcspn(line, "\n")] = '\0';
	return strdup(line);
}

// Goes from the file to its device number, then through the dev/block link to the device's sysfs
// directory, and reads attr there. The result is allocated and the caller frees it; null stands
// for a failure at any step.
char *blkzoned_get_sysfs_attr(const char *file_name, const char *attr)
{
	char link[PATH_MAX], target[4096];
	struct stat st;
	std::string path;
	dev_t dev;
	ssize_t n;

	if (stat(file_name, &st) < 0)
		return nullptr;
	// A block device node names its own device in st_rdev; for any other file the device holding
	// it is taken.
	dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
	snprintf(link, sizeof(link), "%s/dev/block/%u:%u", sysfs_root.c_str(), major(dev),
		 minor(dev));
	n = readlink(link, target, sizeof(target) - 1);
	if (n < 0)
		return nullptr;
	// readlink writes no terminator, which is why one byte of the buffer was held back.
	target[n] = '\0';

	/* a partition has its number as an attribute; the zone attributes are the disk's */
	path = sysfs_root + "/dev/block/" + target;
	if (access((path + "/partition").c_str(), F_OK) == 0) {
		// Cutting the last component leads from partition to disk: a path ending in block/sda/sda1
		// becomes one ending in block/sda.
		const size_t slash = path.rfind('/');

		if (slash == std::string::npos || slash == 0)
			return nullptr;
		path.resize(slash);
	}
	return read_first_line(path + "/" + attr);
}

// Null, "none" and unknown texts all give ZBD_NONE.
int blkzoned_model_of(const char *zoned)
{
	if (zoned && !strcmp(zoned, "host-aware"))
		return ZBD_HOST_AWARE;
	if (zoned && !strcmp(zoned, "host-managed"))
		return ZBD_HOST_MANAGED;
	return ZBD_NONE;
}

int blkzoned_get_zoned_model(struct thread_data *, struct zub_file *f, int *model)
{
	char *zoned;

	if (f->filetype != ZUB_TYPE_BLOCK)
		return -EINVAL;
	*model = ZBD_NONE;
	zoned = blkzoned_get_sysfs_attr(f->file_name, "queue/zoned");
	// A missing attribute counts as a device without zones, not as an error.
	if (!zoned)
		return 0;
	dprint(FD_ZBD, "%s: zbd model string: %s\n", f->file_name, zoned);
	*model = blkzoned_model_of(zoned);
	free(zoned);
	return 0;
}

/* A decimal attribute; 0 when it is missing or not a number. */
static int get_limit(struct zub_file *f, const char *attr, const char *what, unsigned int *max)
{
	char *s, *end;
	unsigned long v;

	if (f->filetype != ZUB_TYPE_BLOCK)
		return -EIO;
	*max = 0;
	s = blkzoned_get_sysfs_attr(f->file_name, attr);
	if (!s)
		return 0;
	// what is itself the format and must take two strings, the file name and the attribute text.
	dprint(FD_ZBD, what, f->file_name, s);
	// strtoul reports overflow only through errno, so an older value has to be cleared first.
	errno = 0;
	v = strtoul(s, &end, 10);
	// The whole text must be a number that fits: "14" gives 14, while "14x" and "4294967296" leave
	// the 0 set above.
	if (!errno && end != s && !*end && v <= UINT_MAX)
		*max = (unsigned int) v;
	free(s);
	return 0;
}

int blkzoned_get_max_open_zones(struct thread_data *, struct zub_file *f,
				unsigned int *max_open_zones)
{
	return get_limit(f, "queue/max_open_zones", "%s: max open zones supported by device: %s\n",
			 max_open_zones);
}

int blkzoned_get_max_active_zones(struct thread_data *, struct zub_file *f,
				  unsigned int *max_active_zones)
{
	return get_limit(f, "queue/max_active_zones",
			 "%s: max active zones supported by device: %s\n", max_active_zones);
}

// Returns the number of zones filled in, or -EIO at the first unknown type, when the entries
// before it are already written. zones must have space for room entries.
int blkzoned_zones_from_report(const struct blk_zone_report_v2 *hdr, unsigned int room,
			       struct zbd_zone *zones)
{
	const unsigned int n = hdr->nr_zones < room ? hdr->nr_zones : room;

	for (unsigned int i = 0; i < n; i++) {
		const struct blk_zone_v2 *bz = &hdr->zones[i];
		struct zbd_zone *z = &zones[i];

		// The report counts in 512-byte sectors, the table in bytes: a length of 524288 sectors
		// becomes 268435456.
		z->start = bz->start << 9;
		z->wp = bz->wp << 9;
		z->len = bz->len << 9;
		// The capacity field is meaningful only when the report sets this flag; otherwise the full
		// length counts as usable.
		z->capacity = (hdr->flags & BLK_ZONE_REP_CAPACITY_FLAG) ? bz->capacity << 9 : z->len;

		switch (bz->type) {
		case 1:
			z->type = ZBD_ZONE_TYPE_CNV;
			break;
		case 2:
			z->type = ZBD_ZONE_TYPE_SWR;
			break;
		case 3:
			z->type = ZBD_ZONE_TYPE_SWP;
			break;
		default:
			return -EIO;
		}

		switch (bz->cond) {
		case ZBD_ZONE_COND_NOT_WP:
		case ZBD_ZONE_COND_EMPTY:
		case ZBD_ZONE_COND_IMP_OPEN:
		case ZBD_ZONE_COND_EXP_OPEN:
		case ZBD_ZONE_COND_CLOSED:
		case ZBD_ZONE_COND_FULL:
			// The cast holds because the enumerators share the numbers of the reported conditions.
			z->cond = (enum zbd_zone_cond) bz->cond;
			break;
		default:
			/* read-only, offline and conditions not known here: nothing to do there */
			z->cond = ZBD_ZONE_COND_OFFLINE;
			// Replaces the reported pointer copied above.
			z->wp = z->start;
			break;
		}
	}
	return (int) n;
}

int blkzoned_report_zones(struct thread_data *td, struct zub_file *f, uint64_t offset,
			  struct zbd_zone *zones, unsigned int nr_zones)
{
	struct blk_zone_report_v2 *hdr;
	int fd, ret;

	if (f->filetype != ZUB_TYPE_BLOCK)
		return -EINVAL;
	// Keeps the record array within INT_MAX bytes, so a very large request can return fewer zones
	// than asked for.
	if (nr_zones > INT_MAX / sizeof(struct blk_zone_v2))
		nr_zones = INT_MAX / sizeof(struct blk_zone_v2);
	fd = open(f->file_name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	hdr = (struct blk_zone_report_v2 *) calloc(1, sizeof(*hdr) +
						   (size_t) nr_zones * sizeof(hdr->zones[0]));
	if (!hdr) {
		close(fd);
		return -ENOMEM;
	}
	// Both fields are the request; the ioctl then overwrites nr_zones with the number of records
	// it filled in, which the conversion reads.
	hdr->sector = offset >> 9;
	hdr->nr_zones = nr_zones;
	ret = ioctl(fd, ZUB_BLKREPORTZONE, hdr);
	if (ret) {
		// Saved before logging, which could change errno.
		ret = -errno;
		log_err("%s: BLKREPORTZONE ioctl failed, ret=%d, err=%d.\n", f->file_name, -1, ret);
		goto out;
	}
	ret = blkzoned_zones_from_report(hdr, nr_zones, zones);
	if (ret == -EIO) {
		zub_job_error(td, EIO, "invalid zone type", nullptr, "blkzoned", __LINE__);
		log_err("%s: invalid type for zone at sector %llu.\n", f->file_name,
			(unsigned long long) hdr->sector);
	}
out:
	free(hdr);
	close(fd);
	return ret;
}

/* The file's descriptor, or one opened for the call (*opened then set); -errno on failure. */
static int zone_fd(const struct zub_file *f, int flags, bool *opened)
{
	int fd;

	*opened = false;
	// flags matter only for a fresh open; a descriptor already there keeps its own mode and must
	// not be closed by the caller.
	if (f->fd >= 0)
		return f->fd;
	fd = open(f->file_name, flags | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	*opened = true;
	return fd;
}

static int zone_range_ioctl(struct zub_file *f, unsigned long req, uint64_t offset,
			    uint64_t length)
{
	// Bytes to sectors, dropping any remainder below 512: offset 268435456 becomes sector 524288.
	struct blk_zone_range range = { offset >> 9, length >> 9 };
	bool opened;
	int fd, ret = 0;

	/* a regular file has no zones to reset or finish, only the table does */
	if (f->filetype != ZUB_TYPE_BLOCK)
		return -EINVAL;
	fd = zone_fd(f, O_RDWR, &opened);
	if (fd < 0)
		return fd;
	// The error is taken before close can overwrite errno.
	if (ioctl(fd, req, &range) < 0)
		ret = -errno;
	if (opened)
		close(fd);
	return ret;
}

int blkzoned_reset_wp(struct thread_data *, struct zub_file *f, uint64_t offset,
		      uint64_t length)
{
	return zone_range_ioctl(f, ZUB_BLKRESETZONE, offset, length);
}

int blkzoned_finish_zone(struct thread_data *, struct zub_file *f, uint64_t offset,
			 uint64_t length)
{
	const int ret = zone_range_ioctl(f, ZUB_BLKFINISHZONE, offset, length);

	/* a kernel without the finish ioctl: the table alone marks the zone full */
	return ret == -ENOTTY ? 0 : ret;
}

// With buf, writes its length bytes at the write pointer; without it, has the range zeroed by the
// device or kernel. z is only read, so updating its pointer is left to the caller.
int blkzoned_move_zone_wp(struct thread_data *, struct zub_file *f, struct zbd_zone *z,
			  uint64_t length, const char *buf)
{
	bool opened;
	int fd, ret = 0;

	if (f->filetype != ZUB_TYPE_BLOCK)
		return -EINVAL;
	fd = zone_fd(f, O_WRONLY | O_DIRECT, &opened);
	if (fd < 0)
		return fd;
	if (buf) {
		uint64_t done = 0;

		while (done < length) {
			// A short write continues where it stopped: after 4096 of 8192 bytes, the next one
			// starts at wp + 4096.
			const ssize_t n = pwrite(fd, buf + done, length - done,
						 (off_t) (z->wp + done));

			// A count of 0 becomes -EIO, as the loop would otherwise never advance. Bytes written
			// before a failure stay written.
			if (n <= 0) {
				ret = n < 0 ? -errno : -EIO;
				break;
			}
			done += (uint64_t) n;
		}
	} else if (fallocate(fd, FALLOC_FL_ZERO_RANGE, (off_t) z->wp, (off_t) length) < 0) {
		ret = -errno;
	}
	if (opened)
		close(fd);
	return ret;
}
