#ifndef ZUB_FILE_H
#define ZUB_FILE_H

/* One target of a job: a regular file, device, pipe or directory. */
#include <cstdint>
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
struct pcr_info;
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
	struct pcr_info *pcr_info;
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

/*
 * Records the job's first error (and its parent's, when that has none) with
 * the text "file:<src>:<line>, func=<func>, error=<msg>"; a null msg stands
 * for the system's text of `err`.
 */
void zub_job_error(struct thread_data *td, int err, const char *func, const char *msg,
		   const char *src, int line);

/* Opening, closing, locking and cache invalidation. */
int generic_open_file(struct thread_data *td, struct zub_file *f);
int generic_close_file(struct thread_data *td, struct zub_file *f);
int generic_get_file_size(struct thread_data *td, struct zub_file *f);
void get_file(struct zub_file *f);
int put_file(struct thread_data *td, struct zub_file *f);
void close_files(struct thread_data *td);
void lock_file(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir);
void unlock_file(struct thread_data *td, struct zub_file *f);
int __file_invalidate_cache(struct thread_data *td, struct zub_file *f, uint64_t off,
			    uint64_t len);
int file_invalidate_cache(struct thread_data *td, struct zub_file *f);

/* Set-up and layout before I/O. */
int setup_files(struct thread_data *td);
bool init_random_map(struct thread_data *td);
bool pre_read_files(struct thread_data *td);

#endif
