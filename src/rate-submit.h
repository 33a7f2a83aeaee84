#ifndef ZUB_RATE_SUBMIT_H
#define ZUB_RATE_SUBMIT_H
/* Submission offloaded to a pool of worker threads (io_submit_mode=offload). */
struct thread_data;
struct sk_out;
struct io_u;
struct io_u_queue;
/* 0, or non-zero when the job's workers cannot be started. */
int rate_submit_init(struct thread_data *td, struct sk_out *sk_out);
void rate_submit_exit(struct thread_data *td);

/*
 * serialize_overlap: true when a unit of q in flight overlaps io_u's range.
 * It reads other units without a lock; across offloading jobs the caller
 * holds overlap_check (below).
 */
bool in_flight_overlap(struct io_u_queue *q, struct io_u *io_u);
/* The process-wide overlap_check mutex; a failure stops the program. */
void overlap_check_lock(void);
void overlap_check_unlock(void);
#endif
