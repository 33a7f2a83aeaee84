#ifndef ZUB_RATE_SUBMIT_H
#define ZUB_RATE_SUBMIT_H
/* Submission offloaded to a pool of worker threads (io_submit_mode=offload). */
struct thread_data;
struct sk_out;
/* 0, or non-zero when the job's workers cannot be started. */
int rate_submit_init(struct thread_data *td, struct sk_out *sk_out);
void rate_submit_exit(struct thread_data *td);
#endif
