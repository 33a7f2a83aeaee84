#ifndef ZUB_DEDUPE_H
#define ZUB_DEDUPE_H

/*
 * The working set of pages that deduplicated buffers repeat, kept as the
 * buffer generator states that produce those pages.
 */
struct thread_data;

enum { DEDUPE_MODE_REPEAT = 0, DEDUPE_MODE_WORKING_SET = 1 };

/*
 * Builds td's table of working-set states; with global_dedup the table also
 * walks the other jobs' generators so that jobs repeat each other's pages.
 * 0 on success or when the job has no working set; 1 when the set holds no
 * page or cannot be allocated.
 */
int init_dedupe_working_set_seeds(struct thread_data *td, bool global_dedup);

/* 0, or 1 when the run-wide working set cannot be built for some job. */
int init_global_dedupe_working_set_seeds(void);

/* Gives back td's table; safe to call on a job without one. */
void free_dedupe_working_set(struct thread_data *td);

#endif
