#ifndef ZUB_BACKEND_H
#define ZUB_BACKEND_H

/*
 * The job runner: executes the jobs built in the job segments. It sits on
 * top of the core: the entry point, the server and the client call it, and
 * nothing below it includes this header.
 */
#include "zub.h"

struct sk_out;
struct zub_file;

/* The process exit value of the run; 0 at once when there are no jobs. */
int zub_backend(struct sk_out *sk_out);
/* One sync of type ddir on a file, waited for; true on failure. */
bool zub_io_sync(struct thread_data *td, struct zub_file *f, enum zub_ddir ddir);
/* Acts on the trigger file or trigger time-out. */
void check_trigger_file(void);
/* Runs a trigger command through the shell; -1 when it could not be run. */
int exec_trigger(const char *cmd);

#endif
