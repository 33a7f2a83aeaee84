#ifndef ZUB_RWLOCK_H
#define ZUB_RWLOCK_H

#include <cstdint>
#include <pthread.h>

/* Read-write lock in its own shared mapping; create before forking its users. */
struct zub_rwlock {
	pthread_rwlock_t lock;
	int32_t magic;
};

#define ZUB_RWLOCK_MAGIC	0x52574c4f

struct zub_rwlock *zub_rwlock_init(void);
void zub_rwlock_remove(struct zub_rwlock *lock);
void zub_rwlock_read(struct zub_rwlock *lock);
void zub_rwlock_write(struct zub_rwlock *lock);
void zub_rwlock_unlock(struct zub_rwlock *lock);

#endif
