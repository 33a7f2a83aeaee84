/*
 * Sets up mutexes and condition variables that several processes can use, and maps the shared
 * memory to hold them. Each initializer fills an attribute object, creates the lock from it and
 * destroys the attributes on success and failure alike. The combined initializer makes the mutex
 * first and undoes it if the condition fails. The caller must place the objects in memory that the
 * processes share, such as a block from pshared_map.
 */
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include "log.h"
#include "pshared.h"

// Takes the error as an argument because pthread calls return it and do not set errno.
static int pshared_fail(const char *step, int ret)
{
	log_err("%s: %s\n", step, strerror(ret));
	return ret;
}

int mutex_init_pshared_with_type(pthread_mutex_t *mutex, int type)
{
	pthread_mutexattr_t attr;
	int ret;

	ret = pthread_mutexattr_init(&attr);
	if (ret)
		return pshared_fail("pthread_mutexattr_init", ret);

	// Without this attribute, using the mutex from a second process is undefined.
	ret = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
	if (ret) {
		pshared_fail("pthread_mutexattr_setpshared", ret);
		goto out;
	}
	ret = pthread_mutexattr_settype(&attr, type);
	if (ret) {
		pshared_fail("pthread_mutexattr_settype", ret);
		goto out;
	}
	ret = pthread_mutex_init(mutex, &attr);
	if (ret)
		pshared_fail("pthread_mutex_init", ret);
out:
	pthread_mutexattr_destroy(&attr);
	return ret;
}

int mutex_init_pshared(pthread_mutex_t *mutex)
{
	// The normal type does not detect relocking: a thread that locks it twice deadlocks.
	return mutex_init_pshared_with_type(mutex, PTHREAD_MUTEX_NORMAL);
}

int cond_init_pshared(pthread_cond_t *cond)
{
	pthread_condattr_t attr;
	int ret;

	ret = pthread_condattr_init(&attr);
	if (ret)
		return pshared_fail("pthread_condattr_init", ret);

	ret = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
	if (ret) {
		pshared_fail("pthread_condattr_setpshared", ret);
		goto out;
	}
	/* Timed waits must not stretch or shrink when the wall clock is set. */
	ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	if (ret) {
		pshared_fail("pthread_condattr_setclock", ret);
		goto out;
	}
	ret = pthread_cond_init(cond, &attr);
	if (ret)
		pshared_fail("pthread_cond_init", ret);
// The condition does not depend on the attributes once it is initialized, so they go on both
// paths.
out:
	pthread_condattr_destroy(&attr);
	return ret;
}

int mutex_cond_init_pshared(pthread_mutex_t *mutex, pthread_cond_t *cond)
{
	int ret;

	ret = mutex_init_pshared(mutex);
	if (ret)
		return ret;
	ret = cond_init_pshared(cond);
	/* Callers only free the memory on failure, so leave nothing live in it. */
	if (ret)
		pthread_mutex_destroy(mutex);
	return ret;
}

void *pshared_map(size_t size, const char *what)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	// mmap reports failure with MAP_FAILED, not null; callers get null instead.
	if (p == MAP_FAILED) {
		log_err("mmap %s: %s\n", what, strerror(errno));
		return nullptr;
	}
	return p;
}
