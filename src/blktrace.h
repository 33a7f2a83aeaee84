#ifndef ZUB_BLKTRACE_H
#define ZUB_BLKTRACE_H

/*
 * Block traces of the kernel's block-layer tracer: replayed in place of a
 * text I/O log, and merged into one trace.
 */
#include <linux/blktrace_api.h>

struct thread_data;

/* The record, as the kernel writes it; a payload of pdu_len bytes may follow. */
static_assert(sizeof(struct blk_io_trace) == 48, "blktrace record layout");

/* Whether the file starts with a trace record; *need_swap tells its byte order. */
bool is_blktrace(const char *name, int *need_swap);
/* Opens the job's trace and reads it, or its first chunk; false with the job failing. */
bool init_blktrace_read(struct thread_data *td, const char *name, int need_swap);
/* Reads the trace, or its next chunk. */
bool read_blktrace(struct thread_data *td);

/* Merges the job's traces into merge_blktrace_file; 0 on success. */
int merge_blktrace_iologs(struct thread_data *td);

#endif
