#ifndef ZUB_FILE_H
#define ZUB_FILE_H

/* One target of a job: a regular file, device, pipe or directory. */
#include <cstdint>
#include <dirent.h>
#include <sys/types.h>
#include <type_traits>
#include "io_u_error.h"
#include "lib/flist.h"
#include "lib/gauss.h"
#include "lib/lfsr.h"
#include "lib/zipf.h"
#include "zub.h"

struct thread_data;
struct zub_sem;
struct zub_rwlock;
struct axmap;
struct zub_ruhs_info;
struct zub_ruhs_scheme;
struct zoned_block_device_info;
struct pcrandom_info;
struct disk_util;

enum zub_filetype {
	ZUB_TYPE_FILE	= 1,
	ZUB_TYPE_BLOCK	= 2,
	ZUB_TYPE_CHAR	= 3,
	ZUB_TYPE_PIPE	= 4,
	ZUB_TYPE_DIR	= 5,
};

enum zub_file_flags {
	ZUB_FILE_open		= 1 << 0,
	ZUB_FILE_closing	= 1 << 1,
	ZUB_FILE_extend		= 1 << 2,
	ZUB_FILE_done		= 1 << 3,
	ZUB_FILE_size_known	= 1 << 4,
	ZUB_FILE_hashed		= 1 << 5,
	ZUB_FILE_partial_mmap	= 1 << 6,
	ZUB_FILE_axmap		= 1 << 7,
	ZUB_FILE_lfsr		= 1 << 8,
	ZUB_FILE_smalloc	= 1 << 9,
};

struct zub_file {
	struct flist_head hash_list;
	enum zub_filetype filetype;
	int fd;
	int shadow_fd;
	unsigned int major, minor;
	int fileno;
	char *file_name;
	uint64_t real_file_size;
	uint64_t file_offset;
	uint64_t io_size;
	struct zub_ruhs_info *ruhs_info;
	struct zub_ruhs_scheme *ruhs_scheme;
	struct zoned_block_device_info *zbd_info;
	unsigned int min_zone, max_zone;
	struct pcrandom_info *pcr_info;
	uint64_t last_pos[3];
	uint64_t last_start[3];
	uint64_t first_write;
	uint64_t last_write;
	uint64_t engine_pos;
	void *engine_data;
	union {
		struct zub_sem *lock;
		struct zub_rwlock *rwlock;
	};
	union {
		struct axmap *io_axmap;
		struct zub_lfsr lfsr;
	};
	union {
		struct zipf_state zipf;
		struct gauss_state gauss;
	};
	int references;
	unsigned int flags;
	struct disk_util *du;
};
/* File records may live in shared memory, where job processes and the parent share them. */
static_assert(std::is_trivially_copyable_v<struct zub_file>);

static inline void zub_file_set_flag(struct zub_file *f, unsigned int flag) { f->flags |= flag; }
static inline void zub_file_clear_flag(struct zub_file *f, unsigned int flag) { f->flags &= ~flag; }
static inline bool zub_file_flag(const struct zub_file *f, unsigned int flag)
{
	return (f->flags & flag) != 0;
}

/* A zeroed record with no descriptor, from the pool the job's engine calls for. */
struct zub_file *alloc_new_file(struct thread_data *td);
/* Name and record back to the pool they came from. */
void zub_file_free(struct zub_file *f);

/* Index of the new record, or -1 when a clone leaves the name to the job that registered it. */
int add_file(struct thread_data *td, const char *fname, int numjob, int inc);
int add_file_exclusive(struct thread_data *td, const char *fname);
int get_fileno(struct thread_data *td, const char *fname);
int add_dir_files(struct thread_data *td, const char *dirname);
void dup_files(struct thread_data *td, struct thread_data *org);
bool exists_and_not_regfile(const char *filename);
void filesetup_mem_free(void);
/*
 * End of a job, or a job given up: closes what is open, unlinks regular
 * files with "unlink", frees every record and the job's arrays.
 */
void close_and_free_files(struct thread_data *td);

/* Opening, closing, locking and cache invalidation. */
int generic_open_file(struct thread_data *td, struct zub_file *f);
int generic_close_file(struct thread_data *td, struct zub_file *f);
int generic_get_file_size(struct thread_data *td, struct zub_file *f);
void get_file(struct zub_file *f);
int put_file(struct thread_data *td, struct zub_file *f);
/*
 * For an open that failed after the file was marked open and referenced:
 * drops that reference, the open and closing marks and the open count, so
 * the job may open another file in its place. Closing the descriptor is
 * the engine's close.
 */
void zub_file_undo_open(struct thread_data *td, struct zub_file *f);
void close_files(struct thread_data *td);
/* Opens file_name; true when a record of that name was already open (its lock is taken over). */
bool file_lookup_open(struct zub_file *f, int flags);
void lock_file(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir);
void unlock_file(struct thread_data *td, struct zub_file *f);
int __file_invalidate_cache(struct thread_data *td, struct zub_file *f, uint64_t off,
			    uint64_t len);
int file_invalidate_cache(struct thread_data *td, struct zub_file *f);

/* Positions, regions and sizes. */
void zub_file_reset(struct thread_data *td, struct zub_file *f);
bool zub_files_done(struct thread_data *td);
uint64_t get_start_offset(struct thread_data *td, struct zub_file *f);
uint64_t get_rand_file_size(struct thread_data *td);
/* Replay restart: file systems forgotten, files closed and their records freed, counts cleared. */
void free_release_files(struct thread_data *td);
/*
 * True, after saying why, when the job writes or trims a mounted block
 * device without allow_mounted_write, or the mount table cannot be read.
 */
bool td_writes_mounted_device(struct thread_data *td);

/* One file system that "end_syncfs" syncs. */
struct zub_mount {
	struct flist_head list;
	const char *base;
	char __base[256];
	dev_t key;
	struct zub_file *f;
	DIR *dir;
};

/* Set while files are laid out or prepopulated: progress is not computed meanwhile. */
extern volatile int temp_stall_ts;

/* Set-up and layout before I/O. */
int setup_files(struct thread_data *td);
bool init_random_map(struct thread_data *td);
bool pre_read_files(struct thread_data *td);
bool create_work_dirs(struct thread_data *td, const char *fname);
int add_file_fs(struct thread_data *td, struct zub_file *f);
uint64_t get_fs_free_counts(struct thread_data *td);
int zub_open_fs(struct thread_data *td, struct zub_mount *fm);
void zub_close_fs(struct thread_data *td, struct zub_mount *fm);

#endif
