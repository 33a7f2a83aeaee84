#ifndef ZUB_RUNNER_COPY_H
#define ZUB_RUNNER_COPY_H

/*
 * A job process inherits what the runner allocated for its job (options,
 * file array, engine record, log names and buffers) and frees its own copies
 * at its end, clearing the pointers in the shared job record: the runner's
 * copies would be lost. The runner keeps the pointers as they were at the
 * fork and frees its copies when the run is over.
 */
struct thread_data;

/* Before forking the job's process. */
void runner_copy_take(struct thread_data *td);
/* The fork failed: the record still holds the runner's pointers. */
void runner_copy_drop(struct thread_data *td);
/*
 * At the end of the run, before the runner frees the job's record: puts the
 * runner's pointers back and frees the parts no record names any more.
 */
void runner_copy_restore(struct thread_data *td);

#endif
