#ifndef ZUB_JOB_H
#define ZUB_JOB_H

/*
 * Job completion: a job whose options were applied becomes an accepted job
 * (engine, files, seeds, fix-ups, group, logs, numjobs copies).
 */
#include <cstddef>

struct thread_data;

/* Reporting group of the jobs being added, and how many it holds so far. */
extern int groupid;
extern unsigned int prev_group_jobs;

int add_job(struct thread_data *td, const char *jobname, int job_add_num, int recursed,
	    int client_type);
int ioengine_load(struct thread_data *td);
void td_fill_rand_seeds(struct thread_data *td);
void init_rand_offset_seed(struct thread_data *td);
int add_job_opts(const char **opts, int client_type);
int fixup_options(struct thread_data *td);

/*
 * The name of file filenum of copy jobnum of job jobname, built from the
 * job's filename_format; returns buf.
 */
char *make_filename(char *buf, size_t size, const char *format, const char *jobname,
		    int jobnum, int filenum);

#endif
