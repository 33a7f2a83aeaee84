#ifndef ZUB_INIT_H
#define ZUB_INIT_H

/*
 * Command line, job files and job records: the configuration side of the
 * program, all run on the main thread before any job exists.
 */
#include <cstdint>
#include "jobs.h"
#include "log.h"
#include "zub.h"

#define ZUB_VERSION_STRING	"zub-3.42"

/* Forwarded to the current remote server in client mode. */
#define ZUB_CLIENT_FLAG		(1 << 16)

/* Deepest include chain a job file may build. */
#define ZUB_MAX_INCLUDE_DEPTH	16

enum {
	ZUB_OUTPUT_TERSE	= 1 << 0,
	ZUB_OUTPUT_JSON		= 1 << 1,
	ZUB_OUTPUT_NORMAL	= 1 << 2,
	ZUB_OUTPUT_JSON_PLUS	= 1 << 3,
};

enum {
	ZUB_CLIENT_TYPE_CLI	= 1,
	ZUB_CLIENT_TYPE_GUI	= 2,
};

extern struct thread_data def_thread;
extern int output_format;

/*
 * A job's notes are normal output, but a report in terse or JSON form on the
 * same stream must stay parseable: without the normal form they go to the
 * error stream.
 */
#define job_note(...)							\
	do {								\
		if (output_format & ZUB_OUTPUT_NORMAL)			\
			log_info(__VA_ARGS__);				\
		else							\
			log_err(__VA_ARGS__);				\
	} while (0)

extern int terse_version;
extern bool parse_only;
extern bool dump_cmdline;
extern bool read_only;
extern bool warnings_fatal;
extern int nr_clients;
extern bool did_arg;
extern char *exec_profile;
extern bool merge_blktrace_only;
extern const char zub_version_string[];

enum {
	ZUB_ETA_AUTO	= 0,
	ZUB_ETA_ALWAYS	= 1,
	ZUB_ETA_NEVER	= 2,
};

/* Settings of later components, kept from the command line. */
extern int eta_print;
extern unsigned int eta_interval_msec;
extern unsigned int eta_new_line;
extern unsigned int status_interval;
extern bool write_bw_log;
extern char *write_bw_log_name;
extern char *trigger_file;
extern unsigned long long trigger_timeout;
extern char *trigger_cmd;
extern char *trigger_remote_cmd;
extern char *aux_path;
extern char *inflate_log_file;

/* True during --showcmd or --parse-only: callbacks must not touch the system. */
bool parse_dryrun(void);

/* 0 to go on to a run, 1 on failure. */
int parse_options(int argc, char *argv[]);
int zub_init_options(void);
void free_shm(void);
struct thread_data *get_global_options(void);

int add_thread_segment(void);
struct thread_data *get_new_job(bool global, struct thread_data *parent, bool preserve_eo,
				const char *jobname);
void put_job(struct thread_data *td);
/* Gives back the job's file records and its file tables. */
void free_job_files(struct thread_data *td);
void free_threads_shm(void);
/* What jobs that were parsed but never ran hold (client mode, a server's unrun jobs). */
void free_unrun_jobs(void);

/*
 * Number of job files collected, or -1 when a switch or a job given on the
 * command line failed (message logged). Switches that do their own work end
 * the process unless it is a server or a client.
 */
int parse_cmd_line(int argc, char *argv[], int client_type);
void usage(const char *name);

/*
 * Reads one job file (is_buf 0; "-" is standard input) or one job text
 * (is_buf 1). 0 on success, non-zero on failure (message logged). `nested`
 * is the include depth: 0 for a top-level call, which owns the option array.
 */
int __parse_jobs_ini(struct thread_data *td, char *file, int is_buf, int stonewall_flag,
		     int type, int nested, char *name, char ***popts, int *aopts, int *nopts);
int parse_jobs_ini(char *file, int is_buf, int stonewall_flag, int type);
/* Fresh built-in global defaults; release frees what the previous ones held. */
void reset_def_thread(bool release);
/* Forgets the job-file names the command line collected. */
void free_ini_files(void);

#endif
