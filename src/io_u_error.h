#ifndef ZUB_IO_U_ERROR_H
#define ZUB_IO_U_ERROR_H

/*
 * Error classes and the policy that lets a job go on after an error:
 * continue_on_error names the classes, ignore_error the error numbers of
 * each class that may be ignored.
 */
#include "thread_options.h"
#include "zub.h"

/* Ignorable errors of a class that has no ignore_error list of its own. */
extern const int __NON_FATAL_ERR[2];

/* A verify mismatch (EILSEQ) is a verify error whatever the direction. */
enum error_type_bit td_error_type(enum zub_ddir ddir, int err);

/* True when err may be ignored in class etype under the job's options. */
bool td_non_fatal_error(const struct thread_data *td, enum error_type_bit etype, int err);

/*
 * Records the job's first error (and its parent's, when that has none) with
 * the text "file:<src>:<line>, func=<func>, error=<msg>"; a null msg stands
 * for the system's text of `err`.
 */
void zub_job_error(struct thread_data *td, int err, const char *func, const char *msg,
		   const char *src, int line);

/* Counts one ignored error; the first one is kept. */
void update_error_count(struct thread_data *td, int err);

#endif
