#ifndef ZUB_BACKEND_H
#define ZUB_BACKEND_H

/* The job runner: executes the jobs built in the job segments. */
struct sk_out;

/* The process exit value of the run; 0 at once when there are no jobs. */
int zub_backend(struct sk_out *sk_out);

#include <ctime>
#include <pthread.h>
#include "zub.h"
struct io_u;
struct io_u_queue;
struct zub_file;

/* Interprets the engine's answer to one queued unit; 1 stops the loop. */
int io_queue_event(struct thread_data *td, struct io_u *io_u, int *ret, enum zub_ddir ddir,
		   uint64_t *bytes_issued, int from_verify, struct timespec *comp_time);
bool in_flight_overlap(struct io_u_queue *q, struct io_u *io_u);
/*
 * Makes the overlap test and the in-flight marking of a unit one step across
 * the jobs with serialize_overlap and offloaded submission: an offload worker
 * takes it before its test and td_io_queue releases it.
 */
extern pthread_mutex_t overlap_check;
/* Sequence numbers of writes in flight, for saved verify state. */
void log_inflight(struct thread_data *td, struct io_u *io_u);
void invalidate_inflight(struct thread_data *td, struct io_u *io_u);
void clear_inflight(struct thread_data *td);
/* One sync of type ddir on a file, waited for; true on failure. */
bool zub_io_sync(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir);
/* Acts on the trigger file or trigger time-out. */
void check_trigger_file(void);
/* Runs a trigger command through the shell; -1 when it could not be run. */
int exec_trigger(const char *cmd);

#endif
