#include "flow.h"

/* No flows yet: no job joins one, so none is ever held back. */
void flow_init(void) {}
void flow_exit(void) {}
int flow_init_job(struct thread_data *) { return 0; }
void flow_exit_job(struct thread_data *) {}
int flow_threshold_exceeded(struct thread_data *) { return 0; }
