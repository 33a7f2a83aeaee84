#ifndef ZUB_SEM_H
#define ZUB_SEM_H

#include <cstdint>
#include <pthread.h>

/*
 * Counting semaphore that works across forked processes as long as the
 * record itself lives in memory they share.
 */
struct zub_sem {
	pthread_mutex_t lock;
	pthread_cond_t cond;
	int32_t value;
	int32_t waiters;
	int32_t magic;
};

#define ZUB_SEM_MAGIC	0x4d555445

enum {
	ZUB_SEM_LOCKED = 0,
	ZUB_SEM_UNLOCKED = 1,
};

/* In its own shared mapping; create before forking the processes that use it. */
struct zub_sem *zub_sem_init(int value);
void zub_sem_remove(struct zub_sem *sem);

/* In place, in memory the caller provides and shares. */
int __zub_sem_init(struct zub_sem *sem, int value);
void __zub_sem_remove(struct zub_sem *sem);

/* Inside the shared-memory pools. */
struct zub_sem *zub_shared_sem_init(int value);
void zub_shared_sem_remove(struct zub_sem *sem);

void zub_sem_down(struct zub_sem *sem);
/* True when the semaphore is busy and was not taken. */
bool zub_sem_down_trylock(struct zub_sem *sem);
/* 0 when taken, else the timed wait's error (ETIMEDOUT). */
int zub_sem_down_timeout(struct zub_sem *sem, unsigned int msecs);
void zub_sem_up(struct zub_sem *sem);

#endif
