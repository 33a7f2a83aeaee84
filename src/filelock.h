#ifndef ZUB_FILELOCK_H
#define ZUB_FILELOCK_H

#include <cstdint>
#include "lib/flist.h"
#include "zub_sem.h"

/*
 * A lock per name for every process of the run, kept in shared memory.
 * Names are known only by their hash: names with equal hashes share a lock.
 */
#define MAX_FILELOCKS	1024

struct zub_filelock {
	uint32_t hash;
	struct zub_sem lock;
	struct flist_head list;
	uint32_t references;
};

struct filelock_data {
	struct flist_head list;
	struct zub_sem lock;
	struct flist_head free_list;
	struct zub_filelock ffs[MAX_FILELOCKS];
};

extern struct filelock_data *fld;

/* 0, or 1 when the pool cannot be set up. */
int zub_filelock_init(void);
void zub_filelock_exit(void);

int zub_lock_file(const char *name);
/* False when taken; true when busy or when no entry is free. */
bool zub_trylock_file(const char *name);
void zub_unlock_file(const char *name);

#endif
