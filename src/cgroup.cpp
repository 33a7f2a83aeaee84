#include <cerrno>
#include "cgroup.h"
#include "io_u_error.h"
#include "log.h"

/* Running a job in a control group is not available yet; the job is refused, not run outside it. */
int cgroup_setup(struct thread_data *td, struct flist_head *, struct cgroup_mnt **)
{
	log_err("zub: cgroup support is not available\n");
	zub_job_error(td, ENOSYS, "cgroup_setup", nullptr, "cgroup", __LINE__);
	return 1;
}

void cgroup_shutdown(struct thread_data *, struct cgroup_mnt *) {}
void cgroup_kill(struct flist_head *) {}
