#include <cstring>
#include <unistd.h>
#include "compiler.h"
#include "crc/jhash.h"
#include "filelock.h"
#include "log.h"
#include "smalloc.h"

struct filelock_data *fld;

static void remove_locks(unsigned int nr_entries)
{
	for (unsigned int i = 0; i < nr_entries; i++)
		__zub_sem_remove(&fld->ffs[i].lock);
	__zub_sem_remove(&fld->lock);
}

int zub_filelock_init(void)
{
	unsigned int i;

	fld = static_cast<struct filelock_data *>(smalloc(sizeof(*fld)));
	if (!fld)
		return 1;

	INIT_FLIST_HEAD(&fld->list);
	INIT_FLIST_HEAD(&fld->free_list);
	if (__zub_sem_init(&fld->lock, ZUB_SEM_UNLOCKED))
		goto err_free;

	for (i = 0; i < MAX_FILELOCKS; i++) {
		struct zub_filelock *ff = &fld->ffs[i];

		if (__zub_sem_init(&ff->lock, ZUB_SEM_UNLOCKED)) {
			remove_locks(i);
			goto err_free;
		}
		flist_add_tail(&ff->list, &fld->free_list);
	}
	return 0;
err_free:
	sfree(fld);
	fld = nullptr;
	return 1;
}

void zub_filelock_exit(void)
{
	if (!fld)
		return;

	zub_assert(flist_empty(&fld->list));
	remove_locks(MAX_FILELOCKS);
	sfree(fld);
	fld = nullptr;
}

static uint32_t name_hash(const char *name)
{
	return jhash(name, strlen(name), 0);
}

static struct zub_filelock *find_in_use(uint32_t hash)
{
	struct flist_head *entry;

	flist_for_each(entry, &fld->list) {
		struct zub_filelock *ff = flist_entry(entry, struct zub_filelock, list);

		if (ff->hash == hash)
			return ff;
	}
	return nullptr;
}

/* Called and returns with the pool lock held; null only for a trylock. */
static struct zub_filelock *get_entry(uint32_t hash, bool trylock)
{
	struct zub_filelock *ff = find_in_use(hash);

	while (!ff && flist_empty(&fld->free_list)) {
		if (trylock)
			return nullptr;
		zub_sem_up(&fld->lock);
		usleep(1000);
		zub_sem_down(&fld->lock);
		/* Another process may have brought this hash into use meanwhile. */
		ff = find_in_use(hash);
	}
	if (ff) {
		ff->references++;
		return ff;
	}

	ff = flist_first_entry(&fld->free_list, struct zub_filelock, list);
	flist_del(&ff->list);
	ff->hash = hash;
	ff->references = 1;
	flist_add(&ff->list, &fld->list);
	return ff;
}

static bool __zub_lock_file(const char *name, bool trylock)
{
	uint32_t hash = name_hash(name);

	zub_sem_down(&fld->lock);
	struct zub_filelock *ff = get_entry(hash, trylock);
	zub_sem_up(&fld->lock);

	if (!ff)
		return true;

	/* The entry's lock is only ever waited on with the pool lock released. */
	if (!trylock) {
		zub_sem_down(&ff->lock);
		return false;
	}
	if (!zub_sem_down_trylock(&ff->lock))
		return false;

	zub_sem_down(&fld->lock);
	bool busy = true;
	if (ff->references > 1) {
		ff->references--;
	} else {
		/*
		 * The holder let go meanwhile and only this reference is left, so
		 * the entry's lock is free; taking it here, still under the pool
		 * lock, keeps a newcomer from getting it first and making a try
		 * wait.
		 */
		busy = zub_sem_down_trylock(&ff->lock);
		zub_assert(!busy);
	}
	zub_sem_up(&fld->lock);
	return busy;
}

int zub_lock_file(const char *name)
{
	__zub_lock_file(name, false);
	return 0;
}

bool zub_trylock_file(const char *name)
{
	return __zub_lock_file(name, true);
}

void zub_unlock_file(const char *name)
{
	uint32_t hash = name_hash(name);

	zub_sem_down(&fld->lock);
	struct zub_filelock *ff = find_in_use(hash);
	if (!ff) {
		log_err("zub: file not found for unlocking\n");
		zub_sem_up(&fld->lock);
		return;
	}

	ff->references--;
	zub_sem_up(&ff->lock);
	if (!ff->references) {
		flist_del(&ff->list);
		flist_add_tail(&ff->list, &fld->free_list);
	}
	zub_sem_up(&fld->lock);
}
