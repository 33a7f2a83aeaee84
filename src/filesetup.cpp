/*
 * Builds a job's table of file records, sizes the files and lays them out before I/O, and opens,
 * locks and closes them while the job runs. add_file() appends records to td->files; setup_files()
 * then finds the real sizes, derives file_offset and io_size from the options, and has files that
 * are too short laid out. Opens enter the record in the shared name index, so that jobs using one
 * name share one lock. Reference counts decide when put_file() really closes, and
 * close_and_free_files() frees the records. Flags in each record say which pool and union member
 * apply.
 */
#include "file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>
#include "crc/jhash.h"
#include "dataplacement.h"
#include "diskutil.h"
#include "filehash.h"
#include "init.h"
#include "io_u.h"
#include "ioengines.h"
#include "job.h"
#include "libzub.h"
#include "lib/axmap.h"
#include "lib/mountcheck.h"
#include "log.h"
#include "options-cb.h"
#include "options.h"
#include "pcrandom.h"
#include "rwlock.h"
#include "smalloc.h"
#include "zbd.h"
#include "zub.h"
#include "zub_sem.h"

/*
 * Paths added by jobs with numjobs above 1, so that their clones can tell a
 * name another clone already owns. Guarded by the file-hash lock; the bloom
 * filter answers most "never seen" questions without a walk.
 */
struct filename_entry {
	struct flist_head list;
	char *name;
};

static FLIST_HEAD(filename_list);

volatile int temp_stall_ts;

#define td_verror(td, err, func) zub_job_error((td), (err), (func), nullptr, "filesetup", __LINE__)

/* A job copies its engine's flags at load time; before that the record tells. */
static bool eng_flag(const struct thread_data *td, unsigned int flag)
{
	// The engine's flags sit in the upper bits of td->flags, above the job's own, so the shift
	// brings them down to the values that the ZUB_* flags are tested against.
	unsigned long long eflags = td->flags >> TD_ENG_FLAG_SHIFT;

	if (td->io_ops)
		eflags |= (unsigned int) td->io_ops->flags;
	return (eflags & flag) != 0;
}

static bool engine_no_filehash(const struct thread_data *td)
{
	return eng_flag(td, ZUB_NOFILEHASH);
}

static bool engine_diskless(const struct thread_data *td)
{
	return eng_flag(td, ZUB_DISKLESSIO);
}

static void file_reset_positions(struct zub_file *f)
{
	for (int d = 0; d < 3; d++) {
		f->last_start[d] = -1ULL;
		f->last_pos[d] = f->file_offset;
	}
}

struct zub_file *alloc_new_file(struct thread_data *td)
{
	struct zub_file *f;

	// An engine with ZUB_NOFILEHASH gets a private heap record; the others get shared memory,
	// since the name index links records of different processes. ZUB_FILE_smalloc remembers the
	// pool, so zub_file_free() must find that flag unchanged.
	if (engine_no_filehash(td)) {
		f = (struct zub_file *) calloc(1, sizeof(*f));
	} else {
		f = (struct zub_file *) scalloc(1, sizeof(*f));
		if (f)
			f->flags = ZUB_FILE_smalloc;
	}
	if (!f)
		return nullptr;
	// Zero is a valid descriptor, so a zeroed record would look as if it held standard input; -1
	// marks both slots empty.
	f->fd = -1;
	f->shadow_fd = -1;
	/* nothing written yet: a zeroed range would make sync_file_range start at 0 */
	f->first_write = ~0ULL;
	f->last_write = ~0ULL;
	INIT_FLIST_HEAD(&f->hash_list);
	file_reset_positions(f);
	return f;
}

/* The name lives in the same pool as its record. */
static char *file_name_dup(const struct zub_file *f, const char *name)
{
	char *p = zub_file_flag(f, ZUB_FILE_smalloc) ? smalloc_strdup(name) : strdup(name);

	assert(p);
	return p;
}

void zub_file_free(struct zub_file *f)
{
	if (!f)
		return;
	// The map shares a union with the LFSR state, so the pointer may be used just when
	// ZUB_FILE_axmap is set.
	if (zub_file_flag(f, ZUB_FILE_axmap))
		axmap_free(f->io_axmap);
	if (zub_file_flag(f, ZUB_FILE_smalloc)) {
		sfree(f->file_name);
		sfree(f);
	} else {
		free(f->file_name);
		free(f);
	}
}

bool exists_and_not_regfile(const char *filename)
{
	struct stat sb;

	if (lstat(filename, &sb) == -1)
		return false;
	return !S_ISREG(sb.st_mode);
}

static bool filename_registered(const char *path)
{
	struct flist_head *n;

	flist_for_each(n, &filename_list)
		if (!strcmp(flist_entry(n, struct filename_entry, list)->name, path))
			return true;
	return false;
}

static void remember_filename(const char *path)
{
	struct filename_entry *fe;

	zub_file_hash_lock();
	// Asking the filter also sets the name's bits. A false answer means the name is new and spares
	// the list walk; a true one may be a collision of bits, so the list decides. With test and
	// insertion under one lock, two callers cannot add the same name twice.
	if (file_bloom_exists(path, true) && filename_registered(path)) {
		zub_file_hash_unlock();
		return;
	}
	fe = (struct filename_entry *) malloc(sizeof(*fe));
	assert(fe);
	fe->name = strdup(path);
	assert(fe->name);
	flist_add_tail(&fe->list, &filename_list);
	zub_file_hash_unlock();
}

static bool filename_taken(const char *path)
{
	bool taken;

	zub_file_hash_lock();
	// Passing false leaves the filter unchanged, so a mere question does not mark the name as
	// seen.
	taken = file_bloom_exists(path, false) && filename_registered(path);
	zub_file_hash_unlock();
	return taken;
}

void filesetup_mem_free(void)
{
	zub_file_hash_lock();
	while (!flist_empty(&filename_list)) {
		struct filename_entry *fe = flist_first_entry(&filename_list, struct filename_entry,
							      list);

		flist_del(&fe->list);
		free(fe->name);
		free(fe);
	}
	zub_file_hash_unlock();
}

static enum zub_filetype path_filetype(const struct thread_data *td, const char *path,
				       const char *fname)
{
	struct stat sb;
	enum zub_filetype type;

	if (td->o.filetype)
		return (enum zub_filetype) td->o.filetype;
	// The test uses the bare name because path may carry a directory prefix. The result stands
	// when stat() fails, so a name that does not exist yet is taken as a regular file, and "-" as
	// a pipe.
	type = !strcmp(fname, "-") ? ZUB_TYPE_PIPE : ZUB_TYPE_FILE;
	if (!stat(path, &sb)) {
		if (S_ISBLK(sb.st_mode))
			type = ZUB_TYPE_BLOCK;
		else if (S_ISCHR(sb.st_mode))
			type = ZUB_TYPE_CHAR;
		else if (S_ISFIFO(sb.st_mode))
			type = ZUB_TYPE_PIPE;
	}
	return type;
}

/*
 * Room for one more record; the array may already hold more than nr_files.
 * False when a count from the options is more than an array can hold.
 */
static bool grow_file_array(struct thread_data *td)
{
	// The sum is formed in 64 bits, so a count of 4294967295 gives 4294967296 and is refused,
	// where 32 bits would wrap to 0.
	const uint64_t want = (uint64_t) std::max(td->o.nr_files, td->files_index) + 1;
	struct zub_file **files;

	if (want > UINT32_MAX)
		return false;
	const unsigned int new_size = (unsigned int) want;

	dprint(FD_FILE, "resize file array to %u files\n", new_size);
	files = (struct zub_file **) realloc(td->files, (size_t) new_size * sizeof(*files));
	if (!files) {
		log_err("zub: realloc OOM\n");
		return false;
	}
	for (unsigned int i = td->files_size; i < new_size; i++)
		files[i] = nullptr;
	// Stored at once, since realloc() may have freed the old block. If the lock array then fails,
	// files_size still names the old, smaller size, which both arrays can hold.
	td->files = files;
	if (td->o.file_lock_mode != FILE_LOCK_NONE) {
		unsigned char *locks = (unsigned char *) realloc(td->file_locks, new_size);

		if (!locks) {
			log_err("zub: realloc OOM\n");
			return false;
		}
		memset(locks + td->files_size, 0, new_size - td->files_size);
		td->file_locks = locks;
	}
	td->files_size = new_size;
	return true;
}

int add_file(struct thread_data *td, const char *fname, int numjob, int inc)
{
	std::string path;
	struct zub_file *f;
	int cur;

	if (td->o.directory && *td->o.directory) {
		char dir[4096];

		set_name_idx(dir, sizeof(dir), td->o.directory, numjob, td->o.unique_filename != 0);
		path = dir;
	}
	path += fname;

	/* A clone leaves a regular file to the clone that registered it. */
	if (numjob && filename_taken(path.c_str()) && !exists_and_not_regfile(fname))
		return -1;

	f = alloc_new_file(td);
	if (!f)
		return -ENOMEM;
	// Growth comes before the record is stored or counted, so a failure leaves the table's
	// contents as they were and just the new record has to be freed. files_index can be below
	// files_size, as free_release_files() keeps the array; the slot is then reused.
	if (td->files_index >= td->files_size && !grow_file_array(td)) {
		zub_file_free(f);
		return -ENOMEM;
	}

	cur = (int) td->files_index;
	td->files[cur] = f;
	f->fileno = cur;
	if (engine_diskless(td))
		f->real_file_size = -1ULL;
	f->file_name = file_name_dup(f, path.c_str());
	f->filetype = path_filetype(td, path.c_str(), fname);

	switch (td->o.file_lock_mode) {
	case FILE_LOCK_NONE:
		break;
	case FILE_LOCK_EXCLUSIVE:
		f->lock = zub_sem_init(ZUB_SEM_UNLOCKED);
		break;
	case FILE_LOCK_READWRITE:
		f->rwlock = zub_rwlock_init();
		break;
	default:
		log_err("zub: unknown lock mode: %d\n", (int) td->o.file_lock_mode);
		assert(0);
		abort();
	}

	td->files_index++;
	if (td->o.numjobs > 1)
		remember_filename(path.c_str());
	if (inc)
		td->o.nr_files++;

	dprint(FD_FILE, "file %p \"%s\" added at %d\n", (void *) f, f->file_name, cur);
	return cur;
}

int get_fileno(struct thread_data *td, const char *fname)
{
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (f && f->file_name && !strcmp(f->file_name, fname))
			return (int) i;
	}
	return -1;
}

int add_file_exclusive(struct thread_data *td, const char *fname)
{
	int i = get_fileno(td, fname);

	// A name already in the table gives back its index and leaves nr_files alone, so adding a path
	// twice keeps one record.
	if (i >= 0)
		return i;
	return add_file(td, fname, 0, 1);
}

static int recurse_dir(struct thread_data *td, const char *dirname)
{
	struct dirent *dir;
	int ret = 0;
	DIR *D;

	D = opendir(dirname);
	if (!D) {
		int err = errno;
		char op[4096 + 16];

		snprintf(op, sizeof(op), "opendir(%s)", dirname);
		zub_job_error(td, err, op, nullptr, "filesetup", __LINE__);
		return 1;
	}

	while ((dir = readdir(D)) != nullptr) {
		std::string path;
		struct stat sb;

		if (!strcmp(dir->d_name, ".") || !strcmp(dir->d_name, ".."))
			continue;
		path = std::string(dirname) + '/' + dir->d_name;
		// lstat() does not follow links, so a link to a parent directory cannot send the recursion
		// round in circles. An entry deleted since readdir() gives ENOENT and is passed over.
		if (lstat(path.c_str(), &sb) == -1) {
			if (errno == ENOENT)
				continue;
			zub_job_error(td, errno, "stat", nullptr, "filesetup", __LINE__);
			ret = 1;
			break;
		}
		if (S_ISREG(sb.st_mode)) {
			if (add_file(td, path.c_str(), 0, 1) == -ENOMEM) {
				td_verror(td, ENOMEM, "add_file");
				ret = 1;
				break;
			}
			continue;
		}
		if (!S_ISDIR(sb.st_mode))
			continue;
		ret = recurse_dir(td, path.c_str());
		if (ret)
			break;
	}

	closedir(D);
	return ret;
}

int add_dir_files(struct thread_data *td, const char *dirname)
{
	int ret = recurse_dir(td, dirname);

	if (!ret)
		log_info("zub: opendir added %d files\n", td->o.nr_files);
	return ret;
}

void dup_files(struct thread_data *td, struct thread_data *org)
{
	unsigned int n = org->files_index, copied = 0;

	dprint(FD_FILE, "dup files: %d\n", n);
	if (!org->files)
		return;

	assert(org->files_index >= org->o.nr_files);
	td->files = (struct zub_file **) calloc(n ? n : 1, sizeof(*td->files));
	assert(td->files);
	td->file_locks = nullptr;
	if (td->o.file_lock_mode != FILE_LOCK_NONE) {
		td->file_locks = (unsigned char *) calloc(n ? n : 1, 1);
		assert(td->file_locks);
	}

	for (unsigned int i = 0; i < org->o.nr_files; i++) {
		struct zub_file *f = org->files[i], *nf;

		if (!f)
			break;
		nf = alloc_new_file(td);
		assert(nf);
		if (f->file_name)
			nf->file_name = file_name_dup(nf, f->file_name);
		nf->filetype = f->filetype;
		// Clones share the parent's lock object, which is what makes exclusion work between jobs,
		// while file_locks is per job and starts at zero because a clone holds nothing yet.
		if (td->o.file_lock_mode == FILE_LOCK_EXCLUSIVE)
			nf->lock = f->lock;
		else if (td->o.file_lock_mode == FILE_LOCK_READWRITE)
			nf->rwlock = f->rwlock;
		nf->fileno = (int) i;
		td->files[i] = nf;
		copied++;
	}
	/* The clone's array holds exactly the records it owns. */
	td->files_size = n;
	td->files_index = copied;
}

static void unlink_job_file(struct thread_data *td, struct zub_file *f)
{
	dprint(FD_FILE, "free unlink %s\n", f->file_name);
	/* a job given up before its engine was loaded has only its names */
	if (td->io_ops)
		td_io_unlink_file(td, f);
	else
		unlink(f->file_name);
}

void close_and_free_files(struct thread_data *td)
{
	bool use_free = td->o.unlink != 0;

	dprint(FD_FILE, "close files\n");
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (!f)
			continue;
		/* once before and once after the close: the results do not matter */
		if (use_free && f->filetype == ZUB_TYPE_FILE && f->file_name)
			unlink_job_file(td, f);
		if (zub_file_flag(f, ZUB_FILE_open))
			td_io_close_file(td, f);
		if (use_free && f->filetype == ZUB_TYPE_FILE && f->file_name)
			unlink_job_file(td, f);
		// The index chains run through the record itself, so it must be out of the hash before its
		// memory goes. A file already closed through generic_close_file() is no longer flagged,
		// and then nothing happens here.
		remove_file_hash(f);
		zbd_free_zone_info(f);
		fdp_free_ruhs_info(f);
		pcrandom_free(f->pcr_info);
		f->pcr_info = nullptr;
		zub_file_free(f);
	}

	free(td->o.filename);
	td->o.filename = nullptr;
	free(td->files);
	free(td->file_locks);
	td->files = nullptr;
	td->file_locks = nullptr;
	td->files_index = 0;
	td->files_size = 0;
	td->o.file_lock_mode = FILE_LOCK_NONE;
	td->o.nr_files = 0;
}

/* ---- references, positions and regions ---- */

void zub_file_reset(struct thread_data *td, struct zub_file *f)
{
	// The block map and the LFSR are alternatives in one union, so the flags choose which of them
	// to rewind. The LFSR restarts from the job's current offset seed.
	file_reset_positions(f);
	if (zub_file_flag(f, ZUB_FILE_axmap))
		axmap_reset(f->io_axmap);
	else if (zub_file_flag(f, ZUB_FILE_lfsr))
		lfsr_reset(&f->lfsr, td->rand_seeds[ZUB_RAND_BLOCK_OFF]);
	zbd_file_reset(td, f);
}

bool zub_files_done(struct thread_data *td)
{
	for (unsigned int i = 0; i < td->files_index; i++)
		if (td->files[i] && !zub_file_flag(td->files[i], ZUB_FILE_done))
			return false;
	return true;
}

static uint64_t min_min_bs(const struct thread_data *td)
{
	// The smallest of the three minimum block sizes. One zero among them makes the result zero, so
	// the callers test it before dividing.
	return std::min({ td->o.min_bs[DDIR_READ], td->o.min_bs[DDIR_WRITE],
			  td->o.min_bs[DDIR_TRIM] });
}

static uint64_t percent_of(uint64_t v, uint64_t perc)
{
	// The product is formed in 128 bits: 50% of an all-ones size would overflow 64 bits before the
	// division.
	return (uint64_t) ((unsigned __int128) v * perc / 100);
}

uint64_t get_start_offset(struct thread_data *td, struct zub_file *f)
{
	const struct thread_options *o = &td->o;
	uint64_t offset, increment, align;
	bool percent = false;

	if (o->file_append && f->filetype == ZUB_TYPE_FILE)
		return f->real_file_size;

	if (o->offset_increment_percent) {
		assert(!o->offset_increment);
		increment = percent_of(f->real_file_size, o->offset_increment_percent);
		percent = true;
	} else {
		increment = o->offset_increment;
	}

	if (o->start_offset_percent) {
		offset = percent_of(f->real_file_size, o->start_offset_percent);
		percent = true;
	} else {
		offset = o->start_offset;
	}
	// Each clone is shifted by its own number: with offset 1 MiB and increment 256 MiB, subjob 2
	// starts at 513 MiB.
	offset += (uint64_t) td->subjob_number * increment;

	/* only a share of the size can land off a block boundary */
	if (percent) {
		align = zub_option_is_set(o, start_offset_align) ? o->start_offset_align
								 : min_min_bs(td);
		// Rounds up to the next boundary: 10% of 1000000 bytes is 100000, and with align 4096 that
		// becomes 25 * 4096 = 102400.
		if (align)
			offset = (offset + align - 1) / align * align;
	}
	return offset;
}

uint64_t get_rand_file_size(struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	uint64_t r = __rand(&td->file_size_state);
	double rmax = td->file_size_state.use64 ? (double) FRAND64_MAX : (double) FRAND32_MAX;
	uint64_t ret;

	// Scales the draw into the range: with low 4096, high 12288 and a draw at half of the maximum,
	// the result is about 8192.
	ret = o->file_size_low +
	      (uint64_t) ((double) (o->file_size_high - o->file_size_low) * r / (rmax + 1.0));
	// Rounded down to whole blocks: 10000 with blocks of 4096 becomes 8192.
	if (o->rw_min_bs)
		ret -= ret % o->rw_min_bs;
	return ret;
}

void get_file(struct zub_file *f)
{
	assert(zub_file_flag(f, ZUB_FILE_open));
	f->references++;
}

static void release_file_lock(struct thread_data *td, struct zub_file *f)
{
	if (td->o.file_lock_mode == FILE_LOCK_READWRITE)
		zub_rwlock_unlock(f->rwlock);
	else if (td->o.file_lock_mode == FILE_LOCK_EXCLUSIVE)
		zub_sem_up(f->lock);
	td->file_locks[f->fileno] = 0;
}

static bool holds_file_lock(const struct thread_data *td, const struct zub_file *f)
{
	// f->lock and f->rwlock share a union, so one null test covers both modes. The index is
	// checked against files_size because that is how many entries file_locks has.
	return td->o.file_lock_mode != FILE_LOCK_NONE && f->lock && td->file_locks &&
	       f->fileno >= 0 && (unsigned int) f->fileno < td->files_size &&
	       td->file_locks[f->fileno];
}

static void drop_open_accounting(struct thread_data *td, struct zub_file *f)
{
	/* a job that rotates through more files than it keeps open opens the next by this count */
	if (td->nr_open_files)
		td->nr_open_files--;
	zub_file_clear_flag(f, ZUB_FILE_open);
	zub_file_clear_flag(f, ZUB_FILE_closing);
}

int put_file(struct thread_data *td, struct zub_file *f)
{
	int ret = 0;

	dprint(FD_FILE, "put file %s, ref=%d\n", f->file_name, f->references);
	if (!zub_file_flag(f, ZUB_FILE_open)) {
		assert(f->fd == -1);
		return 0;
	}
	assert(f->references);
	// While other references remain the file stays open; the steps below run for the last holder.
	if (--f->references)
		return 0;

	// A job that stopped between lock_file() and unlock_file() may still hold the lock here, and
	// other jobs would go on waiting for it after the file is closed.
	if (holds_file_lock(td, f))
		release_file_lock(td, f);

	// The range test relies on the sync directions being consecutive from DDIR_SYNC to
	// DDIR_SYNCFS. A job whose last request was a sync gets no further one here.
	if (!(td->last_ddir_issued >= DDIR_SYNC && td->last_ddir_issued <= DDIR_SYNCFS) &&
	    (td_write(td) || td->o.override_sync) && td->o.fsync_on_close && f->fd != -1) {
		if (fsync(f->fd) < 0)
			ret = errno;
	}

	if (td->io_ops && td->io_ops->close_file) {
		int r = td->io_ops->close_file(td, f);

		if (r)
			ret = r;
	}

	/* after the sync on close, so the device's last sample holds that I/O too */
	disk_util_dec(f->du);
	drop_open_accounting(td, f);
	assert(f->fd == -1);
	return ret;
}

void zub_file_undo_open(struct thread_data *td, struct zub_file *f)
{
	if (f->references)
		f->references--;
	if (zub_file_flag(f, ZUB_FILE_open))
		drop_open_accounting(td, f);
}

void close_files(struct thread_data *td)
{
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (f && zub_file_flag(f, ZUB_FILE_open))
			td_io_close_file(td, f);
	}
}

static void free_fs_list(struct thread_data *td)
{
	// A null next means the list head is not initialised yet, since add_file_fs() does that on
	// first use; flist_empty() would take such a head for a filled list.
	if (!td->fs_list.next)
		return;
	while (!flist_empty(&td->fs_list)) {
		struct zub_mount *fm = flist_first_entry(&td->fs_list, struct zub_mount, list);

		flist_del(&fm->list);
		free(fm);
	}
}

void free_release_files(struct thread_data *td)
{
	free_fs_list(td);
	close_files(td);
	/* the replayed log names the files now; the slots are filled again from 0 */
	for (unsigned int i = 0; i < td->files_index; i++) {
		remove_file_hash(td->files[i]);
		zub_file_free(td->files[i]);
		td->files[i] = nullptr;
	}
	td->o.nr_files = 0;
	td->o.open_files = 0;
	td->files_index = 0;
}

/*
 * The disk a character device writes, when it has one: a SCSI generic
 * device's commands go to the same medium as its block device.
 */
static bool char_target_disk(const struct zub_file *f, dev_t *blk)
{
	struct stat st;

	return !stat(f->file_name, &st) && S_ISCHR(st.st_mode) &&
	       chardev_block_device("/sys", st.st_rdev, blk);
}

/* A discard destroys the file system's blocks just as a write does. */
bool td_writes_mounted_device(struct thread_data *td)
{
	if (!(td->o.td_ddir & (TD_DDIR_WRITE | TD_DDIR_TRIM)) || td->o.allow_mounted_write ||
	    !td->files)
		return false;

	for (unsigned int i = 0; i < td->o.nr_files && i < td->files_index; i++) {
		struct zub_file *f = td->files[i];
		dev_t disk = 0;

		if (!f)
			break;
		if (f->filetype != ZUB_TYPE_BLOCK &&
		    !(f->filetype == ZUB_TYPE_CHAR && char_target_disk(f, &disk)))
			continue;
		/* An unreadable mount table proves nothing: refuse rather than guess. */
		if (access("/etc/mtab", R_OK)) {
			log_err("zub: %s: mount table unreadable, and 'allow_mounted_write' isn't "
				"set. Aborting.\n", f->file_name);
			return true;
		}
		if (f->filetype == ZUB_TYPE_BLOCK ? device_is_mounted(f->file_name) :
						    blockdev_is_mounted(disk)) {
			log_err("zub: %s appears mounted, and 'allow_mounted_write' isn't set. "
				"Aborting.\n", f->file_name);
			return true;
		}
	}
	return false;
}

/* ---- opening, closing, sizes ---- */

bool file_lookup_open(struct zub_file *f, int flags)
{
	struct zub_file *alias;
	bool from_hash;

	// The lock pointer must be copied while the hash lock is held: the owner of alias could
	// otherwise close and free its record in between. The hash lock is dropped before open(),
	// which may block.
	zub_file_hash_lock();
	alias = __lookup_file_hash(f->file_name);
	if (alias) {
		dprint(FD_FILE, "found file in hash %s\n", f->file_name);
		f->lock = alias->lock;
		from_hash = true;
	} else {
		dprint(FD_FILE, "file not found in hash %s\n", f->file_name);
		from_hash = false;
	}
	zub_file_hash_unlock();

	f->fd = open(f->file_name, flags, 0600);
	return from_hash;
}

static int close_shadow_fds(struct thread_data *td)
{
	int closed = 0;

	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (f && f->shadow_fd != -1) {
			close(f->shadow_fd);
			f->shadow_fd = -1;
			closed++;
		}
	}
	return closed;
}

int generic_open_file(struct thread_data *td, struct zub_file *f)
{
	bool is_std = false, from_hash = false;
	int flags = 0;

	dprint(FD_FILE, "fd open %s\n", f->file_name);
	if (!strcmp(f->file_name, "-")) {
		if (td_rw(td)) {
			log_err("zub: can't read/write to stdin/out\n");
			return 1;
		}
		is_std = true;
		/* standard output carries the data; the program's own text moves aside */
		if (td_write(td))
			f_out = stderr;
	}

	if (td->o.odirect)
		flags |= O_DIRECT;
	flags |= (int) td->o.sync_io;
	if (td->o.create_on_open && td->o.allow_create)
		flags |= O_CREAT;
	if (f->filetype != ZUB_TYPE_FILE)
		flags |= O_NOATIME;

open_again:
	// A job that both reads and writes takes this branch, so O_RDWR covers both. With read_only
	// set no access bit is added and the file opens read-only, O_RDONLY being 0.
	if (td_write(td)) {
		if (!read_only)
			flags |= O_RDWR;
		if (td->o.verify_only)
			flags &= ~(O_RDWR | O_WRONLY);
		if (f->filetype == ZUB_TYPE_FILE && td->o.allow_create)
			flags |= O_CREAT;
		// dup() gives the record a descriptor of its own, so closing the file leaves the program's
		// standard stream open.
		if (is_std)
			f->fd = dup(STDOUT_FILENO);
		else
			from_hash = file_lookup_open(f, flags);
	} else if (td_read(td)) {
		if (eng_flag(td, ZUB_RO_NEEDS_RW_OPEN) && !read_only)
			flags |= O_RDWR;
		if (is_std)
			f->fd = dup(STDIN_FILENO);
		else
			from_hash = file_lookup_open(f, flags);
	} else if (td_trim(td)) {
		assert(!td_rw(td));
		if (!read_only)
			flags |= O_RDWR;
		from_hash = file_lookup_open(f, flags);
	} else {
		return 0;
	}

	if (f->fd == -1) {
		char buf[sizeof(td->verror)];
		int err = errno;

		// Linux lets the owner of a file or a privileged process use O_NOATIME and refuses others
		// with EPERM. The flag is cleared before the retry, so this path is taken at most once per
		// call.
		if (err == EPERM && (flags & O_NOATIME)) {
			flags &= ~O_NOATIME;
			goto open_again;
		}
		// Descriptors set aside in shadow_fd are given back before EMFILE counts as an error. When
		// none are left the count is 0 and the error stands, which ends the retries.
		if (err == EMFILE && close_shadow_fds(td))
			goto open_again;

		snprintf(buf, sizeof(buf), "open(%s)", f->file_name);
		if (err == EINVAL && (flags & O_DIRECT))
			log_err("zub: looks like your file system does not support direct=1/buffered=0\n");
		td_verror(td, err, buf);
		return 1;
	}

	/*
	 * Another job registered the name between our lookup and now: open
	 * again so this record shares that job's lock.
	 */
	if (!from_hash && add_file_hash(f)) {
		// The first descriptor is parked in shadow_fd and closed later, by generic_close_file() or
		// when descriptors run short. If that slot is taken, generic_close_file() closes both. For
		// a named file the next lookup normally finds the alias and copies its lock, so from_hash
		// ends the loop.
		if (f->shadow_fd == -1) {
			f->shadow_fd = f->fd;
			f->fd = -1;
		} else {
			generic_close_file(td, f);
		}
		goto open_again;
	}
	return 0;
}

int generic_close_file(struct thread_data *, struct zub_file *f)
{
	int ret = 0;

	dprint(FD_FILE, "fd close %s\n", f->file_name);
	// Leaves the index first, so no other job can find this name and copy the lock from a record
	// that is closing.
	remove_file_hash(f);
	if (f->fd != -1 && close(f->fd) < 0)
		ret = errno;
	// Reset even when close() reports an error: Linux has released the descriptor by then, and
	// put_file() asserts -1.
	f->fd = -1;
	if (f->shadow_fd != -1) {
		close(f->shadow_fd);
		f->shadow_fd = -1;
	}
	f->engine_pos = 0;
	return ret;
}

static int engine_open(struct thread_data *td, struct zub_file *f)
{
	// Calling the hook directly skips the reference count and the open flag. A file opened here
	// must therefore be closed with engine_close(), as put_file() expects a record that is marked
	// open.
	if (td->io_ops && td->io_ops->open_file)
		return td->io_ops->open_file(td, f);
	return generic_open_file(td, f);
}

static void engine_close(struct thread_data *td, struct zub_file *f)
{
	if (td->io_ops && td->io_ops->close_file)
		td->io_ops->close_file(td, f);
	else
		generic_close_file(td, f);
}

static int bdev_size(struct thread_data *td, struct zub_file *f)
{
	uint64_t bytes = 0;

	if (engine_open(td, f)) {
		log_err("zub: failed opening blockdev %s for size check\n", f->file_name);
		return 1;
	}
	if (ioctl(f->fd, BLKGETSIZE64, &bytes) < 0) {
		td_verror(td, errno, "blockdev_size");
		engine_close(td, f);
		return 1;
	}
	if (!bytes) {
		log_err("%s: zero sized block device?\n", f->file_name);
		engine_close(td, f);
		return 1;
	}
	f->real_file_size = bytes;
	engine_close(td, f);
	return 0;
}

int generic_get_file_size(struct thread_data *td, struct zub_file *f)
{
	struct stat sb;

	if (zub_file_flag(f, ZUB_FILE_size_known))
		return 0;

	switch (f->filetype) {
	case ZUB_TYPE_FILE:
		if (stat(f->file_name, &sb) == -1) {
			td_verror(td, errno, "fstat");
			return 1;
		}
		f->real_file_size = (uint64_t) sb.st_size;
		break;
	case ZUB_TYPE_BLOCK:
		if (bdev_size(td, f))
			return 1;
		break;
	case ZUB_TYPE_CHAR:
		// All ones stands for an unknown size, so the offset test below has nothing to compare
		// with and the function returns here with success.
		f->real_file_size = -1ULL;
		zub_file_set_flag(f, ZUB_FILE_size_known);
		return 0;
	default:
		f->real_file_size = -1ULL;
		log_err("%s: failed to get file size of %s\n", td->o.name, f->file_name);
		return 1;
	}

	if (f->file_offset > f->real_file_size) {
		log_err("%s: offset extends end (%llu > %llu)\n", td->o.name,
			(unsigned long long) f->file_offset, (unsigned long long) f->real_file_size);
		return 1;
	}
	zub_file_set_flag(f, ZUB_FILE_size_known);
	return 0;
}

/* ---- per-request locks ---- */

void lock_file(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir)
{
	if (!f->lock || td->o.file_lock_mode == FILE_LOCK_NONE)
		return;
	if (td->o.file_lock_mode == FILE_LOCK_READWRITE) {
		if (ddir == DDIR_READ)
			zub_rwlock_read(f->rwlock);
		else
			zub_rwlock_write(f->rwlock);
	} else if (td->o.file_lock_mode == FILE_LOCK_EXCLUSIVE) {
		zub_sem_down(f->lock);
	}
	td->file_locks[f->fileno] = (unsigned char) td->o.file_lock_mode;
}

void unlock_file(struct thread_data *td, struct zub_file *f)
{
	if (!f->lock || td->o.file_lock_mode == FILE_LOCK_NONE)
		return;
	release_file_lock(td, f);
}

/* ---- cache invalidation ---- */

int __file_invalidate_cache(struct thread_data *td, struct zub_file *f, uint64_t off,
			    uint64_t len)
{
	int ret = 0, err = 0;

	// -1ULL asks for the record's own region; if that is unknown too, the call returns without
	// doing anything.
	if (len == -1ULL)
		len = f->io_size;
	if (off == -1ULL)
		off = f->file_offset;
	if (len == -1ULL || off == -1ULL)
		return 0;

	// The engine's own hook comes first and takes no range. It reports failure as a negative
	// errno, while posix_fadvise() returns a positive one and ioctl() sets errno; err holds the
	// positive form for all three.
	if (td->io_ops && td->io_ops->invalidate) {
		dprint(FD_IO, "invalidate %s cache %s\n", td->io_ops->name, f->file_name);
		ret = td->io_ops->invalidate(td, f);
		if (ret < 0)
			err = -ret;
	} else if (engine_diskless(td)) {
		dprint(FD_IO, "invalidate not supported by ioengine %s\n",
		       td->io_ops ? td->io_ops->name : "");
	} else if (f->filetype == ZUB_TYPE_FILE) {
		dprint(FD_IO, "declare unneeded cache %s: %llu/%llu\n", f->file_name,
		       (unsigned long long) off, (unsigned long long) len);
		ret = posix_fadvise(f->fd, (off_t) off, (off_t) len, POSIX_FADV_DONTNEED);
		if (ret)
			err = ret;
	} else if (f->filetype == ZUB_TYPE_BLOCK) {
		dprint(FD_IO, "drop page cache %s\n", f->file_name);
		for (int retries = 0;; retries++) {
			ret = ioctl(f->fd, BLKFLSBUF);
			// EAGAIN is retried up to 25 times with 10 ms between tries, so about a quarter of a
			// second passes before it counts as a failure.
			if (!ret || errno != EAGAIN || retries >= 25)
				break;
			usleep(10000);
		}
		if (ret < 0) {
			// A user without root may be refused the flush; that is expected, so it leads to a
			// warning and err stays 0.
			if (errno == EACCES && geteuid()) {
				if (zub_warn_once(ZUB_WARN_ROOT_FLUSH))
					log_err("zub: only root may flush block devices. Cache flush bypassed!\n");
			} else {
				err = errno;
			}
		}
	} else {
		dprint(FD_IO, "invalidate not supported %s\n", f->file_name);
	}

	if (err)
		log_err("zub: cache invalidation of %s failed: %s\n", f->file_name, strerror(err));
	// A failed flush is reported but does not stop the job, so callers that test the result do not
	// fail here.
	return 0;
}

int file_invalidate_cache(struct thread_data *td, struct zub_file *f)
{
	if (!zub_file_flag(f, ZUB_FILE_open))
		return 0;
	return __file_invalidate_cache(td, f, -1ULL, -1ULL);
}

/* ---- file systems, directories and free space ---- */

int add_file_fs(struct thread_data *td, struct zub_file *f)
{
	struct zub_mount *fm;
	char dir[256];
	const char *slash;
	struct stat sb;
	size_t n;

	if (f->filetype != ZUB_TYPE_FILE)
		return 0;
	if (!td->fs_list.next)
		INIT_FLIST_HEAD(&td->fs_list);

	slash = strrchr(f->file_name, '/');
	if (!slash) {
		strcpy(dir, ".");
	} else {
		// The directory is what precedes the last slash: "/mnt/a/f" gives "/mnt/a", while "/f"
		// keeps its single slash and gives "/".
		n = std::min<size_t>(slash == f->file_name ? 1 : slash - f->file_name,
				     sizeof(dir) - 1);
		memcpy(dir, f->file_name, n);
		dir[n] = '\0';
	}
	if (stat(dir, &sb) == -1) {
		log_err("zub: failed to get dir %s information (%s)\n", dir, strerror(errno));
		return 1;
	}

	struct flist_head *n2;
	flist_for_each(n2, &td->fs_list)
		if (flist_entry(n2, struct zub_mount, list)->key == sb.st_dev)
			return 0;

	fm = (struct zub_mount *) calloc(1, sizeof(*fm));
	if (!fm) {
		free_fs_list(td);
		return 1;
	}
	snprintf(fm->__base, sizeof(fm->__base), "%s", dir);
	fm->base = fm->__base;
	fm->key = sb.st_dev;
	flist_add_tail(&fm->list, &td->fs_list);
	dprint(FD_FILE, "Add FS %s\n", fm->base);
	return 0;
}

int zub_open_fs(struct thread_data *td, struct zub_mount *fm)
{
	struct zub_file *f;

	assert(!fm->f);
	fm->dir = opendir(fm->base);
	if (!fm->dir) {
		log_err("zub: open dir %s failed (%s)\n", fm->base, strerror(errno));
		return -1;
	}
	f = alloc_new_file(td);
	if (!f) {
		closedir(fm->dir);
		fm->dir = nullptr;
		return -1;
	}
	f->file_name = file_name_dup(f, fm->base);
	f->filetype = ZUB_TYPE_DIR;
	// The descriptor belongs to the directory stream, so closedir() in zub_close_fs() closes it
	// and the record must not.
	f->fd = dirfd(fm->dir);
	zub_file_set_flag(f, ZUB_FILE_open);
	fm->f = f;
	return 0;
}

void zub_close_fs(struct thread_data *, struct zub_mount *fm)
{
	struct zub_file *f = fm->f;

	assert(f && zub_file_flag(f, ZUB_FILE_open) && f->filetype == ZUB_TYPE_DIR);
	closedir(fm->dir);
	fm->dir = nullptr;
	f->fd = -1;
	zub_file_free(f);
	fm->f = nullptr;
}

uint64_t get_fs_free_counts(struct thread_data *td)
{
	std::vector<dev_t> seen;
	uint64_t ret = 0;

	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];
		const char *path;
		struct statfs sfs;
		struct stat sb;

		if (f->filetype == ZUB_TYPE_BLOCK || f->filetype == ZUB_TYPE_CHAR) {
			if (f->real_file_size != -1ULL)
				ret += f->real_file_size;
			continue;
		}
		if (f->filetype != ZUB_TYPE_FILE)
			continue;

		path = f->file_name;
		if (stat(path, &sb) == -1) {
			if (errno != ENOENT)
				break;
			path = ".";
			if (stat(path, &sb) == -1)
				break;
		}
		// Files on one file system share its free space, so it is counted once: two files on a
		// disk with 10 GiB free give 10 GiB, not 20.
		if (std::find(seen.begin(), seen.end(), sb.st_dev) != seen.end())
			continue;
		seen.push_back(sb.st_dev);
		if (statfs(path, &sfs) == 0 && sfs.f_bavail)
			ret += (uint64_t) sfs.f_bsize * sfs.f_bavail;
	}
	return ret;
}

bool create_work_dirs(struct thread_data *td, const char *fname)
{
	std::string dir(fname);
	std::string have;
	size_t pos;

	pos = dir.rfind('/');
	if (pos == std::string::npos)
		return true;
	dir.resize(pos);

	/* the longest prefix that already is a directory */
	have = dir;
	for (;;) {
		struct stat sb;

		if (have.empty() || (!stat(have.c_str(), &sb) && S_ISDIR(sb.st_mode)))
			break;
		pos = have.rfind('/');
		have.resize(pos == std::string::npos ? 0 : pos);
	}

	// Creates the missing levels from left to right. For "a/b/c/f" with "a" present, dir is
	// "a/b/c" and pos starts at 1; the first pass makes "a/b", the second "a/b/c". A doubled slash
	// can yield a prefix ending in "/", which is skipped.
	for (pos = have.size(); pos < dir.size();) {
		size_t next = dir.find('/', pos + 1);
		std::string sub = dir.substr(0, next);

		pos = next == std::string::npos ? dir.size() : next;
		if (sub.empty() || sub.back() == '/')
			continue;
		// EEXIST is accepted because another job may have made the directory since the stat()
		// above.
		if (mkdir(sub.c_str(), 0700) && errno != EEXIST) {
			log_err("zub: failed to create dir (%s): %s\n", sub.c_str(), strerror(errno));
			return false;
		}
	}
	td->flags |= TD_F_DIRS_CREATED;
	return true;
}

/* ---- laying out files ---- */

static void preallocate_file(struct thread_data *td, struct zub_file *f)
{
	off_t len = (off_t) f->real_file_size;
	int r;

	if (!len)
		return;
	// No outcome is returned: where space cannot be reserved, the layout or the job still claims
	// it by writing.
	switch (td->o.fallocate_mode) {
	case ZUB_FALLOCATE_NONE:
		break;
	case ZUB_FALLOCATE_POSIX:
		r = posix_fallocate(f->fd, 0, len);
		if (r)
			log_err("zub: posix_fallocate fails: %s\n", strerror(r));
		break;
	case ZUB_FALLOCATE_KEEP_SIZE:
		if (fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, len) < 0)
			td_verror(td, errno, "fallocate");
		break;
	case ZUB_FALLOCATE_NATIVE:
		r = fallocate(f->fd, 0, 0, len);
		dprint(FD_FILE, "native fallocate of file %s size %llu was %ssuccessful\n",
		       f->file_name, (unsigned long long) len, r ? "un" : "");
		if (r && errno == ENOSYS)
			dprint(FD_FILE, "native fallocate is not implemented\n");
		break;
	case ZUB_FALLOCATE_TRUNCATE:
		if (ftruncate(f->fd, len) < 0)
			td_verror(td, errno, "ftruncate");
		break;
	default:
		log_err("zub: unknown fallocate mode: %d\n", (int) td->o.fallocate_mode);
		assert(0);
		abort();
	}
}

static int write_layout(struct thread_data *td, struct zub_file *f)
{
	uint64_t left = f->real_file_size;
	// The write size follows the job's largest write block, or 1 MiB when that is unset, and is
	// capped at the amount to write, so a small file needs a small buffer.
	uint64_t bs = std::min<uint64_t>(td->o.max_bs[DDIR_WRITE], left);
	char *buf;

	if (!bs)
		bs = std::min<uint64_t>(left, 1U << 20);
	buf = (char *) malloc(bs ? bs : 1);
	if (!buf) {
		td_verror(td, errno, "malloc");
		return 1;
	}

	while (left && !td->terminate) {
		uint64_t n = std::min(bs, left);
		ssize_t r;

		/* the job's own contents: a pattern or zeroes asked for hold in the layout too */
		fill_io_buffer(td, buf, n, n);
		r = write(f->fd, buf, n);
		if (r > 0) {
			left -= (uint64_t) r;
			continue;
		}
		if (r < 0) {
			int err = errno;

			if (err == ENOSPC || err == EDQUOT) {
				// With fill_device, running out of space is the goal, so the layout ends here with
				// success. Otherwise it is an error like any other write failure.
				if (td->o.fill_device)
					break;
				log_err("zub: %s on laying out file, stopping\n",
					err == ENOSPC ? "ENOSPC" : "EDQUOT");
			}
			td_verror(td, err, "write");
		} else {
			// A write that accepts nothing is treated as an error, or the loop might not end.
			td_verror(td, EIO, "write");
		}
		free(buf);
		return 1;
	}
	free(buf);
	return 0;
}

/* Where the job's region of a file ends; all ones when its amount is unknown. */
static uint64_t file_end(const struct zub_file *f)
{
	// Tested by subtraction, as the sum itself could wrap: io_size all ones with offset 4096 would
	// give 4095.
	if (f->io_size > -1ULL - f->file_offset)
		return -1ULL;
	return f->file_offset + f->io_size;
}

static int extend_file(struct thread_data *td, struct zub_file *f)
{
	const struct thread_options *o = &td->o;
	bool new_layout = false, unlink_first;
	int flags;

	if (read_only) {
		log_err("zub: refusing extend of file due to read-only\n");
		return 0;
	}

	// new_layout means the contents must exist before the job starts: it reads them, overwrites
	// them, or its engine cannot extend a file. Of the rest, a plain writer has its old file
	// removed and writes the data itself, while an appending one keeps the file.
	if (td_read(td) || (td_write(td) && o->overwrite && !o->file_append) ||
	    (td_write(td) && eng_flag(td, ZUB_NOEXTEND)))
		new_layout = true;
	unlink_first = new_layout || (td_write(td) && !o->overwrite && !o->file_append);

	if (unlink_first) {
		int ret;

		dprint(FD_FILE, "layout unlink %s\n", f->file_name);
		ret = td_io_unlink_file(td, f);
		if (ret != 0 && ret != ENOENT) {
			td_verror(td, ret > 0 ? ret : errno, "unlink");
			return 1;
		}
	}

	flags = O_WRONLY;
	if (o->allow_create)
		flags |= O_CREAT;
	if (new_layout)
		flags |= O_TRUNC;
	dprint(FD_FILE, "open file %s, flags %x\n", f->file_name, flags);
	f->fd = open(f->file_name, flags, 0644);
	if (f->fd < 0) {
		int err = errno;

		if (err == ENOENT && !o->allow_create)
			log_err("zub: file creation disallowed by allow_file_create=0\n");
		else
			td_verror(td, err, "open");
		f->fd = -1;
		return 1;
	}

	if (!o->fill_device)
		preallocate_file(td, f);
	// A writer without new_layout needs no data written for it. The descriptor stays open on
	// purpose; layout_files() closes it.
	if (!new_layout)
		return 0;

	if (!o->fill_device) {
		dprint(FD_FILE, "truncate file %s, size %llu\n", f->file_name,
		       (unsigned long long) f->real_file_size);
		if (ftruncate(f->fd, (off_t) f->real_file_size) == -1 && errno != EFBIG) {
			td_verror(td, errno, "ftruncate");
			goto err;
		}
	}

	if (write_layout(td, f))
		goto err;

	// An interrupted layout is removed, so a later run does not take a partial file for a complete
	// one.
	if (td->terminate) {
		dprint(FD_FILE, "terminate unlink %s\n", f->file_name);
		td_io_unlink_file(td, f);
	} else if (o->create_fsync && fsync(f->fd) < 0) {
		td_verror(td, errno, "fsync");
		goto err;
	}

	// The target was unknown while filling, so the size flag is cleared to force a fresh lookup,
	// and io_size shrinks to what fitted on the device.
	if (o->fill_device && !td_write(td)) {
		zub_file_clear_flag(f, ZUB_FILE_size_known);
		if (td_io_get_file_size(td, f))
			goto err;
		if (f->io_size > f->real_file_size)
			f->io_size = f->real_file_size;
	}
	return 0;
err:
	close(f->fd);
	f->fd = -1;
	return 1;
}

static void close_layout_fd(struct zub_file *f)
{
	if (f->fd != -1) {
		close(f->fd);
		f->fd = -1;
	}
}

static int layout_files(struct thread_data *td, unsigned int nr_extend, uint64_t extend_size)
{
	int err = 0;

	temp_stall_ts = 1;
	if (output_format & ZUB_OUTPUT_NORMAL)
		log_info("%s: Laying out IO file%s (%u file%s / %s%lluMiB)\n", td->o.name,
			 nr_extend > 1 ? "s" : "", nr_extend, nr_extend > 1 ? "s" : "",
			 nr_extend > 1 ? "total " : "", (unsigned long long) extend_size >> 20);

	for (unsigned int i = 0; i < td->files_index && !err; i++) {
		struct zub_file *f = td->files[i];
		uint64_t old_len, extend_len;

		if (!zub_file_flag(f, ZUB_FILE_extend))
			continue;
		assert(f->filetype == ZUB_TYPE_FILE);
		zub_file_clear_flag(f, ZUB_FILE_extend);
		if (!td->o.fill_device) {
			// The old length has to be read before real_file_size is replaced by the end of the
			// region, which is the size extend_file() works towards. For a 1 MiB file with a
			// region ending at 4 MiB, the cache step gets offset 1 MiB and length 3 MiB.
			old_len = f->real_file_size;
			extend_len = f->file_offset + f->io_size - old_len;
		} else {
			old_len = extend_len = -1ULL;
		}
		f->real_file_size = file_end(f);

		err = extend_file(td, f);
		if (err)
			break;
		if (f->fd != -1)
			err = __file_invalidate_cache(td, f, old_len, extend_len);
		close_layout_fd(f);
	}
	temp_stall_ts = 0;
	return err;
}

static int prepopulate_files(struct thread_data *td)
{
	int err = 0;

	temp_stall_ts = 1;
	for (unsigned int i = 0; i < td->files_index && !err; i++) {
		struct zub_file *f = td->files[i];

		if (output_format & ZUB_OUTPUT_NORMAL)
			log_info("%s: Prepopulating IO file (%s)\n", td->o.name, f->file_name);
		err = td->io_ops->prepopulate_file(td, f);
		if (!err && f->fd != -1)
			err = __file_invalidate_cache(td, f, f->file_offset, f->io_size);
		close_layout_fd(f);
	}
	temp_stall_ts = 0;
	return err;
}

static int get_file_sizes(struct thread_data *td)
{
	if (td->io_ops && td->io_ops->setup)
		return td->io_ops->setup(td);

	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		dprint(FD_FILE, "get file size for %p/%d/%s\n", (void *) f, i, f->file_name);
		if (td_io_get_file_size(td, f)) {
			if (td->error != ENOENT) {
				log_err("%s\n", td->verror);
				return 1;
			}
			/* a missing file is laid out below */
			td->error = 0;
			memset(td->verror, 0, sizeof(td->verror));
		}
		// An unknown size is replaced by an equal share: size 1 GiB over 4 files gives each 256
		// MiB.
		if (f->real_file_size == -1ULL && td->o.size && td->o.nr_files)
			f->real_file_size = td->o.size / td->o.nr_files;
	}
	return 0;
}

int setup_files(struct thread_data *td)
{
	struct thread_options *o = &td->o;
	uint64_t total_size = 0, extend_size = 0, fs = 0, bs, extra = 0;
	unsigned int nr_extend = 0;
	int old_state = td->runstate;

	dprint(FD_FILE, "setup files\n");
	td->runstate = TD_SETTING_UP;
	bs = min_min_bs(td);

	if (!(td->flags & TD_F_DIRS_CREATED) && !engine_diskless(td)) {
		for (unsigned int i = 0; i < td->files_index; i++) {
			const char *name = td->files[i]->file_name;

			if (strchr(name, '/') && !create_work_dirs(td, name))
				goto err;
		}
	}

	if (o->end_syncfs && !eng_flag(td, ZUB_SYNCFS | ZUB_ASYNCIO_SYNC_SYNCFS)) {
		log_err("%s: I/O engine does not support syncfs\n", o->name);
		td_verror(td, EINVAL, "end_syncfs");
		goto err;
	}

	if (get_file_sizes(td))
		goto err;

	if (o->zone_mode == ZONE_MODE_ZBD && zbd_init_files(td))
		goto err;
	if (zbd_recalc_options_with_zone_granularity(td))
		goto err;

	// Replay takes its files from the log, so the size arithmetic and the layout below are
	// skipped.
	if (o->read_iolog_file)
		goto done;

	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		f->fileno = (int) i;
		if (o->end_syncfs && add_file_fs(td, f))
			goto err;
		// One unknown size makes the total unknown, and it stays so; adding to all ones would
		// wrap.
		if (f->real_file_size == -1ULL)
			total_size = -1ULL;
		else if (total_size != -1ULL)
			total_size += f->real_file_size;
	}
	if (o->fill_device)
		td->fill_device_size = get_fs_free_counts(td);

	// Fails when nothing gives an amount: the file sizes are zero or unknown, and neither size,
	// fill_device nor a file size range is set. An engine with ZUB_NOIO is exempt.
	if ((total_size == 0 || total_size == -1ULL) && !o->size && !eng_flag(td, ZUB_NOIO) &&
	    !o->fill_device && !(o->nr_files && (o->file_size_low || o->file_size_high))) {
		log_err("%s: you need to specify size=\n", o->name);
		td_verror(td, EINVAL, "total_file_size");
		goto err;
	}

	if (!o->file_size_low && o->nr_files) {
		// Splits size evenly and spreads the remainder in whole blocks over the first files. With
		// size 10000600, 1000 files and bs 512, fs is 10000, 600 bytes remain and extra is 1, so
		// file 0 gets 10512.
		fs = o->size / o->nr_files;
		if (bs && fs * o->nr_files < o->size)
			extra = (o->size - fs * o->nr_files) / bs;
	}

	total_size = 0;
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		f->file_offset = get_start_offset(td, f);
		if (!o->file_size_low) {
			f->io_size = fs + (i < extra ? bs : 0);
			// No share came from size: the job uses the file from the offset to its end. The
			// offset is checked first, or the difference would wrap.
			if (!f->io_size) {
				if (f->file_offset > f->real_file_size)
					goto err_offset;
				f->io_size = f->real_file_size - f->file_offset;
				if (!f->io_size)
					log_info("zub: file %s may be ignored\n", f->file_name);
			}
		} else if (f->real_file_size < o->file_size_low ||
			   f->real_file_size > o->file_size_high) {
			// The present size lies outside the range, so a new one is chosen. With a range of 1
			// to 4 MiB a missing file gets a random size, while a file of 2 MiB keeps its own.
			uint64_t want;

			if (f->file_offset > o->file_size_low)
				goto err_offset;
			want = o->file_size_low == o->file_size_high ? o->file_size_low
								     : get_rand_file_size(td);
			// want is the whole file's size, so the offset is taken off; a draw below the offset
			// leaves an empty region.
			f->io_size = want > f->file_offset ? want - f->file_offset : 0;
		} else {
			f->io_size = f->real_file_size - f->file_offset;
		}

		if (f->io_size == -1ULL) {
			total_size = -1ULL;
		} else if (o->size_percent && o->size_percent != 100) {
			// The percentage applies to offset and amount together, and the result is capped at
			// the amount. With offset 400000, io_size 600000 and 50%, cut is 500000; in blocks of
			// 4096 that becomes 499712.
			uint64_t cut = percent_of(f->io_size + f->file_offset, o->size_percent);

			f->io_size = std::min(f->io_size, cut);
			if (bs)
				f->io_size -= f->io_size % bs;
		}
		if (total_size != -1ULL) {
			if (o->io_size_percent && o->io_size_percent != 100)
				total_size += percent_of(f->io_size, o->io_size_percent);
			else
				total_size += f->io_size;
		}

		/*
		 * An unknown amount (fill_device without a size) still lays the file out:
		 * the layout, or the job, then writes until the device is full.
		 */
		if (f->filetype == ZUB_TYPE_FILE && (f->file_offset > f->real_file_size ||
						     f->io_size > f->real_file_size - f->file_offset)) {
			uint64_t end = file_end(f);

			if (!engine_diskless(td)) {
				// With create_on_open the job's own open creates the file, so the intended end is
				// merely recorded and no layout is queued.
				if (o->create_on_open) {
					f->real_file_size = end;
				} else {
					zub_file_set_flag(f, ZUB_FILE_extend);
					// extend_size feeds the layout message and sticks at all ones rather than
					// wrapping when an end is unknown.
					extend_size = end > -1ULL - extend_size ? -1ULL
										 : extend_size + end;
					nr_extend++;
				}
			} else if (eng_flag(td, ZUB_FAKEIO)) {
				f->real_file_size = end;
			}
		}
	}

	if (o->block_error_hist) {
		uint64_t len;

		assert(td->files_index == 1);
		// One slot per trim block: io_size 1 GiB with 2 MiB trims needs 512. Zero slots, or more
		// than MAX_NR_BLOCK_INFOS, is an error.
		len = o->bs[DDIR_TRIM] ? td->files[0]->io_size / o->bs[DDIR_TRIM] : 0;
		if (!len || len > MAX_NR_BLOCK_INFOS) {
			log_err("zub: cannot calculate block histogram with %d trim blocks, maximum %d\n",
				(int) std::min<uint64_t>(len, INT32_MAX), MAX_NR_BLOCK_INFOS);
			td_verror(td, EINVAL, "block_error_hist");
			goto err;
		}
		td->ts.nr_block_infos = len;
		memset(td->ts.block_infos, 0, len * sizeof(td->ts.block_infos[0]));
	} else {
		td->ts.nr_block_infos = 0;
	}

	if (!o->size || (total_size && total_size < o->size))
		o->size = total_size;
	if (o->size < bs) {
		log_err("zub: blocksize is larger than data set range\n");
		goto err;
	}

	// Runs after the size and offset checks, so a job that fails them has not yet had its files
	// unlinked or rewritten.
	if (nr_extend && layout_files(td, nr_extend, extend_size))
		goto err;
	if (td->io_ops && td->io_ops->prepopulate_file && prepopulate_files(td))
		goto err;

	if (o->pcrandom) {
		if (td->files_index > 1) {
			log_err("zub: PCRandom supports only one file");
			goto err;
		}
		if (td->files_index && !td->files[0]->pcr_info && pcrandom_init(td, td->files[0]))
			goto err;
	}
	// io_size, when given, replaces the data set's size as the amount per loop; size 1 GiB with 3
	// loops and no io_size gives 3 GiB.
	td->total_io_size = (o->io_size ? o->io_size : o->size) * o->loops;

done:
	if (o->zone_mode == ZONE_MODE_ZBD && zbd_setup_files(td))
		goto err;
	if (o->create_only)
		td->done = 1;
	td->runstate = old_state;
	if (o->dp_type != ZUB_DP_NONE && dp_init(td))
		return 1;
	return 0;
err_offset:
	log_err("%s: you need to specify valid offset=\n", o->name);
err:
	td->runstate = old_state;
	return 1;
}

/* ---- random maps ---- */

static bool init_rand_distribution(struct thread_data *td)
{
	int state = td->runstate;

	td->runstate = TD_SETTING_UP;
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];
		uint64_t range_size = std::min(td->o.min_bs[DDIR_READ], td->o.min_bs[DDIR_WRITE]);
		uint64_t fsize = std::min(f->real_file_size, f->io_size);
		// Rounded up, so a partial last block counts as a range: 10000 bytes in ranges of 4096
		// give 3.
		uint64_t nranges = range_size ? (fsize + range_size - 1) / range_size : 0;
		// Mixes the file name, the job number and the job's random seed: equal inputs give the
		// same seed again, while different files and jobs usually get different ones.
		unsigned int seed = jhash(f->file_name, (uint32_t) strlen(f->file_name), 0) *
				    td->thread_number *
				    (uint32_t) td->rand_seeds[ZUB_RAND_BLOCK_OFF];

		/* The job's own parameters: those of the record are the file chooser's. */
		const double center = td->o.random_center.f;

		if (td->o.random_distribution == ZUB_RAND_DIST_ZIPF)
			zipf_init(&f->zipf, nranges, td->o.zipf_theta.f, center, seed);
		else if (td->o.random_distribution == ZUB_RAND_DIST_PARETO)
			pareto_init(&f->zipf, nranges, td->o.pareto_h.f, center, seed);
		else
			gauss_init(&f->gauss, nranges, td->o.gauss_dev.f, center, seed);
	}
	td->runstate = state;
	return true;
}

bool init_random_map(struct thread_data *td)
{
	const unsigned int dist = td->o.random_distribution;

	if (dist == ZUB_RAND_DIST_ZIPF || dist == ZUB_RAND_DIST_PARETO ||
	    dist == ZUB_RAND_DIST_GAUSS)
		return init_rand_distribution(td);
	if (!td_random(td))
		return true;

	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];
		uint64_t fsize, blocks;

		if (td->o.zone_mode == ZONE_MODE_STRIDED)
			fsize = td->o.zone_range;
		else
			fsize = std::min(f->real_file_size, f->io_size);
		blocks = td->o.rw_min_bs ? fsize / td->o.rw_min_bs : 0;

		// With 4 KiB blocks the limit is passed at 16 TiB. A generator chosen by the user is kept
		// and the message is all that happens; the default is replaced, and the offset generator
		// is seeded again for the new type.
		if (blocks > UINT32_MAX && td->o.random_generator == ZUB_RAND_GEN_TAUSWORTHE) {
			log_err("zub: file %s exceeds 32-bit tausworthe random generator.\n",
				f->file_name);
			if (zub_option_is_set(&td->o, random_generator)) {
				log_err("zub: Use the random_generator= option to switch to lfsr or tausworthe64.\n");
			} else {
				log_err("zub: Switching to tausworthe64. Use the random_generator= option to get rid of this warning.\n");
				td->o.random_generator = ZUB_RAND_GEN_TAUSWORTHE64;
				init_rand_offset_seed(td);
			}
		}

		if (td->o.random_generator == ZUB_RAND_GEN_LFSR) {
			if (lfsr_init(&f->lfsr, blocks, td->rand_seeds[ZUB_RAND_BLOCK_OFF], 0)) {
				log_err("zub: failed initializing LFSR\n");
				return false;
			}
			// Set once lfsr_init() has succeeded: the union now holds LFSR state, and
			// zub_file_free() must not treat it as a map.
			zub_file_set_flag(f, ZUB_FILE_lfsr);
			// An LFSR visits each block once per cycle by itself, so it needs no map.
			continue;
		}
		if (td->o.norandommap)
			continue;
		f->io_axmap = axmap_new(blocks);
		if (f->io_axmap) {
			zub_file_set_flag(f, ZUB_FILE_axmap);
			continue;
		}
		// softrandommap accepts a job without a map: blocks may then repeat or be missed. Without
		// that option the failure ends the set-up.
		if (!td->o.softrandommap) {
			log_err("zub: failed allocating random map. If running a large number of jobs, try the 'norandommap' option or set 'softrandommap'. Or give a larger --alloc-size to zub.\n");
			return false;
		}
		log_info("zub: file %s failed allocating random map. Running job without.\n",
			 f->file_name);
	}
	return true;
}

/* ---- pre-read ---- */

static bool pre_read_file(struct thread_data *td, struct zub_file *f)
{
	uint64_t bs = std::min(td->o.max_bs[DDIR_READ], f->io_size);
	uint64_t left = f->io_size;
	bool did_open = false, ret = true;
	void *buf = nullptr;
	int old_state;

	if (f->filetype == ZUB_TYPE_CHAR)
		return true;
	// A file opened here for the pre-read is not marked open, so did_open tells the exit to close
	// it, while one the job already had open stays open.
	if (!zub_file_flag(f, ZUB_FILE_open)) {
		if (engine_open(td, f)) {
			log_err("zub: cannot pre-read, failed to open file\n");
			return false;
		}
		did_open = true;
	}

	old_state = td->runstate;
	td->runstate = TD_PRE_READING;

	/* aligned, so a descriptor opened for direct I/O can read into it */
	if (!bs || posix_memalign(&buf, page_size ? page_size : 4096, bs)) {
		// bs 0 means an empty region or no read block size, and is reported as EINVAL rather than
		// as lack of memory.
		td_verror(td, bs ? ENOMEM : EINVAL, "malloc");
		ret = false;
		goto out;
	}
	memset(buf, 0, bs);

	if (lseek(f->fd, (off_t) f->file_offset, SEEK_SET) < 0) {
		td_verror(td, errno, "lseek");
		log_err("zub: failed to lseek pre-read file\n");
		ret = false;
		goto out;
	}

	while (left && !td->terminate) {
		// The last piece may be shorter: 10000 bytes in reads of 4096 go as 4096, 4096 and 1808.
		uint64_t n = std::min(bs, left);
		ssize_t r = read(f->fd, buf, n);

		if (r < 0 || (uint64_t) r != n) {
			td_verror(td, EIO, "pre_read");
			break;
		}
		left -= n;
	}
out:
	td->runstate = old_state;
	if (did_open)
		engine_close(td, f);
	free(buf);
	return ret;
}

bool pre_read_files(struct thread_data *td)
{
	dprint(FD_FILE, "pre_read files\n");
	// Reading a pipe ahead would consume its data, and an engine without I/O has nothing to bring
	// into the cache.
	if (eng_flag(td, ZUB_PIPEIO | ZUB_NOIO))
		return true;
	for (unsigned int i = 0; i < td->files_index; i++)
		if (!pre_read_file(td, td->files[i]))
			return false;
	return true;
}
