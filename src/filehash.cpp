/*
 * Keeps a table of open files by name, with chains linked through the records themselves, plus a
 * bloom filter of names. Until file_hash_init() has run, and again after file_hash_exit(), lookups
 * return null, additions enter nothing and the filter answers true. One semaphore guards the
 * chains: the wrappers take it, while the double-underscore lookup expects its caller to hold it.
 */
#include "filehash.h"

#include <cassert>
#include <cstring>
#include "crc/jhash.h"
#include "file.h"
#include "lib/bloom.h"
#include "log.h"
#include "smalloc.h"
#include "zub_sem.h"

#define BLOOM_SIZE	16 * 1024 * 1024

static struct flist_head *file_hash;
static struct zub_sem *hash_lock;
static struct bloom *file_bloom;

static unsigned short hash(const char *name)
{
	// HASH_BUCKETS is a power of two, so the mask keeps the low 9 bits: a hash of 1025 lands in
	// bucket 1.
	return jhash(name, (uint32_t) strlen(name), 0) & HASH_MASK;
}

void zub_file_hash_lock(void)
{
	if (hash_lock)
		zub_sem_down(hash_lock);
}

void zub_file_hash_unlock(void)
{
	if (hash_lock)
		zub_sem_up(hash_lock);
}

void remove_file_hash(struct zub_file *f)
{
	zub_file_hash_lock();
	// The flag is tested under the lock, so a second removal, as when a closed file is later
	// freed, does nothing.
	if (zub_file_flag(f, ZUB_FILE_hashed)) {
		assert(!flist_empty(&f->hash_list));
		flist_del_init(&f->hash_list);
		zub_file_clear_flag(f, ZUB_FILE_hashed);
	}
	zub_file_hash_unlock();
}

struct zub_file *__lookup_file_hash(const char *name)
{
	struct flist_head *bucket, *n;

	if (!file_hash)
		return nullptr;
	bucket = &file_hash[hash(name)];
	flist_for_each(n, bucket) {
		struct zub_file *f = flist_entry(n, struct zub_file, hash_list);

		if (f->file_name && !strcmp(f->file_name, name))
			return f;
	}
	return nullptr;
}

struct zub_file *lookup_file_hash(const char *name)
{
	struct zub_file *f;

	zub_file_hash_lock();
	f = __lookup_file_hash(name);
	zub_file_hash_unlock();
	return f;
}

struct zub_file *add_file_hash(struct zub_file *f)
{
	struct zub_file *alias;

	if (zub_file_flag(f, ZUB_FILE_hashed) || !file_hash)
		return nullptr;

	zub_file_hash_lock();
	// Lookup and insertion share one hold of the lock, so two jobs adding the same name cannot
	// both enter it.
	alias = __lookup_file_hash(f->file_name);
	if (!alias) {
		zub_file_set_flag(f, ZUB_FILE_hashed);
		flist_add_tail(&f->hash_list, &file_hash[hash(f->file_name)]);
	}
	zub_file_hash_unlock();
	return alias;
}

bool file_bloom_exists(const char *name, bool set)
{
	/* without a filter nothing is certainly new */
	if (!file_bloom)
		return true;
	return bloom_string(file_bloom, name, (uint32_t) strlen(name), set);
}

void file_hash_exit(void)
{
	unsigned int has_entries = 0;

	if (!file_hash)
		return;
	zub_file_hash_lock();
	for (unsigned int i = 0; i < HASH_BUCKETS; i++)
		has_entries += !flist_empty(&file_hash[i]);
	zub_file_hash_unlock();

	if (has_entries)
		log_err("zub: file hash not empty on exit\n");

	sfree(file_hash);
	file_hash = nullptr;
	zub_shared_sem_remove(hash_lock);
	hash_lock = nullptr;
	bloom_free(file_bloom);
	file_bloom = nullptr;
}

void file_hash_init(void)
{
	file_hash = (struct flist_head *) scalloc(HASH_BUCKETS, sizeof(struct flist_head));
	assert(file_hash);
	for (unsigned int i = 0; i < HASH_BUCKETS; i++)
		INIT_FLIST_HEAD(&file_hash[i]);
	hash_lock = zub_shared_sem_init(ZUB_SEM_UNLOCKED);
	assert(hash_lock);
	file_bloom = bloom_new(BLOOM_SIZE);
	assert(file_bloom);
}
