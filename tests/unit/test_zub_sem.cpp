#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "pshared.h"
#include "rwlock.h"
#include "smalloc.h"
#include "test_util.h"
#include "zub_sem.h"

static uint64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000ULL + ts.tv_nsec / 1000000;
}

/* Exit status of the child, or -1 (child killed) when it runs past ms. */
static int wait_child(pid_t pid, unsigned int ms)
{
	uint64_t end = now_ms() + ms;
	int status;

	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (now_ms() > end) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		usleep(1000);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static bool wait_for_waiters(struct zub_sem *sem, int n, unsigned int ms)
{
	uint64_t end = now_ms() + ms;

	while (__atomic_load_n(&sem->waiters, __ATOMIC_ACQUIRE) != n)
		if (now_ms() > end)
			return false;
		else
			usleep(1000);
	return true;
}

/* Memory that a forked child writes and the parent reads. */
template <typename T> static T *shared_record()
{
	void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? nullptr : new (p) T();
}

TEST(ZubSem, TrylockMeansBusyAndUpCounts)
{
	struct zub_sem *sem = zub_sem_init(ZUB_SEM_LOCKED);
	ASSERT_TRUE(sem);

	EXPECT_TRUE(zub_sem_down_trylock(sem));
	EXPECT_EQ(sem->value, 0);
	zub_sem_up(sem);
	EXPECT_FALSE(zub_sem_down_trylock(sem));
	EXPECT_EQ(sem->value, 0);

	sem->value = 3;
	zub_sem_up(sem);
	EXPECT_EQ(sem->value, 4);
	EXPECT_EQ(sem->waiters, 0);
	zub_sem_remove(sem);
}

TEST(ZubSem, TimedDownOnOwnCount)
{
	static const struct {
		int value;
		unsigned int msecs;
		int ret;
		uint64_t min_ms, max_ms;
	} cases[] = {
		{0, 300, ETIMEDOUT, 300, 1000},
		{0, 0, ETIMEDOUT, 0, 50},
		{1, 0, 0, 0, 50},
		{2, 300, 0, 0, 50},
	};
	for (const auto &c : cases) {
		struct zub_sem *sem = zub_sem_init(c.value);
		ASSERT_TRUE(sem);

		uint64_t start = now_ms();
		EXPECT_EQ(zub_sem_down_timeout(sem, c.msecs), c.ret) << c.value << "/" << c.msecs;
		uint64_t took = now_ms() - start;
		EXPECT_GE(took, c.min_ms);
		EXPECT_LE(took, c.max_ms);
		EXPECT_EQ(sem->value, c.ret ? c.value : c.value - 1);
		EXPECT_EQ(sem->waiters, 0);
		zub_sem_remove(sem);
	}
}

TEST(ZubSem, UpInChildWakesTimedDownInParent)
{
	struct zub_sem *sem = zub_sem_init(ZUB_SEM_LOCKED);
	ASSERT_TRUE(sem);

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (!pid) {
		/* the parent sleeps on the semaphore before it is raised */
		if (!wait_for_waiters(sem, 1, 20000))
			_exit(1);
		zub_sem_up(sem);
		_exit(0);
	}
	uint64_t start = now_ms();
	/* Over 4294 ms the timeout in ns no longer fits 32 bits. */
	EXPECT_EQ(zub_sem_down_timeout(sem, 60000), 0);
	/* woken by the raise, not by the end of the wait */
	EXPECT_LT(now_ms() - start, 50000U);
	EXPECT_EQ(sem->value, 0);
	EXPECT_EQ(sem->waiters, 0);
	EXPECT_EQ(wait_child(pid, 2000), 0);
	zub_sem_remove(sem);
}

TEST(ZubSem, TwoUpsWakeTwoSleepers)
{
	for (bool timed : {false, true}) {
		SCOPED_TRACE(timed ? "timed down" : "down");
		struct zub_sem *sem = zub_sem_init(ZUB_SEM_LOCKED);
		ASSERT_TRUE(sem);

		pid_t pids[2];
		for (auto &pid : pids) {
			pid = fork();
			ASSERT_GE(pid, 0);
			if (!pid) {
				if (timed)
					_exit(zub_sem_down_timeout(sem, 10000) ? 1 : 0);
				zub_sem_down(sem);
				_exit(0);
			}
		}
		ASSERT_TRUE(wait_for_waiters(sem, 2, 2000));
		/*
		 * Both ups must land before either woken sleeper runs, or the
		 * second up would find the count back at 0 and wake the other.
		 */
		/*
		 * A sleeper counts itself before its wait gives the lock back: one
		 * stopped in between would hold the lock, so stop them again until
		 * the lock is free.
		 */
		for (int tries = 0;; tries++) {
			for (pid_t pid : pids) {
				int status;
				kill(pid, SIGSTOP);
				ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
			}
			if (!pthread_mutex_trylock(&sem->lock)) {
				pthread_mutex_unlock(&sem->lock);
				break;
			}
			ASSERT_LT(tries, 1000);
			for (pid_t pid : pids)
				kill(pid, SIGCONT);
			usleep(1000);
		}
		zub_sem_up(sem);
		zub_sem_up(sem);
		for (pid_t pid : pids)
			kill(pid, SIGCONT);
		bool killed = false;
		for (pid_t pid : pids) {
			int status = wait_child(pid, 2000);
			EXPECT_EQ(status, 0);
			killed |= status < 0;
		}
		/* Destroying a condition that a killed sleeper still counts would hang. */
		if (killed)
			continue;
		EXPECT_EQ(sem->value, 0);
		EXPECT_EQ(sem->waiters, 0);
		zub_sem_remove(sem);
	}
}

TEST(ZubSem, UseAfterRemoveStopsTheProgram)
{
	static struct zub_sem in_place;
	ASSERT_EQ(__zub_sem_init(&in_place, 1), 0);
	__zub_sem_remove(&in_place);

	const char *magic = "sem->magic == ZUB_SEM_MAGIC";
	EXPECT_DEATH(zub_sem_down(&in_place), magic);
	EXPECT_DEATH(zub_sem_up(&in_place), magic);
	EXPECT_DEATH(zub_sem_down_trylock(&in_place), magic);
	EXPECT_DEATH(zub_sem_down_timeout(&in_place, 10), magic);
	EXPECT_DEATH(__zub_sem_remove(&in_place), magic);

	ASSERT_EQ(sinit(), 0);
	struct zub_sem *shared = zub_shared_sem_init(ZUB_SEM_UNLOCKED);
	ASSERT_TRUE(shared);
	zub_sem_down(shared);
	zub_sem_up(shared);
	zub_shared_sem_remove(shared);
	EXPECT_DEATH(zub_sem_up(shared), magic);
	scleanup();
}

TEST(ZubRwlock, WriterExcludesReaderInOtherProcess)
{
	static const struct {
		bool parent_writes;
		bool child_waits;
	} cases[] = {
		{true, true},
		{false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.parent_writes ? "parent writes" : "parent reads");
		struct zub_rwlock *lock = zub_rwlock_init();
		int *done = shared_record<int>();
		ASSERT_TRUE(lock && done);

		if (c.parent_writes)
			zub_rwlock_write(lock);
		else
			zub_rwlock_read(lock);

		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (!pid) {
			zub_rwlock_read(lock);
			__atomic_store_n(done, 1, __ATOMIC_RELEASE);
			zub_rwlock_unlock(lock);
			_exit(0);
		}
		/* the reader is seen waiting for the writer, or it has read */
		if (c.child_waits)
			EXPECT_TRUE(wait_until([&] { return blocked_on_lock(pid, pid); }));
		else
			EXPECT_TRUE(wait_until([&] { return __atomic_load_n(done, __ATOMIC_ACQUIRE); }));
		EXPECT_EQ(__atomic_load_n(done, __ATOMIC_ACQUIRE), c.child_waits ? 0 : 1);
		zub_rwlock_unlock(lock);
		EXPECT_EQ(wait_child(pid, 2000), 0);
		EXPECT_EQ(*done, 1);
		munmap(done, sizeof(*done));
		zub_rwlock_remove(lock);
	}
}

TEST(Pshared, MutexTypeIsHonouredAndErrorsNamed)
{
	pthread_mutex_t m;
	ASSERT_EQ(mutex_init_pshared_with_type(&m, PTHREAD_MUTEX_RECURSIVE), 0);
	EXPECT_EQ(pthread_mutex_lock(&m), 0);
	EXPECT_EQ(pthread_mutex_trylock(&m), 0);
	pthread_mutex_unlock(&m);
	pthread_mutex_unlock(&m);
	pthread_mutex_destroy(&m);

	testing::internal::CaptureStderr();
	EXPECT_EQ(mutex_init_pshared_with_type(&m, 12345), EINVAL);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  std::string("pthread_mutexattr_settype: ") + strerror(EINVAL) + "\n");
}
