#include "file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "ioengines.h"
#include "lib/axmap.h"
#include "log.h"
#include "options-cb.h"
#include "rwlock.h"
#include "smalloc.h"
#include "zub.h"
#include "zub_sem.h"

/*
 * Paths added by jobs with numjobs above 1, so that their clones can tell a
 * name another clone already owns. Parsing runs in the parent only.
 */
struct filename_entry {
	struct flist_head list;
	char *name;
};

static FLIST_HEAD(filename_list);
static std::mutex filename_list_lock;

void zub_job_error(struct thread_data *td, int err, const char *func, const char *msg,
		   const char *src, int line)
{
	char buf[sizeof(td->verror)];

	if (td->error)
		return;
	snprintf(buf, sizeof(buf), "file:%s:%d, func=%s, error=%s", src, line, func,
		 msg ? msg : strerror(err));
	td->error = err;
	memcpy(td->verror, buf, sizeof(buf));
	if (td->parent && td->parent != td && !td->parent->error) {
		td->parent->error = err;
		memcpy(td->parent->verror, buf, sizeof(buf));
	}
}

static bool engine_no_filehash(const struct thread_data *td)
{
	unsigned long long eflags = td->flags >> TD_ENG_FLAG_SHIFT;

	if (td->io_ops)
		eflags |= (unsigned int) td->io_ops->flags;
	return (eflags & ZUB_NOFILEHASH) != 0;
}

static bool engine_diskless(const struct thread_data *td)
{
	unsigned long long eflags = td->flags >> TD_ENG_FLAG_SHIFT;

	if (td->io_ops)
		eflags |= (unsigned int) td->io_ops->flags;
	return (eflags & ZUB_DISKLESSIO) != 0;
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

	if (engine_no_filehash(td)) {
		f = (struct zub_file *) calloc(1, sizeof(*f));
	} else {
		f = (struct zub_file *) scalloc(1, sizeof(*f));
		if (f)
			f->flags = ZUB_FILE_smalloc;
	}
	assert(f);
	f->fd = -1;
	f->shadow_fd = -1;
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
	std::lock_guard<std::mutex> guard(filename_list_lock);
	struct filename_entry *fe;

	if (filename_registered(path))
		return;
	fe = (struct filename_entry *) malloc(sizeof(*fe));
	assert(fe);
	fe->name = strdup(path);
	assert(fe->name);
	flist_add_tail(&fe->list, &filename_list);
}

static bool filename_taken(const char *path)
{
	std::lock_guard<std::mutex> guard(filename_list_lock);

	return filename_registered(path);
}

void filesetup_mem_free(void)
{
	std::lock_guard<std::mutex> guard(filename_list_lock);

	while (!flist_empty(&filename_list)) {
		struct filename_entry *fe = flist_first_entry(&filename_list, struct filename_entry,
							      list);

		flist_del(&fe->list);
		free(fe->name);
		free(fe);
	}
}

static enum zub_filetype path_filetype(const struct thread_data *td, const char *path,
				       const char *fname)
{
	struct stat sb;
	enum zub_filetype type;

	if (td->o.filetype)
		return (enum zub_filetype) td->o.filetype;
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

/* Room for one more record; the array may already hold more than nr_files. */
static void grow_file_array(struct thread_data *td)
{
	unsigned int new_size = std::max(td->o.nr_files, td->files_index) + 1;
	struct zub_file **files;

	dprint(FD_FILE, "resize file array to %d files\n", new_size);
	files = (struct zub_file **) realloc(td->files, new_size * sizeof(*files));
	if (!files) {
		log_err("zub: realloc OOM\n");
		assert(0);
		abort();
	}
	for (unsigned int i = td->files_size; i < new_size; i++)
		files[i] = nullptr;
	td->files = files;
	if (td->o.file_lock_mode != FILE_LOCK_NONE) {
		unsigned char *locks = (unsigned char *) realloc(td->file_locks, new_size);

		if (!locks) {
			log_err("zub: realloc OOM\n");
			assert(0);
			abort();
		}
		memset(locks + td->files_size, 0, new_size - td->files_size);
		td->file_locks = locks;
	}
	td->files_size = new_size;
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
		return 0;

	f = alloc_new_file(td);
	if (td->files_index >= td->files_size)
		grow_file_array(td);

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
		if (lstat(path.c_str(), &sb) == -1) {
			if (errno == ENOENT)
				continue;
			zub_job_error(td, errno, "stat", nullptr, "filesetup", __LINE__);
			ret = 1;
			break;
		}
		if (S_ISREG(sb.st_mode)) {
			add_file(td, path.c_str(), 0, 1);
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
		if (f->file_name)
			nf->file_name = file_name_dup(nf, f->file_name);
		nf->filetype = f->filetype;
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
	if (td->io_ops && td->io_ops->unlink_file)
		td->io_ops->unlink_file(td, f);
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
		if (zub_file_flag(f, ZUB_FILE_open)) {
			if (td->io_ops && td->io_ops->close_file)
				td->io_ops->close_file(td, f);
			else if (f->fd != -1)
				close(f->fd);
			f->fd = -1;
			zub_file_clear_flag(f, ZUB_FILE_open);
		}
		if (use_free && f->filetype == ZUB_TYPE_FILE && f->file_name)
			unlink_job_file(td, f);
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

/* Placeholders until opening, locking and layout land. */
int generic_open_file(struct thread_data *, struct zub_file *) { return 1; }
int generic_close_file(struct thread_data *, struct zub_file *) { return 0; }
int generic_get_file_size(struct thread_data *, struct zub_file *) { return 1; }
void get_file(struct zub_file *) {}
int put_file(struct thread_data *, struct zub_file *) { return 0; }
void close_files(struct thread_data *) {}
void lock_file(struct thread_data *, struct zub_file *, enum zub_ddir) {}
void unlock_file(struct thread_data *, struct zub_file *) {}
int __file_invalidate_cache(struct thread_data *, struct zub_file *, uint64_t, uint64_t)
{
	return 0;
}
int file_invalidate_cache(struct thread_data *, struct zub_file *) { return 0; }
int setup_files(struct thread_data *) { return 1; }
bool init_random_map(struct thread_data *) { return false; }
bool pre_read_files(struct thread_data *) { return false; }
