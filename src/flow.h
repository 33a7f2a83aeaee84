#ifndef ZUB_FLOW_H
#define ZUB_FLOW_H

#include <cstdint>

#include "lib/flist.h"

/*
 * Flow control between jobs that share a flow id: a job whose share of the
 * units admitted in its flow is larger than its share of the flow's weight
 * is held back. Only members that are running count in the weight, so a
 * member still waiting to start cannot hold back one that runs.
 */
struct thread_data;

/* One flow, in the shared pool, so that job processes see each other's counts. */
struct zub_flow {
	uint32_t refs;		/* member jobs */
	uint32_t id;		/* the members' flow_id */
	struct flist_head list;	/* in the flow list */
	uint64_t flow_counter;	/* units admitted to the running members, plus 1 */
	uint32_t total_weight;	/* sum of the running members' weights */
};

/* With the first job segment; without a lock no job joins a flow. */
void flow_init(void);
void flow_exit(void);

/*
 * Membership, while jobs are set up and reaped: 0, or ENOMEM after logging
 * when no flow could be made for a job with a weight.
 */
int flow_init_job(struct thread_data *td);
void flow_exit_job(struct thread_data *td);

/*
 * Called by the job itself around its I/O: from start to stop its weight
 * and its admitted units count in its flow.
 */
void flow_start_job(struct thread_data *td);
void flow_stop_job(struct thread_data *td);

/* 0 when the job may issue a unit (and it is counted), 1 when it must hold back. */
int flow_threshold_exceeded(struct thread_data *td);

#endif
