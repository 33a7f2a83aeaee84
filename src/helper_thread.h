#ifndef ZUB_HELPER_THREAD_H
#define ZUB_HELPER_THREAD_H

/* The run's helper thread: timers, interim reports and the progress line. */

/* Asks the helper thread to make an interim report; safe in a signal handler. */
void helper_do_stat(void);
/* Asks the helper thread to restart its timers; safe in a signal handler. */
void helper_reset(void);

struct zub_sem;
struct sk_out;
/* 0 once the helper runs; it raises startup_sem when it has started. */
int helper_thread_create(struct zub_sem *startup_sem, struct sk_out *sk_out);
/* True when no helper runs or it is stopping: long sampling steps end early. */
bool helper_should_exit(void);
void helper_thread_exit(void);
void helper_thread_destroy(void);

#endif
