#ifndef ZUB_LIBMTD_H
#define ZUB_LIBMTD_H

/*
 * Access to Linux MTD flash devices: what a device is (from sysfs, or from
 * /proc/mtd and MEMGETINFO on kernels without MTD sysfs), and erase-block
 * addressed reads, writes, erases and bad-block marks on an open /dev/mtdN.
 *
 * Every call answers 0 (or the value it names) on success and -1 with errno
 * set on failure, EINVAL for the library's own checks; what went wrong is
 * also written to standard error as "libmtd: error!: ...".
 */
#include <cstdint>

#define MTD_NAME_MAX	127
#define MTD_TYPE_MAX	64

/* One library handle per process, shared read-only by every job. */
typedef struct libmtd *libmtd_t;

/* All devices of the system. */
struct mtd_info {
	int mtd_dev_cnt;
	int lowest_mtd_num;
	int highest_mtd_num;
	unsigned int sysfs_supported:1;
};

/* One device. */
struct mtd_dev_info {
	int mtd_num;
	int major;
	int minor;
	int type;			/* Linux MTD type number */
	char type_str[MTD_TYPE_MAX + 1];
	char name[MTD_NAME_MAX + 1];
	long long size;			/* bytes */
	int eb_cnt;
	int eb_size;
	int min_io_size;		/* write page size */
	int subpage_size;
	int oob_size;
	int region_cnt;
	unsigned int writable:1;
	unsigned int bb_allowed:1;	/* the device can have bad blocks */
};

/* The system's own roots: "/sys", "/proc/mtd" and "/dev". */
libmtd_t libmtd_open(void);
/*
 * The same with other roots (a fake tree for tests): sysfs_root holds
 * class/mtd, proc_mtd is the legacy table, dev_dir holds the mtdN nodes
 * of legacy mode. Null when the handle cannot be made.
 */
libmtd_t libmtd_open_at(const char *sysfs_root, const char *proc_mtd, const char *dev_dir);
void libmtd_close(libmtd_t desc);

int mtd_get_info(libmtd_t desc, struct mtd_info *info);
/* The device whose character device node is `node`. */
int mtd_get_dev_info(libmtd_t desc, const char *node, struct mtd_dev_info *mtd);
/* Device number mtd_num; ENODEV when there is none. */
int mtd_get_dev_info1(libmtd_t desc, int mtd_num, struct mtd_dev_info *mtd);

/* 1 when erase block eb is bad, 0 when good, -1 on failure. */
int mtd_is_bad(const struct mtd_dev_info *mtd, int fd, int eb);
int mtd_mark_bad(const struct mtd_dev_info *mtd, int fd, int eb);
int mtd_erase(libmtd_t desc, const struct mtd_dev_info *mtd, int fd, int eb);
int mtd_read(const struct mtd_dev_info *mtd, int fd, int eb, int offs, void *buf, int len);
/*
 * len bytes of data (when not null) at offs inside eb, and ooblen bytes of
 * out-of-band data (when oob is not null) in mode (MTD_OPS_*).
 */
int mtd_write(libmtd_t desc, const struct mtd_dev_info *mtd, int fd, int eb, int offs,
	      void *data, int len, void *oob, int ooblen, uint8_t mode);

#endif
