#ifndef ZUB_BLKTRACE_H
#define ZUB_BLKTRACE_H

/* Block traces: replay and merging. */
struct thread_data;

/* Merges the job's traces into merge_blktrace_file; 0 on success. */
int merge_blktrace_iologs(struct thread_data *td);

#endif
