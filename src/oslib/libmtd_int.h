#ifndef ZUB_LIBMTD_INT_H
#define ZUB_LIBMTD_INT_H

/* The flash library's inside, for itself and its tests. */
#include <cstddef>
#include "oslib/libmtd.h"

#define MTD_DEV_MAJOR		90
#define PROC_MTD_FIRST		"dev:    size   erasesize  name\n"
#define PROC_MTD_MAX_LEN	4096

/*
 * The handle: the sysfs directory, its entry template ("mtd%d" appended) and
 * one attribute template per attribute; null in legacy mode.
 */
struct libmtd {
	char *sysfs_mtd;
	char *mtd;
	char *mtd_dev;
	char *mtd_name;
	char *mtd_type;
	char *mtd_eb_size;
	char *mtd_size;
	char *mtd_min_io_size;
	char *mtd_subpage_size;
	char *mtd_oob_size;
	char *mtd_region_cnt;
	char *mtd_flags;
	unsigned int sysfs_supported:1;
	/*
	 * 0 while MEMERASE64 and MEMWRITEOOB64 are still tried, 1 once the
	 * kernel said it has none. Not a bit field: jobs of one process share
	 * the handle, and this is the one thing that changes.
	 */
	int offs64_ioctls;
	/* The legacy table and where its device nodes are. */
	char *proc_mtd;
	char *dev_dir;
};

/* The /proc/mtd scanner. */
struct proc_parse_info {
	int mtd_num;
	long long size;
	char name[MTD_NAME_MAX + 1];
	int eb_size;
	char *buf;
	int data_size;
	char *next;
};

char *mkpath(const char *path, const char *name);
/* The path of template tmpl for device mtd_num into buf; false when it does not fit. */
bool mtd_tmpl_path(char *buf, size_t size, const char *tmpl, int mtd_num);

/* Attribute readers: bytes read, or -1. */
int read_data(const char *file, void *buf, int size);
int read_pos_ll(const char *file, long long *value);
int read_hex_ll(const char *file, long long *value);
int read_pos_int(const char *file, int *value);
int dev_get_major(struct libmtd *lib, int mtd_num, int *major, int *minor);
int sysfs_is_supported(struct libmtd *lib);

/* Legacy information from the proc table. */
int proc_parse_start(struct proc_parse_info *pi, const char *proc_mtd);
/* 1 with the next line in pi, 0 at the end, -1 on a malformed line. */
int proc_parse_next(struct proc_parse_info *pi);
int legacy_dev_present(struct libmtd *lib, int mtd_num);
int legacy_mtd_get_info(struct libmtd *lib, struct mtd_info *info);
int legacy_get_dev_info(struct libmtd *lib, const char *node, struct mtd_dev_info *mtd);
int legacy_get_dev_info1(struct libmtd *lib, int mtd_num, struct mtd_dev_info *mtd);

/* The type number of a sysfs type name, -1 for an unknown one. */
int type_str2int(const char *str);

#endif
