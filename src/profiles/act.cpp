/*
 * "act": a flash-storage latency test. Per device, reader threads at a
 * fixed small-block rate and one large-block writer run for the test
 * duration; every hour (a slice) the share of reads over 1, 8 and 64 ms is
 * held against the pass criteria, and a table of all slices ends the run.
 * With "prep" the devices are zeroed and then salted with random writes
 * instead.
 */
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "init.h"
#include "log.h"
#include "options.h"
#include "parse.h"
#include "profile.h"
#include "zub.h"
#include "zub_sem.h"
#include "zub_time.h"

// Both option limits are hard: act_add_opt fails once ACT_MAX_OPTS texts are in the list, or when
// one text with its terminator needs more than ACT_OPT_LEN bytes.
#define ACT_MAX_CRIT	3
#define ACT_MAX_OPTS	128
#define ACT_OPT_LEN	512
#define SAMPLE_SEC	3600

// One pass limit: the share of requests slower than max_usec must stay below max_perm, counted per
// thousand. The entry { 1000, 50 } therefore fails a slice once 5% of its requests are slower than
// 1 ms.
struct act_pass_criteria {
	unsigned int max_usec;
	unsigned int max_perm;
};

// Must stay in rising order of max_usec, because act_io_u_lat searches from the last entry down
// and stops at the first limit exceeded.
static const struct act_pass_criteria act_pass[ACT_MAX_CRIT] = {
	{ 1000, 50 },
	{ 8000, 10 },
	{ 64000, 1 },
};

// Counts for one hour. lat_buckets[i] belongs to act_pass[i], and requests within the lowest limit
// appear in total_ios only.
struct act_slice {
	uint64_t lat_buckets[ACT_MAX_CRIT];
	uint64_t total_ios;
};

/* Shared by every job of the run; guarded by its semaphore. */
struct act_run_data {
	struct zub_sem *sem;
	// Jobs that have started and not yet merged their slices; the one that brings this to zero
	// prints the report.
	unsigned int pending;
	// Sums over the jobs, allocated by the first job to leave and released after the report.
	struct act_slice *slices;
	unsigned int nr_slices;
};
// Made in act_register and freed in act_unregister, so it outlives the jobs that use it.
static struct act_run_data *act_run_data;

// One job's private counters, hung on td->prof_data. They are updated per request without the
// semaphore and reach the shared sums only in act_td_exit.
struct act_prof_data {
	// Start of the current slice, moved forward each time a slice is closed.
	struct timespec sample_tv;
	struct act_slice *slices;
	unsigned int cur_slice;
	unsigned int nr_slices;
};

struct act_options {
	void *pad;
	// Comma-separated list, split in act_prep_cmdline and freed in act_unregister.
	char *device_names;
	unsigned int load;
	unsigned int prep;
	unsigned int threads_per_queue;
	unsigned int num_read_blocks;
	unsigned int write_size;
	unsigned long long test_duration;	/* microseconds */
};

static struct act_options act_options;

// Cannot be const: register_profile writes the profile name and the option record into each entry.
// Its walk stops at the unnamed last entry, so new options go before that one.
static struct zub_option options[] = {
	{
		.name		= "device-names",
		.lname		= "device-names",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= offsetof(struct act_options, device_names),
		.help		= "Devices to use",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_ACT,
		.no_free	= true,
	},
	{
		.name		= "load",
		.lname		= "Load multiplier",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct act_options, load),
		.minval		= 1,
		.help		= "ACT load multipler (default 1x)",
		.def		= "1",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_ACT,
	},
	{
		.name		= "test-duration",
		.lname		= "Test duration",
		.type		= ZUB_OPT_STR_VAL_TIME,
		.off1		= offsetof(struct act_options, test_duration),
		.help		= "How long the entire test takes to run",
		.def		= "24h",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_ACT,
		.is_seconds	= 1,
	},
	{
		.name		= "threads-per-queue",
		.lname		= "Number of read IO threads per device",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct act_options, threads_per_queue),
		.minval		= 1,
		.help		= "Number of read IO threads per device",
		.def		= "8",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_ACT,
	},
	{
		.name		= "read-req-num-512-blocks",
		.lname		= "Number of 512B blocks to read",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct act_options, num_read_blocks),
		.minval		= 1,
		.help		= "Number of 512B blocks to read at the time",
		.def		= "3",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_ACT,
	},
	{
		.name		= "large-block-op-kbytes",
		.lname		= "Size of large block ops in KiB (writes)",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct act_options, write_size),
		.minval		= 1,
		.help		= "Size of large block ops in KiB (writes)",
		.def		= "131072",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_ACT,
	},
	{
		.name		= "prep",
		.lname		= "Run ACT prep phase",
		.type		= ZUB_OPT_STR_SET,
		.off1		= offsetof(struct act_options, prep),
		.help		= "Set to run ACT prep phase",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_ACT,
	},
	{
		.name		= nullptr,
	},
};

/* The global texts first; the preparation appends one job set per device. */
static const char *act_opts[ACT_MAX_OPTS + 1] = {
	"direct=1", "ioengine=sync", "random_generator=lfsr", "group_reporting=1", "thread",
	nullptr,
};
// Must equal the number of literal texts at the head of act_opts. Too low and act_add_opt would
// overwrite a literal; too high and the early null would hide the appended texts.
static const unsigned int act_global_opts = 5;
// Index of the terminating null, which is also the slot the next text takes.
static unsigned int opt_idx = act_global_opts;

static int act_add_opt(const char *fmt, ...) zub_printf_fmt(1, 2);
// Formats one option text and appends a heap copy to act_opts. Returns 1 when the list is full,
// the text does not fit or memory runs out; the list stays null-terminated in each case.
static int act_add_opt(const char *fmt, ...)
{
	char buf[ACT_OPT_LEN];
	va_list ap;
	int n;

	// The array has one slot more than ACT_MAX_OPTS, so the terminator still fits after the last
	// text.
	if (opt_idx == ACT_MAX_OPTS) {
		log_err("act: ACT_MAX_OPTS is too small\n");
		return 1;
	}
	va_start(ap, fmt);
	n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	/* a cut text would name another device or value than the one given */
	if (n < 0 || (size_t) n >= sizeof(buf))
		return 1;
	// The list outlives buf, so it needs its own copy; act_free_opts releases it.
	act_opts[opt_idx] = strdup(buf);
	if (!act_opts[opt_idx])
		return 1;
	act_opts[++opt_idx] = nullptr;
	return 0;
}

// Drops the appended texts and keeps the global ones, which are literals and must not be passed to
// free. Calling it on an already reset list does nothing.
static void act_free_opts(void)
{
	for (unsigned int i = act_global_opts; i < opt_idx; i++)
		free((void *) act_opts[i]);
	opt_idx = act_global_opts;
	act_opts[opt_idx] = nullptr;
}

// Appends one job for a device: the small-block readers or the large-block writer.
static int act_add_rw(const char *dev, bool reads)
{
	const struct act_options *ao = &act_options;

	if (act_add_opt("name=act-%s-%s", reads ? "read" : "write", dev) ||
	    act_add_opt("filename=%s", dev) ||
	    act_add_opt("rw=%s", reads ? "randread" : "randwrite"))
		return 1;
	if (reads) {
		// The device's read rate is split over its threads: load 1 with 8 threads gives 2000 / 8 =
		// 250 per thread. The division rounds down, so 3 threads get 666 each, 1998 together.
		const unsigned int rate = ao->load * 2000 / ao->threads_per_queue;

		/* a rate of 0 would mean no limit at all */
		return act_add_opt("numjobs=%u", ao->threads_per_queue) ||
		       act_add_opt("rate_iops=%u", rate ? rate : 1) ||
		       act_add_opt("bs=%u", ao->num_read_blocks * 512);
	}

	// How many reads fit in one write: 131072 / (3 * 512) = 85. It is at least 1 because
	// act_prep_cmdline refuses a write smaller than a read; a ratio of 0 would divide by zero on
	// the next line.
	const unsigned int ratio = ao->write_size / (ao->num_read_blocks * 512);
	// Rounded up so that a small load still gives a rate of at least 1: (1000 + 84) / 85 = 12
	// writes per second at load 1.
	const unsigned int rate = (ao->load * 1000 + ratio - 1) / ratio;

	return act_add_opt("rate_iops=%u", rate) || act_add_opt("bs=%u", ao->write_size);
}

static int act_add_dev_prep(const char *dev)
{
	/* zeroes over the whole device, then random 4 KiB salt */
	return act_add_opt("name=act-prep-zeroes-%s", dev) || act_add_opt("filename=%s", dev) ||
	       act_add_opt("bs=1048576") || act_add_opt("zero_buffers") ||
	       act_add_opt("rw=write") || act_add_opt("name=act-prep-salt-%s", dev) ||
	       act_add_opt("stonewall") || act_add_opt("filename=%s", dev) ||
	       act_add_opt("bs=4096") || act_add_opt("ioengine=psync") ||
	       act_add_opt("rw=randwrite");
}

// Appends the jobs of one device, either the two preparation jobs or the timed reader and writer
// jobs.
static int act_add_dev(const char *dev)
{
	if (act_options.prep)
		return act_add_dev_prep(dev);
	// The duration is kept in microseconds and passed on in whole seconds: 24h becomes
	// "runtime=86400s".
	if (act_add_opt("runtime=%llus", act_options.test_duration / 1000000) ||
	    act_add_opt("time_based=1"))
		return 1;
	return act_add_rw(dev, true) || act_add_rw(dev, false);
}

// Run by load_profile just before it reads act_opts, when the profile's options have their values.
// It checks them and then builds the job texts from them.
static int act_prep_cmdline(void)
{
	const struct act_options *ao = &act_options;

	if (!ao->device_names) {
		log_err("act: you need to set IO target(s) with the device-names option.\n");
		return 1;
	}
	/* the write rate is a share of the read rate: a write smaller than a read has none */
	if (!ao->prep && ao->write_size < ao->num_read_blocks * 512) {
		log_err("act: large-block-op-kbytes (%u) must be at least the read size (%u)\n",
			ao->write_size, ao->num_read_blocks * 512);
		return 1;
	}

	// Starts from the global texts again, so a repeated call does not add the devices twice.
	act_free_opts();
	std::string names(ao->device_names);
	size_t pos = 0;

	// pos may equal the size after a trailing comma; substr accepts that and gives an empty name.
	while (pos <= names.size()) {
		size_t end = names.find(',', pos);
		std::string dev = names.substr(pos, end == std::string::npos ? std::string::npos :
									       end - pos);

		// Empty names are skipped, so "a,,b" and "a,b," both give two devices.
		if (!dev.empty() && act_add_dev(dev.c_str())) {
			log_err("act: failed adding device to the mix\n");
			break;
		}
		if (end == std::string::npos)
			break;
		pos = end + 1;
	}
	return 0;
}

// Number of slices, with a started hour counted as a whole one: 5400 s gives (5400 + 3599) / 3600
// = 2, and a duration of 0 gives none.
static unsigned int act_slices(void)
{
	const unsigned long long sec = act_options.test_duration / 1000000;

	return (unsigned int) ((sec + SAMPLE_SEC - 1) / SAMPLE_SEC);
}

// Start hook of a job. prof_data is set only once both allocations have worked, and only then does
// the job count as pending, so act_td_exit can tell from prof_data whether there is anything to
// merge.
static int act_td_init(struct thread_data *td)
{
	struct act_prof_data *apd = (struct act_prof_data *) calloc(1, sizeof(*apd));

	if (!apd)
		return 1;
	apd->nr_slices = act_slices();
	// At least one element is requested, so that a null result can only mean a failed allocation.
	apd->slices = (struct act_slice *) calloc(apd->nr_slices ? apd->nr_slices : 1,
						  sizeof(struct act_slice));
	if (!apd->slices) {
		free(apd);
		return 1;
	}
	zub_gettime(&apd->sample_tv, nullptr);
	td->prof_data = apd;

	zub_sem_down(act_run_data->sem);
	act_run_data->pending++;
	zub_sem_up(act_run_data->sem);
	return 0;
}

// Counts one completed request in the current slice. The first request to complete an hour or more
// after the slice began also closes it, and returns 1 if the slice misses a criterion.
static int act_io_u_lat(struct thread_data *td, uint64_t nsec)
{
	struct act_prof_data *apd = (struct act_prof_data *) td->prof_data;
	// Rounds down, so 1000999 ns becomes 1000 us and is not over the 1000 us limit.
	const uint64_t usec = nsec / 1000;
	struct act_slice *slice;
	int ret = 0;

	// Requests after the last slice are not counted; this check also keeps the index inside the
	// array.
	if (act_options.prep || !apd || apd->cur_slice >= apd->nr_slices)
		return 0;

	slice = &apd->slices[apd->cur_slice];
	slice->total_ios++;
	// Going from the highest limit down puts a request in one bucket at most: 9000 us counts under
	// the 8000 us limit alone.
	for (int i = ACT_MAX_CRIT - 1; i >= 0; i--) {
		if (usec > act_pass[i].max_usec) {
			slice->lat_buckets[i]++;
			break;
		}
	}

	if (utime_since_now(&apd->sample_tv) < (uint64_t) SAMPLE_SEC * 1000000)
		return 0;

	/* a slice is over: its shares against the pass criteria */
	for (int i = 0; i < ACT_MAX_CRIT; i++) {
		// total_ios includes the current request, so it is not zero here. 60 slow requests of 1000
		// give 60, which misses a limit of 50.
		const double perm = 1000.0 * (double) slice->lat_buckets[i] / (double) slice->total_ios;

		// A share equal to the limit already fails.
		if (perm < act_pass[i].max_perm)
			continue;
		log_err("act: %f%% exceeds pass criteria of %f%%\n", perm / 10.0,
			(double) act_pass[i].max_perm / 10.0);
		ret = 1;
		break;
	}
	// The next slice starts now, not exactly one hour after the last start, so a late request
	// shifts the slices that follow.
	zub_gettime(&apd->sample_tv, nullptr);
	apd->cur_slice++;
	return ret;
}

/* The report is the run's result: with only terse or JSON output it must not mix into them. */
static void act_show_all_stats(void)
{
	// The caller holds the semaphore and has checked that slices is set.
	const struct act_run_data *ard = act_run_data;
	bool fails = false;

	job_note("        trans                   device\n");
	job_note("        %%>(ms)                  %%>(ms)\n");
	job_note(" slice");
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < ACT_MAX_CRIT; j++)
			job_note("\t %2u", act_pass[j].max_usec / 1000);
	job_note("\n");
	job_note(" -----  -----   -----  ------   -----   -----  ------\n");

	for (unsigned int i = 0; i < ard->nr_slices; i++) {
		const struct act_slice *s = &ard->slices[i];

		job_note("   %2u", i + 1);
		for (int k = 0; k < 2; k++) {
			for (int j = 0; j < ACT_MAX_CRIT; j++) {
				double pct = 0.0, perm = 0.0;

				// A slice without requests prints as 0.00 and cannot fail the test.
				if (s->total_ios) {
					pct = 100.0 * (double) s->lat_buckets[j] / (double) s->total_ios;
					perm = 10.0 * pct;
				}
				if (s->total_ios && perm >= act_pass[j].max_perm)
					fails = true;
				job_note("\t%2.2f", pct);
			}
		}
		job_note("\n");
	}
	job_note("\nact: test complete, device(s): %s\n", fails ? "FAILED" : "PASSED");
}

// End hook of a job: adds its slices to the shared ones, prints the report if no job is left
// pending, then frees the job's own record.
static void act_td_exit(struct thread_data *td)
{
	struct act_prof_data *apd = (struct act_prof_data *) td->prof_data;
	struct act_run_data *ard = act_run_data;

	/* a job whose start hook never ran holds no slices and was never pending */
	if (!apd)
		return;

	zub_sem_down(ard->sem);
	// If this allocation fails, the job's counts are left out and the next job to leave tries
	// again.
	if (!ard->slices) {
		ard->nr_slices = apd->nr_slices;
		ard->slices = (struct act_slice *) calloc(ard->nr_slices ? ard->nr_slices : 1,
							  sizeof(struct act_slice));
	}
	// Bounded by both counts, so neither array is read or written past its end.
	for (unsigned int i = 0; ard->slices && i < ard->nr_slices && i < apd->nr_slices; i++) {
		for (int j = 0; j < ACT_MAX_CRIT; j++)
			ard->slices[i].lat_buckets[j] += apd->slices[i].lat_buckets[j];
		ard->slices[i].total_ios += apd->slices[i].total_ios;
	}
	if (ard->pending)
		ard->pending--;
	if (!ard->pending && ard->slices) {
		// Printed under the semaphore, so no other job can change or free the sums meanwhile.
		act_show_all_stats();
		free(ard->slices);
		// A cleared pointer makes a later group of jobs start from fresh sums.
		ard->slices = nullptr;
		ard->nr_slices = 0;
	}
	zub_sem_up(ard->sem);

	free(apd->slices);
	free(apd);
	td->prof_data = nullptr;
}

static struct prof_io_ops act_io_ops = {
	.td_init	= act_td_init,
	.td_exit	= act_td_exit,
	.io_u_lat	= act_io_u_lat,
};

static struct profile_ops act_profile = {
	.name		= "act",
	.desc		= "ACT Aerospike like benchmark",
	.options	= options,
	.opt_data	= &act_options,
	.prep_cmd	= act_prep_cmdline,
	.cmdline	= act_opts,
	.io_ops		= &act_io_ops,
};

// Creates the shared record before the profile can be selected, since the job hooks use it without
// a null check.
int act_register(void)
{
	act_run_data = (struct act_run_data *) calloc(1, sizeof(*act_run_data));
	if (!act_run_data)
		return 1;
	act_run_data->sem = zub_sem_init(ZUB_SEM_UNLOCKED);
	if (!act_run_data->sem) {
		free(act_run_data);
		// Must be null again, because act_unregister runs at exit even when registration failed
		// and would use the freed record.
		act_run_data = nullptr;
		return 1;
	}
	return register_profile(&act_profile);
}

void act_unregister(void)
{
	act_free_opts();
	unregister_profile(&act_profile);
	// The option's string belongs to this record, so it is released here and cleared.
	free(act_options.device_names);
	act_options.device_names = nullptr;
	if (act_run_data) {
		zub_sem_remove(act_run_data->sem);
		free(act_run_data->slices);
		free(act_run_data);
		act_run_data = nullptr;
	}
}
