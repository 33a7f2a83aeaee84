#include <cstdlib>
#include "backend.h"
#include "init.h"
#include "ioengines.h"
#include "options.h"
#include "profile.h"

/*
 * No job runner yet: the jobs never start. A profile is still loaded, so
 * that an unknown one fails the run, and the jobs' option data is released
 * as a finished run would, so that nothing of the configuration outlives it.
 */
int zub_backend(struct sk_out *)
{
	struct thread_data *td;

	if (exec_profile) {
		if (load_profile(exec_profile))
			return 1;
		free(exec_profile);
		exec_profile = nullptr;
	}

	for_each_td(td) {
		zub_options_free(td);
		zub_dump_options_free(td);
		if (td->io_ops)
			free_ioengine(td);
		free_job_files(td);
	}
	return 0;
}
