/*
 * Runs the warm-up period of jobs, which ends after a set time or a set number of bytes. A job
 * starts in RAMP_RUNNING, ramp_period_check moves it to RAMP_FINISHING when its limit is reached,
 * and the job's own thread then resets its statistics and enters RAMP_DONE. The state is shared
 * between threads and is read and written atomically once jobs run. td_ramp_period_init must come
 * first, as it validates the options and sets the starting state.
 */
#include <cerrno>
#include <pthread.h>
#include "file.h"
#include "jobs.h"
#include "libzub.h"
#include "ramp.h"
#include "stat.h"
#include "zub.h"
#include "zub_time.h"

bool ramp_period_enabled;

static void ramp_reject(struct thread_data *td, const char *why)
{
	zub_job_error(td, EINVAL, why, nullptr, "ramp", __LINE__);
}

int td_ramp_period_init(struct thread_data *td)
{
	struct thread_data *other;

	if (td->o.ramp_time && td->o.ramp_size) {
		ramp_reject(td, "job rejected: cannot specify both ramp_time and ramp_size");
		return 1;
	}
	// RAMP_RUNNING is 0, so a job without a ramp must be marked done explicitly or it would seem
	// to be warming up.
	if (!td->o.ramp_time && !td->o.ramp_size) {
		td->ramp_period_state = RAMP_DONE;
		return 0;
	}

	/* One group byte sum ends the period of the whole group, so all must agree on it. */
	for_each_td(other) {
		if (other == td || other->groupid != td->groupid)
			continue;
		// A member without ramp_size has 0 here, so mixing it with a member that sets one is
		// rejected as well.
		if (other->o.ramp_size != td->o.ramp_size) {
			ramp_reject(td, "job rejected: inconsistent ramp_size within reporting group");
			return 1;
		}
	}

	td->ramp_period_state = RAMP_RUNNING;
	ramp_period_enabled = true;
	return 0;
}

// The release store pairs with the acquire loads of the state, so a thread that sees the new state
// also sees what was written before it.
static void set_ramp_state(struct thread_data *td, int state)
{
	__atomic_store_n(&td->ramp_period_state, state, __ATOMIC_RELEASE);
}

static uint64_t job_io_bytes(struct thread_data *td)
{
	/* Other threads complete this job's units and add to the counters under the lock. */
	bool locked = td->flags & TD_F_NEED_LOCK;
	uint64_t sum = 0;

	if (locked)
		pthread_mutex_lock(&td->io_u_lock);
	for (int i = 0; i < DDIR_RWDIR_CNT; i++)
		sum += td->io_bytes[i];
	if (locked)
		pthread_mutex_unlock(&td->io_u_lock);
	return sum;
}

// Adds up bytes in job order and starts again whenever the group changes, so the members of a
// group must be adjacent in the job table. With a ramp_size of 100 and two members at 60 and 50,
// the second brings the sum to 110 and ends the period for both.
int ramp_period_check(void)
{
	struct thread_data *td;
	uint64_t group_bytes = 0;
	unsigned int cur_group = 0;
	bool have_group = false;
	bool group_ended = false;

	for_each_td(td) {
		if (__atomic_load_n(&td->ramp_period_state, __ATOMIC_ACQUIRE) != RAMP_RUNNING)
			continue;

		if (td->o.ramp_time) {
			if (utime_since_now(&td->epoch) >= td->o.ramp_time)
				set_ramp_state(td, RAMP_FINISHING);
			continue;
		}
		if (!td->o.ramp_size)
			continue;

		// Without group reporting each job is measured alone, against its own bytes.
		if (!td->o.group_reporting || !have_group || td->groupid != cur_group) {
			cur_group = td->groupid;
			have_group = true;
			group_bytes = 0;
			group_ended = false;
		}
		group_bytes += job_io_bytes(td);
		if (group_bytes < td->o.ramp_size)
			continue;

		set_ramp_state(td, RAMP_FINISHING);
		if (td->o.group_reporting && !group_ended) {
			struct thread_data *member;

			group_ended = true;
			// Goes back over members already passed with a sum below the limit. Only running ones
			// are changed, since moving a done job back would reset its statistics again.
			for_each_td(member) {
				if (member->groupid == cur_group &&
				    __atomic_load_n(&member->ramp_period_state, __ATOMIC_ACQUIRE) == RAMP_RUNNING)
					set_ramp_state(member, RAMP_FINISHING);
			}
		}
	}
	return 0;
}

// Slow path of ramp_period_over. Returns false while the ramp runs; on RAMP_FINISHING it completes
// the change to RAMP_DONE and returns true.
bool __ramp_period_over(struct thread_data *td)
{
	struct thread_data *parent = td->parent;
	// Offload workers have records of their own, so they follow the state of the job that owns
	// them.
	bool offload_child = td->o.io_submit_mode == IO_MODE_OFFLOAD && (td->flags & TD_F_CHILD) && parent;

	/*
	 * A child ends its period with its owner's: another child may have
	 * moved the owner on to RAMP_DONE already.
	 */
	if (!(offload_child &&
	      __atomic_load_n(&parent->ramp_period_state, __ATOMIC_ACQUIRE) != RAMP_RUNNING &&
	      __atomic_load_n(&td->ramp_period_state, __ATOMIC_ACQUIRE) != RAMP_DONE)) {
		int state = __atomic_load_n(&td->ramp_period_state, __ATOMIC_ACQUIRE);

		if (state == RAMP_DONE)
			return true;
		if (state == RAMP_RUNNING)
			return false;
	}

	set_ramp_state(td, RAMP_DONE);
	reset_all_stats(td);
	reset_io_stats(td);
	/* a child has no I/O loop of its own to move it on to running */
	td_set_runstate(td, offload_child ? TD_RUNNING : TD_RAMP);

	// The first worker through also restarts the owner's statistics; later ones find the owner
	// done and leave its new counts alone.
	if (parent && parent != td &&
	    __atomic_load_n(&parent->ramp_period_state, __ATOMIC_ACQUIRE) != RAMP_DONE) {
		reset_all_stats(parent);
		set_ramp_state(parent, RAMP_DONE);
		td_set_runstate(parent, TD_RAMP);
		td_set_runstate(td, TD_RUNNING);
	}
	return true;
}
