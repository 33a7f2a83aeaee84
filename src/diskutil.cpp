/*
 * Disk utilisation: finds the block device behind each job file in the
 * block layer's sysfs tree (partitions count for their whole disk, stacked
 * devices bring their members), keeps one shared record per device and adds
 * up the deltas of the kernel's counters while jobs use the device.
 */
#include "diskutil.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "file.h"
#include "helper_thread.h"
#include "init.h"
#include "ioengines.h"
#include "json.h"
#include "log.h"
#include "smalloc.h"
#include "zub.h"
#include "zub_sem.h"
#include "zub_time.h"

// Turns a file name into a device record, samples that record while it has users, and reports what
// it gathered. init_disk_util resolves the files through disk_util_lookup, disk_util_inc and
// disk_util_dec change the user count under the record's own lock, update_io_ticks samples, and
// the reports walk the list through disk_util_for_each. setup_disk_util has to run first, as
// without its semaphore no device is looked up or sampled; disk_util_prune_entries comes last and
// frees the records.
const char *disk_util_sysfs_root = "/sys/block";

/* Guards the list and every counter update; in shared memory, like the list. */
static struct zub_sem *disk_util_sem;
static struct flist_head *disk_list;

/*
 * The numbers of the last search and what it found: not searched again. A
 * record found by its name (a disk already watched through another of its
 * partitions) keeps other numbers, so the lookup by numbers misses it.
 */
static struct disk_util *last_du;
static int last_majdev = -1, last_mindev = -1;

/* Entries below a searched directory are at most this long, as their names in sysfs are. */
#define DU_SEARCH_PATH_MAX	256

// The semaphore pointer stands for the whole setup: other functions test it alone before they use
// disk_list. So both exist or neither does, and a second call returns early.
void setup_disk_util(void)
{
	if (disk_util_sem)
		return;
	disk_list = (struct flist_head *) smalloc(sizeof(*disk_list));
	if (!disk_list)
		return;
	disk_util_sem = zub_sem_init(ZUB_SEM_UNLOCKED);
	if (!disk_util_sem) {
		sfree(disk_list);
		disk_list = nullptr;
		return;
	}
	INIT_FLIST_HEAD(disk_list);
}

// Difference of two readings of a counter that may wrap at 32 bits: from 4294967290 to 5 it is 5 +
// 4294967296 - 4294967290 = 11. A last value above 32 bits shows a wider counter, so the plain
// difference is used.
uint64_t disk_util_delta32(uint64_t last, uint64_t now)
{
	if (now >= last || last > 0xffffffffULL)
		return now - last;
	return now + (1ULL << 32) - last;
}

int disk_util_parse_stat(const char *line, struct disk_util_stats *s)
{
	unsigned long v[10];
	int n;

	// The ninth field, the requests in flight, is a level and not a running count; %*u skips it
	// without counting it in n. s is written only after the test, so a short line leaves it as it
	// was.
	n = sscanf(line, "%lu %lu %lu %lu %lu %lu %lu %lu %*u %lu %lu\n", &v[0], &v[1], &v[2],
		   &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
	if (n != 10)
		return 1;
	s->ios[0] = v[0];
	s->merges[0] = v[1];
	s->sectors[0] = v[2];
	s->ticks[0] = v[3];
	s->ios[1] = v[4];
	s->merges[1] = v[5];
	s->sectors[1] = v[6];
	s->ticks[1] = v[7];
	s->io_ticks = v[8];
	s->time_in_queue = v[9];
	return 0;
}

/* 0 with the device's current counters in dus, 1 when they cannot be read. */
static int get_io_ticks(struct disk_util *du, struct disk_util_stat *dus)
{
	char line[256];
	FILE *f;
	int ret;

	dprint(FD_DISKUTIL, "open stat file: %s\n", du->path);
	f = fopen(du->path, "re");
	if (!f)
		return 1;
	if (!fgets(line, sizeof(line), f)) {
		fclose(f);
		return 1;
	}
	fclose(f);
	dprint(FD_DISKUTIL, "%s: %s", du->path, line);
	ret = disk_util_parse_stat(line, &dus->s);
	dprint(FD_DISKUTIL, "%s: stat read ok? %d\n", du->path, ret == 0);
	return ret;
}

/* Under disk_util_sem. */
static void update_io_tick_disk(struct disk_util *du)
{
	struct disk_util_stat now_dus;
	struct disk_util_stats *dus = &du->dus.s, *ldus = &du->last_dus.s;
	const struct disk_util_stats *nd = &now_dus.s;
	struct timespec now;

	if (!__atomic_load_n(&du->users, __ATOMIC_RELAXED))
		return;
	// On a failed read last_dus and time both stay, so the next good sample covers the missed
	// interval too.
	if (get_io_ticks(du, &now_dus))
		return;

	// Adds differences: ios going from 100 to 130 adds 30. The time values go through
	// disk_util_delta32 because they may wrap at 32 bits; the counts are subtracted directly.
	for (int i = 0; i < 2; i++) {
		dus->ios[i] += nd->ios[i] - ldus->ios[i];
		dus->merges[i] += nd->merges[i] - ldus->merges[i];
		dus->sectors[i] += nd->sectors[i] - ldus->sectors[i];
		dus->ticks[i] += disk_util_delta32(ldus->ticks[i], nd->ticks[i]);
	}
	dus->io_ticks += disk_util_delta32(ldus->io_ticks, nd->io_ticks);
	dus->time_in_queue += disk_util_delta32(ldus->time_in_queue, nd->time_in_queue);

	/* One clock for every process that samples: the job that closes last samples too. */
	clock_gettime(CLOCK_MONOTONIC, &now);
	// msec is the span that disk_util_percent compares io_ticks with, so time and last_dus have to
	// move together; moving one alone would skew the utilisation.
	dus->msec += mtime_since(&du->time, &now);
	du->time = now;
	*ldus = *nd;
}

int update_io_ticks(void)
{
	struct flist_head *entry;
	int ret = 0;

	dprint(FD_DISKUTIL, "update io ticks\n");
	if (!disk_util_sem)
		return 0;

	zub_sem_down(disk_util_sem);
	if (!helper_should_exit()) {
		flist_for_each(entry, disk_list)
			update_io_tick_disk(flist_entry(entry, struct disk_util, list));
	} else {
		ret = 1;
	}
	zub_sem_up(disk_util_sem);
	return ret;
}

/* Under disk_util_sem. */
static struct disk_util *disk_util_exists(int majdev, int mindev)
{
	struct flist_head *entry;

	flist_for_each(entry, disk_list) {
		struct disk_util *du = flist_entry(entry, struct disk_util, list);

		if (du->major == majdev && du->minor == mindev)
			return du;
	}
	return nullptr;
}

// Takes disk_util_sem itself, so a caller that already holds it would block; code under the
// semaphore has to use disk_util_exists.
static struct disk_util *disk_util_find(int majdev, int mindev)
{
	struct disk_util *du;

	zub_sem_down(disk_util_sem);
	du = disk_util_exists(majdev, mindev);
	zub_sem_up(disk_util_sem);
	return du;
}

/* Reads "major:minor" from a sysfs "dev" file: 0, 1 when unreadable, -1 when it cannot be opened. */
static int read_block_dev_entry(const char *path, int *majdev, int *mindev)
{
	char line[64];
	unsigned int maj, min;
	FILE *f;

	f = fopen(path, "re");
	if (!f) {
		log_err("open path: %s\n", strerror(errno));
		return -1;
	}
	// Values above INT_MAX are refused, as they would not fit the int results. Those are set only
	// on success.
	if (!fgets(line, sizeof(line), f) || sscanf(line, "%u:%u", &maj, &min) != 2 ||
	    maj > INT_MAX || min > INT_MAX) {
		fclose(f);
		return 1;
	}
	fclose(f);
	*majdev = (int) maj;
	*mindev = (int) min;
	return 0;
}

/*
 * Searches path for the directory whose "dev" file holds the numbers; on
 * success path is that directory. Links are followed only at the top, where
 * the whole disks are links; below, a link leads back up the tree.
 */
static bool find_block_dir(int majdev, int mindev, char *path, size_t size, bool link_ok)
{
	struct dirent *dir;
	bool found = false;
	DIR *d;

	d = opendir(path);
	if (!d)
		return false;

	while ((dir = readdir(d)) != nullptr) {
		char full_path[DU_SEARCH_PATH_MAX + 1];
		struct stat st;
		int n;

		if (!strcmp(dir->d_name, ".") || !strcmp(dir->d_name, ".."))
			continue;
		n = snprintf(full_path, sizeof(full_path), "%s/%s", path, dir->d_name);
		/* a cut name could match a directory that is not the one named */
		if (n < 0 || n > DU_SEARCH_PATH_MAX)
			continue;

		// A match means that path itself is the directory sought, so it stays as it is. Without a
		// match the entry goes on and is dropped below, not being a directory.
		if (!strcmp(dir->d_name, "dev")) {
			int maj, min;

			if (!read_block_dev_entry(full_path, &maj, &min) && maj == majdev &&
			    min == mindev) {
				found = true;
				break;
			}
		}

		if ((link_ok ? stat(full_path, &st) : lstat(full_path, &st)) < 0) {
			log_err("stat: %s\n", strerror(errno));
			break;
		}
		if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
			continue;

		// full_path is both the directory to search and, on success, the answer, which is handed
		// up level by level. Looking for 8:1, the dev file of sda with 8:0 does not match, the
		// search goes down into sda1, and path ends as .../sda/sda1.
		found = find_block_dir(majdev, mindev, full_path, sizeof(full_path), false);
		if (found) {
			if (strlen(full_path) >= size)
				found = false;
			else
				strcpy(path, full_path);
			break;
		}
	}

	closedir(d);
	return found;
}

// Nothing here takes du off disk_list, so the caller must have done that. It does not take
// disk_util_sem, so disk_util_prune_entries can call it while holding it.
static void disk_util_free(struct disk_util *du)
{
	// The cached result must not outlive its record, or disk_util_lookup would return freed
	// memory.
	if (du == last_du)
		last_du = nullptr;
	while (!flist_empty(&du->slaves)) {
		struct disk_util *slave = flist_first_entry(&du->slaves, struct disk_util, slavelist);

		flist_del_init(&slave->slavelist);
		if (slave->users)
			slave->users--;
	}
	/* a slave freed before its master leaves the master's list whole */
	flist_del_init(&du->slavelist);

	if (du->lock)
		zub_shared_sem_remove(du->lock);
	sfree(du->sysfs_root);
	sfree(du);
}

// Declared ahead because it and find_add_disk_slaves call each other: a member that is itself
// stacked brings its own members the same way.
static struct disk_util *__init_per_file_disk_util(struct thread_data *td, int majdev,
						   int mindev, const char *path);

/* The members of a stacked device, each with a record of its own on master's list. */
static void find_add_disk_slaves(struct thread_data *td, const char *path,
				 struct disk_util *master)
{
	std::string slavesdir = std::string(path) + "/slaves";
	struct dirent *dir;
	DIR *d;

	d = opendir(slavesdir.c_str());
	if (!d)
		return;

	while ((dir = readdir(d)) != nullptr) {
		char target[PATH_MAX];
		std::string entry, devpath;
		struct disk_util *slave;
		int majdev, mindev;
		ssize_t len;

		if (!strcmp(dir->d_name, ".") || !strcmp(dir->d_name, ".."))
			continue;

		entry = slavesdir + "/" + dir->d_name;
		len = readlink(entry.c_str(), target, sizeof(target));
		/* a link that fills the buffer may have been cut: not a usable target */
		if (len < 0 || (size_t) len >= sizeof(target)) {
			log_err("readlink() for slave device.: %s\n",
				len < 0 ? strerror(errno) : strerror(ENAMETOOLONG));
			break;
		}
		target[len] = '\0';

		// The link target is relative to the slaves directory, so a target of ../../sda is read at
		// slaves/../../sda/dev. If that is absent, the numbers are looked for under device.
		devpath = slavesdir + "/" + target + "/dev";
		if (access(devpath.c_str(), F_OK))
			devpath = slavesdir + "/" + target + "/device/dev";
		int r = read_block_dev_entry(devpath.c_str(), &majdev, &mindev);
		// A member that cannot be read ends the walk, and the ones added so far stay. A negative r
		// was already logged by read_block_dev_entry.
		if (r) {
			if (r > 0)
				log_err("Error getting slave device numbers\n");
			break;
		}

		if (disk_util_find(majdev, mindev))
			continue;

		slave = __init_per_file_disk_util(td, majdev, mindev,
						  (slavesdir + "/" + target).c_str());
		if (!slave)
			continue;
		// A standing user for as long as the master exists: update_io_tick_disk passes over
		// records without users, and disk_util_free takes this one back.
		zub_sem_down(slave->lock);
		slave->users++;
		zub_sem_up(slave->lock);
		flist_add_tail(&slave->slavelist, &master->slaves);
	}

	closedir(d);
}

// Builds the record for a directory, or returns the listed one of the same name. Call it without
// disk_util_sem, which it takes itself. For .../sda/sda1 the parent has a queue, so root becomes
// .../sda and the record reads sda/stat under the name sda, while major and minor stay those of
// the partition.
static struct disk_util *__init_per_file_disk_util(struct thread_data *td, int majdev,
						   int mindev, const char *path)
{
	std::string root(path);
	struct flist_head *entry;
	struct disk_util *du;
	struct stat st;
	int n;

	/* a partition's parent directory is its whole disk, which has the queue */
	if (!stat((root + "/../queue").c_str(), &st)) {
		// dirname may change its argument, so it works on a copy. It cuts the text, where the test
		// above resolved the parent through links, so the result is tested again.
		std::string copy(root);

		root = dirname(copy.data());
		if (stat((root + "/queue").c_str(), &st)) {
			log_err("unknown sysfs layout\n");
			return nullptr;
		}
	}

	dprint(FD_DISKUTIL, "add maj/min %d/%d: %s\n", majdev, mindev, root.c_str());
	du = (struct disk_util *) smalloc(sizeof(*du));
	if (!du)
		return nullptr;
	// The heads have to be valid before disk_util_free can run, as it walks slaves and unlinks
	// slavelist.
	INIT_FLIST_HEAD(&du->list);
	INIT_FLIST_HEAD(&du->slavelist);
	INIT_FLIST_HEAD(&du->slaves);

	n = snprintf(du->path, sizeof(du->path), "%s/stat", root.c_str());
	if (n < 0 || (size_t) n >= sizeof(du->path)) {
		log_err("constructed path \"%.100s[...]/stat\" larger than buffer (%zu bytes)\n",
			root.c_str(), sizeof(du->path) - 1);
		sfree(du);
		return nullptr;
	}
	{
		std::string copy(root);

		snprintf(du->dus.name, sizeof(du->dus.name), "%s", basename(copy.data()));
	}
	du->sysfs_root = smalloc_strdup(root.c_str());
	du->lock = zub_shared_sem_init(ZUB_SEM_UNLOCKED);
	if (!du->sysfs_root || !du->lock) {
		disk_util_free(du);
		return nullptr;
	}
	du->major = majdev;
	du->minor = mindev;

	// Search and append share one hold of the semaphore, so two callers cannot both add the same
	// disk; the later one gets the listed record.
	zub_sem_down(disk_util_sem);
	flist_for_each(entry, disk_list) {
		struct disk_util *e = flist_entry(entry, struct disk_util, list);

		if (!strcmp(e->dus.name, du->dus.name)) {
			dprint(FD_DISKUTIL, "found %s in list\n", du->dus.name);
			zub_sem_up(disk_util_sem);
			disk_util_free(du);
			return e;
		}
	}
	dprint(FD_DISKUTIL, "add %s to list\n", du->dus.name);
	clock_gettime(CLOCK_MONOTONIC, &du->time);
	// The starting reading: later samples count from here, so I/O since boot is left out.
	get_io_ticks(du, &du->last_dus);
	flist_add_tail(&du->list, disk_list);
	zub_sem_up(disk_util_sem);

	// Runs after the release, because adding members takes disk_util_sem again.
	find_add_disk_slaves(td, root.c_str(), du);
	return du;
}

struct disk_util *disk_util_lookup(struct thread_data *td, int majdev, int mindev)
{
	char path[PATH_MAX];
	struct disk_util *du;

	if (!disk_util_sem)
		return nullptr;
	du = disk_util_find(majdev, mindev);
	if (du)
		return du;
	if (majdev == last_majdev && mindev == last_mindev)
		return last_du;
	last_majdev = majdev;
	last_mindev = mindev;

	if (snprintf(path, sizeof(path), "%s", disk_util_sysfs_root) >= (int) sizeof(path))
		return nullptr;
	// Cleared before the search, so a device that is not found is remembered as null and the next
	// file on it returns without another walk.
	last_du = nullptr;
	if (find_block_dir(majdev, mindev, path, sizeof(path), true))
		last_du = __init_per_file_disk_util(td, majdev, mindev, path);
	return last_du;
}

struct disk_util *init_per_file_disk_util(struct thread_data *td, const char *filename)
{
	struct stat st;
	dev_t dev;
	int majdev, mindev;

	/* a name given through a link is measured where its I/O goes */
	if (stat(filename, &st) < 0) {
		// The file may not exist yet: its directory tells which device it would be created on.
		std::string copy(filename);
		const char *dir = dirname(copy.data());

		if (stat(dir, &st) < 0) {
			log_err("disk util stat: %s\n", strerror(errno));
			return nullptr;
		}
		dev = st.st_dev;
	} else if (S_ISBLK(st.st_mode)) {
		// A block device is measured itself, so /dev/sda1 gives 8:1; st_dev would name the file
		// system that holds the device node.
		dev = st.st_rdev;
	} else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
		return nullptr;
	} else {
		dev = st.st_dev;
	}

	majdev = (int) major(dev);
	mindev = (int) minor(dev);
	dprint(FD_DISKUTIL, "%s belongs to maj/min %d/%d\n", filename, majdev, mindev);
	return disk_util_lookup(td, majdev, mindev);
}

void init_disk_util(struct thread_data *td)
{
	if (!td->o.do_disk_util || td_ioengine_flagged(td, ZUB_DISKLESSIO) ||
	    td_ioengine_flagged(td, ZUB_NODISKUTIL) || !td->files)
		return;

	for (unsigned int i = 0; i < td->o.nr_files && i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (!f)
			break;
		f->du = init_per_file_disk_util(td, f->file_name);
	}
}

void disk_util_inc(struct disk_util *du)
{
	struct flist_head *entry;

	if (!du)
		return;
	zub_sem_down(du->lock);
	du->users++;
	zub_sem_up(du->lock);

	flist_for_each(entry, &du->slaves) {
		struct disk_util *slave = flist_entry(entry, struct disk_util, slavelist);

		zub_sem_down(slave->lock);
		slave->users++;
		zub_sem_up(slave->lock);
	}
}

void disk_util_dec(struct disk_util *du)
{
	struct flist_head *entry;

	if (!du)
		return;

	/*
	 * The last user's I/O since the helper's last sample would be lost once
	 * the device has no users: count it now, while it still has one.
	 */
	if (disk_util_sem && __atomic_load_n(&du->users, __ATOMIC_RELAXED) == 1) {
		zub_sem_down(disk_util_sem);
		update_io_tick_disk(du);
		zub_sem_up(disk_util_sem);
	}

	zub_sem_down(du->lock);
	if (du->users)
		du->users--;
	zub_sem_up(du->lock);

	// Members keep the standing user from find_add_disk_slaves, so with balanced calls they do not
	// reach zero here and update_io_ticks goes on sampling them.
	flist_for_each(entry, &du->slaves) {
		struct disk_util *slave = flist_entry(entry, struct disk_util, slavelist);

		zub_sem_down(slave->lock);
		if (slave->users)
			slave->users--;
		zub_sem_up(slave->lock);
	}
}

// Frees the records that f->du pointers refer to, so files must be done with them before this
// call.
void disk_util_prune_entries(void)
{
	if (!disk_util_sem)
		return;

	zub_sem_down(disk_util_sem);
	while (!flist_empty(disk_list)) {
		struct disk_util *du = flist_first_entry(disk_list, struct disk_util, list);

		flist_del_init(&du->list);
		disk_util_free(du);
	}
	// Without this reset, a lookup of the same numbers after a new setup would return null without
	// a search.
	last_majdev = last_mindev = -1;
	last_du = nullptr;
	zub_sem_up(disk_util_sem);

	zub_sem_remove(disk_util_sem);
	// Null pointers turn later calls into no-ops and let setup_disk_util start again.
	disk_util_sem = nullptr;
	sfree(disk_list);
	disk_list = nullptr;
}

/* ---- reports ---- */

double disk_util_percent(const struct disk_util_stats *s)
{
	double util;

	if (!s->msec)
		return 0.0;
	// Busy time over watched time: 250 ms of 1000 ms gives 25. The two are measured separately, so
	// the ratio can pass 100 and is capped. A record not sampled yet has msec 0 and never gets
	// here.
	util = (double) s->io_ticks * 100.0 / (double) s->msec;
	return util > 100.0 ? 100.0 : util;
}

/* The sums over the slaves, formed afresh so that a second report does not count twice. */
static void aggregate_slaves_stats(struct disk_util *master)
{
	struct disk_util_agg *agg = &master->agg;
	struct flist_head *entry;

	memset(agg, 0, sizeof(*agg));
	flist_for_each(entry, &master->slaves) {
		const struct disk_util *slave = flist_entry(entry, struct disk_util, slavelist);
		const struct disk_util_stats *s = &slave->dus.s;
		double util = disk_util_percent(s);

		for (int i = 0; i < 2; i++) {
			agg->ios[i] += s->ios[i];
			agg->merges[i] += s->merges[i];
			agg->sectors[i] += s->sectors[i];
			agg->ticks[i] += s->ticks[i];
		}
		agg->io_ticks += s->io_ticks;
		agg->time_in_queue += s->time_in_queue;
		agg->slavecount++;
		/* a stacked device is as busy as its busiest member */
		if (util > agg->max_util.f)
			agg->max_util.f = util;
	}
}

typedef unsigned long long ull;

void print_disk_util(const struct disk_util_stat *dus, const struct disk_util_agg *agg,
		     int terse, struct buf_output *out)
{
	const struct disk_util_stats *s = &dus->s;
	/* the name may come from a peer: never read past its field */
	const int nlen = (int) strnlen(dus->name, sizeof(dus->name));
	const uint32_t nr = agg->slavecount;
	const double util = disk_util_percent(s);

	if (!terse) {
		if (nr)
			__log_buf(out, "  ");
		__log_buf(out, "  %.*s: ios=%llu/%llu, sectors=%llu/%llu, merge=%llu/%llu, "
			  "ticks=%llu/%llu, in_queue=%llu, util=%3.2f%%", nlen, dus->name,
			  (ull) s->ios[0], (ull) s->ios[1], (ull) s->sectors[0],
			  (ull) s->sectors[1], (ull) s->merges[0], (ull) s->merges[1],
			  (ull) s->ticks[0], (ull) s->ticks[1], (ull) s->time_in_queue, util);
		// The sums are shown as whole-number averages, so 5 and 8 ios from two members print as 13
		// / 2 = 6, while aggrutil is the highest member's value. Testing nr also prevents a
		// division by zero.
		if (nr)
			__log_buf(out, ", aggrios=%llu/%llu, aggsectors=%llu/%llu, "
				  "aggrmerge=%llu/%llu, aggrticks=%llu/%llu, aggrin_queue=%llu, "
				  "aggrutil=%3.2f%%", (ull) agg->ios[0] / nr, (ull) agg->ios[1] / nr,
				  (ull) agg->sectors[0] / nr, (ull) agg->sectors[1] / nr,
				  (ull) agg->merges[0] / nr, (ull) agg->merges[1] / nr,
				  (ull) agg->ticks[0] / nr, (ull) agg->ticks[1] / nr,
				  (ull) agg->time_in_queue / nr, agg->max_util.f);
		__log_buf(out, "\n");
		return;
	}

	// The terse form starts with a semicolon and ends without a newline, so it can extend a line;
	// it leaves out the sectors.
	__log_buf(out, ";%.*s;%llu;%llu;%llu;%llu;%llu;%llu;%llu;%3.2f%%", nlen, dus->name,
		  (ull) s->ios[0], (ull) s->ios[1], (ull) s->merges[0], (ull) s->merges[1],
		  (ull) s->ticks[0], (ull) s->ticks[1], (ull) s->time_in_queue, util);
	if (nr)
		__log_buf(out, ";slaves;%llu;%llu;%llu;%llu;%llu;%llu;%llu;%3.2f%%",
			  (ull) agg->ios[0] / nr, (ull) agg->ios[1] / nr, (ull) agg->merges[0] / nr,
			  (ull) agg->merges[1] / nr, (ull) agg->ticks[0] / nr,
			  (ull) agg->ticks[1] / nr, (ull) agg->time_in_queue / nr, agg->max_util.f);
}

void json_array_add_disk_util(const struct disk_util_stat *dus, const struct disk_util_agg *agg,
			      struct json_array *array)
{
	const struct disk_util_stats *s = &dus->s;
	const uint32_t nr = agg->slavecount;
	struct json_object *obj = json_create_object();
	// One byte more than the field, so a name that fills it without a terminator still fits whole.
	char name[sizeof(dus->name) + 1];

	if (!obj)
		return;
	snprintf(name, sizeof(name), "%.*s", (int) strnlen(dus->name, sizeof(dus->name)),
		 dus->name);
	json_object_add_value_string(obj, "name", name);
	json_object_add_value_int(obj, "read_ios", (long long) s->ios[0]);
	json_object_add_value_int(obj, "write_ios", (long long) s->ios[1]);
	json_object_add_value_int(obj, "read_sectors", (long long) s->sectors[0]);
	json_object_add_value_int(obj, "write_sectors", (long long) s->sectors[1]);
	json_object_add_value_int(obj, "read_merges", (long long) s->merges[0]);
	json_object_add_value_int(obj, "write_merges", (long long) s->merges[1]);
	json_object_add_value_int(obj, "read_ticks", (long long) s->ticks[0]);
	json_object_add_value_int(obj, "write_ticks", (long long) s->ticks[1]);
	json_object_add_value_int(obj, "in_queue", (long long) s->time_in_queue);
	json_object_add_value_float(obj, "util", disk_util_percent(s));
	if (nr) {
		json_object_add_value_int(obj, "aggr_read_ios", (long long) (agg->ios[0] / nr));
		json_object_add_value_int(obj, "aggr_write_ios", (long long) (agg->ios[1] / nr));
		json_object_add_value_int(obj, "aggr_read_sectors",
					  (long long) (agg->sectors[0] / nr));
		json_object_add_value_int(obj, "aggr_write_sectors",
					  (long long) (agg->sectors[1] / nr));
		json_object_add_value_int(obj, "aggr_read_merges",
					  (long long) (agg->merges[0] / nr));
		json_object_add_value_int(obj, "aggr_write_merge",
					  (long long) (agg->merges[1] / nr));
		json_object_add_value_int(obj, "aggr_read_ticks", (long long) (agg->ticks[0] / nr));
		json_object_add_value_int(obj, "aggr_write_ticks",
					  (long long) (agg->ticks[1] / nr));
		json_object_add_value_int(obj, "aggr_in_queue",
					  (long long) (agg->time_in_queue / nr));
		json_object_add_value_float(obj, "aggr_util", agg->max_util.f);
	}
	// The array takes obj on success; on failure it still belongs here and has to be freed.
	if (json_array_add_value_object(array, obj))
		json_free_object(obj);
}

void disk_util_for_each(void (*fn)(const struct disk_util_stat *dus,
				   const struct disk_util_agg *agg, void *arg),
			void *arg)
{
	struct flist_head *entry;

	if (!disk_util_sem)
		return;
	/* an interim report runs while jobs sample on their last close */
	zub_sem_down(disk_util_sem);
	// fn runs with disk_util_sem held, so it must not call functions that take it, such as
	// update_io_ticks. The sums are formed just before the call, so they match the members'
	// current totals.
	flist_for_each(entry, disk_list) {
		struct disk_util *du = flist_entry(entry, struct disk_util, list);

		aggregate_slaves_stats(du);
		fn(&du->dus, &du->agg, arg);
	}
	zub_sem_up(disk_util_sem);
}

// Asked before a report starts, so that an empty list yields neither a heading nor an empty array.
static bool disk_util_watched(void)
{
	bool any;

	if (!disk_util_sem)
		return false;
	zub_sem_down(disk_util_sem);
	any = !flist_empty(disk_list);
	zub_sem_up(disk_util_sem);
	return any;
}

// Carries the choice of output through the void pointer of disk_util_for_each; a set array selects
// JSON, otherwise terse picks the text form.
struct show_du {
	struct json_array *array;
	int terse;
	struct buf_output *out;
};

static void show_one_du(const struct disk_util_stat *dus, const struct disk_util_agg *agg,
			void *arg)
{
	const struct show_du *s = (const struct show_du *) arg;

	if (s->array)
		json_array_add_disk_util(dus, agg, s->array);
	else
		print_disk_util(dus, agg, s->terse, s->out);
}

void show_disk_util(int terse, struct json_object *parent, struct buf_output *out)
{
	struct show_du s = { nullptr, terse, out };

	if (!disk_util_watched())
		return;

	// JSON needs a parent to attach to; without one the records are printed as text.
	if (parent && (output_format & ZUB_OUTPUT_JSON)) {
		s.array = json_create_array();
		if (!s.array)
			return;
		if (json_object_add_value_array(parent, "disk_util", s.array)) {
			// The parent did not take the array, so it is freed here, wrapped in a value for
			// json_free_value.
			json_free_value(json_create_value_array(s.array));
			return;
		}
	} else if (!terse) {
		__log_buf(out, "\nDisk stats (read/write):\n");
	}
	disk_util_for_each(show_one_du, &s);
}
