#ifndef ZUB_DEDUPE_H
#define ZUB_DEDUPE_H

/* The working set of pages that deduplicated buffers repeat. */
struct thread_data;

/* 0 on success or when the job has no working set; 1 when it cannot be allocated. */
int init_dedupe_working_set_seeds(struct thread_data *td, bool global_dedup);

/* 0, or 1 when the run-wide working set cannot be allocated. */
int init_global_dedupe_working_set_seeds(void);

#endif
