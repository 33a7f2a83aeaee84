#ifndef ZUB_FILEHASH_H
#define ZUB_FILEHASH_H

/*
 * Process-wide index, in shared memory, of the files jobs have open, by
 * name; plus a bloom filter over every name ever registered. Jobs forked
 * after file_hash_init() share both.
 */
#include "lib/flist.h"

struct zub_file;

#define HASH_BUCKETS	512
#define HASH_MASK	(HASH_BUCKETS - 1)

void file_hash_init(void);
void file_hash_exit(void);

/* Null when `f` was entered (or already was); else the record of that name already present. */
struct zub_file *add_file_hash(struct zub_file *f);
struct zub_file *lookup_file_hash(const char *name);
/* For callers that already hold the hash lock. */
struct zub_file *__lookup_file_hash(const char *name);
void remove_file_hash(struct zub_file *f);

/* True when every bit of `name` was already set (it may have been seen); `set` sets them. */
bool file_bloom_exists(const char *name, bool set);

void zub_file_hash_lock(void);
void zub_file_hash_unlock(void);

#endif
