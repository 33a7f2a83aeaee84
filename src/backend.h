#ifndef ZUB_BACKEND_H
#define ZUB_BACKEND_H

/* The job runner: executes the jobs built in the job segments. */
struct sk_out;

/* The process exit value of the run; 0 at once when there are no jobs. */
int zub_backend(struct sk_out *sk_out);

#endif
