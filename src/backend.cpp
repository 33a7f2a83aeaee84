#include "backend.h"
#include "init.h"
#include "ioengines.h"
#include "options.h"

/*
 * No job runner yet: the jobs never start. Their option data is released as
 * a finished run would, so that nothing of the configuration outlives it.
 */
int zub_backend(struct sk_out *)
{
	struct thread_data *td;

	for_each_td(td) {
		zub_options_free(td);
		zub_dump_options_free(td);
		if (td->io_ops)
			free_ioengine(td);
		free_job_files(td);
	}
	return 0;
}
