#include "dedupe.h"

#include <cstdlib>

#include "jobs.h"
#include "log.h"
#include "zub.h"

/* One advancement: the two draws the buffer fill takes for one chunk. */
static void advance_buf_state(struct frand_state *s, unsigned long long times)
{
	for (unsigned long long i = 0; i < times; i++) {
		__rand(s);
		__rand(s);
	}
}

/* Job numbers are creation order; the walk wraps around all jobs. */
static struct thread_data *next_job(unsigned int *index)
{
	*index = (*index + 1) % thread_number;
	return tnumber_to_td(*index);
}

static unsigned int job_index(const struct thread_data *td)
{
	for (unsigned int i = 0; i < thread_number; i++)
		if (tnumber_to_td(i) == td)
			return i;
	return 0;
}

int init_dedupe_working_set_seeds(struct thread_data *td, bool global_dedup)
{
	const struct thread_options *o = &td->o;

	if (!o->dedupe_percentage || o->dedupe_mode != DEDUPE_MODE_WORKING_SET)
		return 0;

	const unsigned long long page = o->min_bs[DDIR_WRITE];
	const unsigned long long chunk = o->compress_chunk && o->compress_chunk < page ?
						 o->compress_chunk : page;
	/* a huge size times a percentage can exceed 64 bits before the division */
	const unsigned __int128 set_bytes =
		(unsigned __int128)o->dedupe_working_set_percentage * o->size / 100;
	const unsigned __int128 pages = page ? set_bytes / page : 0;

	/* the buffer fill draws an index below the page count, so an empty set cannot be used */
	if (!pages) {
		log_err("zub: dedupe working set of %u%% of size %llu holds no page of %llu bytes\n",
			o->dedupe_working_set_percentage, (unsigned long long)o->size, page);
		return 1;
	}

	free_dedupe_working_set(td);

	struct frand_state *states = nullptr;

	if (pages <= SIZE_MAX / sizeof(*states))
		states = static_cast<struct frand_state *>(malloc((size_t)pages * sizeof(*states)));
	if (!states) {
		log_err("zub: could not allocate dedupe working set\n");
		return 1;
	}

	const unsigned long long nr = (unsigned long long)pages;
	const unsigned long long advancements = page / chunk;
	const unsigned int nr_jobs = thread_number ? thread_number : 1;
	unsigned long long pages_per_seed = nr / nr_jobs;
	unsigned int cur = job_index(td);
	struct frand_state s = td->buf_state;

	if (!pages_per_seed)
		pages_per_seed = 1;

	states[0] = s;
	for (unsigned long long i = 1; i < nr; i++) {
		advance_buf_state(&s, advancements);
		if (global_dedup && thread_number && !(i % pages_per_seed))
			s = next_job(&cur)->buf_state;
		states[i] = s;
	}

	td->dedupe_working_set_states = states;
	td->num_unique_pages = nr;
	return 0;
}

int init_global_dedupe_working_set_seeds(void)
{
	struct thread_data *td;

	for_each_td(td) {
		if (!td->o.dedupe_global)
			continue;
		if (init_dedupe_working_set_seeds(td, true))
			return 1;
	}
	return 0;
}

void free_dedupe_working_set(struct thread_data *td)
{
	free(td->dedupe_working_set_states);
	td->dedupe_working_set_states = nullptr;
	td->num_unique_pages = 0;
}
