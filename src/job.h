#ifndef ZUB_JOB_H
#define ZUB_JOB_H

/*
 * Job completion: a job whose options were applied becomes an accepted job
 * (engine, files, seeds, fix-ups, group, logs, numjobs copies).
 */
struct thread_data;

int add_job(struct thread_data *td, const char *jobname, int job_add_num, int recursed,
	    int client_type);
int ioengine_load(struct thread_data *td);
void td_fill_rand_seeds(struct thread_data *td);
void init_rand_offset_seed(struct thread_data *td);
int add_job_opts(const char **opts, int client_type);
int fixup_options(struct thread_data *td);

#endif
