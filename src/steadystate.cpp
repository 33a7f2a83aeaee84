#include "steadystate.h"

/* UNBUILT(steady state): no detector runs; a job that asks for one is refused before it runs. */
int td_steadystate_init(struct thread_data *)
{
	return 0;
}

void steadystate_free(struct thread_data *) {}

bool steadystate_enabled;
void steadystate_setup(void) {}

int steadystate_check(void)
{
	return 0;
}
