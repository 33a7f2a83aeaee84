#include <cerrno>
#include "io_u_error.h"
#include "log.h"
#include "rate-submit.h"
#include "zub.h"

/* The submit workers are not built yet: an offloading job is refused rather than run inline. */
int rate_submit_init(struct thread_data *td, struct sk_out *)
{
	if (td->o.io_submit_mode != IO_MODE_OFFLOAD)
		return 0;
	log_err("zub: io_submit_mode=offload is not available\n");
	zub_job_error(td, ENOSYS, "rate_submit_init", nullptr, "rate-submit", __LINE__);
	return 1;
}

void rate_submit_exit(struct thread_data *) {}
