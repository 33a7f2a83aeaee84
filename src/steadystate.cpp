#include "steadystate.h"

/* Placeholder until steady-state detection lands: every job is accepted. */
int td_steadystate_init(struct thread_data *)
{
	return 0;
}

void steadystate_free(struct thread_data *) {}
