#ifndef ZUB_LIBZUB_H
#define ZUB_LIBZUB_H

/* What the whole process needs before the first job exists and after the last. */
#include <cstdint>

struct thread_data;

extern unsigned long page_size;
extern unsigned long page_mask;
/* The processor offers the hardware random instruction. */
extern bool arch_random;
/* Seconds of run time already reported done; cleared between server runs. */
extern unsigned long done_secs;

/* 0, or 1 when the process cannot go on (message logged). */
int initialize_zub(char *envp[]);
void deinitialize_zub(void);

/* Values of the exit_what option and of zub_terminate_threads' mode. */
enum {
	TERMINATE_NONE		= 0,
	TERMINATE_GROUP		= 1,
	TERMINATE_STONEWALL	= 2,
	TERMINATE_ALL		= -1,
};

extern const char *const td_runstates[12];

/* "invalid" for a value outside the run states. */
const char *runstate_to_name(int runstate);
void td_set_runstate(struct thread_data *td, int runstate);
/* The previous state, for td_restore_runstate once the step is done. */
int td_bump_runstate(struct thread_data *td, int new_state);
void td_restore_runstate(struct thread_data *td, int old_state);

void zub_mark_td_terminate(struct thread_data *td);
/*
 * Marks the selected jobs to stop and wakes those that can be woken. Safe in
 * a signal handler: it only writes flags, sends signals to job processes and
 * calls engine terminate hooks. Group id -1 with TERMINATE_GROUP means all.
 */
void zub_terminate_threads(unsigned int group_id, unsigned int mode);

/* Between I/O passes; `all` also clears the per-direction progress counters. */
void clear_io_state(struct thread_data *td, int all);
/* At the end of a ramp period: results start counting from now. */
void reset_all_stats(struct thread_data *td);
/* Empties the job table between runs of a server back end. */
void reset_zub_state(void);

/*
 * The name of a file a job writes its output to, in the current directory:
 * the job name with "/" and leading dots made "_" (a name never steers
 * where the file goes, nor hides it), then suffix.
 */
void job_output_name(char *buf, size_t len, const char *name, const char *suffix);

/* 1 while an I/O job has not exited, -1 when the run has none, else 0. */
int zub_running_or_pending_io_threads(void);
/* The previous status flags; -1 when they could not be read or set (logged). */
int zub_set_fd_nonblocking(int fd, const char *who);

enum { os_linux = 1, os_nr = 13 };
enum { arch_x86_64 = 1, arch_nr = 17 };
extern const char *zub_os_strings[os_nr];
extern const char *zub_arch_strings[arch_nr];
/* Null for an identifier beyond the tables. */
const char *zub_get_os_string(int nr);
const char *zub_get_arch_string(int nr);

#endif
