#include "init.h"

/* Placeholder until the command line and job-file reader land. */
struct thread_segment segments[REAL_MAX_SEG];
unsigned int cur_segment;
unsigned int nr_segments;
unsigned int thread_number;
unsigned int stat_number;
volatile uint32_t *zub_warned;
struct thread_data def_thread;
int output_format = ZUB_OUTPUT_NORMAL;
int terse_version = 3;
bool parse_only;
bool dump_cmdline;
bool read_only;
bool warnings_fatal;
int nr_clients;
bool did_arg;
char *exec_profile;

bool parse_dryrun(void) { return dump_cmdline || parse_only; }
int parse_options(int, char **) { return 1; }
int zub_init_options(void) { return 0; }
struct thread_data *get_global_options(void) { return &def_thread; }
int add_thread_segment(void) { return -1; }
struct thread_data *get_new_job(bool, struct thread_data *, bool, const char *) { return nullptr; }
void put_job(struct thread_data *) {}
void free_threads_shm(void) {}
int parse_cmd_line(int, char **, int) { return 0; }
void usage(const char *) {}
int __parse_jobs_ini(struct thread_data *, char *, int, int, int, int, char *, char ***, int *,
		     int *) { return 1; }
int parse_jobs_ini(char *, int, int, int) { return 1; }
