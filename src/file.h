#ifndef ZUB_FILE_H
#define ZUB_FILE_H

/* One target of a job: a regular file, device, pipe or directory. */
#include <cstdint>

struct thread_data;

enum zub_filetype {
	ZUB_TYPE_FILE	= 1,
	ZUB_TYPE_BLOCK	= 2,
	ZUB_TYPE_CHAR	= 3,
	ZUB_TYPE_PIPE	= 4,
	ZUB_TYPE_DIR	= 5,
};

struct zub_file {
	char *file_name;
	enum zub_filetype filetype;
	int fd;
	int shadow_fd;
	unsigned int fileno;
	uint64_t real_file_size;
	uint64_t file_offset;
	uint64_t io_size;
	unsigned int flags;
	int references;
};

int add_file(struct thread_data *td, const char *fname, int numjob, int inc);
int add_file_exclusive(struct thread_data *td, const char *fname);
int get_fileno(struct thread_data *td, const char *fname);
int add_dir_files(struct thread_data *td, const char *dirname);
void dup_files(struct thread_data *td, struct thread_data *org);
bool exists_and_not_regfile(const char *filename);
void filesetup_mem_free(void);

#endif
