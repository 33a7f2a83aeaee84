#include "flow.h"

/* Placeholder until flow control lands: no job joins a flow. */
void flow_init_job(struct thread_data *) {}
void flow_exit_job(struct thread_data *) {}
