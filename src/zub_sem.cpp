/*
 * Implements a process-shared counting semaphore: a count and a waiter tally guarded by one mutex,
 * with a condition variable for sleepers. Downs take from the count or sleep until an up raises
 * it; an up hands nothing over, so whoever gets the lock first takes the count. Records sit in
 * their own mapping, in the smalloc pool or in caller memory, and each must be released by its
 * matching remove.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include "compiler.h"
#include "pshared.h"
#include "smalloc.h"
#include "zub_sem.h"

int __zub_sem_init(struct zub_sem *sem, int value)
{
	int ret;

	sem->value = value;
	sem->waiters = 0;
	ret = mutex_cond_init_pshared(&sem->lock, &sem->cond);
	if (ret)
		return ret;
	/* Valid only once the primitives exist, so a failed record fails its checks. */
	sem->magic = ZUB_SEM_MAGIC;
	return 0;
}

struct zub_sem *zub_sem_init(int value)
{
	struct zub_sem *sem = static_cast<struct zub_sem *>(pshared_map(sizeof(*sem), "semaphore"));
	if (!sem)
		return nullptr;
	if (__zub_sem_init(sem, value)) {
		munmap(sem, sizeof(*sem));
		return nullptr;
	}
	return sem;
}

struct zub_sem *zub_shared_sem_init(int value)
{
	struct zub_sem *sem = static_cast<struct zub_sem *>(smalloc(sizeof(*sem)));
	if (!sem)
		return nullptr;
	if (__zub_sem_init(sem, value)) {
		sfree(sem);
		return nullptr;
	}
	return sem;
}

void __zub_sem_remove(struct zub_sem *sem)
{
	zub_assert(sem->magic == ZUB_SEM_MAGIC);
	pthread_cond_destroy(&sem->cond);
	pthread_mutex_destroy(&sem->lock);
	// Clears the magic too, so a later call on a record still mapped fails its assert.
	memset(sem, 0, sizeof(*sem));
}

void zub_sem_remove(struct zub_sem *sem)
{
	__zub_sem_remove(sem);
	munmap(sem, sizeof(*sem));
}

void zub_shared_sem_remove(struct zub_sem *sem)
{
	__zub_sem_remove(sem);
	sfree(sem);
}

void zub_sem_down(struct zub_sem *sem)
{
	zub_assert(sem->magic == ZUB_SEM_MAGIC);

	pthread_mutex_lock(&sem->lock);
	// Rechecked after each wake-up, which may be spurious or come after another caller took the
	// count.
	while (sem->value <= 0) {
		// Counted before the wait releases the lock, so an up that gets in sees a sleeper to
		// signal.
		sem->waiters++;
		pthread_cond_wait(&sem->cond, &sem->lock);
		sem->waiters--;
	}
	sem->value--;
	pthread_mutex_unlock(&sem->lock);
}

bool zub_sem_down_trylock(struct zub_sem *sem)
{
	bool busy = true;

	zub_assert(sem->magic == ZUB_SEM_MAGIC);

	pthread_mutex_lock(&sem->lock);
	if (sem->value > 0) {
		sem->value--;
		busy = false;
	}
	pthread_mutex_unlock(&sem->lock);
	return busy;
}

static uint64_t mono_ns_since(const struct timespec *start)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanosecond difference may be negative: 1.9 s to 2.1 s gives 1000000000 - 800000000 =
	// 200000000.
	int64_t ns = (int64_t)(now.tv_sec - start->tv_sec) * 1000000000LL +
		     (now.tv_nsec - start->tv_nsec);
	return ns > 0 ? (uint64_t)ns : 0;
}

int zub_sem_down_timeout(struct zub_sem *sem, unsigned int msecs)
{
	const uint64_t limit_ns = (uint64_t)msecs * 1000000ULL;
	struct timespec start, deadline;
	int ret = 0;

	zub_assert(sem->magic == ZUB_SEM_MAGIC);

	clock_gettime(CLOCK_MONOTONIC, &start);
	// The deadline is absolute on CLOCK_MONOTONIC, so the condition variable must use that clock.
	// With 1500 ms from 10 s + 700000000 ns, the carry gives 12 s + 200000000 ns.
	deadline.tv_sec = start.tv_sec + msecs / 1000;
	deadline.tv_nsec = start.tv_nsec + (long)(msecs % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000L;
	}

	pthread_mutex_lock(&sem->lock);
	sem->waiters++;
	while (sem->value <= 0 && !ret) {
		ret = pthread_cond_timedwait(&sem->cond, &sem->lock, &deadline);
		// A timeout reported before the full interval has passed is dropped and the wait resumes.
		if (ret == ETIMEDOUT && mono_ns_since(&start) < limit_ns)
			ret = 0;
	}
	sem->waiters--;
	/*
	 * An up that raced with the deadline may have spent its wake-up on this
	 * waiter; taking the count then keeps that wake-up from being lost.
	 */
	if (sem->value > 0) {
		sem->value--;
		ret = 0;
	}
	pthread_mutex_unlock(&sem->lock);
	return ret;
}

void zub_sem_up(struct zub_sem *sem)
{
	zub_assert(sem->magic == ZUB_SEM_MAGIC);

	pthread_mutex_lock(&sem->lock);
	sem->value++;
	/* One wake-up per up: with several sleepers each up must reach one of them. */
	if (sem->waiters)
		pthread_cond_signal(&sem->cond);
	pthread_mutex_unlock(&sem->lock);
}
