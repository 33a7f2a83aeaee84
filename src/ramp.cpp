#include "ramp.h"

/* Placeholder until ramp periods land: every job is accepted. */
int td_ramp_period_init(struct thread_data *)
{
	return 0;
}
