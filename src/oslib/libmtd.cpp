/*
 * The flash device library. Devices are described from sysfs
 * (<root>/class/mtd/mtdN/<attribute>), or, on kernels without MTD sysfs,
 * from the /proc/mtd table and MEMGETINFO on the device node. Operations
 * address erase blocks of an open MTD character device.
 */
#include "oslib/libmtd_int.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

// Describes MTD flash devices and erases, reads and writes their erase blocks. A handle from
// libmtd_open_at holds path templates and the choice between sysfs and the older proc table, and
// the query functions branch on that choice. They fill an mtd_dev_info whose geometry has been
// checked, and the block operations rely on that geometry for range checks and byte offsets, so a
// description has to be obtained before any operation. The handle also remembers that the 64-bit
// ioctls are missing, which sends later erases and OOB writes straight to the 32-bit ones.
// Failures are reported as -1 with errno set, usually after a message on stderr.
#define PROGRAM_NAME	"libmtd"

static void errmsg_v(const char *fmt, va_list ap)
{
	fprintf(stderr, "%s: error!: ", PROGRAM_NAME);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
}

/* A message of the library's own check; errno is left as it was, for the caller to set. */
static int __attribute__((format(printf, 1, 2))) errmsg(const char *fmt, ...)
{
	const int err = errno;
	va_list ap;

	va_start(ap, fmt);
	errmsg_v(fmt, ap);
	va_end(ap);
	errno = err;
	return -1;
}

/* A failed system call: the message, then errno and its text; errno is kept. */
static int __attribute__((format(printf, 1, 2))) sys_errmsg(const char *fmt, ...)
{
	// errno is copied first because the stdio calls below may overwrite it, and both the printed
	// text and the value handed back to the caller need the original.
	const int err = errno;
	va_list ap;

	va_start(ap, fmt);
	errmsg_v(fmt, ap);
	va_end(ap);
	// The width argument 8 applied to an empty string prints eight spaces, which indents the error
	// line under the message.
	fprintf(stderr, "%*serror %d (%s)\n", 8, "", err, strerror(err));
	errno = err;
	return -1;
}

/* A failed check of the library's own: -1 with EINVAL. */
#define einval_msg(...)	(errmsg(__VA_ARGS__), errno = EINVAL, -1)

// Zeroed memory or no return at all: running out of memory ends the process, so callers use the
// result unchecked. libmtd_open_at also relies on the zeroing to leave unset path fields null.
static void *xzalloc(size_t size)
{
	void *p = calloc(1, size);

	if (!p) {
		errmsg("out of memory");
		exit(-1);
	}
	return p;
}

static char *xstrdup(const char *s)
{
	char *p = strdup(s);

	if (!p) {
		errmsg("out of memory");
		exit(-1);
	}
	return p;
}

// Joins two path parts into a new buffer that the caller frees. A slash is added only when path is
// non-empty and does not already end in one, so an empty path yields name alone.
char *mkpath(const char *path, const char *name)
{
	const size_t len1 = strlen(path), len2 = strlen(name);
	// The two extra bytes are for the slash and the terminator: "/sys" and "class/mtd" need 4 + 9
	// + 2 = 15.
	char *n = (char *) xzalloc(len1 + len2 + 2);
	size_t at = len1;

	memcpy(n, path, len1);
	if (len1 && n[len1 - 1] != '/')
		n[at++] = '/';
	memcpy(n + at, name, len2 + 1);
	return n;
}

/*
 * Only the template's last "%d" is expanded: the root before it comes from
 * the caller and is never read as a format.
 */
bool mtd_tmpl_path(char *buf, size_t size, const char *tmpl, int mtd_num)
{
	const char *pct = nullptr;

	// Walks over all occurrences so that pct ends on the last one. With a root of "/tmp/%d", the
	// template "/tmp/%d/class/mtd/mtd%d/name" and device 3 give "/tmp/%d/class/mtd/mtd3/name".
	for (const char *p = strstr(tmpl, "%d"); p; p = strstr(p + 1, "%d"))
		pct = p;
	if (!pct)
		return false;
	const int n = snprintf(buf, size, "%.*s%d%s", (int) (pct - tmpl), tmpl, mtd_num, pct + 2);
	// snprintf returns the length it wanted to write, so a result of size or more means the path
	// was cut; it is refused rather than used to open some other file.
	return n >= 0 && (size_t) n < size;
}

/* "mtd" and a decimal number, nothing else (sysfs also holds "mtd0ro"). */
static bool mtd_entry_num(const char *name, int *num)
{
	long long v = 0;
	const char *p;

	if (strncmp(name, "mtd", 3) || !name[3])
		return false;
	for (p = name + 3; *p; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + (*p - '0');
		// Checking after each digit keeps v at INT_MAX or below before the next multiplication, so
		// the long long cannot overflow however long the name is.
		if (v > INT_MAX)
			return false;
	}
	*num = (int) v;
	return true;
}

// Reads a small text file into buf and terminates it, returning the length without the terminator.
// The content must be shorter than size, since one byte is kept for the terminator: a 50-byte
// buffer takes at most 49 bytes. An open failure prints nothing and leaves open's errno, which
// lets mtd_get_dev_info recognise a missing device by ENOENT.
int read_data(const char *file, void *buf, int size)
{
	char *b = (char *) buf;
	ssize_t rd, more;
	char extra;
	int fd;

	fd = open(file, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;

	rd = read(fd, b, (size_t) size);
	if (rd == -1) {
		sys_errmsg("cannot read \"%s\"", file);
		goto out_error;
	}
	// A full buffer is refused even if the file ends exactly there, because the terminator would
	// land one byte past the end.
	if (rd == size) {
		errmsg("contents of \"%s\" is too long", file);
		errno = EINVAL;
		goto out_error;
	}
	b[rd] = '\0';

	/* the whole file must have been read */
	more = read(fd, &extra, 1);
	if (more == 1) {
		errmsg("cannot read \"%s\"", file);
		errno = EINVAL;
		goto out_error;
	}
	if (more) {
		errmsg("file \"%s\" contains too much data (> %d bytes)", file, size);
		errno = EINVAL;
		goto out_error;
	}

	if (close(fd)) {
		sys_errmsg("close failed on \"%s\"", file);
		return -1;
	}
	return (int) rd;

// close may change errno, so the cause of the failure is saved across it.
out_error: {
		const int err = errno;

		close(fd);
		errno = err;
	}
	return -1;
}

/* A whole non-negative number in base `base`, followed by white space only. */
static int read_num_ll(const char *file, long long *value, int base)
{
	char buf[50];
	char *end;

	if (read_data(file, buf, sizeof(buf)) < 0)
		return -1;
	// strtoll sets errno on overflow but does not clear it on success, so a value left from an
	// earlier call would make a good number look bad.
	errno = 0;
	*value = strtoll(buf, &end, base);
	while (end != buf && (*end == '\n' || *end == ' '))
		end++;
	// The three tests catch text without digits, trailing characters other than newline or space,
	// and a number out of range. "131072\n" passes; "128k" stops at the k and fails with EINVAL.
	if (end == buf || *end || errno) {
		errmsg("cannot read integer from \"%s\"\n", file);
		errno = EINVAL;
		return -1;
	}
	if (*value < 0)
		return einval_msg("negative value %lld in \"%s\"", *value, file);
	return 0;
}

int read_pos_ll(const char *file, long long *value)
{
	return read_num_ll(file, value, 10);
}

// For attributes printed in hexadecimal, such as the device flags; strtoll in base 16 takes the
// digits with or without a 0x prefix.
int read_hex_ll(const char *file, long long *value)
{
	return read_num_ll(file, value, 16);
}

int read_pos_int(const char *file, int *value)
{
	long long res;

	if (read_pos_ll(file, &res))
		return -1;
	// The value is read as a long long first so that one too large for an int is rejected here
	// instead of being cut by the cast.
	if (res > INT_MAX)
		return einval_msg("value %lld read from file \"%s\" is out of range", res, file);
	*value = (int) res;
	return 0;
}

/* The path of a device's attribute, or -1 (EINVAL) when it does not fit. */
static int dev_attr_path(char *buf, size_t size, const char *tmpl, int mtd_num)
{
	if (!mtd_tmpl_path(buf, size, tmpl, mtd_num)) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

static int dev_read_pos_int(const char *tmpl, int mtd_num, int *value)
{
	char file[PATH_MAX + 1];

	if (dev_attr_path(file, sizeof(file), tmpl, mtd_num))
		return -1;
	return read_pos_int(file, value);
}

/* A text attribute without its newline; its length, or -1. */
static int dev_read_text(const char *tmpl, int mtd_num, char *buf, int size)
{
	char file[PATH_MAX + 1];
	int len;

	if (dev_attr_path(file, sizeof(file), tmpl, mtd_num))
		return -1;
	len = read_data(file, buf, size);
	if (len < 0)
		return -1;
	if (len && buf[len - 1] == '\n')
		buf[--len] = '\0';
	return len;
}

/* "major:minor" and a newline; false when the text is anything else. */
static bool parse_dev(const char *buf, long long *major, long long *minor)
{
	char *end;

	errno = 0;
	*major = strtoll(buf, &end, 10);
	if (end == buf || *end != ':' || errno)
		return false;
	// Continues after the colon. For "90:2\n" the first number stops at the colon and the second
	// at the newline, which must be the last character.
	buf = end + 1;
	*minor = strtoll(buf, &end, 10);
	if (end == buf || errno || (*end && *end != '\n') || (*end == '\n' && end[1]))
		return false;
	return true;
}

// Reads a device's numbers from its sysfs "dev" attribute. parse_dev accepts signs and any long
// long, so the range is checked here before the values are narrowed to int.
int dev_get_major(struct libmtd *lib, int mtd_num, int *major, int *minor)
{
	char file[PATH_MAX + 1];
	char buf[50];
	long long ma, mi;

	if (dev_attr_path(file, sizeof(file), lib->mtd_dev, mtd_num))
		return -1;
	if (read_data(file, buf, sizeof(buf)) < 0)
		return -1;
	if (!parse_dev(buf, &ma, &mi))
		return einval_msg("\"%s\" does not have major:minor format", file);
	if (ma < 0 || mi < 0 || ma > INT_MAX || mi > INT_MAX)
		return einval_msg("bad major:minor %lld:%lld in \"%s\"", ma, mi, file);
	*major = (int) ma;
	*minor = (int) mi;
	return 0;
}

// Returns 1 when the sysfs tree can describe devices, 0 when the proc table has to be used, and -1
// on an error. A missing class directory, a directory without an mtdN entry and a name attribute
// that cannot be opened all count as 0. The handle's sysfs_mtd and mtd_name must be set before the
// call.
int sysfs_is_supported(struct libmtd *lib)
{
	char file[PATH_MAX + 1];
	struct dirent *dirent;
	int num = -1, fd;
	DIR *dir;

	dir = opendir(lib->sysfs_mtd);
	if (!dir) {
		if (errno == ENOENT) {
			errno = 0;
			return 0;
		}
		return sys_errmsg("cannot open \"%s\"", lib->sysfs_mtd);
	}

	/* the first device entry tells; mtd0 need not be among them */
	while ((dirent = readdir(dir))) {
		if (strlen(dirent->d_name) >= 255) {
			errmsg("invalid entry in %s: \"%s\"", lib->sysfs_mtd, dirent->d_name);
			closedir(dir);
			errno = EINVAL;
			return -1;
		}
		if (mtd_entry_num(dirent->d_name, &num))
			break;
		// Clears the number again, so that -1 after the loop means no device entry was seen.
		num = -1;
	}
	if (closedir(dir))
		return sys_errmsg("closedir failed on \"%s\"", lib->sysfs_mtd);
	if (num == -1)
		return 0;

	if (dev_attr_path(file, sizeof(file), lib->mtd_name, num))
		return 0;
	fd = open(file, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return 0;
	if (close(fd))
		return sys_errmsg("close failed on \"%s\"", file);
	return 1;
}

// Builds a handle for the given sysfs root, proc table and device directory; the strings are
// copied, so the caller keeps its own. The paths form a chain: sysfs_mtd leads to the template
// mtd, and the attribute templates extend that, as in "/sys/class/mtd/mtd%d/name". The caller
// releases the handle with libmtd_close.
libmtd_t libmtd_open_at(const char *sysfs_root, const char *proc_mtd, const char *dev_dir)
{
	struct libmtd *lib = (struct libmtd *) xzalloc(sizeof(*lib));

	lib->offs64_ioctls = 0;
	lib->proc_mtd = xstrdup(proc_mtd);
	lib->dev_dir = xstrdup(dev_dir);
	lib->sysfs_mtd = mkpath(sysfs_root, "class/mtd");
	lib->mtd = mkpath(lib->sysfs_mtd, "mtd%d");
	lib->mtd_name = mkpath(lib->mtd, "name");

	// The probe needs only the three paths built above. In legacy mode they are dropped and
	// nulled, and sysfs_supported stays 0 from the zeroed allocation, which is what the query
	// functions test.
	if (sysfs_is_supported(lib) == 0) {
		free(lib->mtd);
		free(lib->sysfs_mtd);
		free(lib->mtd_name);
		lib->mtd = lib->sysfs_mtd = lib->mtd_name = nullptr;
		return lib;
	}

	lib->mtd_dev = mkpath(lib->mtd, "dev");
	lib->mtd_type = mkpath(lib->mtd, "type");
	lib->mtd_eb_size = mkpath(lib->mtd, "erasesize");
	lib->mtd_size = mkpath(lib->mtd, "size");
	lib->mtd_min_io_size = mkpath(lib->mtd, "writesize");
	lib->mtd_subpage_size = mkpath(lib->mtd, "subpagesize");
	lib->mtd_oob_size = mkpath(lib->mtd, "oobsize");
	lib->mtd_region_cnt = mkpath(lib->mtd, "numeraseregions");
	lib->mtd_flags = mkpath(lib->mtd, "flags");
	lib->sysfs_supported = 1;
	return lib;
}

libmtd_t libmtd_open(void)
{
	return libmtd_open_at("/sys", "/proc/mtd", "/dev");
}

// Also works for a legacy handle, whose sysfs paths are null, because free ignores null. A null
// handle is accepted as well.
void libmtd_close(libmtd_t desc)
{
	struct libmtd *lib = desc;

	if (!lib)
		return;
	free(lib->mtd_flags);
	free(lib->mtd_region_cnt);
	free(lib->mtd_oob_size);
	free(lib->mtd_subpage_size);
	free(lib->mtd_min_io_size);
	free(lib->mtd_size);
	free(lib->mtd_eb_size);
	free(lib->mtd_type);
	free(lib->mtd_name);
	free(lib->mtd_dev);
	free(lib->mtd);
	free(lib->sysfs_mtd);
	free(lib->dev_dir);
	free(lib->proc_mtd);
	free(lib);
}

// Maps the sysfs type text to the MTD type number; the match is exact, and text not in the table
// gives -1.
int type_str2int(const char *str)
{
	static const struct {
		const char *name;
		int type;
	} types[] = {
		{ "absent", MTD_ABSENT }, { "ram", MTD_RAM }, { "rom", MTD_ROM },
		{ "nor", MTD_NORFLASH }, { "nand", MTD_NANDFLASH },
		{ "dataflash", MTD_DATAFLASH }, { "ubi", MTD_UBIVOLUME },
		{ "mlc-nand", MTD_MLCNANDFLASH },
	};

	for (const auto &t : types)
		if (!strcmp(str, t.name))
			return t.type;
	return -1;
}

// The reverse mapping, used for the legacy description. MTD_ABSENT has no entry because
// legacy_get_dev_info turns such a device away before asking for the text.
static const char *type_int2str(int type)
{
	switch (type) {
	case MTD_RAM:		return "ram";
	case MTD_ROM:		return "rom";
	case MTD_NORFLASH:	return "nor";
	case MTD_NANDFLASH:	return "nand";
	case MTD_DATAFLASH:	return "dataflash";
	case MTD_UBIVOLUME:	return "ubi";
	case MTD_MLCNANDFLASH:	return "mlc-nand";
	default:		return nullptr;
	}
}

/*
 * A geometry that every operation divides by and bounds with; a device that
 * claims anything else is not described at all, so no caller divides by 0.
 */
static int dev_info_sane(const struct mtd_dev_info *mtd, const char *what)
{
	if (mtd->min_io_size < 1)
		return einval_msg("mtd%d (%s) has insane min. I/O unit size %d", mtd->mtd_num, what,
				  mtd->min_io_size);
	if (mtd->subpage_size < 1 || mtd->subpage_size > mtd->min_io_size)
		return einval_msg("mtd%d (%s) has insane sub-page size %d", mtd->mtd_num, what,
				  mtd->subpage_size);
	if (mtd->eb_size < 1 || mtd->eb_size < mtd->min_io_size)
		return einval_msg("mtd%d (%s) has insane eraseblock size %d", mtd->mtd_num, what,
				  mtd->eb_size);
	// Besides requiring at least one whole erase block, this bounds the quotient, so the callers'
	// cast of size / eb_size to the int eb_cnt loses nothing.
	if (mtd->size <= 0 || mtd->size < mtd->eb_size || mtd->size / mtd->eb_size > INT_MAX)
		return einval_msg("mtd%d (%s) has insane size %lld", mtd->mtd_num, what, mtd->size);
	return 0;
}

/* ---- legacy: /proc/mtd and MEMGETINFO ---- */

int proc_parse_start(struct proc_parse_info *pi, const char *proc_mtd)
{
	const size_t first_len = strlen(PROC_MTD_FIRST);
	ssize_t ret;
	int fd;

	memset(pi, 0, sizeof(*pi));
	fd = open(proc_mtd, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return -1;

	pi->buf = (char *) xzalloc(PROC_MTD_MAX_LEN + 1);
	ret = read(fd, pi->buf, PROC_MTD_MAX_LEN);
	if (ret == -1) {
		sys_errmsg("cannot read \"%s\"", proc_mtd);
		goto out_free;
	}
	if ((size_t) ret < first_len || memcmp(pi->buf, PROC_MTD_FIRST, first_len)) {
		errmsg("\"%s\" does not start with \"%s\"", proc_mtd, PROC_MTD_FIRST);
		errno = EINVAL;
		goto out_free;
	}
	pi->data_size = (int) ret;
	pi->buf[ret] = '\0';
	pi->next = pi->buf + first_len;
	close(fd);
	return 0;

out_free: {
		const int err = errno;

		free(pi->buf);
		pi->buf = nullptr;
		close(fd);
		errno = err;
	}
	return -1;
}

// Parses one line into pi and moves on: 1 for a device, 0 at the end, -1 for a malformed line. The
// line mtd0: 00100000 00020000 "boot" gives number 0, size 1048576, eb_size 131072 and the name
// boot, the figures being hexadecimal. The fields are overwritten by the next call, so callers
// copy what they keep.
int proc_parse_next(struct proc_parse_info *pi)
{
	const char *end = pi->buf + pi->data_size;
	const char *p = pi->next, *eol, *open_q, *close_q;
	unsigned long long size;
	unsigned int eb_size;
	int num, len;

	if (p >= end || !*p)
		return 0;

	/* every search stays inside this line */
	eol = (const char *) memchr(p, '\n', (size_t) (end - p));
	if (!eol)
		eol = end;

	if (sscanf(p, "mtd%d: %llx %x", &num, &size, &eb_size) != 3 || num < 0 ||
	    size > LLONG_MAX || eb_size > INT_MAX)
		return einval_msg("\"%s\" pattern not found", "mtd%d: %llx %x");

	open_q = (const char *) memchr(p, '"', (size_t) (eol - p));
	if (!open_q)
		return einval_msg("opening \" not found");
	open_q++;
	// Searching backwards for the closing quote allows quotes inside the name itself.
	close_q = (const char *) memrchr(open_q, '"', (size_t) (eol - open_q));
	if (!close_q)
		return einval_msg("closing \" not found");
	len = (int) (close_q - open_q);
	if (len > MTD_NAME_MAX)
		return einval_msg("too long mtd%d device name", num);
	// The closing quote must be directly followed by a newline. A last line without one is
	// rejected too, because then eol was set to the end of the data.
	if (close_q + 1 != eol || eol == end)
		return einval_msg("opening \"\n\" not found");

	pi->mtd_num = num;
	pi->size = (long long) size;
	pi->eb_size = (int) eb_size;
	memcpy(pi->name, open_q, (size_t) len);
	pi->name[len] = '\0';
	pi->next = (char *) eol + 1;
	return 1;
}

// Returns 1 if the table lists the device, 0 if not and -1 on failure. Leaving the loop at a match
// keeps ret at 1, so ret is the answer in each case.
int legacy_dev_present(struct libmtd *lib, int mtd_num)
{
	struct proc_parse_info pi;
	int ret;

	if (proc_parse_start(&pi, lib->proc_mtd))
		return -1;
	while ((ret = proc_parse_next(&pi)) == 1)
		if (pi.mtd_num == mtd_num)
			break;
	free(pi.buf);
	return ret;
}

int legacy_mtd_get_info(struct libmtd *lib, struct mtd_info *info)
{
	struct proc_parse_info pi;
	int ret;

	memset(info, 0, sizeof(*info));
	if (proc_parse_start(&pi, lib->proc_mtd))
		return -1;
	// Starting values that any real number replaces. With an empty table, lowest becomes 0 below
	// while highest stays -1, so a loop from lowest to highest does not run.
	info->lowest_mtd_num = INT_MAX;
	info->highest_mtd_num = -1;
	while ((ret = proc_parse_next(&pi)) == 1) {
		info->mtd_dev_cnt++;
		if (pi.mtd_num > info->highest_mtd_num)
			info->highest_mtd_num = pi.mtd_num;
		if (pi.mtd_num < info->lowest_mtd_num)
			info->lowest_mtd_num = pi.mtd_num;
	}
	free(pi.buf);
	if (info->lowest_mtd_num == INT_MAX)
		info->lowest_mtd_num = 0;
	return ret < 0 ? -1 : 0;
}

// Describes the device behind a node without sysfs: the numbers come from stat, the geometry from
// MEMGETINFO and the name from the proc table, matched by device number. region_cnt stays 0 from
// the memset, since nothing here supplies it.
int legacy_get_dev_info(struct libmtd *lib, const char *node, struct mtd_dev_info *mtd)
{
	struct proc_parse_info pi;
	struct mtd_info_user ui;
	const char *type;
	struct stat st;
	loff_t offs = 0;
	int fd, ret;

	if (stat(node, &st)) {
		sys_errmsg("cannot open \"%s\"", node);
		if (errno == ENOENT)
			printf("%s: MTD subsystem is old and does not support sysfs, so MTD "
			       "character device nodes have to exist\n", PROGRAM_NAME);
		return -1;
	}
	if (!S_ISCHR(st.st_mode))
		return einval_msg("\"%s\" is not a character device", node);

	memset(mtd, 0, sizeof(*mtd));
	mtd->major = (int) major(st.st_rdev);
	mtd->minor = (int) minor(st.st_rdev);
	if (mtd->major != MTD_DEV_MAJOR)
		return einval_msg("\"%s\" has major number %d, MTD devices have major %d", node,
				  mtd->major, MTD_DEV_MAJOR);
	// Each MTD device owns two minor numbers, the even one for read-write and the odd one for
	// read-only access, so minors 4 and 5 both mean mtd2.
	mtd->mtd_num = mtd->minor / 2;

	fd = open(node, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return sys_errmsg("cannot open \"%s\"", node);
	if (ioctl(fd, MEMGETINFO, &ui)) {
		sys_errmsg("MEMGETINFO ioctl request failed");
		goto out_close;
	}
	// Asks about the block at offset 0 only to learn whether the driver supports bad blocks.
	// EOPNOTSUPP means it does not; the answer for the block itself is ignored.
	ret = ioctl(fd, MEMGETBADBLOCK, &offs);
	if (ret == -1) {
		if (errno != EOPNOTSUPP) {
			sys_errmsg("MEMGETBADBLOCK ioctl failed");
			goto out_close;
		}
		errno = 0;
		mtd->bb_allowed = 0;
	} else {
		mtd->bb_allowed = 1;
	}

	mtd->type = ui.type;
	mtd->size = ui.size;
	// The kernel's fields are unsigned. An erase or write size above INT_MAX turns negative in the
	// cast and is then refused by dev_info_sane.
	mtd->eb_size = (int) ui.erasesize;
	mtd->min_io_size = (int) ui.writesize;
	// MEMGETINFO reports no sub-page size, so the full write unit is used; mtd_write then demands
	// alignment to that unit.
	mtd->subpage_size = mtd->min_io_size;
	mtd->oob_size = (int) ui.oobsize;
	if (dev_info_sane(mtd, node))
		goto out_close;
	mtd->eb_cnt = (int) (mtd->size / mtd->eb_size);

	if (mtd->type == MTD_ABSENT) {
		errmsg("mtd%d (%s) is removable and is not present", mtd->mtd_num, node);
		errno = EINVAL;
		goto out_close;
	}
	type = type_int2str(mtd->type);
	if (!type) {
		errmsg("mtd%d (%s) has unknown type %d", mtd->mtd_num, node, mtd->type);
		errno = EINVAL;
		goto out_close;
	}
	strcpy(mtd->type_str, type);
	if (ui.flags & MTD_WRITEABLE)
		mtd->writable = 1;
	// The descriptor is finished with here, so the failures below return directly instead of going
	// through out_close, which would close it twice.
	close(fd);

	/* the name is only in the proc table */
	if (proc_parse_start(&pi, lib->proc_mtd))
		return -1;
	while ((ret = proc_parse_next(&pi)) == 1) {
		if (pi.mtd_num == mtd->mtd_num) {
			// proc_parse_next limits the name to MTD_NAME_MAX characters, the same bound the sysfs
			// path uses for this field.
			strcpy(mtd->name, pi.name);
			free(pi.buf);
			return 0;
		}
	}
	free(pi.buf);
	if (ret < 0)
		return -1;
	errmsg("mtd%d not found in \"%s\"", mtd->mtd_num, lib->proc_mtd);
	errno = ENOENT;
	return -1;

out_close: {
		const int err = errno;

		close(fd);
		errno = err;
	}
	return -1;
}

int legacy_get_dev_info1(struct libmtd *lib, int mtd_num, struct mtd_dev_info *mtd)
{
	char node[PATH_MAX + 1];
	const int n = snprintf(node, sizeof(node), "%s/mtd%d", lib->dev_dir, mtd_num);

	if (n < 0 || (size_t) n >= sizeof(node)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return legacy_get_dev_info(lib, node, mtd);
}

/* ---- devices ---- */

int mtd_get_info(libmtd_t desc, struct mtd_info *info)
{
	struct libmtd *lib = desc;
	struct dirent *dirent;
	DIR *dir;
	int num;

	memset(info, 0, sizeof(*info));
	if (!lib->sysfs_supported)
		return legacy_mtd_get_info(lib, info);
	info->sysfs_supported = 1;

	dir = opendir(lib->sysfs_mtd);
	if (!dir) {
		if (errno == ENOENT)
			errno = ENODEV;
		return -1;
	}

	info->lowest_mtd_num = INT_MAX;
	info->highest_mtd_num = -1;
	for (;;) {
		// readdir returns null both at the end and on an error, and only errno tells them apart,
		// so it is cleared before each call.
		errno = 0;
		dirent = readdir(dir);
		if (!dirent) {
			if (errno) {
				sys_errmsg("readdir failed on \"%s\"", lib->sysfs_mtd);
				const int err = errno;

				closedir(dir);
				errno = err;
				return -1;
			}
			break;
		}
		if (strlen(dirent->d_name) >= 255) {
			errmsg("invalid entry in %s: \"%s\"", lib->sysfs_mtd, dirent->d_name);
			closedir(dir);
			errno = EINVAL;
			return -1;
		}
		if (!mtd_entry_num(dirent->d_name, &num))
			continue;
		info->mtd_dev_cnt++;
		if (num > info->highest_mtd_num)
			info->highest_mtd_num = num;
		if (num < info->lowest_mtd_num)
			info->lowest_mtd_num = num;
	}
	if (closedir(dir))
		return sys_errmsg("closedir failed on \"%s\"", lib->sysfs_mtd);
	if (info->lowest_mtd_num == INT_MAX)
		info->lowest_mtd_num = 0;
	return 0;
}

static bool mtd_dev_present(struct libmtd *lib, int mtd_num)
{
	char file[PATH_MAX + 1];
	struct stat st;

	// A failure to read the proc table counts as not present here, so mtd_get_dev_info1 reports it
	// as ENODEV.
	if (!lib->sysfs_supported)
		return legacy_dev_present(lib, mtd_num) == 1;
	return mtd_tmpl_path(file, sizeof(file), lib->mtd, mtd_num) && !stat(file, &st);
}

// Fills the description from sysfs, one attribute file at a time, and stops at the first failure;
// mtd is then partly filled and must not be used. The sizes are read before dev_info_sane, which
// in turn has to run before the division that yields eb_cnt.
int mtd_get_dev_info1(libmtd_t desc, int mtd_num, struct mtd_dev_info *mtd)
{
	struct libmtd *lib = desc;
	char file[PATH_MAX + 1];
	long long flags;

	memset(mtd, 0, sizeof(*mtd));
	mtd->mtd_num = mtd_num;

	if (!mtd_dev_present(lib, mtd_num)) {
		errno = ENODEV;
		return -1;
	}
	if (!lib->sysfs_supported)
		return legacy_get_dev_info1(lib, mtd_num, mtd);

	if (dev_get_major(lib, mtd_num, &mtd->major, &mtd->minor))
		return -1;
	if (dev_read_text(lib->mtd_name, mtd_num, mtd->name, MTD_NAME_MAX + 1) < 0)
		return -1;
	if (dev_read_text(lib->mtd_type, mtd_num, mtd->type_str, MTD_TYPE_MAX + 1) < 0)
		return -1;
	if (dev_read_pos_int(lib->mtd_eb_size, mtd_num, &mtd->eb_size))
		return -1;
	if (dev_attr_path(file, sizeof(file), lib->mtd_size, mtd_num) ||
	    read_pos_ll(file, &mtd->size))
		return -1;
	if (dev_read_pos_int(lib->mtd_min_io_size, mtd_num, &mtd->min_io_size))
		return -1;
	if (dev_read_pos_int(lib->mtd_subpage_size, mtd_num, &mtd->subpage_size))
		return -1;
	if (dev_read_pos_int(lib->mtd_oob_size, mtd_num, &mtd->oob_size))
		return -1;
	if (dev_read_pos_int(lib->mtd_region_cnt, mtd_num, &mtd->region_cnt))
		return -1;
	if (dev_attr_path(file, sizeof(file), lib->mtd_flags, mtd_num) ||
	    read_hex_ll(file, &flags))
		return -1;
	mtd->writable = !!(flags & MTD_WRITEABLE);

	if (dev_info_sane(mtd, mtd->name))
		return -1;
	mtd->eb_cnt = (int) (mtd->size / mtd->eb_size);
	mtd->type = type_str2int(mtd->type_str);
	// Sysfs mode derives bad block support from the flash type, where legacy mode asks the driver.
	if (mtd->type == MTD_NANDFLASH || mtd->type == MTD_MLCNANDFLASH)
		mtd->bb_allowed = 1;
	return 0;
}

// Finds the device for a node by comparing the node's major and minor with each device's "dev"
// attribute, so the node may have any name or location.
int mtd_get_dev_info(libmtd_t desc, const char *node, struct mtd_dev_info *mtd)
{
	struct libmtd *lib = desc;
	struct mtd_info info;
	struct stat st;
	int major, minor;

	if (!lib->sysfs_supported)
		return legacy_get_dev_info(lib, node, mtd);

	if (stat(node, &st))
		return sys_errmsg("cannot get information about \"%s\"", node);
	if (!S_ISCHR(st.st_mode))
		return einval_msg("\"%s\" is not a character device", node);
	if (mtd_get_info(desc, &info))
		return -1;

	// The counter is a long long because highest_mtd_num may be INT_MAX, where incrementing an int
	// would overflow.
	for (long long num = info.lowest_mtd_num; num <= info.highest_mtd_num; num++) {
		errno = 0;
		if (dev_get_major(lib, (int) num, &major, &minor)) {
			// A number without a device has no "dev" file. With devices 0, 1 and 4, the search
			// passes over 2 and 3 this way.
			if (errno == ENOENT)
				continue;
			if (!errno)
				break;
			return -1;
		}
		// The local variables do not clash with major() and minor() from sysmacros.h: those are
		// function-like macros and expand only before a parenthesis.
		if ((unsigned int) major == major(st.st_rdev) &&
		    (unsigned int) minor == minor(st.st_rdev))
			return mtd_get_dev_info1(desc, (int) num, mtd);
	}
	errno = ENODEV;
	return -1;
}

/* ---- operations on an open device ---- */

static int mtd_valid_erase_block(const struct mtd_dev_info *mtd, int eb)
{
	if (eb < 0 || eb >= mtd->eb_cnt)
		return einval_msg("bad eraseblock number %d, mtd%d has %d eraseblocks", eb,
				  mtd->mtd_num, mtd->eb_cnt);
	return 0;
}

/* A piece [offs, offs + len) inside one erase block. */
static int mtd_valid_piece(const struct mtd_dev_info *mtd, int offs, int len)
{
	// len is checked against eb_size first, and the sum is then written as a subtraction, so offs
	// + len is never computed and cannot overflow.
	if (offs < 0 || len < 0 || len > mtd->eb_size || offs > mtd->eb_size - len)
		return einval_msg("bad offset %d or length %d, mtd%d eraseblock size is %d", offs,
				  len, mtd->mtd_num, mtd->eb_size);
	return 0;
}

// The flag is kept in the handle and may be read and set by several threads. Relaxed order is
// enough because no other data depends on it: a thread that still sees 0 merely tries the 64-bit
// ioctl again.
static bool offs64_known_missing(const struct libmtd *lib)
{
	return __atomic_load_n(&lib->offs64_ioctls, __ATOMIC_RELAXED) != 0;
}

static void offs64_missing(struct libmtd *lib)
{
	__atomic_store_n(&lib->offs64_ioctls, 1, __ATOMIC_RELAXED);
}

// Erases one block, preferring the 64-bit ioctl. ENOTTY means the kernel does not know that
// request, so it is remembered and the 32-bit one is used; any other error is final.
int mtd_erase(libmtd_t desc, const struct mtd_dev_info *mtd, int fd, int eb)
{
	struct libmtd *lib = desc;
	struct erase_info_user64 ei64;
	struct erase_info_user ei;

	if (mtd_valid_erase_block(mtd, eb))
		return -1;
	ei64.start = (uint64_t) eb * (uint64_t) mtd->eb_size;
	ei64.length = (uint64_t) mtd->eb_size;

	if (!offs64_known_missing(lib)) {
		if (!ioctl(fd, MEMERASE64, &ei64))
			return 0;
		if (errno != ENOTTY)
			return sys_errmsg("%s ioctl failed for eraseblock %d (mtd%d)", "MEMERASE64",
					  eb, mtd->mtd_num);
		offs64_missing(lib);
	}

	// Start plus length must stay within 32 bits. With 131072-byte blocks, block 32766 still
	// passes, while block 32767 starts at 4294836224, one above the limit of 4294836223, and is
	// refused.
	if (ei64.length > UINT32_MAX || ei64.start > UINT32_MAX - ei64.length)
		return einval_msg("this system can address only %u eraseblocks",
				  UINT32_MAX / (unsigned int) mtd->eb_size);
	ei.start = (uint32_t) ei64.start;
	ei.length = (uint32_t) ei64.length;
	if (ioctl(fd, MEMERASE, &ei))
		return sys_errmsg("%s ioctl failed for eraseblock %d (mtd%d)", "MEMERASE", eb,
				  mtd->mtd_num);
	return 0;
}

// Returns 0 for a good block, a positive value for a bad one and -1 on error, so the result must
// not be treated as a plain boolean. A device without bad block support answers 0 without a system
// call.
int mtd_is_bad(const struct mtd_dev_info *mtd, int fd, int eb)
{
	loff_t seek;
	int ret;

	if (mtd_valid_erase_block(mtd, eb))
		return -1;
	if (!mtd->bb_allowed)
		return 0;
	// The cast comes before the multiplication so that it is done in loff_t: block 20000 of 131072
	// bytes starts at 2621440000, which does not fit an int.
	seek = (loff_t) eb * mtd->eb_size;
	ret = ioctl(fd, MEMGETBADBLOCK, &seek);
	if (ret == -1)
		return sys_errmsg("%s ioctl failed for eraseblock %d (mtd%d)", "MEMGETBADBLOCK", eb,
				  mtd->mtd_num);
	return ret;
}

int mtd_mark_bad(const struct mtd_dev_info *mtd, int fd, int eb)
{
	loff_t seek;

	// Unlike mtd_is_bad, a device without bad block support is an error here, since the mark could
	// not be stored.
	if (!mtd->bb_allowed) {
		errno = EINVAL;
		return -1;
	}
	if (mtd_valid_erase_block(mtd, eb))
		return -1;
	seek = (loff_t) eb * mtd->eb_size;
	if (ioctl(fd, MEMSETBADBLOCK, &seek))
		return sys_errmsg("%s ioctl failed for eraseblock %d (mtd%d)", "MEMSETBADBLOCK", eb,
				  mtd->mtd_num);
	return 0;
}

// Reads exactly len bytes or fails; after a failure the start of buf may already have been
// overwritten. A length of 0 passes the checks and returns 0 without a read.
int mtd_read(const struct mtd_dev_info *mtd, int fd, int eb, int offs, void *buf, int len)
{
	const off_t seek = (off_t) eb * mtd->eb_size + offs;
	int rd = 0;

	if (mtd_valid_erase_block(mtd, eb) || mtd_valid_piece(mtd, offs, len))
		return -1;

	/* positional reads: one call per piece, and no position shared with anyone */
	while (rd < len) {
		ssize_t ret = pread(fd, (char *) buf + rd, (size_t) (len - rd), seek + rd);

		// A call interrupted by a signal is repeated from the same place, because rd has not
		// moved.
		if (ret < 0 && errno == EINTR)
			continue;
		if (ret <= 0) {
			if (!ret)
				errno = EIO;	/* end of the device inside a checked range */
			return sys_errmsg("cannot read %d bytes from mtd%d (eraseblock %d, offset %d)",
					  len, mtd->mtd_num, eb, offs);
		}
		rd += (int) ret;
	}
	return 0;
}

/* Spreads the caller's OOB bytes over the free areas the kernel names, into a new buffer. */
static void *legacy_auto_oob_layout(const struct mtd_dev_info *mtd, int fd, int ooblen,
				    const void *oob)
{
	struct nand_oobinfo old_oob;
	uint8_t *placed;
	int taken = 0;

	if (ioctl(fd, MEMGETOOBSEL, &old_oob)) {
		sys_errmsg("MEMGETOOBSEL failed");
		return nullptr;
	}
	placed = (uint8_t *) xzalloc((size_t) mtd->oob_size);
	// Erased flash reads as 0xff, and programming 0xff leaves the bits as they are, so the bytes
	// outside the free areas are not altered by the write.
	memset(placed, 0xff, (size_t) mtd->oob_size);
	// An area of length 0 ends the list. With areas {2, 6} and {10, 4} and 8 bytes to place, six
	// go to offsets 2 to 7 and the other two to 10 and 11.
	for (int i = 0; i < 8 && old_oob.oobfree[i][1] && taken < ooblen; i++) {
		const uint32_t start = old_oob.oobfree[i][0];
		uint32_t len = old_oob.oobfree[i][1];

		/* an area the OOB block cannot hold is the kernel's nonsense: skip it */
		if (start >= (uint32_t) mtd->oob_size || len > (uint32_t) mtd->oob_size - start)
			continue;
		if (len > (uint32_t) (ooblen - taken))
			len = (uint32_t) (ooblen - taken);
		memcpy(placed + start, (const uint8_t *) oob + taken, len);
		taken += (int) len;
	}
	return placed;
}

static int mtd_write_oob(struct libmtd *lib, const struct mtd_dev_info *mtd, int fd,
			 uint64_t start, uint64_t length, void *data)
{
	// The position inside the page doubles as the offset into its OOB area. With 2048-byte pages,
	// start 2052 means OOB offset 4, so with 64 OOB bytes per page at most 60 can follow.
	const uint64_t oob_offs = start % (uint64_t) mtd->min_io_size;
	struct mtd_oob_buf64 oob64;
	struct mtd_oob_buf oob;

	if (start >= (uint64_t) mtd->size)
		return einval_msg("bad page address %lu, mtd%d has %d eraseblocks (%llu bytes)",
				  (unsigned long) start, mtd->mtd_num, mtd->eb_cnt,
				  (unsigned long long) mtd->size);
	if (length > (uint64_t) mtd->oob_size || oob_offs > (uint64_t) mtd->oob_size - length)
		return einval_msg("Cannot write %lu OOB bytes to address %lu (OOB offset %u) - mtd%d "
				  "OOB size is only %d bytes", (unsigned long) length,
				  (unsigned long) start, (unsigned int) oob_offs, mtd->mtd_num,
				  mtd->oob_size);

	if (!offs64_known_missing(lib)) {
		memset(&oob64, 0, sizeof(oob64));
		oob64.start = start;
		oob64.length = (uint32_t) length;
		oob64.usr_ptr = (uint64_t) (uintptr_t) data;
		if (!ioctl(fd, MEMWRITEOOB64, &oob64))
			return 0;
		if (errno != ENOTTY)
			sys_errmsg("%s ioctl failed for mtd%d, offset %lu (eraseblock %lu)",
				   "MEMWRITEOOB64", mtd->mtd_num, (unsigned long) start,
				   (unsigned long) (start / (uint64_t) mtd->eb_size));
		offs64_missing(lib);
	}

	// The 32-bit structure cannot hold a larger start; without this test the cast would cut the
	// address and the write would go to another page.
	if (start > UINT32_MAX - length)
		return einval_msg("this system can address only up to address %lu",
				  (unsigned long) UINT32_MAX);
	oob.start = (uint32_t) start;
	oob.length = (uint32_t) length;
	oob.ptr = (unsigned char *) data;
	if (ioctl(fd, MEMWRITEOOB, &oob))
		return sys_errmsg("%s ioctl failed for mtd%d, offset %lu (eraseblock %lu)",
				  "MEMWRITEOOB", mtd->mtd_num, (unsigned long) start,
				  (unsigned long) (start / (uint64_t) mtd->eb_size));
	return 0;
}

// Writes data, OOB bytes or both at an offset in one erase block; a null data or oob leaves that
// part out. Offset and length must be multiples of the sub-page size. MEMWRITE handles both parts
// in one request, while the older way needs separate calls, so a failure there can leave the OOB
// written without its data.
int mtd_write(libmtd_t desc, const struct mtd_dev_info *mtd, int fd, int eb, int offs,
	      void *data, int len, void *oob, int ooblen, uint8_t mode)
{
	struct libmtd *lib = desc;
	const off_t seek = (off_t) eb * mtd->eb_size + offs;

	if (mtd_valid_erase_block(mtd, eb) || mtd_valid_piece(mtd, offs, len))
		return -1;
	if (offs % mtd->subpage_size)
		return einval_msg("write offset %d is not aligned to mtd%d min. I/O size %d", offs,
				  mtd->mtd_num, mtd->subpage_size);
	if (len % mtd->subpage_size)
		return einval_msg("write length %d is not aligned to mtd%d min. I/O size %d", len,
				  mtd->mtd_num, mtd->subpage_size);

	if (oob) {
		struct mtd_write_req ops;
		void *placed = nullptr;
		int ret;

		if (ooblen < 0)
			return einval_msg("bad OOB length %d", ooblen);
		memset(&ops, 0, sizeof(ops));
		ops.start = (uint64_t) seek;
		ops.len = (uint64_t) len;
		ops.ooblen = (uint64_t) ooblen;
		ops.usr_data = (uint64_t) (uintptr_t) data;
		ops.usr_oob = (uint64_t) (uintptr_t) oob;
		ops.mode = mode;
		if (!ioctl(fd, MEMWRITE, &ops))
			return 0;
		// Either code means that this request is not available, and the older calls are tried; any
		// other error ends the write.
		if (errno != ENOTTY && errno != EOPNOTSUPP)
			return sys_errmsg("%s ioctl failed for eraseblock %d (mtd%d)", "MEMWRITE", eb,
					  mtd->mtd_num);

		/* the old interface: OOB first, then the data */
		if (mode == MTD_OPS_AUTO_OOB) {
			// The older ioctl puts bytes exactly where it is told, so the automatic placement is
			// worked out here first. The result covers the whole OOB area, and mtd_write_oob then
			// accepts only a page-aligned start: any offset into the area would leave too little
			// room.
			placed = legacy_auto_oob_layout(mtd, fd, ooblen, oob);
			if (!placed)
				return -1;
			oob = placed;
			ooblen = mtd->oob_size;
		}
		ret = mtd_write_oob(lib, mtd, fd, (uint64_t) seek, (uint64_t) ooblen, oob);
		free(placed);
		// errmsg keeps errno, so the caller still sees the cause set in mtd_write_oob.
		if (ret < 0)
			return errmsg("cannot write to OOB");
	}

	if (data) {
		ssize_t ret = pwrite(fd, data, (size_t) len, seek);

		// A short write is a failure and is not continued. It sets no errno of its own, so EIO is
		// supplied.
		if (ret != len) {
			if (ret >= 0)
				errno = EIO;
			return sys_errmsg("cannot write %d bytes to mtd%d (eraseblock %d, offset %d)",
					  len, mtd->mtd_num, eb, offs);
		}
	}
	return 0;
}
