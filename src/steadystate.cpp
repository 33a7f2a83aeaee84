/*
 * Steady-state detection: the helper thread samples every job with a
 * steady-state duration once per check interval and ends the job (or its
 * reporting group) when the last duration's samples have settled.
 */
#include "steadystate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "io_u_error.h"
#include "jobs.h"
#include "json.h"
#include "lib/num2str.h"
#include "libzub.h"
#include "log.h"
#include "options-cb.h"
#include "zub.h"
#include "zub_time.h"

// Turns job counters into per-second samples and decides from a window of them whether a job may
// stop. td_steadystate_init runs first for a job and fills its state and the two globals, then
// steadystate_setup allocates rings, and steadystate_check may run after that. A check reads
// counter totals, forms deltas against the previous check, sums them over a reporting group and
// passes the result to steadystate_add_sample, which applies the slope or deviation test. The
// report functions read the same rings through a statistics record and size them by the global
// check interval, so that interval must not change in between.
bool steadystate_enabled;
uint32_t ss_check_interval;

unsigned int steadystate_slots(uint64_t dur_sec)
{
	// Whole seconds only: 60 s at 2000 ms gives 30 slots, 1500 ms counts as 1 s, and an interval
	// below 1000 ms gives 0, which callers treat as no ring.
	const uint64_t interval_sec = ss_check_interval / 1000;

	return interval_sec ? (unsigned int) (dur_sec / interval_sec) : 0;
}

int td_steadystate_init(struct thread_data *td)
{
	struct steadystate_data *ss = &td->ss;
	struct thread_options *o = &td->o;
	struct thread_data *td2;

	// Clears the ring pointers without freeing them, so this must run before steadystate_setup.
	// The running sums also rely on starting from 0.
	memset(ss, 0, sizeof(*ss));

	if (o->ss_dur) {
		uint64_t n;

		steadystate_enabled = true;
		// The option arrives in microseconds and is overwritten with seconds, so a second call for
		// the same job would divide it again.
		o->ss_dur /= 1000000;
		ss->dur = o->ss_dur;
		ss->limit = o->ss_limit.f;
		ss->ramp_time = o->ss_ramp_time;
		ss_check_interval = (uint32_t) (o->ss_check_interval / 1000);
		ss->state = o->ss_state;
		// Without a ramp the job counts from its first check. Setting the bit also keeps the state
		// non-zero, and steadystate_check skips a job whose state is 0.
		if (!ss->ramp_time)
			ss->state |= ZUB_SS_RAMP_OVER;

		// The x values of the regression are the sample positions 0 to n-1, so their sums depend
		// on n alone and are computed once. For n = 5 they are 10 and 30.
		n = steadystate_slots(ss->dur);
		ss->sum_x = n ? n * (n - 1) / 2 : 0;
		ss->sum_x_sq = n ? (n - 1) * n * (2 * n - 1) / 6 : 0;
	}

	// Compares only with jobs that come earlier in the list, since later ones are not set up yet;
	// they make the same comparison on their own turn.
	for_each_td(td2) {
		const struct steadystate_data *ss2 = &td2->ss;

		if (td2 == td)
			break;
		if (td2->groupid != td->groupid)
			continue;
		// A job without detection keeps zeros here, so it cannot share a group with a job that has
		// a duration. The x sums also catch a check interval that changed the slot count between
		// two jobs of the group.
		if (ss2->dur != ss->dur || ss2->limit != ss->limit ||
		    ss2->ramp_time != ss->ramp_time || ss2->state != ss->state ||
		    ss2->sum_x != ss->sum_x || ss2->sum_x_sq != ss->sum_x_sq) {
			zub_job_error(td, EINVAL,
				      "job rejected: steadystate options must be consistent within reporting groups",
				      nullptr, "steadystate", 386);
			return 1;
		}
	}
	return 0;
}

/* Rings of at least the duration in seconds: a reader that sizes them by it stays inside. */
static void steadystate_alloc(struct thread_data *td)
{
	struct steadystate_data *ss = &td->ss;
	unsigned int n = steadystate_slots(ss->dur);
	size_t slots = ss->dur > n ? (size_t) ss->dur : n;

	// Leaves ZUB_SS_DATA unset, as a failed allocation does. In steadystate_check that bit marks
	// the group member that takes the decision.
	if (!n)
		return;
	ss->bw_data = (uint64_t *) calloc(slots, sizeof(uint64_t));
	ss->iops_data = (uint64_t *) calloc(slots, sizeof(uint64_t));
	ss->lat_data = (uint64_t *) calloc(slots, sizeof(uint64_t));
	if (!ss->bw_data || !ss->iops_data || !ss->lat_data) {
		log_err("zub: %s: no memory for steady-state samples\n", td->o.name);
		steadystate_free(td);
		return;
	}
	ss->state |= ZUB_SS_DATA;
}

void steadystate_setup(void)
{
	struct thread_data *td, *prev = nullptr;
	int prev_groupid = -1;

	if (!steadystate_enabled)
		return;

	/* a reporting group keeps its samples in its last job, which the report shows */
	for_each_td(td) {
		// Jobs without a duration are passed over, so the last job of a group means the last one
		// that detects steady state.
		if (!td->ss.dur)
			continue;
		if (!td->o.group_reporting) {
			steadystate_alloc(td);
			continue;
		}
		// A new group id shows that prev was the last job of the group before it, so prev gets the
		// rings now. This needs the jobs of a group to be adjacent in the list; the final group is
		// handled after the loop.
		if (prev_groupid != (int) td->groupid) {
			if (prev)
				steadystate_alloc(prev);
			prev_groupid = (int) td->groupid;
		}
		prev = td;
	}
	if (prev)
		steadystate_alloc(prev);
}

void steadystate_free(struct thread_data *td)
{
	free(td->ss.iops_data);
	free(td->ss.bw_data);
	free(td->ss.lat_data);
	// Null pointers make a repeated call harmless and make steadystate_add_sample refuse further
	// samples.
	td->ss.iops_data = td->ss.bw_data = td->ss.lat_data = nullptr;
}

uint64_t steadystate_per_sec(uint64_t delta, uint64_t rate_msec)
{
	// Two checks within the same millisecond would divide by 0, so the nominal interval stands in,
	// or 1 ms if that is unset.
	if (!rate_msec)
		rate_msec = ss_check_interval ? ss_check_interval : 1;
	// The 128-bit product keeps a large byte count from overflowing when multiplied by 1000. A
	// delta of 3000 over 1500 ms gives 2000 per second.
	return (uint64_t) ((unsigned __int128) delta * 1000 / rate_msec);
}

/* A counter that restarted (a ramp period or a probe reset it) counts from 0. */
static uint64_t counter_delta(uint64_t now, uint64_t prev)
{
	return now >= prev ? now - prev : now;
}

static uint64_t ring_value(const struct steadystate_data *ss, unsigned int i)
{
	if (ss->state & ZUB_SS_IOPS)
		return ss->iops_data[i];
	if (ss->state & ZUB_SS_BW)
		return ss->bw_data[i];
	return ss->lat_data[i];
}

/*
 * A share of the mean in percent. A mean of 0 over samples that are all 0
 * is a flat series: its change is 0 percent, never an infinite or undefined
 * criterion. An integer mean of 0 over samples that are not all 0 gives way
 * to their real mean.
 */
static double percent_of_mean(double value, double mean, uint64_t sum_y, unsigned int n)
{
	if (mean > 0.0)
		return value * 100.0 / mean;
	if (sum_y)
		return value * 100.0 * n / (double) sum_y;
	return 0.0;
}

/* Full once n samples are in: first the whole sums, then rolled one sample at a time. */
static bool ring_fill(struct steadystate_data *ss, unsigned int n, uint64_t new_val, bool slope)
{
	if (ss->state & ZUB_SS_BUFFER_FULL) {
		// Needs oldest_y as saved by the previous call, because the new sample has already
		// overwritten that slot. sum_y must be updated before sum_xy, which uses the new sum:
		// moving the window lowers each kept sample's x by one. With n = 3, samples 1, 2, 3 give
		// sums 6 and 8; adding 4 gives 9 and 8 - 9 + 12 = 11, which equals 0*2 + 1*3 + 2*4.
		ss->sum_y = ss->sum_y - ss->oldest_y + new_val;
		if (slope)
			ss->sum_xy = ss->sum_xy - ss->sum_y + new_val * n;
		return true;
	}
	// Until the ring fills, head stays 0 and tail is the slot just written, so the difference
	// reaches n - 1 with the nth sample.
	if (ss->tail - ss->head != n - 1)
		return false;

	ss->sum_y = 0;
	for (unsigned int i = 0; i < n; i++) {
		ss->sum_y += ring_value(ss, i);
		if (slope)
			ss->sum_xy += (uint64_t) i * ring_value(ss, (ss->head + i) % n);
	}
	ss->state |= ZUB_SS_BUFFER_FULL;
	return true;
}

static bool steadystate_slope(struct steadystate_data *ss, unsigned int n, uint64_t new_val)
{
	double result;

	if (!ring_fill(ss, n, new_val, true))
		return false;
	// Saved for the next call, which subtracts it after its slot has been reused. It must follow
	// ring_fill, which still needs the earlier value.
	ss->oldest_y = ring_value(ss, ss->head);

	/* the samples are taken as equally spaced, one interval apart */
	ss->slope = ((double) ss->sum_xy - (double) ss->sum_y * (double) ss->sum_x / n) /
		    ((double) ss->sum_x_sq - (double) ss->sum_x * (double) ss->sum_x / n);
	// For samples 1, 2, 3 the slope is (8 - 6*3/3) / (5 - 3*3/3) = 1 per interval; with a mean of
	// 2 the criterion is 50 percent.
	if (ss->state & ZUB_SS_PCT)
		ss->criterion = percent_of_mean(ss->slope, (double) (ss->sum_y / n), ss->sum_y, n);
	else
		ss->criterion = ss->slope;

	dprint(FD_STEADYSTATE, "sum_y: %llu, sum_xy: %llu, slope: %f, criterion: %f, limit: %f\n",
	       (unsigned long long) ss->sum_y, (unsigned long long) ss->sum_xy, ss->slope,
	       ss->criterion, ss->limit);

	// The sign is dropped so that a steep fall counts as unsettled just like a steep rise.
	result = fabs(ss->criterion);
	return result < ss->limit;
}

static bool steadystate_deviation(struct steadystate_data *ss, unsigned int n, uint64_t new_val)
{
	double mean;

	if (!ring_fill(ss, n, new_val, false))
		return false;
	ss->oldest_y = ring_value(ss, ss->head);

	mean = (double) ss->sum_y / n;
	// The largest distance cannot be rolled forward like the sum, because the sample that held it
	// may have left the window, so the ring is scanned again. For 90, 100, 110 the mean is 100 and
	// the deviation 10, or 10 percent.
	ss->deviation = 0.0;
	for (unsigned int i = 0; i < n; i++) {
		double diff = fabs((double) ring_value(ss, i) - mean);

		if (diff > ss->deviation)
			ss->deviation = diff;
	}
	if (ss->state & ZUB_SS_PCT)
		ss->criterion = percent_of_mean(ss->deviation, mean, ss->sum_y, n);
	else
		ss->criterion = ss->deviation;

	dprint(FD_STEADYSTATE, "intervals: %d, sum_y: %llu, mean: %f, max diff: %f, objective: %f, limit: %f\n",
	       (int) n, (unsigned long long) ss->sum_y, mean, ss->deviation, ss->criterion,
	       ss->limit);

	return ss->criterion < ss->limit;
}

bool steadystate_add_sample(struct steadystate_data *ss, uint64_t iops, uint64_t bw,
			    uint64_t lat)
{
	const unsigned int n = steadystate_slots(ss->dur);
	uint64_t new_val;
	bool attained;

	// One sample has no slope: with n = 1 the divisor in steadystate_slope would be 0.
	if (n < 2 || !ss->iops_data)
		return false;

	ss->bw_data[ss->tail] = bw;
	ss->iops_data[ss->tail] = iops;
	ss->lat_data[ss->tail] = lat;
	new_val = ring_value(ss, ss->tail);

	if (ss->state & ZUB_SS_SLOPE)
		attained = steadystate_slope(ss, n, new_val);
	else
		attained = steadystate_deviation(ss, n, new_val);
	// Returns before the indexes move, so head still marks the oldest sample, and oldest_slot
	// depends on this. The caller must then stop sampling, as another sample would land in the
	// same slot.
	if (attained)
		return true;

	// Once the ring is full, tail catches up with head at each step and pushes it one further. The
	// oldest sample then sits at tail, where the next one overwrites it, and head marks the oldest
	// that will remain.
	ss->tail = (ss->tail + 1) % n;
	if (ss->tail == ss->head)
		ss->head = (ss->head + 1) % n;
	return false;
}

/* The completed count, bytes and completion-latency totals of a job. */
static void read_job_counters(struct thread_data *td, uint64_t *ios, uint64_t *bytes,
			      double *lat_sum, uint64_t *lat_samples)
{
	const bool need_lock = td->flags & TD_F_NEED_LOCK;

	*ios = *bytes = *lat_samples = 0;
	*lat_sum = 0.0;
	if (need_lock)
		pthread_mutex_lock(&td->io_u_lock);
	// Sums over the data directions. Samples times mean restores the latency total, which can be
	// subtracted between checks while a mean cannot.
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		*ios += td->io_blocks[d];
		*bytes += td->io_bytes[d];
		*lat_samples += td->ts.clat_stat[d].samples;
		*lat_sum += (double) td->ts.clat_stat[d].samples * td->ts.clat_stat[d].mean.f;
	}
	if (need_lock)
		pthread_mutex_unlock(&td->io_u_lock);
}

int steadystate_check(void)
{
	uint64_t group_bw = 0, group_iops = 0, group_lat_samples = 0;
	int64_t group_lat_sum = 0;
	int group_ramp_time_over = 0;
	int prev_groupid = -1;
	struct thread_data *td, *td2;

	for_each_td(td) {
		struct steadystate_data *ss = &td->ss;
		uint64_t ios, bytes, lat_samples, rate_time, lat;
		struct timespec now;
		double lat_sum;

		// Attained jobs are left out, so a decision is taken once and the rings stay as they were
		// at that moment.
		if (!ss->dur || td->runstate < TD_RUNNING || td->runstate > TD_FINISHING ||
		    !ss->state || (ss->state & ZUB_SS_ATTAINED))
			continue;

		// The group totals carry over from one job to the next and restart at a new group id, or
		// at each job that reports alone. This too relies on a group's jobs being adjacent.
		if (!td->o.group_reporting || (int) td->groupid != prev_groupid) {
			group_bw = group_iops = group_lat_samples = 0;
			group_lat_sum = 0;
			group_ramp_time_over = 0;
		}
		prev_groupid = (int) td->groupid;

		zub_gettime(&now, nullptr);
		// Waits one interval beyond the ramp so that the first counted sample, which reaches back
		// to the previous check, does not cover ramp time. A 5 s ramp with a 1000 ms interval ends
		// at 6 s.
		if (ss->ramp_time && !(ss->state & ZUB_SS_RAMP_OVER) &&
		    utime_since(&td->epoch, &now) >= (uint64_t) ss_check_interval * 1000 + ss->ramp_time)
			ss->state |= ZUB_SS_RAMP_OVER;

		read_job_counters(td, &ios, &bytes, &lat_sum, &lat_samples);
		rate_time = mtime_since(&ss->prev_time, &now);
		ss->prev_time = now;

		if (ss->state & ZUB_SS_RAMP_OVER) {
			/*
			 * Per second over the time this sample really covers, so a
			 * check that comes late does not make a larger sample.
			 */
			group_ramp_time_over++;
			// A smaller sample count than last time means the statistics restarted, so the new
			// total is taken whole instead of subtracting one from before the restart.
			group_lat_sum = (int64_t) ((double) group_lat_sum + lat_sum -
						   (lat_samples >= ss->prev_lat_samples ?
							    ss->prev_lat_sum : 0.0));
			group_bw += steadystate_per_sec(counter_delta(bytes, ss->prev_bytes), rate_time);
			group_iops += steadystate_per_sec(counter_delta(ios, ss->prev_iops), rate_time);
			group_lat_samples += counter_delta(lat_samples, ss->prev_lat_samples);
		}
		// Updated during the ramp as well; otherwise the first counted sample would include the
		// I/O done in the ramp.
		ss->prev_iops = ios;
		ss->prev_bytes = bytes;
		ss->prev_lat_sum = lat_sum;
		ss->prev_lat_samples = lat_samples;

		// Other group members only add to the totals. The job with the rings comes last in its
		// group, so the sums are complete when it goes on.
		if (td->o.group_reporting && !(ss->state & ZUB_SS_DATA))
			continue;
		/* no decision before some job of the group is past its ramp */
		if (!group_ramp_time_over)
			continue;

		dprint(FD_STEADYSTATE, "steadystate_check() thread: %d, groupid: %u, rate_msec: %ld, "
		       "iops: %llu, bw: %llu, head: %d, tail: %d\n", (int) td->thread_number,
		       td->groupid, (long) rate_time, (unsigned long long) group_iops,
		       (unsigned long long) group_bw, (int) ss->head, (int) ss->tail);

		// Weighted by completions rather than by job: 300 at 100 ns and 100 at 500 ns give 80000 /
		// 400 = 200 ns. An interval without completions gives 0.
		lat = group_lat_samples && group_lat_sum > 0 ?
			      (uint64_t) group_lat_sum / group_lat_samples : 0;
		if (!steadystate_add_sample(ss, group_iops, group_bw, lat))
			continue;

		if (td->o.group_reporting) {
			// Scans the whole list because the deciding job comes after the other members. Marking
			// them all keeps later checks from sampling the group again.
			for_each_td(td2) {
				if (td2->groupid != td->groupid)
					continue;
				td2->ss.state |= ZUB_SS_ATTAINED;
				zub_mark_td_terminate(td2);
			}
		} else {
			ss->state |= ZUB_SS_ATTAINED;
			zub_mark_td_terminate(td);
		}
	}
	return 0;
}

/* ---- reports ---- */

/* Slot of the oldest sample: head, or one before it once a ring that went on has wrapped. */
static unsigned int oldest_slot(const struct thread_stat *ts, unsigned int n)
{
	// A sample that meets the limit leaves head in place, and a ring not yet full still has it at
	// 0. Otherwise head has moved one past the oldest sample, so with n = 4 a head of 0 means slot
	// 3.
	if ((ts->ss_state & ZUB_SS_ATTAINED) || !(ts->ss_state & ZUB_SS_BUFFER_FULL))
		return ts->ss_head % n;
	return ts->ss_head ? (ts->ss_head - 1) % n : n - 1;
}

static uint64_t ring_mean(const struct thread_stat *ts, const uint64_t *ring)
{
	const unsigned int n = ts->ss_dur ? steadystate_slots(ts->ss_dur) : 0;
	uint64_t sum = 0;

	if (!n || !ring)
		return 0;
	for (unsigned int i = 0; i < n; i++)
		sum += ring[i];
	// Divides by the slot count, not by the number of samples taken. Order does not matter for a
	// mean, so the ring is read from slot 0.
	return sum / n;
}

uint64_t steadystate_iops_mean(const struct thread_stat *ts)
{
	return ring_mean(ts, ts->ss_iops_data);
}

uint64_t steadystate_bw_mean(const struct thread_stat *ts)
{
	return ring_mean(ts, ts->ss_bw_data);
}

uint64_t steadystate_lat_mean(const struct thread_stat *ts)
{
	return ring_mean(ts, ts->ss_lat_data);
}

static const char *criterion_name(uint32_t state)
{
	if (state & ZUB_SS_IOPS)
		return "iops";
	if (state & ZUB_SS_LAT)
		return "lat";
	return "bw";
}

static bool is_power_of_2(uint64_t v)
{
	return v && !(v & (v - 1));
}

void show_ss_normal(const struct thread_stat *ts, struct buf_output *out)
{
	const uint32_t kb_base = ts->kb_base ? ts->kb_base : 1024;
	const bool i2p = is_power_of_2(kb_base);
	const int figs = (int) ts->sig_figs;
	const uint64_t bw_mean = steadystate_bw_mean(ts);
	char *bw, *bw_alt, *iops, *lat = nullptr;

	if (!ts->ss_dur)
		return;

	bw = num2str(bw_mean / kb_base, figs, (int) kb_base, i2p, (enum n2s_unit) ts->unit_base);
	// The same value with the opposite unit style, so the line shows both the power-of-two and the
	// decimal form.
	bw_alt = num2str(bw_mean / kb_base, figs, (int) kb_base, !i2p,
			 (enum n2s_unit) ts->unit_base);
	iops = num2str(steadystate_iops_mean(ts), figs, 1, false, N2S_NONE);
	// lat stays null for other criteria, and the format arguments below use that to leave out the
	// latency text.
	if (ts->ss_state & ZUB_SS_LAT)
		lat = num2str(steadystate_lat_mean(ts), figs, 1, false, N2S_NONE);

	__log_buf(out, "  steadystate  : attained=%s, bw=%s (%s), iops=%s%s%s%s, %s%s=%.3f%s\n",
		  ts->ss_state & ZUB_SS_ATTAINED ? "yes" : "no", bw ? bw : "",
		  bw_alt ? bw_alt : "", iops ? iops : "", lat ? ", lat=" : "", lat ? lat : "",
		  lat ? "nsec" : "", criterion_name(ts->ss_state),
		  ts->ss_state & ZUB_SS_SLOPE ? " slope" : " mean dev", ts->ss_criterion.f,
		  ts->ss_state & ZUB_SS_PCT ? "%" : "");

	free(bw);
	free(bw_alt);
	free(iops);
	free(lat);
}

static struct json_array *ring_array(const struct thread_stat *ts, const uint64_t *ring)
{
	const unsigned int n = steadystate_slots(ts->ss_dur);
	struct json_array *a = json_create_array();

	if (!a || !ring || !n)
		return a;
	// Unrolls the ring to oldest first: with n = 4 and j = 1 the slots are read as 1, 2, 3, 0.
	for (unsigned int l = 0, j = oldest_slot(ts, n); l < n; l++)
		json_array_add_value_int(a, (long long) ring[(j + l) % n]);
	return a;
}

static void add_array(struct json_object *obj, const char *name, struct json_array *a)
{
	// A non-zero result means the object did not take the array, so it is still owned here and is
	// wrapped in a value to be freed.
	if (a && json_object_add_value_array(obj, name, a))
		json_free_value(json_create_value_array(a));
}

struct json_object *show_ss_json(const struct thread_stat *ts)
{
	struct json_object *tmp, *data;
	char buf[64];

	tmp = json_create_object();
	if (!tmp)
		return nullptr;

	// Builds text such as iops_slope:0.300000%, while a deviation criterion has no suffix after
	// its name.
	snprintf(buf, sizeof(buf), "%s%s:%f%s", criterion_name(ts->ss_state),
		 ts->ss_state & ZUB_SS_SLOPE ? "_slope" : "", (float) ts->ss_limit.f,
		 ts->ss_state & ZUB_SS_PCT ? "%" : "");
	json_object_add_value_string(tmp, "ss", buf);
	json_object_add_value_int(tmp, "duration", (int) ts->ss_dur);
	json_object_add_value_int(tmp, "attained", (ts->ss_state & ZUB_SS_ATTAINED) ? 1 : 0);
	snprintf(buf, sizeof(buf), "%f%s", (float) ts->ss_criterion.f,
		 ts->ss_state & ZUB_SS_PCT ? "%" : "");
	json_object_add_value_string(tmp, "criterion", buf);
	json_object_add_value_float(tmp, "max_deviation", ts->ss_deviation.f);
	json_object_add_value_float(tmp, "slope", ts->ss_slope.f);

	data = json_create_object();
	// Without memory for the samples the summary fields are still returned.
	if (!data)
		return tmp;
	json_object_add_value_int(data, "bw_mean", (long long) steadystate_bw_mean(ts));
	json_object_add_value_int(data, "iops_mean", (long long) steadystate_iops_mean(ts));
	if (ts->ss_state & ZUB_SS_LAT) {
		json_object_add_value_int(data, "lat_mean", (long long) steadystate_lat_mean(ts));
		add_array(data, "lat_ns", ring_array(ts, ts->ss_lat_data));
	}
	add_array(data, "iops", ring_array(ts, ts->ss_iops_data));
	add_array(data, "bw", ring_array(ts, ts->ss_bw_data));
	// If the parent does not take the data object, it must be freed here along with the arrays it
	// holds.
	if (json_object_add_value_object(tmp, "data", data))
		json_free_object(data);
	return tmp;
}
