#ifndef ZUB_HELPER_THREAD_H
#define ZUB_HELPER_THREAD_H

/* The run's helper thread: timers, interim reports and the progress line. */

/* Asks the helper thread to make an interim report; safe in a signal handler. */
void helper_do_stat(void);
/* Asks the helper thread to restart its timers; safe in a signal handler. */
void helper_reset(void);

#endif
