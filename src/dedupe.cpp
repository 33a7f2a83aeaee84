#include "dedupe.h"

/* Placeholder until the dedupe working set lands. */
int init_dedupe_working_set_seeds(struct thread_data *, bool)
{
	return 0;
}

int init_global_dedupe_working_set_seeds(void)
{
	return 0;
}
