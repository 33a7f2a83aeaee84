#ifndef ZUB_PSHARED_H
#define ZUB_PSHARED_H

#include <cstddef>
#include <pthread.h>

/*
 * Process-shared mutexes and conditions for records in shared memory. Each
 * returns 0 or the error number of the first failing step, which is logged.
 * Conditions time their waits on the monotonic clock.
 */
int mutex_init_pshared(pthread_mutex_t *mutex);
int mutex_init_pshared_with_type(pthread_mutex_t *mutex, int type);
int cond_init_pshared(pthread_cond_t *cond);
int mutex_cond_init_pshared(pthread_mutex_t *mutex, pthread_cond_t *cond);

/*
 * A zeroed shared anonymous mapping for one lock record, seen by processes
 * forked after it is made; null after logging "mmap <what>" and the error.
 */
void *pshared_map(size_t size, const char *what);

#endif
