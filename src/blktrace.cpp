#include "blktrace.h"

/* Placeholder until block trace merging lands. */
int merge_blktrace_iologs(struct thread_data *)
{
	return 0;
}
