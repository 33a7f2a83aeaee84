/*
 * The progress line: a snapshot of every job's state, bandwidth and time
 * left, drawn by the helper thread over itself on standard output.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "eta.h"
#include "file.h"
#include "init.h"
#include "iolog.h"
#include "lib/num2str.h"
#include "libzub.h"
#include "log.h"
#include "options-cb.h"
#include "ramp.h"
#include "stat.h"
#include "zub.h"
#include "zub_time.h"

/* One character per job plus the NUL, and its run-length coded form. */
static char __run_str[ZUB_ETA_MAX_JOBS + 1];
// Sized for the worst case, where no two neighbouring jobs share a letter: each then costs five
// characters, as in "P(1),", and longer runs cost less per job.
static char run_str[ZUB_ETA_MAX_JOBS * 5 + 1];

/* Display state; only the helper thread and job creation touch it. */
static uint64_t disp_time_ms;		/* since genesis */
// Totals as of the last accepted snapshot. The next rates come from the difference to these, so
// they move together with disp_time_ms.
static uint64_t disp_io_bytes[DDIR_RWDIR_CNT];
static uint64_t disp_io_iops[DDIR_RWDIR_CNT];
static uint64_t agg_time_ms;		/* last aggregate bandwidth sample, since genesis */
static uint64_t agg_io_bytes[DDIR_RWDIR_CNT];
// Set once a real percentage has been printed. From then on an ETA of zero means nearly done
// rather than no estimate yet.
static bool eta_good;
static int linelen_last;
static bool eta_new_line_pending;
static bool eta_new_line_init;
static struct timespec eta_new_line_last;

void eta_run_length(char *dst, const char *src)
{
	// Finds the end of each run with j and emits letter and length. An empty src leaves dst as an
	// empty string.
	size_t len = strlen(src);
	char *p = dst;

	*p = '\0';
	for (size_t i = 0; i < len;) {
		size_t j = i + 1;

		while (j < len && src[j] == src[i])
			j++;
		p += sprintf(p, "%c(%u),", src[i], (unsigned int)(j - i));
		i = j;
	}
	// Each run ends in a comma, so the last one is cut off. Without the check, an empty source
	// would write one byte before dst.
	if (p != dst)
		p[-1] = '\0';
}

static void update_condensed_str(void)
{
	eta_run_length(run_str, __run_str);
}

static char running_char(const struct thread_data *td)
{
	// Lower case stands for random and upper case for sequential I/O. A mixed job whose mix is 100
	// percent one way gets the letter of that direction.
	bool rnd = td_random(td);

	if (td_rw(td)) {
		if (td->o.rwmix[DDIR_READ] == 100)
			return rnd ? 'r' : 'R';
		if (td->o.rwmix[DDIR_WRITE] == 100)
			return rnd ? 'w' : 'W';
		return rnd ? 'm' : 'M';
	}
	if (td_read(td))
		return rnd ? 'r' : 'R';
	if (td_write(td))
		return rnd ? 'w' : 'W';
	return rnd ? 'd' : 'D';
}

static void check_str_update(const struct thread_data *td, unsigned int idx)
{
	char c;

	// Jobs beyond the string's capacity get no letter, though calc_thread_status still counts them
	// in its totals.
	if (idx >= ZUB_ETA_MAX_JOBS)
		return;
	// Starting from the current letter means an unexpected state is logged and the display keeps
	// what it showed before.
	c = __run_str[idx];
	switch (td->runstate) {
	case TD_REAPED:
		/* a killed job also has an error (it did not succeed): the signal tells it */
		if (td->sig)
			c = 'K';
		else if (td->error)
			c = 'X';
		else
			c = '_';
		break;
	case TD_EXITED:		c = 'E'; break;
	case TD_RAMP:		c = '/'; break;
	case TD_RUNNING:	c = running_char(td); break;
	case TD_PRE_READING:	c = 'p'; break;
	case TD_VERIFYING:	c = 'V'; break;
	case TD_FSYNCING:	c = 'F'; break;
	case TD_FINISHING:	c = 'f'; break;
	case TD_CREATED:	c = 'C'; break;
	case TD_INITIALIZED:
	case TD_SETTING_UP:	c = 'I'; break;
	case TD_NOT_CREATED:	c = 'P'; break;
	default:
		log_err("state %d\n", td->runstate);
	}
	__run_str[idx] = c;
	update_condensed_str();
}

void eta_to_str(char *str, uint64_t eta_sec)
{
	// Splits seconds into fields and leaves out leading days and hours: 93784 gives
	// "01d:02h:03m:04s", 45 gives "00m:45s". Once days are shown, hours appear even when zero.
	unsigned int d, h, m, s;
	int disp_hour = 0;

	if (eta_sec == ZUB_ETA_UNKNOWN) {
		strcpy(str, "--");
		return;
	}
	s = (unsigned int)(eta_sec % 60);
	m = (unsigned int)((eta_sec / 60) % 60);
	h = (unsigned int)((eta_sec / 3600) % 24);
	// The clamp keeps the day count within unsigned int, hence at most ten digits, so the longest
	// result is 23 characters plus the NUL.
	d = (unsigned int)(eta_sec / 86400 > UINT_MAX ? UINT_MAX : eta_sec / 86400);

	*str = '\0';
	if (d) {
		disp_hour = 1;
		str += sprintf(str, "%02ud:", d);
	}
	if (h || disp_hour)
		str += sprintf(str, "%02uh:", h);
	str += sprintf(str, "%02um:", m);
	sprintf(str, "%02us", s);
}

/* Bytes the job will move, verification reads included. */
static uint64_t job_io_amount(const struct thread_data *td, bool *none)
{
	uint64_t bytes_total = td->total_io_size;

	*none = false;
	// A size of all ones here means the amount depends on the device. Until fill_device_size holds
	// a real value there is nothing to estimate from, and none tells thread_eta to return 0.
	if (td->o.fill_device && td->o.size == ~0ULL) {
		if (!td->fill_device_size || td->fill_device_size == ~0ULL) {
			*none = true;
			return 0;
		}
		bytes_total = td->fill_device_size;
	}

	if (td->o.zone_size && td->o.zone_skip && bytes_total && !td->o.io_size) {
		// Only zone_size bytes of every step are transferred. With 1024 bytes, zones of 64 and
		// skips of 192, the step is 256, four zones skip 768 and 256 bytes remain.
		uint64_t step = td->o.zone_size + td->o.zone_skip;
		uint64_t nr_zones = bytes_total / step + (bytes_total % step != 0);
		uint64_t skip = nr_zones * td->o.zone_skip;

		// Rounding the zone count up can skip more than the total, and the product can overflow.
		// Counting whole steps only cannot exceed the total: 50 bytes with zones of 10 and skips
		// of 90 skip nothing.
		if (skip > bytes_total || (nr_zones && skip / nr_zones != td->o.zone_skip))
			skip = (bytes_total / step) * td->o.zone_skip;
		bytes_total -= skip;
	}

	// Written data is read back once. A write-only job doubles, while a mixed job adds its write
	// share: 1000 bytes at 30 percent writes become 1300. A write share of zero is taken as 50.
	if (td->o.do_verify && td->o.verify != VERIFY_NONE && td_write(td)) {
		if (td_rw(td)) {
			unsigned int perc = td->o.rwmix[DDIR_WRITE] ? td->o.rwmix[DDIR_WRITE] : 50;

			bytes_total += bytes_total * perc / 100;
		} else
			bytes_total *= 2;
	}
	return bytes_total;
}

uint64_t thread_eta(struct thread_data *td)
{
	// The option is in microseconds, so a runtime below one second becomes 0 here. Later divisions
	// by it must check for that.
	uint64_t timeout = td->o.timeout / 1000000ULL;
	uint64_t bytes_total, eta_sec = 0;
	bool none;

	if (td->flags & TD_F_NO_PROGRESS)
		return ZUB_ETA_UNKNOWN;

	// Works in one of two ways: an active job extrapolates from the fraction already done, one not
	// yet running uses its configured runtime and rate. Other states yield 0.
	bytes_total = job_io_amount(td, &none);
	if (none)
		return 0;

	if (td->runstate == TD_RUNNING || td->runstate == TD_VERIFYING) {
		uint64_t elapsed = (mtime_since_now(&td->epoch) + 999) / 1000;
		uint64_t bytes_done = 0;
		double perc = 0.0;

		for (int i = 0; i < DDIR_RWDIR_CNT; i++)
			bytes_done += td->io_bytes[i];
		// The cap at 1.0 matters for the subtraction below: a larger fraction would make the
		// projected total smaller than elapsed and wrap the unsigned result.
		if (bytes_total) {
			perc = (double)bytes_done / (double)bytes_total;
			if (perc > 1.0)
				perc = 1.0;
		}
		// A time-based job is only as far along as its clock. At 10 of 40 seconds with half the
		// bytes done, 0.25 wins, and 10 / 0.25 - 10 leaves 30 seconds.
		if (td->o.time_based && timeout) {
			double perc_t = (double)elapsed / (double)timeout;

			if (perc_t < perc)
				perc = perc_t;
		}

		// With no progress there is nothing to divide by, so the full runtime stands in, or 0 if
		// none is set.
		if (perc == 0.0)
			eta_sec = timeout;
		else
			eta_sec = (uint64_t)((double)elapsed / perc) - elapsed;

		if (td->o.timeout) {
			uint64_t limit = timeout + done_secs;

			/* A job past its runtime has no time left, not a wrapped count. */
			limit = limit > elapsed ? limit - elapsed : 0;
			if (eta_sec > limit)
				eta_sec = limit;
		}
	} else if (td->runstate < TD_RUNNING || td->runstate == TD_PRE_READING) {
		uint64_t t_eta = 0, r_eta = 0, rate_bytes = 0;
		bool ramp = in_ramp_period(td);

		if (td->o.timeout) {
			t_eta = td->o.timeout + td->o.start_delay;
			if (ramp)
				t_eta += td->o.ramp_time;
			t_eta /= 1000000ULL;
		}
		// Despite its name, ramp_left holds the time since the job's epoch, which is already used
		// up and comes off the estimate. The comparison keeps the unsigned subtraction from
		// wrapping.
		if (ramp) {
			uint64_t ramp_left = (mtime_since_now(&td->epoch) + 999) / 1000;

			if (ramp_left <= t_eta)
				t_eta -= ramp_left;
		}
		for (int i = 0; i < DDIR_RWDIR_CNT; i++)
			rate_bytes += td->o.rate[i];
		// The rates of all directions add up: 1000000 bytes at 100000 per second take 10 seconds,
		// plus the start delay. Without a rate limit r_eta stays 0, meaning no estimate.
		if (rate_bytes)
			r_eta = bytes_total / rate_bytes + td->o.start_delay / 1000000ULL;

		// Whichever limit is reached first ends the job, so the smaller estimate counts when both
		// exist.
		if (r_eta && t_eta)
			eta_sec = r_eta < t_eta ? r_eta : t_eta;
		else if (r_eta)
			eta_sec = r_eta;
		else
			eta_sec = t_eta;
	}
	return eta_sec;
}

static bool is_power_of_2(uint64_t v)
{
	// Clearing the lowest set bit leaves zero only for a power of two; zero itself has to be
	// excluded separately.
	return v && !(v & (v - 1));
}

bool eta_time_within_slack(unsigned int t)
{
	// Accepts a call that comes up to five percent early: with an interval of 1000 ms, 951 passes
	// and 950 does not. The widening keeps the product from overflowing.
	return t > (uint64_t)eta_interval_msec * 95 / 100;
}

bool eta_line_wanted(void)
{
	// Without the normal format, standard output carries some other output form, and a progress
	// line would be mixed into it.
	if (!(output_format & ZUB_OUTPUT_NORMAL) && f_out == stdout)
		return false;
	if (temp_stall_ts || eta_print == ZUB_ETA_NEVER)
		return false;
	return isatty(STDOUT_FILENO) || eta_print == ZUB_ETA_ALWAYS;
}

/* Saturates, so unknown (INT_MAX or all ones) stays at least as large. */
static uint64_t eta_add(uint64_t a, uint64_t b)
{
	// Handing back the larger operand unchanged keeps the markers recognizable, since
	// display_thread_status tests for exactly INT_MAX and ZUB_ETA_UNKNOWN. INT_MAX plus 30 stays
	// INT_MAX, 20 plus 30 is 50.
	if (a >= INT_MAX || b >= INT_MAX)
		return a > b ? a : b;
	return a + b;
}

static void calc_rates(const uint64_t *now_bytes, const uint64_t *then_bytes,
		       uint64_t ms, int unified_sum, uint64_t *rate)
{
	for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
		/* Counters restart when a ramp period ends: no negative rate. */
		uint64_t diff = now_bytes[i] > then_bytes[i] ? now_bytes[i] - then_bytes[i] : 0;

		// Scales a millisecond interval to one second: 5000 units in 500 ms are 10000 per second.
		// An empty interval gives 0 instead of a division by zero.
		rate[i] = ms ? diff * 1000 / ms : 0;
	}
	if (unified_sum == 1) {
		rate[DDIR_READ] += rate[DDIR_WRITE] + rate[DDIR_TRIM];
		rate[DDIR_WRITE] = rate[DDIR_TRIM] = 0;
	}
}

/* One sample per direction of the run's aggregate bandwidth logs, in KiB/s. */
static void add_agg_samples(const uint64_t *io_bytes, uint64_t now_ms, unsigned int bw_avg_time,
			    int unified_rw_rep, bool ramp)
{
	uint64_t ms = now_ms > agg_time_ms ? now_ms - agg_time_ms : 0;
	uint64_t rate[DDIR_RWDIR_CNT];

	// Returning before the baseline moves loses nothing: the bytes of a skipped interval are part
	// of the next sample.
	if (ms <= bw_avg_time || ramp)
		return;
	calc_rates(io_bytes, agg_io_bytes, ms, unified_rw_rep, rate);
	for (int d = 0; d < DDIR_RWDIR_CNT; d++)
		agg_io_bytes[d] = io_bytes[d];
	agg_time_ms = now_ms;

	regrow_agg_logs();
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		union io_sample_data data = {};

		data.val.val0 = rate[d] / 1024;
		add_agg_sample(data, d, 0);
	}
}

bool calc_thread_status(struct jobs_eta *je, int force)
{
	// The counters in je are only added to, so the caller must pass a zeroed record with room for
	// the run string, as get_jobs_eta does.
	uint64_t io_bytes[DDIR_RWDIR_CNT] = {}, io_iops[DDIR_RWDIR_CNT] = {};
	uint64_t eta_stone = 0, now_ms, disp_ms;
	unsigned int bw_avg_time = UINT_MAX;
	int unified_rw_rep = 0;
	bool wanted = true;
	struct thread_data *td;

	if (!thread_number)
		return false;

	if (!force) {
		wanted = eta_line_wanted();
		/* the run's aggregate bandwidth logs are fed from here even without a line */
		if (!wanted && !write_bw_log)
			return false;
	}

	bool any = false, agg_any = false, ramp = false;
	for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
		any |= disp_io_bytes[i] != 0;
		agg_any |= agg_io_bytes[i] != 0;
	}
	// While no I/O has been recorded in a snapshot, the interval is measured from genesis, so the
	// first rates are averages over the run so far.
	if (!any)
		disp_time_ms = 0;
	if (!agg_any)
		agg_time_ms = 0;

	now_ms = mtime_since_genesis();
	je->elapsed_sec = (now_ms + 999) / 1000;

	// When the first finishing job ends the run, the smallest job ETA counts, so the search starts
	// high. Otherwise the largest counts and it starts at 0.
	if (exitall_on_terminate)
		je->eta_sec = INT_MAX;
	else
		je->eta_sec = 0;

	for_each_td(td) {
		unsigned int i = __td_index;
		uint64_t job_eta;

		unified_rw_rep += td->o.unified_rw_rep;
		// One job with a power-of-two base switches the whole line to it, whereas unit_base and
		// sig_figs are simply those of the last job in the loop.
		if (is_power_of_2(td->o.kb_base))
			je->is_pow2 = 1;
		je->unit_base = td->o.unit_base;
		je->sig_figs = td->o.sig_figs;
		if (td->o.bw_avg_time < bw_avg_time)
			bw_avg_time = td->o.bw_avg_time;

		if (td->runstate == TD_RUNNING || td->runstate == TD_VERIFYING ||
		    td->runstate == TD_FSYNCING || td->runstate == TD_PRE_READING ||
		    td->runstate == TD_FINISHING) {
			je->nr_running++;
			for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
				bool does = d == DDIR_READ ? td_read(td) :
					    d == DDIR_WRITE ? td_write(td) : td_trim(td);

				if (!does)
					continue;
				je->t_rate[d] += td->o.rate[d];
				je->t_iops[d] += td->o.rate_iops[d];
				je->m_rate[d] += td->o.ratemin[d];
				je->m_iops[d] += td->o.rate_iops_min[d];
			}
			je->files_open += td->nr_open_files;
		} else if (td->runstate == TD_RAMP) {
			je->nr_running++;
			je->nr_ramp++;
		} else if (td->runstate == TD_SETTING_UP) {
			je->nr_setting_up++;
		} else if (td->runstate < TD_RUNNING) {
			je->nr_pending++;
		}

		ramp |= in_ramp_period(td);
		// Too little has happened in the first seconds to extrapolate. INT_MAX makes the display
		// leave out percentage and ETA.
		job_eta = je->elapsed_sec < 3 ? INT_MAX : thread_eta(td);

		if (exitall_on_terminate) {
			if (job_eta < je->eta_sec)
				je->eta_sec = job_eta;
		} else if (td->runstate == TD_NOT_CREATED && td->o.stonewall) {
			// A stonewalled job that has not been created waits for those before it, so its time
			// is added on top of the longest one: jobs of 30 and 40 seconds followed by one of 20
			// give 60.
			eta_stone = eta_add(eta_stone, job_eta);
		} else if (job_eta > je->eta_sec) {
			je->eta_sec = job_eta;
		}

		check_str_update(td, i);

		if (td->runstate >= TD_RUNNING) {
			for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
				int slot = unified_rw_rep ? DDIR_READ : d;

				io_bytes[slot] += td->io_bytes[d];
				io_iops[slot] += td->io_blocks[d];
			}
		}
	}
	if (!exitall_on_terminate)
		je->eta_sec = eta_add(je->eta_sec, eta_stone);

	// Must come before the slack check below, whose early return would otherwise tie log sampling
	// to the display interval. The logs keep their own baseline for the same reason.
	if (write_bw_log)
		add_agg_samples(io_bytes, now_ms, bw_avg_time, unified_rw_rep, ramp);

	disp_ms = now_ms > disp_time_ms ? now_ms - disp_time_ms : 0;
	// Leaves the display baseline untouched, so an early call does not shorten the interval the
	// next rates are computed over.
	if (!force && !eta_time_within_slack((unsigned int)(disp_ms > UINT_MAX ? UINT_MAX : disp_ms)))
		return false;

	uint64_t rate[DDIR_RWDIR_CNT], iops[DDIR_RWDIR_CNT];

	calc_rates(io_bytes, disp_io_bytes, disp_ms, unified_rw_rep, rate);
	calc_rates(io_iops, disp_io_iops, disp_ms, unified_rw_rep, iops);
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		je->rate[d] = rate[d] / 1024;
		// The record's IOPS fields are 32 bits wide, so a larger value is capped rather than
		// wrapped.
		je->iops[d] = iops[d] > UINT32_MAX ? UINT32_MAX : (uint32_t)iops[d];
		disp_io_bytes[d] = io_bytes[d];
		disp_io_iops[d] = io_iops[d];
	}
	disp_time_ms = now_ms;

	if (!force && !je->nr_running && !je->nr_pending)
		return false;

	je->nr_threads = thread_number;
	/* the record has room for the jobs there are, whatever the string held before */
	__run_str[thread_number < ZUB_ETA_MAX_JOBS ? thread_number : ZUB_ETA_MAX_JOBS] = '\0';
	// Encoding again after the cut bounds the copy below: n jobs need at most 5n + 1 bytes, which
	// fits what ZUB_ETA_ALLOC_SIZE leaves after the 168-byte fixed part.
	update_condensed_str();
	strcpy(je->run_str, run_str);
	return wanted;
}

struct jobs_eta *get_jobs_eta(bool force, size_t *size)
{
	struct jobs_eta *je;

	// The size is first the allocation's upper bound and is then trimmed to the bytes in use.
	// Callers may rely on it only when a record is returned.
	if (!thread_number)
		return nullptr;
	*size = ZUB_ETA_ALLOC_SIZE(thread_number);
	je = (struct jobs_eta *)calloc(1, *size);
	if (!je)
		return nullptr;
	if (!calc_thread_status(je, force)) {
		free(je);
		return nullptr;
	}
	*size = sizeof(*je) + strlen(je->run_str) + 1;
	return je;
}

static void add_direction_values(char **p, const struct jobs_eta *je, bool iops)
{
	static const char letters[DDIR_RWDIR_CNT] = { 'r', 'w', 't' };
	const char *sep = "";

	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		char *s;

		// Tests both values whichever one is printed, so the bandwidth and IOPS brackets list the
		// same directions in the same order.
		if (!je->rate[d] && !je->iops[d])
			continue;
		if (iops)
			s = num2str(je->iops[d], 4, 1, false, N2S_NONE);
		else
			s = num2str(je->rate[d], 4, 1024, je->is_pow2,
				    (enum n2s_unit)je->unit_base);
		*p += sprintf(*p, "%s%c=%s", sep, letters[d], s ? s : "?");
		free(s);
		sep = ",";
	}
}

void display_thread_status(struct jobs_eta *je)
{
	/* Two lines of run string, rates and padding; the run string is bounded by the job count. */
	static char output_buffer[sizeof(run_str) + 4096];
	char eta_str[128] = "";
	char *p = output_buffer;
	double perc = 0.0;
	// An elapsed time of zero also counts as unknown, since the percentage would otherwise be 0 /
	// 0 when the ETA is zero too.
	bool eta_known = je->eta_sec != INT_MAX && je->elapsed_sec;
	int linelen;

	if (eta_known) {
		// 30 seconds elapsed with 90 left give 25 percent. The sum is done in double because an
		// all-ones ETA would wrap in integers.
		perc = (double)je->elapsed_sec / ((double)je->eta_sec + (double)je->elapsed_sec);
		eta_to_str(eta_str, je->eta_sec);
	}

	// The previous line ended in a carriage return only, so this newline preserves it on screen.
	// The new row is blank, so there is no old text to cover.
	if (eta_new_line_pending) {
		eta_new_line_pending = false;
		linelen_last = 0;
		p += sprintf(p, "\n");
	}

	p += sprintf(p, "Jobs: %u (f=%u)", je->nr_running, je->files_open);

	bool rate_set = false, iops_set = false;
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		rate_set |= je->m_rate[d] || je->t_rate[d];
		iops_set |= je->m_iops[d] || je->t_iops[d];
	}
	if (rate_set) {
		uint64_t m = je->m_rate[0] + je->m_rate[1] + je->m_rate[2];
		uint64_t t = je->t_rate[0] + je->t_rate[1] + je->t_rate[2];
		char *mr = num2str(m, (int)je->sig_figs, 1, je->is_pow2, N2S_BYTEPERSEC);
		char *tr = num2str(t, (int)je->sig_figs, 1, je->is_pow2, N2S_BYTEPERSEC);

		p += sprintf(p, ", %s-%s", mr ? mr : "?", tr ? tr : "?");
		free(mr);
		free(tr);
	} else if (iops_set) {
		// Widened before adding, because three 32-bit limits can exceed 32 bits. IOPS limits are
		// shown only when no bandwidth limit is set.
		uint64_t m = (uint64_t)je->m_iops[0] + je->m_iops[1] + je->m_iops[2];
		uint64_t t = (uint64_t)je->t_iops[0] + je->t_iops[1] + je->t_iops[2];

		p += sprintf(p, ", %llu-%llu IOPS", (unsigned long long)m, (unsigned long long)t);
	}

	if (je->nr_running) {
		/* The run string shows from the start; percentage and ETA once an estimate exists. */
		p += sprintf(p, ": [%s]", je->run_str);
		if (eta_known) {
			char perc_str[32];

			// No percentage is shown for a zero ETA before the first real estimate, while every
			// running job is still ramping, or when a job reports no estimate.
			if ((!je->eta_sec && !eta_good) || je->nr_ramp == je->nr_running ||
			    je->eta_sec == ZUB_ETA_UNKNOWN) {
				strcpy(perc_str, "-.-%");
			} else {
				double mult = 100.0;

				// Jobs still setting up pull the figure down: with one setting up and four
				// running, 40 percent is shown as 30.
				if (je->nr_setting_up && je->nr_running)
					mult *= (1.0 - (double)je->nr_setting_up / je->nr_running);
				eta_good = true;
				snprintf(perc_str, sizeof(perc_str), "%3.1f%%", perc * mult);
			}
			p += sprintf(p, "[%s]", perc_str);
		}

		bool any = false;
		for (int d = 0; d < DDIR_RWDIR_CNT; d++)
			any |= je->rate[d] || je->iops[d];
		if (any) {
			p += sprintf(p, "[");
			add_direction_values(&p, je, false);
			p += sprintf(p, "][");
			add_direction_values(&p, je, true);
			p += sprintf(p, " IOPS]");
		}
		if (eta_known)
			p += sprintf(p, "[eta %s]", eta_str);
	}

	/* Blanks over what a longer previous line left behind the carriage return. */
	linelen = (int)(p - output_buffer);
	if (linelen < linelen_last)
		p += sprintf(p, "%*s", linelen_last - linelen, "");
	// Stores the length without the padding, since blanks need no covering next time.
	linelen_last = linelen;

	sprintf(p, "\r");
	printf("%s", output_buffer);
	// The line has no newline, so a line-buffered terminal would hold it back without the flush.
	fflush(stdout);

	// The first draw only starts the timer. Later, once eta_new_line milliseconds have passed, the
	// break is left to the next draw; zero turns this off.
	if (!eta_new_line_init) {
		zub_gettime(&eta_new_line_last, nullptr);
		eta_new_line_init = true;
	} else if (eta_new_line && mtime_since_now(&eta_new_line_last) > eta_new_line) {
		zub_gettime(&eta_new_line_last, nullptr);
		eta_new_line_pending = true;
	}
}

void print_thread_status(void)
{
	struct jobs_eta *je;
	size_t size;

	// Unforced, so calls that come too early yield null and draw nothing; free accepts that null.
	je = get_jobs_eta(false, &size);
	if (je)
		display_thread_status(je);
	free(je);
}

void print_status_init(int thr_number)
{
	// The last valid index is one below the limit, which leaves the final byte of the string as
	// its NUL.
	if (thr_number < 0 || thr_number >= ZUB_ETA_MAX_JOBS)
		return;
	/* Jobs not seen yet stay pending in the string. */
	for (int i = 0; i < thr_number; i++)
		if (!__run_str[i])
			__run_str[i] = 'P';
	// Gaps before this index were filled first because a NUL among them would end the string early
	// and hide this job from the encoder.
	__run_str[thr_number] = 'P';
	update_condensed_str();
}
