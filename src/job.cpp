#include "job.h"

/* Placeholder until job completion lands. */
int add_job(struct thread_data *, const char *, int, int, int) { return -1; }
int ioengine_load(struct thread_data *) { return 1; }
void td_fill_rand_seeds(struct thread_data *) {}
void init_rand_offset_seed(struct thread_data *) {}
int add_job_opts(const char **, int) { return 1; }
int fixup_options(struct thread_data *) { return 0; }
