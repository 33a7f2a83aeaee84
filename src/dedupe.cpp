#include "dedupe.h"

/* Placeholder until the dedupe working set lands. */
int init_dedupe_working_set_seeds(struct thread_data *, bool)
{
	return 0;
}
