#include "blktrace.h"
#include "unbuilt.h"

/* UNBUILT(blktrace): no trace is read, so a merge is refused rather than left empty. */
int merge_blktrace_iologs(struct thread_data *)
{
	return unbuilt_refuse("merging block traces (merge_blktrace_file)");
}
