/*
 * Provides a read-write lock that works between processes, by placing a pthread rwlock with the
 * process-shared attribute in a mapping of its own. The magic number is set at creation and
 * asserted by the other calls, so a wrong pointer stops the program early.
 */
#include <cstring>
#include <sys/mman.h>
#include "compiler.h"
#include "log.h"
#include "pshared.h"
#include "rwlock.h"

struct zub_rwlock *zub_rwlock_init(void)
{
	pthread_rwlockattr_t attr;
	int ret;

	struct zub_rwlock *lock = static_cast<struct zub_rwlock *>(pshared_map(sizeof(*lock), "rwlock"));
	if (!lock)
		return nullptr;
	lock->magic = ZUB_RWLOCK_MAGIC;

	// Each failure from here on must unmap the lock, hence the shared exit at err.
	ret = pthread_rwlockattr_init(&attr);
	if (ret) {
		log_err("pthread_rwlockattr_init: %s\n", strerror(ret));
		goto err;
	}
	ret = pthread_rwlockattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
	if (ret) {
		log_err("pthread_rwlockattr_setpshared: %s\n", strerror(ret));
		pthread_rwlockattr_destroy(&attr);
		goto err;
	}
	ret = pthread_rwlock_init(&lock->lock, &attr);
	// An initialised lock no longer depends on its attributes, so they can go before the result is
	// looked at.
	pthread_rwlockattr_destroy(&attr);
	if (ret) {
		log_err("pthread_rwlock_init: %s\n", strerror(ret));
		goto err;
	}
	return lock;
err:
	munmap(lock, sizeof(*lock));
	return nullptr;
}

void zub_rwlock_read(struct zub_rwlock *lock)
{
	zub_assert(lock->magic == ZUB_RWLOCK_MAGIC);
	pthread_rwlock_rdlock(&lock->lock);
}

void zub_rwlock_write(struct zub_rwlock *lock)
{
	zub_assert(lock->magic == ZUB_RWLOCK_MAGIC);
	pthread_rwlock_wrlock(&lock->lock);
}

void zub_rwlock_unlock(struct zub_rwlock *lock)
{
	zub_assert(lock->magic == ZUB_RWLOCK_MAGIC);
	pthread_rwlock_unlock(&lock->lock);
}

void zub_rwlock_remove(struct zub_rwlock *lock)
{
	zub_assert(lock->magic == ZUB_RWLOCK_MAGIC);
	// No process may hold or wait for the lock at this point.
	pthread_rwlock_destroy(&lock->lock);
	munmap(lock, sizeof(*lock));
}
