#ifndef ZUB_TD_ERROR_H
#define ZUB_TD_ERROR_H

/*
 * The first error of a job, kept with where it happened. Later errors do
 * not replace it; an offload child also hands it to its parent job.
 */
struct thread_data;

/* msg null: the error text is strerror(err). */
void __td_verror(struct thread_data *td, int err, const char *msg, const char *func,
		 const char *file, int line);

#define td_verror(td, err, func)					\
	__td_verror((td), (err), nullptr, (func), __FILE__, __LINE__)
#define td_vmsg(td, err, msg, func)					\
	__td_verror((td), (err), (msg), (func), __FILE__, __LINE__)

#endif
