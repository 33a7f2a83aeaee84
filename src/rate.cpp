/*
 * Works out when a job's next paced unit may issue, stalls the job for think time, and compares
 * its measured throughput with the configured minimum. The schedule lives in the job record:
 * usec_for_io derives it from rate_io_issue_bytes or last_usec, and handle_thinktime moves both
 * forward when a stall must not be made up later. check_min_rate keeps a separate sample per
 * direction and measures progress since that sample.
 */
#include <cmath>
#include "compiler.h"
#include "io_u.h"
#include "log.h"
#include "options.h"
#include "rate.h"
#include "zub_time.h"

uint64_t usec_for_io(struct thread_data *td, enum zub_ddir ddir)
{
	const uint64_t bps = td->rate_bps[ddir];

	zub_assert(!(td->flags & TD_F_CHILD));

	if (td->o.rate_process == RATE_PROCESS_POISSON) {
		const uint64_t min_bs = td->o.min_bs[ddir];
		uint64_t iops, delay;
		float val;

		/* A direction without a rate is not paced; set-up refuses an IOPS of 0. */
		if (!bps || !min_bs || bps < min_bs)
			return 0;
		iops = bps / min_bs;
		// The mean gap in whole microseconds; scaling it by -ln(u) gives exponentially distributed
		// gaps. With bps 409600 and min_bs 4096, iops is 100 and the mean gap 10000.
		val = (float)(int64_t)(1000000 / iops);
		delay = (uint64_t)(val * -logf((float)__rand_0_1(&td->poisson_state[ddir])));
		if (delay) {
			dprint(FD_RATE, "poisson rate iops=%llu, ddir=%d\n",
			       (unsigned long long)(1000000 / delay), (int)ddir);
		}
		td->last_usec[ddir] += (int64_t)delay;
		return (uint64_t)td->last_usec[ddir];
	}

	if (!bps)
		return 0;
	if (td->o.rate[ddir] || !td->o.bssplit_nr[ddir]) {
		const uint64_t bytes = td->rate_io_issue_bytes[ddir];

		// Whole seconds and the remainder are converted apart, so the full byte count is never
		// multiplied by 1000000. With bps 1000 and 2500 bytes issued: 2000000 + 500 * 1000000 /
		// 1000 = 2500000.
		return (bytes / bps) * 1000000 + (bytes % bps) * 1000000 / bps;
	}
	if (bps < td->o.min_bs[ddir])
		return 0;
	// With a size split and no byte rate, each call advances the schedule by one fixed gap,
	// whatever the size of the unit.
	td->last_usec[ddir] += (int64_t)(1000000 / (bps / td->o.min_bs[ddir]));
	return (uint64_t)td->last_usec[ddir];
}

/* What is left of the run time, or the whole request when the job has none. */
static uint64_t cap_by_runtime(const struct thread_data *td, uint64_t left)
{
	uint64_t ran;

	if (!td->o.timeout)
		return left;
	ran = utime_since_now(&td->epoch);
	if (ran >= td->o.timeout)
		return 0;
	return left < td->o.timeout - ran ? left : td->o.timeout - ran;
}

uint64_t thinktime_blocks_sum(const struct thread_data *td)
{
	const bool by_issue = td->o.thinktime_blocks_type == THINKTIME_BLOCKS_TYPE_ISSUE;
	const uint64_t *counter = by_issue ? td->io_issues : td->io_blocks;

	return counter[DDIR_READ] + counter[DDIR_WRITE] + counter[DDIR_TRIM];
}

void handle_thinktime(struct thread_data *td, enum zub_ddir ddir, struct timespec *time)
{
	const uint64_t blocks = thinktime_blocks_sum(td);
	uint64_t left, total = 0;
	bool stall = false;

	if (td->o.thinktime_iotime) {
		if (utime_since_now(&td->last_thinktime) >= td->o.thinktime_iotime)
			stall = true;
		else if (!zub_option_is_set(&td->o, thinktime_blocks))
			return;
	}
	if (blocks >= td->last_thinktime_blocks + td->o.thinktime_blocks)
		stall = true;
	if (!stall)
		return;

	io_u_quiesce(td);

	left = cap_by_runtime(td, td->o.thinktime_spin);
	if (left)
		total = usec_spin((unsigned int)left);

	// The spin may overrun its request, so the sleep gets only what its measured time left over,
	// capped again by the run time.
	left = total < td->o.thinktime ? td->o.thinktime - total : 0;
	left = cap_by_runtime(td, left);
	if (left)
		total += usec_sleep(td, (unsigned long)left);

	if (total && td->rate_bps[ddir] && td->o.rate_ign_think) {
		const uint64_t bps = td->rate_bps[ddir];
		// Counts the bytes the stall could have carried as issued, less one minimum block if one
		// fits in the stall. With bps 1000000, a stall of 500000 us and min_bs 4096, the credit
		// grows by 500000 - 4096 = 495904.
		const uint64_t missed = bps * total / 1000000;
		const uint64_t usperop = td->o.min_bs[ddir] * 1000000 / bps;
		const uint64_t over = usperop <= total ? td->o.min_bs[ddir] : 0;

		/* Signed, clamped at 0: the credit must never wrap to a huge byte count. */
		const int64_t credit = (int64_t)td->rate_io_issue_bytes[ddir] + (int64_t)missed -
				       (int64_t)over;
		td->rate_io_issue_bytes[ddir] = credit > 0 ? (uint64_t)credit : 0;
		td->last_usec[ddir] += (int64_t)total;
	}

	if (time && should_check_rate(td))
		zub_gettime(time, nullptr);
	// This is the count from entry, so units counted during the quiesce go towards the next stall.
	td->last_thinktime_blocks = blocks;
	if (td->o.thinktime_iotime)
		zub_gettime(&td->last_thinktime, nullptr);
}

static bool __check_min_rate(struct thread_data *td, const struct timespec *now,
			     enum zub_ddir ddir)
{
	const uint64_t ratemin = td->o.ratemin[ddir];
	const unsigned int rate_iops_min = td->o.rate_iops_min[ddir];
	uint64_t spent;

	if (!ratemin && !rate_iops_min)
		return true;
	if (mtime_since(&td->start, now) < 2000)
		return true;

	// Without an earlier sample there is nothing to compare, so the first pass just stores one.
	if (td->last_rate_check_bytes[ddir] || td->last_rate_check_blocks[ddir]) {
		spent = mtime_since(&td->last_rate_check_time[ddir], now);
		if (spent < td->o.ratecycle || !spent)
			return true;

		// The IOPS minimum is tested only when no byte minimum is set. Spent is in milliseconds:
		// 3000000 bytes in 1500 ms make 2000000 B/s.
		if (ratemin) {
			const uint64_t done = td->this_io_bytes[ddir] > td->last_rate_check_bytes[ddir] ?
					      td->this_io_bytes[ddir] - td->last_rate_check_bytes[ddir] : 0;
			const uint64_t rate = done * 1000 / spent;

			if (rate < ratemin) {
				log_err("%s: rate_min=%lluB/s not met, got %lluB/s\n",
					td->o.name ? td->o.name : "", (unsigned long long)ratemin,
					(unsigned long long)rate);
				return false;
			}
		} else {
			const uint64_t done =
				td->this_io_blocks[ddir] > td->last_rate_check_blocks[ddir] ?
				td->this_io_blocks[ddir] - td->last_rate_check_blocks[ddir] : 0;
			const uint64_t iops = done * 1000 / spent;

			if (iops < rate_iops_min) {
				log_err("%s: rate_iops_min=%u not met, got %llu IOPS\n",
					td->o.name ? td->o.name : "", rate_iops_min,
					(unsigned long long)iops);
				return false;
			}
		}
	}

	td->last_rate_check_bytes[ddir] = td->this_io_bytes[ddir];
	td->last_rate_check_blocks[ddir] = td->this_io_blocks[ddir];
	td->last_rate_check_time[ddir] = *now;
	return true;
}

bool check_min_rate(struct thread_data *td, const struct timespec *now)
{
	// The loop goes on after a failure, so each direction that misses its minimum is logged.
	bool ok = true;

	for (int d = DDIR_READ; d < DDIR_RWDIR_CNT; d++) {
		if (td->bytes_done[d] && !__check_min_rate(td, now, (enum zub_ddir)d))
			ok = false;
	}
	return ok;
}
