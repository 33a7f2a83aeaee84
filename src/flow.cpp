#include "flow.h"

#include <cerrno>

#include "compiler.h"
#include "io_u.h"
#include "log.h"
#include "smalloc.h"
#include "zub.h"
#include "zub_sem.h"
#include "zub_time.h"

/* Both made before any job exists, so every job process inherits them. */
static struct flist_head *flow_list;
static struct zub_sem *flow_lock;

/*
 * Counters change with atomic additions and are read without the lock, so
 * admission never waits; the lock only guards the list and the references.
 */
static inline uint64_t flow_load64(const uint64_t *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

static inline uint32_t flow_load32(const uint32_t *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

static inline void flow_add64(uint64_t *p, uint64_t v)
{
	__atomic_add_fetch(p, v, __ATOMIC_RELAXED);
}

static inline void flow_add32(uint32_t *p, uint32_t v)
{
	__atomic_add_fetch(p, v, __ATOMIC_RELAXED);
}

static struct zub_flow *flow_get(uint32_t id)
{
	struct flist_head *n;
	struct zub_flow *flow;

	flist_for_each(n, flow_list) {
		flow = flist_entry(n, struct zub_flow, list);
		if (flow->id == id)
			goto found;
	}

	flow = static_cast<struct zub_flow *>(smalloc(sizeof(*flow)));
	if (!flow) {
		log_err("zub: smalloc pool exhausted\n");
		return nullptr;
	}
	flow->refs = 0;
	flow->id = id;
	INIT_FLIST_HEAD(&flow->list);
	flow->flow_counter = 1;
	flow->total_weight = 0;
	flist_add_tail(&flow->list, flow_list);
found:
	flow->refs++;
	return flow;
}

int flow_init_job(struct thread_data *td)
{
	int ret = 0;

	td->flow = nullptr;
	td->flow_counter = 0;
	td->flow_running = false;
	if (!td->o.flow || !flow_lock)
		return 0;

	zub_sem_down(flow_lock);
	td->flow = flow_get((uint32_t) td->o.flow_id);
	if (!td->flow)
		ret = ENOMEM;
	zub_sem_up(flow_lock);
	return ret;
}

void flow_start_job(struct thread_data *td)
{
	if (!td->flow || td->flow_running)
		return;
	td->flow_counter = 0;
	td->flow_running = true;
	flow_add32(&td->flow->total_weight, td->o.flow);
}

void flow_stop_job(struct thread_data *td)
{
	if (!td->flow || !td->flow_running)
		return;
	/* what it was admitted leaves with it, so the others' shares are of what still runs */
	flow_add64(&td->flow->flow_counter, -td->flow_counter);
	flow_add32(&td->flow->total_weight, -td->o.flow);
	td->flow_running = false;
}

void flow_exit_job(struct thread_data *td)
{
	struct zub_flow *flow = td->flow;

	/* after flow_exit the flows are gone with the list */
	if (!flow || !flow_lock) {
		td->flow = nullptr;
		return;
	}

	zub_sem_down(flow_lock);
	/* a job that ended without leaving its flow (an error, a signal) leaves it here */
	flow_stop_job(td);
	if (!--flow->refs) {
		zub_assert(flow->flow_counter == 1);
		flist_del(&flow->list);
		sfree(flow);
	}
	td->flow = nullptr;
	zub_sem_up(flow_lock);
}

int flow_threshold_exceeded(struct thread_data *td)
{
	struct zub_flow *flow = td->flow;

	if (!flow || !td->flow_running)
		return 0;

	const uint64_t admitted = flow_load64(&flow->flow_counter);
	const uint32_t weight = flow_load32(&flow->total_weight);

	if (weight && (double) td->flow_counter / (double) admitted >
		      (double) td->o.flow / (double) weight) {
		if (td->o.flow_sleep) {
			io_u_quiesce(td);
			usec_sleep(td, td->o.flow_sleep);
		} else if (td->o.zone_mode == ZONE_MODE_ZBD) {
			/* a zoned job does not keep units in flight on its zones while held */
			io_u_quiesce(td);
		}
		return 1;
	}

	flow_add64(&flow->flow_counter, 1);
	td->flow_counter++;
	return 0;
}

void flow_init(void)
{
	/* job segments can be dropped and remade without the flows being torn down */
	if (flow_list)
		return;
	flow_list = static_cast<struct flist_head *>(smalloc(sizeof(*flow_list)));
	if (!flow_list) {
		log_err("zub: smalloc pool exhausted\n");
		return;
	}
	INIT_FLIST_HEAD(flow_list);

	flow_lock = zub_sem_init(ZUB_SEM_UNLOCKED);
	if (!flow_lock) {
		log_err("zub: failed to allocate flow lock\n");
		sfree(flow_list);
		flow_list = nullptr;
	}
}

void flow_exit(void)
{
	if (flow_lock) {
		zub_sem_remove(flow_lock);
		flow_lock = nullptr;
	}
	if (flow_list) {
		/* flows of jobs that were never reaped (the run stopped before them) */
		while (!flist_empty(flow_list)) {
			struct zub_flow *flow = flist_first_entry(flow_list, struct zub_flow, list);

			flist_del(&flow->list);
			sfree(flow);
		}
		sfree(flow_list);
		flow_list = nullptr;
	}
}
