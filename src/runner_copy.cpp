#include "runner_copy.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>
#include "file.h"
#include "iolog.h"
#include "zub.h"

namespace {

struct runner_copy {
	struct thread_options o;
	struct flist_head opt_list;
	struct ioengine_ops *io_ops;
	void *eo;
	struct zub_file **files;
	unsigned char *file_locks;
	unsigned int files_size;
	/* private parts named only from records the job frees: file records, logs */
	std::vector<void *> heap;
};

/* By job record; only the runner's own process reads it. */
std::map<const struct thread_data *, std::unique_ptr<runner_copy>> copies;

void keep_part(void *ptr, void *arg)
{
	if (ptr)
		static_cast<runner_copy *>(arg)->heap.push_back(ptr);
}

/* The fields a job process frees and clears in the shared record, either way round. */
template <typename To, typename From> void copy_fields(To &to, const From &from)
{
	to.o = from.o;
	to.opt_list = from.opt_list;
	to.io_ops = from.io_ops;
	to.eo = from.eo;
	to.files = from.files;
	to.file_locks = from.file_locks;
	to.files_size = from.files_size;
}

} // namespace

void runner_copy_take(struct thread_data *td)
{
	auto c = std::make_unique<runner_copy>();

	copy_fields(*c, *td);
	/* file records in shared memory are freed by the job, private ones are not */
	for (unsigned int i = 0; td->files && i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (f && !zub_file_flag(f, ZUB_FILE_smalloc)) {
			keep_part(f->file_name, c.get());
			keep_part(f, c.get());
		}
	}
	job_log_private_parts(td, keep_part, c.get());
	copies[td] = std::move(c);
}

void runner_copy_drop(struct thread_data *td)
{
	copies.erase(td);
}

void runner_copy_restore(struct thread_data *td)
{
	auto it = copies.find(td);

	if (it == copies.end())
		return;
	runner_copy *c = it->second.get();

	/* the report is out: the job's own values of these fields are no longer needed */
	copy_fields(*td, *c);
	/* the records the array names are the job's to free: only the array is ours */
	td->files_index = 0;
	for (void *p : c->heap)
		free(p);
	/* logs a killed job left behind: their private parts are freed above */
	td->lat_log = td->slat_log = td->clat_log = td->clat_hist_log = nullptr;
	if (td->bw_log && !log_written_by_runner(td->bw_log))
		td->bw_log = nullptr;
	if (td->iops_log && !log_written_by_runner(td->iops_log))
		td->iops_log = nullptr;
	copies.erase(it);
}
