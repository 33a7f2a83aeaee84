#include "rate.h"

/* No pacing yet: units issue at once, nothing stalls and every minimum is met. */
uint64_t usec_for_io(struct thread_data *, enum zub_ddir)
{
	return 0;
}

void handle_thinktime(struct thread_data *, enum zub_ddir, struct timespec *) {}

bool check_min_rate(struct thread_data *, const struct timespec *)
{
	return true;
}
