#ifndef ZUB_FLOW_H
#define ZUB_FLOW_H

/* Flow control between jobs that share a flow id. */
struct thread_data;

void flow_init(void);
void flow_exit(void);
int flow_init_job(struct thread_data *td);
void flow_exit_job(struct thread_data *td);
int flow_threshold_exceeded(struct thread_data *td);

#endif
