/*
 * Takes a parsed job description through the checks and set-up it needs before it can run, and
 * registers its numjobs copies as jobs of their own. add_job is the spine: it loads the engine,
 * names files, seeds the random states and lets fixup_options correct or refuse option
 * combinations, then prepares group, rates and logs. The order matters, since later steps read
 * values that earlier ones derive, and copies are taken from the already corrected parent. Group
 * numbering lives in two globals, and unnamed options collect in def_thread, from which new jobs
 * start. A failed step gives back the job together with the records created after it.
 */
#include "job.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include "blktrace.h"
#include "dedupe.h"
#include "file.h"
#include "flow.h"
#include "gettime.h"
#include "init.h"
#include "ioengines.h"
#include "iolog.h"
#include "lib/gauss.h"
#include "lib/num2str.h"
#include "lib/zipf.h"
#include "log.h"
#include "options.h"
#include "profile.h"
#include "ramp.h"
#include "server.h"
#include "stat.h"
#include "steadystate.h"
#include "verify.h"
#include "zub_sem.h"

// Number of the group that jobs are currently joining; setup_group copies it into each job and is
// where it moves forward.
int groupid;
// Members counted so far in the current group. Zero means that the group is still empty, so a
// stonewall or new_group job can use it without moving to the next number.
unsigned int prev_group_jobs;

namespace {

// Bounds both the format text that make_filename reads and the buffer in which add_files_from_name
// builds a name. Longer text is cut, not refused.
constexpr size_t FILENAME_FORMAT_MAX = 4096;
constexpr size_t LOG_NAME_MAX = 4128;

enum { FPRE_JOBNAME = 1, FPRE_JOBNUM, FPRE_FILENUM, FPRE_CLIENTUID };

// A keyword of filename_format. The strlen member is the length without the terminating null, so
// that fpre_match compares just the keyword and ignores the text after it.
struct fpre_keyword {
	const char *keyword;
	size_t strlen;
	int key;
};

// The first matching entry wins, so a keyword that is a prefix of another would have to come after
// it; none is at present. The null entry at the end stops the loop in fpre_match.
const struct fpre_keyword fpre_keywords[] = {
	{ "$jobname", sizeof("$jobname") - 1, FPRE_JOBNAME },
	{ "$jobnum", sizeof("$jobnum") - 1, FPRE_JOBNUM },
	{ "$filenum", sizeof("$filenum") - 1, FPRE_FILENUM },
	{ "$clientuid", sizeof("$clientuid") - 1, FPRE_CLIENTUID },
	{ nullptr, 0, 0 },
};

// Indexed by the bits of td_ddir, so positions must not shift: 5 is 4 (rand) plus 1 (read) and
// gives "randread", 10 is 8 (trim) plus 2 (write) and gives "trimwrite". Combinations without a
// name are null and must be checked before printing.
const char *const ddir_names[] = {
	nullptr, "read", "write", "rw", "rand", "randread", "randwrite", "randrw",
	"trim", nullptr, "trimwrite", nullptr, "randtrim", nullptr, "randtrimwrite",
};

bool td_read(const struct thread_options *o) { return o->td_ddir & TD_DDIR_READ; }
bool td_write(const struct thread_options *o) { return o->td_ddir & TD_DDIR_WRITE; }
bool td_trim(const struct thread_options *o) { return o->td_ddir & TD_DDIR_TRIM; }
bool td_random(const struct thread_options *o) { return o->td_ddir & TD_DDIR_RAND; }

// The whole mask has to match. Testing for a non-zero result, as the helpers above do, would also
// accept a job that only writes or only trims.
bool td_trimwrite(const struct thread_options *o)
{
	return (o->td_ddir & TD_DDIR_TRIMWRITE) == TD_DDIR_TRIMWRITE;
}

// The job's own name option wins. Until add_job fills in a missing o.name near its end, messages
// need jobname as the fallback.
const char *job_name(const struct thread_data *td, const char *jobname)
{
	return td->o.name ? td->o.name : jobname;
}

// True only when a single size serves reads, writes and trims alike. Comparing the minimums across
// directions is enough, because each minimum has already been found equal to its maximum.
bool fixed_block_size(const struct thread_options *o)
{
	return o->min_bs[DDIR_READ] == o->max_bs[DDIR_READ] &&
	       o->min_bs[DDIR_WRITE] == o->max_bs[DDIR_WRITE] &&
	       o->min_bs[DDIR_TRIM] == o->max_bs[DDIR_TRIM] &&
	       o->min_bs[DDIR_READ] == o->min_bs[DDIR_WRITE] &&
	       o->min_bs[DDIR_WRITE] == o->min_bs[DDIR_TRIM];
}

// Euclid's algorithm: gcd32(4096, 6144) goes through the pairs (6144, 4096), (4096, 2048) and
// (2048, 0) and returns 2048. With b zero it returns a unchanged.
uint32_t gcd32(uint32_t a, uint32_t b)
{
	while (b) {
		uint32_t t = a % b;

		a = b;
		b = t;
	}
	return a;
}

bool any_nonzero(const uint64_t v[DDIR_RWDIR_CNT])
{
	return v[DDIR_READ] || v[DDIR_WRITE] || v[DDIR_TRIM];
}

bool any_nonzero(const uint32_t v[DDIR_RWDIR_CNT])
{
	return v[DDIR_READ] || v[DDIR_WRITE] || v[DDIR_TRIM];
}

// Numbers are printed into the caller's num buffer, so the result is valid only as long as that
// buffer and until the next call that uses it. The other keywords return existing strings without
// copying them.
const char *fpre_value(int key, const char *jobname, int jobnum, int filenum, char *num,
		       size_t numsize)
{
	switch (key) {
	case FPRE_JOBNAME:
		return jobname;
	case FPRE_JOBNUM:
		snprintf(num, numsize, "%d", jobnum);
		return num;
	case FPRE_FILENUM:
		snprintf(num, numsize, "%d", filenum);
		return num;
	case FPRE_CLIENTUID:
		return client_sockaddr_str;
	}
	return "";
}

// Matches at the start of p and ignores case: "$JobNum" is found, and "$jobnumber" matches
// "$jobnum" and leaves "ber" as plain text. Null means that p starts with no keyword.
const struct fpre_keyword *fpre_match(const char *p)
{
	for (const struct fpre_keyword *k = fpre_keywords; k->keyword; k++)
		if (!strncasecmp(p, k->keyword, k->strlen))
			return k;
	return nullptr;
}

// Condenses options into bits of td->flags. add_job calls it before fixup_options, so it sees the
// options as they were given and not as later corrected.
void init_flags(struct thread_data *td)
{
	struct thread_options *o = &td->o;

	if (o->verify_backlog)
		td->flags |= TD_F_VER_BACKLOG;
	if (o->trim_backlog)
		td->flags |= TD_F_TRIM_BACKLOG;
	if (o->read_iolog_file)
		td->flags |= TD_F_READ_IOLOG;
	if (o->refill_buffers)
		td->flags |= TD_F_REFILL_BUFFERS;
	/* zero_buffers given on purpose wins over the scramble default */
	if (o->scramble_buffers &&
	    (zub_option_is_set(o, scramble_buffers) ||
	     !(o->zero_buffers && zub_option_is_set(o, zero_buffers))))
		td->flags |= TD_F_SCRAMBLE_BUFFERS;
	if (o->verify != VERIFY_NONE)
		td->flags |= TD_F_DO_VERIFY;
	if (o->verify_async || o->io_submit_mode == IO_MODE_OFFLOAD)
		td->flags |= TD_F_NEED_LOCK;
	// A limit or a minimum in any one direction is enough to turn on the rate checks for the job.
	if (any_nonzero(o->rate) || any_nonzero(o->ratemin) || any_nonzero(o->rate_iops) ||
	    any_nonzero(o->rate_iops_min))
		td->flags |= TD_F_CHECK_RATE;
}

// Fills td->rand_seeds either by calculation, which gives the same seeds on every run, or from the
// system's random device, then starts the job's random states from them. Returns 1 with the job
// error set when the device does not deliver.
int setup_random_seeds(struct thread_data *td)
{
	struct thread_options *o = &td->o;

	if (o->rand_repeatable || zub_option_is_set(o, rand_seed)) {
		// The products wrap modulo 2^64 on purpose. The thread number enters each seed, so jobs
		// sharing one rand_seed need not share their sequences. With rand_seed 0 the product stays
		// 0 and each seed is simply its index i.
		uint64_t seed = o->rand_seed * 0x5a4b9ee878dc0001ULL;

		for (int i = 0; i < ZUB_RAND_NR_OFFS; i++) {
			td->rand_seeds[i] = seed * td->thread_number + i;
			seed *= 0x9e370001ULL;
		}
	} else {
		ssize_t ret = -1;
		// Stands for a read that came back short: that is not an error to the system, so errno
		// would hold nothing useful. A failed open or read replaces it with the real errno.
		int err = EIO;
		int fd;

		dprint(FD_RANDOM, "using system RNG for random seeds\n");
		fd = open("/dev/urandom", O_RDONLY);
		if (fd >= 0) {
			ret = read(fd, td->rand_seeds, sizeof(td->rand_seeds));
			if (ret < 0)
				err = errno;
			close(fd);
		} else {
			err = errno;
		}
		// A partial read is refused as well, since the seeds behind it would not have been filled.
		if (ret != (ssize_t) sizeof(td->rand_seeds)) {
			zub_job_error(td, err, "setup_random_seeds", nullptr, "init", __LINE__);
			return 1;
		}
	}

	dprint(FD_RANDOM, "ZUB_RAND_NR_OFFS=%d\n", ZUB_RAND_NR_OFFS);
	for (int i = 0; i < ZUB_RAND_NR_OFFS; i++)
		dprint(FD_RANDOM, "rand_seeds[%d]=%lu\n", i, (unsigned long) td->rand_seeds[i]);

	// Must follow the filling of rand_seeds, because the states are started from that array.
	td_fill_rand_seeds(td);
	return 0;
}

// Prepares only the generator that the job's file_service_type draws from; service types without a
// case here get no random state.
void init_file_choice(struct thread_data *td, bool use64)
{
	const struct thread_options *o = &td->o;
	uint64_t seed = td->rand_seeds[ZUB_RAND_FILE_OFF];
	// Each file gets 2^ZUB_FSERVICE_SHIFT ranges of the distribution, so a draw can be mapped back
	// to a file by shifting. The cast comes first so that the shift is done in 64 bits.
	uint64_t nranges = (uint64_t) o->nr_files << ZUB_FSERVICE_SHIFT;

	switch (o->file_service_type) {
	case ZUB_FSERVICE_RANDOM:
		init_rand_seed(&td->next_file_state, seed, use64);
		break;
	case ZUB_FSERVICE_ZIPF:
		zipf_init(&td->next_file_zipf, nranges, td->zipf_theta, td->random_center,
			  (unsigned int) seed);
		zipf_disable_hash(&td->next_file_zipf);
		break;
	case ZUB_FSERVICE_PARETO:
		pareto_init(&td->next_file_zipf, nranges, td->pareto_h, td->random_center,
			    (unsigned int) seed);
		zipf_disable_hash(&td->next_file_zipf);
		break;
	case ZUB_FSERVICE_GAUSS:
		gauss_init(&td->next_file_gauss, nranges, td->gauss_dev, td->random_center,
			   (unsigned int) seed);
		gauss_disable_hash(&td->next_file_gauss);
		break;
	}
}

/* Copy jobs made from the same names as their parent build their own. */
void drop_files_from_name(struct thread_data *td)
{
	free_job_files(td);
	free(td->o.filename);
	// Cleared as well as freed: add_job generates names for the copy only when filename is null
	// and the job has no files yet.
	td->o.filename = nullptr;
}

// Builds the file list of a job that was given none. Only -ENOMEM from add_file counts as failure
// and returns 1. Without a filename_format, job "a" with nrfiles=2 gets "a.0.0" and "a.0.1", and
// its copy number 3 gets "a.3.0" and "a.3.1".
int add_files_from_name(struct thread_data *td, const char *jobname, int job_add_num)
{
	const struct thread_options *o = &td->o;
	char fname[FILENAME_FORMAT_MAX];

	/* a device, directory or link named like the job is the job's target */
	if (o->nr_files == 1 && exists_and_not_regfile(jobname))
		return add_file(td, jobname, job_add_num, 0) == -ENOMEM;
	for (unsigned int i = 0; i < o->nr_files; i++) {
		make_filename(fname, sizeof(fname), o->filename_format, jobname, job_add_num,
			      (int) i);
		if (add_file(td, fname, job_add_num, 0) == -ENOMEM) {
			log_err("zub: %s: no room for nrfiles=%u files\n", jobname, o->nr_files);
			return 1;
		}
	}
	return 0;
}

// Accepts wait_for only if it names exactly one other job. The search covers the jobs registered
// when this runs, so the awaited job has to be defined before the one that waits. Returns 1 for an
// unknown, ambiguous or own name.
int check_wait_for(struct thread_data *td, const char *jobname)
{
	const char *wait_for = td->o.wait_for;
	const char *name = job_name(td, jobname);
	struct thread_data *t;
	int found = 0;

	if (!wait_for || !*wait_for)
		return 0;
	if (name && !strcmp(wait_for, name)) {
		log_err("%s: a job cannot wait for itself (wait_for=%s).\n", name, wait_for);
		return 1;
	}
	// numjobs copies are skipped because they carry their parent's name: an awaited job with
	// numjobs=4 must count once, not as four duplicates.
	for_each_td(t) {
		if (t == td || t->subjob_number || !t->o.name)
			continue;
		if (!strcmp(t->o.name, wait_for))
			found++;
	}
	if (!found) {
		log_err("%s: waitee job %s unknown.\n", name, wait_for);
		return 1;
	}
	if (found > 1) {
		log_err("%s: multiple waitees %s found,\n"
			"please avoid duplicates when using wait_for option.\n", name, wait_for);
		return 1;
	}
	return 0;
}

// Assigns the group number. For jobs A, B with stonewall, and C, A gets group 0, B moves on to
// group 1 and C joins it. A stonewall on the very first job changes nothing, as group 0 is still
// empty.
int setup_group(struct thread_data *td, const char *jobname)
{
	const struct thread_options *o = &td->o;
	struct thread_data *t;

	if (o->stonewall || o->new_group) {
		if (prev_group_jobs) {
			// Stops before the signed counter could overflow.
			if (groupid == INT_MAX - 1) {
				log_err("zub: too many groups defined\n");
				return 1;
			}
			groupid++;
			prev_group_jobs = 0;
		}
		td->groupid = groupid;
		prev_group_jobs = 1;
		return 0;
	}

	td->groupid = groupid;
	prev_group_jobs++;
	// The comparison below matters only when results are merged per group, so a lone member or a
	// job without group reporting or statistics skips it.
	if (!o->group_reporting || prev_group_jobs <= 1 || !o->stats)
		return 0;
	/* one report per group cannot mix total-latency percentiles in and out */
	for_each_td(t) {
		if (t == td || t->groupid != td->groupid)
			continue;
		if (t->o.lat_percentiles != o->lat_percentiles) {
			log_err("zub: lat_percentiles in job: %s differs from group\n",
				job_name(td, jobname));
			return 1;
		}
	}
	return 0;
}

// Turns both ways of giving a rate into bytes per second in rate_bps. It needs min_bs filled in,
// and relies on check_rates having refused a mix of rate and rate_iops, so it must run after
// fixup_options.
int setup_rate(struct thread_data *td)
{
	const struct thread_options *o = &td->o;

	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		if (o->rate[d]) {
			td->rate_bps[d] = o->rate[d];
		} else if (o->rate_iops[d]) {
			// 100 I/Os per second with a minimum block of 4096 bytes become 409600 bytes per
			// second. The minimum size is used, so larger blocks lead to fewer I/Os than the
			// number given.
			td->rate_bps[d] = (uint64_t) o->rate_iops[d] * o->min_bs[d];
			if (!td->rate_bps[d]) {
				log_err("rate lower than supported\n");
				return 1;
			}
		} else {
			td->rate_bps[d] = 0;
			continue;
		}
		/* A Poisson process of 0 I/Os per second has no mean gap to draw from. */
		if (o->rate_process == RATE_PROCESS_POISSON && td->rate_bps[d] < o->min_bs[d]) {
			log_err("zub: rate_process=poisson needs a rate of at least one I/O per "
				"second\n");
			return 1;
		}
		td->rate_next_io_time[d] = 0;
		td->rate_io_issue_bytes[d] = 0;
		td->last_usec[d] = 0;
	}
	// A direction without a rate is skipped in the loop, so a Poisson job with no rate at all is
	// only caught here.
	if (o->rate_process == RATE_PROCESS_POISSON && !any_nonzero(td->rate_bps)) {
		log_err("zub: rate_process=poisson needs a rate\n");
		return 1;
	}
	return 0;
}

// Prefix "p", kind "bw" and thread number 3 give "p_bw.3.log" with per_job and "p_bw.log" without.
// In the second form, jobs with the same prefix arrive at the same name.
void gen_log_name(char *buf, size_t size, const char *prefix, const char *kind,
		  unsigned int thread_number, const char *suffix, bool per_job)
{
	if (per_job)
		snprintf(buf, size, "%s_%s.%u.%s", prefix, kind, thread_number, suffix);
	else
		snprintf(buf, size, "%s_%s.%s", prefix, kind, suffix);
}

// An empty file name counts as not given, so the log is then named after the job.
const char *log_prefix(const char *file, const char *jobname)
{
	return file && *file ? file : jobname;
}

// Creates the logs the job asked for. One parameter record is reused from log to log, so each
// block has to set again whatever an earlier block may have changed. Returns 1 only for an
// unusable log_issue_time request.
int setup_logs(struct thread_data *td, const char *jobname)
{
	struct thread_options *o = &td->o;
	const char *suffix = o->log_gz_store ? "log.fz" : "log";
	char name[LOG_NAME_MAX];
	struct log_params p = {
		.td = td,
		.avg_msec = o->log_avg_msec,
		.hist_msec = o->log_hist_msec,
		.hist_coarseness = (int) o->log_hist_coarseness,
		.log_type = IO_LOG_TYPE_LAT,
		.log_offset = (int) o->log_offset,
		.log_prio = (int) o->log_prio,
		.log_issue_time = (int) o->log_issue_time,
		.log_gz = (int) o->log_gz,
		.log_gz_store = (int) o->log_gz_store,
		.log_compress = 0,
	};

	/* the issue time is only written as a column after the offset */
	if (o->log_issue_time && (!o->write_lat_log || !o->log_offset)) {
		log_err("zub: log_issue_time option requires write_lat_log and log_offset options\n");
		return 1;
	}

	if (o->write_lat_log) {
		const char *pre = log_prefix(o->lat_log_file, jobname);

		if (!o->disable_lat) {
			gen_log_name(name, sizeof(name), pre, "lat", td->thread_number, suffix,
				     o->per_job_logs);
			setup_log(&td->lat_log, &p, name);
		}
		if (!o->disable_slat) {
			gen_log_name(name, sizeof(name), pre, "slat", td->thread_number, suffix,
				     o->per_job_logs);
			setup_log(&td->slat_log, &p, name);
		}
		if (!o->disable_clat) {
			gen_log_name(name, sizeof(name), pre, "clat", td->thread_number, suffix,
				     o->per_job_logs);
			setup_log(&td->clat_log, &p, name);
		}
	}

	if (o->write_hist_log) {
		// Works on a copy, so that switching compression off here does not also switch it off for
		// the bandwidth and IOPS logs below.
		struct log_params hp = p;

		/* its samples point at histogram snapshots in memory: never compressed */
		hp.log_type = IO_LOG_TYPE_HIST;
		hp.log_gz = 0;
		hp.log_gz_store = 0;
		if (o->log_gz || o->log_gz_store)
			log_err("zub: %s: the histogram log is written as text, "
				"log_compression and log_store_compressed do not apply to it\n",
				jobname);
		// The ending is fixed to "log" instead of the shared suffix, because this log stays text
		// even when the others are stored compressed.
		gen_log_name(name, sizeof(name), log_prefix(o->hist_log_file, jobname), "clat_hist",
			     td->thread_number, "log", o->per_job_logs);
		setup_log(&td->clat_hist_log, &hp, name);
	}

	if (o->write_bw_log) {
		p.log_type = IO_LOG_TYPE_BW;
		p.avg_msec = o->log_avg_msec;
		// The shorter window wins: log_avg_msec=1000 with bw_avg_time=500 logs every 500 ms. A
		// log_avg_msec of 0 stays 0. When bw_avg_time was not set it takes over the log's window,
		// so the two agree.
		if (zub_option_is_set(o, bw_avg_time))
			p.avg_msec = std::min(o->log_avg_msec, o->bw_avg_time);
		else
			o->bw_avg_time = (uint32_t) p.avg_msec;
		gen_log_name(name, sizeof(name), log_prefix(o->bw_log_file, jobname), "bw",
			     td->thread_number, suffix, o->per_job_logs);
		setup_log(&td->bw_log, &p, name);
	}

	if (o->write_iops_log) {
		p.log_type = IO_LOG_TYPE_IOPS;
		// Started afresh from the option, since the bandwidth block may have lowered p.avg_msec to
		// its own window.
		p.avg_msec = o->log_avg_msec;
		if (zub_option_is_set(o, iops_avg_time))
			p.avg_msec = std::min(o->log_avg_msec, o->iops_avg_time);
		else
			o->iops_avg_time = (uint32_t) p.avg_msec;
		gen_log_name(name, sizeof(name), log_prefix(o->iops_log_file, jobname), "iops",
			     td->thread_number, suffix, o->per_job_logs);
		setup_log(&td->iops_log, &p, name);
	}
	return 0;
}

std::string bs_text(uint64_t bs, const struct thread_options *o)
{
	// Units are binary when kb_base is a power of two: 1024 & 1023 is 0, while 1000 & 999 is 992.
	// Zero would pass the bit test too and is therefore excluded first.
	bool pow2 = o->kb_base && !(o->kb_base & (o->kb_base - 1));
	char *s = num2str(bs, (int) o->sig_figs, 1, pow2, N2S_BYTE);
	// num2str hands over a heap string, which may be null; it is copied here so that callers have
	// nothing to free.
	std::string ret = s ? s : "";

	free(s);
	return ret;
}

void show_job_summary(struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	// The cast makes a negative value large, so one comparison guards both ends of the table.
	// Values outside it and unnamed combinations are printed as an empty string.
	const char *rw = (unsigned int) o->td_ddir < ZUB_ARRAY_SIZE(ddir_names) ?
			 ddir_names[o->td_ddir] : nullptr;
	std::string r_min = bs_text(o->min_bs[DDIR_READ], o);
	std::string r_max = bs_text(o->max_bs[DDIR_READ], o);
	std::string w_min = bs_text(o->min_bs[DDIR_WRITE], o);
	std::string w_max = bs_text(o->max_bs[DDIR_WRITE], o);

	if (o->bs_is_seq_rand) {
		log_info("%s: (g=%d): rw=%s, bs=(R) %s-%s, (W) %s-%s, bs_is_seq_rand, "
			 "ioengine=%s, iodepth=%u\n", o->name, (int) td->groupid, rw ? rw : "",
			 r_min.c_str(), r_max.c_str(), w_min.c_str(), w_max.c_str(),
			 td->io_ops->name, o->iodepth);
	} else {
		std::string t_min = bs_text(o->min_bs[DDIR_TRIM], o);
		std::string t_max = bs_text(o->max_bs[DDIR_TRIM], o);

		log_info("%s: (g=%d): rw=%s, bs=(R) %s-%s, (W) %s-%s, (T) %s-%s, "
			 "ioengine=%s, iodepth=%u\n", o->name, (int) td->groupid, rw ? rw : "",
			 r_min.c_str(), r_max.c_str(), w_min.c_str(), w_max.c_str(),
			 t_min.c_str(), t_max.c_str(), td->io_ops->name, o->iodepth);
	}
}

/* The reports read these from the statistics, which also travel to a client. */
void init_job_stats(struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	struct thread_stat *ts = &td->ts;

	ts->clat_percentiles = o->clat_percentiles;
	ts->lat_percentiles = o->lat_percentiles;
	ts->slat_percentiles = o->slat_percentiles;
	ts->percentile_precision = o->percentile_precision;
	// The copy below takes its length from the destination, so differing array sizes would read
	// past the source or leave part of the list behind.
	static_assert(sizeof(ts->percentile_list) == sizeof(o->percentile_list));
	memcpy(ts->percentile_list, o->percentile_list, sizeof(ts->percentile_list));
	ts->sig_figs = o->sig_figs;
	init_thread_stat_min_vals(ts);
}

// Records are numbered from 0, so the newest is thread_number - 1. Null means that no job is
// registered.
struct thread_data *last_job(void)
{
	return thread_number ? tnumber_to_td(thread_number - 1) : nullptr;
}

/* Gives back one record that is the most recent one. */
void release_job(struct thread_data *td)
{
	// The semaphore is removed while the record still holds the pointer to it. A copy must have
	// dropped its parent's pointer before it gets here, or the parent's semaphore would be
	// removed.
	if (td->sem) {
		zub_sem_remove(td->sem);
		td->sem = nullptr;
	}
	put_job(td);
}

/*
 * Gives back td and every record created after it (its accepted numjobs
 * copies), newest first: records can only be released from the end, and
 * none in the middle may be cleared while later ones stay counted.
 */
void give_back_job(struct thread_data *td)
{
	struct thread_data *t;
	// The release loop below stops when it meets td. If td were not registered it would never meet
	// it and would release every other job, so the list is searched first.
	bool listed = false;

	for_each_td(t) {
		if (t == td) {
			listed = true;
			break;
		}
	}
	if (listed) {
		while ((t = last_job()) && t != td)
			release_job(t);
	}
	release_job(td);
}

} /* namespace */

// Expands the keywords of format into buf, which always ends in a null unless size is 0.
// "$jobname.$jobnum.$filenum" with "a", 1 and 0 gives "a.1.0", the same as a null or empty format.
// Text that does not fit is cut and reported, and the cut name is still returned.
char *make_filename(char *buf, size_t size, const char *format, const char *jobname,
		    int jobnum, int filenum)
{
	char fmt[FILENAME_FORMAT_MAX + 1];
	// Keeps one byte back for the terminating null.
	const size_t limit = size ? size - 1 : 0;
	size_t len = 0;

	if (!size)
		return buf;
	buf[0] = '\0';
	if (!format || !*format) {
		snprintf(buf, size, "%s.%d.%d", jobname, jobnum, filenum);
		return buf;
	}
	snprintf(fmt, sizeof(fmt), "%s", format);

	/* one pass: text a keyword expands to is never searched for keywords */
	for (const char *p = fmt; *p; ) {
		const struct fpre_keyword *k = fpre_match(p);
		char num[32];
		const char *val;
		size_t vlen;

		if (k) {
			val = fpre_value(k->key, jobname, jobnum, filenum, num, sizeof(num));
			vlen = strlen(val);
			p += k->strlen;
		} else {
			// Anything that starts no keyword is copied one character at a time, so an unknown "$"
			// word ends up in the name as written.
			val = p;
			vlen = 1;
			p++;
		}
		// len never exceeds limit, so the subtraction cannot wrap. With size 8, limit is 7; at len
		// 5 a value of 3 bytes does not fit, 2 bytes are copied and the loop ends with len at 7.
		if (vlen > limit - len) {
			memcpy(buf + len, val, limit - len);
			len = limit;
			log_err("zub: truncated filename\n");
			break;
		}
		memcpy(buf + len, val, vlen);
		len += vlen;
	}
	buf[len] = '\0';
	return buf;
}

// Restarts the offset sequence alone and leaves the job's other random states where they are. The
// same seed brings back the same sequence of draws.
void init_rand_offset_seed(struct thread_data *td)
{
	bool use64 = td->o.random_generator == ZUB_RAND_GEN_TAUSWORTHE64;

	init_rand_seed(&td->offset_state, td->rand_seeds[ZUB_RAND_BLOCK_OFF], use64);
}

// Starts the job's random states from td->rand_seeds without changing that array, so a further
// call rewinds them to the same sequences. States passed a literal false do not follow the
// random_generator option.
void td_fill_rand_seeds(struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	const uint64_t *s = td->rand_seeds;
	bool use64 = o->random_generator == ZUB_RAND_GEN_TAUSWORTHE64;
	// With verification, writes share the seed of the read sizes; otherwise they have one of their
	// own. A trimwrite job also uses this seed for trims, so that trims and writes draw matching
	// sizes.
	uint64_t write_bs_seed =
		o->verify != VERIFY_NONE ? s[ZUB_RAND_BS_OFF] : s[ZUB_RAND_BS1_OFF];

	init_rand_seed(&td->bsrange_state[DDIR_READ], s[ZUB_RAND_BS_OFF], use64);
	/* verified writes must draw the sizes that the read-back will draw */
	init_rand_seed(&td->bsrange_state[DDIR_WRITE], write_bs_seed, use64);
	init_rand_seed(&td->bsrange_state[DDIR_TRIM],
		       td_trimwrite(o) ? write_bs_seed : s[ZUB_RAND_BS2_OFF], use64);
	init_rand_seed(&td->verify_state, s[ZUB_RAND_VER_OFF], use64);
	init_rand_seed(&td->rwmix_state, s[ZUB_RAND_MIX_OFF], false);
	init_file_choice(td, use64);
	init_rand_seed(&td->file_size_state, s[ZUB_RAND_FILE_SIZE_OFF], use64);
	init_rand_seed(&td->trim_state, s[ZUB_RAND_TRIM_OFF], false);
	init_rand_seed(&td->delay_state, s[ZUB_RAND_START_DELAY], use64);
	init_rand_seed(&td->poisson_state[DDIR_READ], s[ZUB_RAND_POISSON_OFF], false);
	init_rand_seed(&td->poisson_state[DDIR_WRITE], s[ZUB_RAND_POISSON2_OFF], false);
	init_rand_seed(&td->poisson_state[DDIR_TRIM], s[ZUB_RAND_POISSON3_OFF], false);
	init_rand_seed(&td->dedupe_state, s[ZUB_DEDUPE_OFF], false);
	init_rand_seed(&td->zone_state, s[ZUB_RAND_ZONE_OFF], false);
	init_rand_seed(&td->prio_state, s[ZUB_RAND_PRIO_CMDS], false);
	init_rand_seed(&td->dedupe_working_set_index_state, s[ZUB_RAND_DEDUPE_WORKING_SET_IX],
		       use64);
	init_rand_offset_seed(td);
	for (int d = 0; d < DDIR_RWDIR_CNT; d++)
		init_rand_seed(&td->seq_rand_state[d], s[ZUB_RAND_SEQ_RAND_READ_OFF], false);
	init_rand_seed(&td->buf_state, s[ZUB_RAND_BUF_OFF], use64);
	// Must follow the seeding of buf_state, as it records that starting point.
	td->buf_state_prev = td->buf_state;
	init_rand_seed(&td->fdp_state, s[ZUB_RAND_FDP_OFF], false);
	init_rand_seed(&td->pcrandom_state, s[ZUB_RAND_PCRANDOM_OFF], false);
}

// Attaches the engine named by the ioengine option and gives the job its own record of engine
// options. It may be called again: with the same name it does nothing, with another it switches
// engines. Returns 1 on failure.
int ioengine_load(struct thread_data *td)
{
	struct ioengine_ops *ops = nullptr;
	struct zub_option *options;

	if (!td->o.ioengine) {
		log_err("zub: internal fault, no IO engine specified\n");
		return 1;
	}

	if (td->io_ops) {
		void *dlhandle;

		if (!strcmp(td->io_ops->name, td->o.ioengine))
			return 0;

		/* a shared object's file name and engine name may differ */
		dlhandle = td->io_ops->dlhandle;
		// The new engine is loaded before the old one is freed, so a failed load returns without
		// having released the old one.
		ops = load_ioengine(td);
		if (!ops) {
			log_err("zub: failed to load engine\n");
			return 1;
		}
		if (ops == td->io_ops && dlhandle == ops->dlhandle) {
			/* the object was opened once more: the job keeps one reference */
			if (dlhandle)
				dlclose(dlhandle);
			return 0;
		}
		free_ioengine(td);
	}

	if (!ops)
		ops = load_ioengine(td);
	if (!ops) {
		log_err("zub: failed to load engine\n");
		return 1;
	}
	td->io_ops = ops;

	options = ops->options;
	if (ops->option_struct_size && options) {
		// The option values come from the job's existing record if there is one, else from
		// def_thread when its engine uses the same option table, and otherwise from the table's
		// defaults.
		const void *src = td->eo;
		void *eo;

		options_init(options);
		if (!src && td != &def_thread && def_thread.eo && def_thread.io_ops &&
		    def_thread.io_ops->options == options)
			src = def_thread.eo;
		eo = calloc(1, (size_t) ops->option_struct_size);
		if (!eo) {
			log_err("zub: failed to load engine\n");
			free_ioengine(td);
			return 1;
		}
		if (src) {
			// A plain copy would leave both records pointing at the same strings, so
			// options_mem_dupe follows to give the new record its own.
			memcpy(eo, src, (size_t) ops->option_struct_size);
			options_mem_dupe(options, eo);
		} else {
			fill_default_options(eo, options);
		}
		// An engine's option record must begin with a pointer to struct thread_data, because the
		// next statement stores the job through the start of the record.
		td->eo = eo;
		*(struct thread_data **) td->eo = td;
	}

	/* the record is shared, so later jobs of this engine inherit the flag */
	if (td->o.odirect)
		ops->flags |= ZUB_RAWIO;
	// Comes after the change to ops->flags, so that the job's own flags take in ZUB_RAWIO too.
	td_set_ioengine_flags(td);
	return 0;
}

/*
 * The fix-ups and checks of a job's options, one function per concern. Each
 * answers a result word: 1 fails the job, warning() fails it only with
 * --warnings-fatal. fixup_options runs them all, in an order that decides
 * the order of the messages and which derived value a later step sees.
 */
namespace {

// The result for a problem that was reported but can be lived with. Callers OR it into their
// result, so it never hides an error found earlier.
int warning(void)
{
	return warnings_fatal ? 1 : 0;
}

const char *engine_name(const struct thread_data *td)
{
	return td->io_ops ? td->io_ops->name : td->o.ioengine;
}

/* --readonly refuses writers, and several trim ranges need a job and an engine that can. */
int check_directions(struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	int ret = 0;

	// add_job works out trim_verify before it calls fixup_options, so that this test can rely on
	// it.
	if (read_only && (td_write(o) || td_trim(o) || td->trim_verify)) {
		log_err("zub: trim and write operations are not allowed with the --readonly parameter.\n");
		ret |= 1;
	}
	if (td_trimwrite(o) && o->num_range > 1) {
		log_err("zub: trimwrite cannot be used with multiple ranges.\n");
		ret |= 1;
	}
	if (td_trim(o) && o->num_range > 1 && !td_ioengine_flagged(td, ZUB_MULTI_RANGE_TRIM)) {
		log_err("zub: can't use multiple ranges with IO engine %s\n", engine_name(td));
		ret |= 1;
	}
	return ret;
}

int fixup_iologs(struct thread_options *o)
{
	if (o->write_iolog_file && o->read_iolog_file) {
		log_err("zub: read iolog overrides write_iolog\n");
		free(o->write_iolog_file);
		// Cleared after the free, so that later steps see a job that only replays.
		o->write_iolog_file = nullptr;
		return warning();
	}
	return 0;
}

// Settles the zone mode first and checks it afterwards. A zonesize alone selects strided mode,
// with zone_range defaulting to the zone size, while the same zonesize next to an explicit
// zonemode=none is an error.
int fixup_zones(struct thread_options *o)
{
	int ret = 0;

	/* the shown default is "none", so only the user's own choice counts */
	if (o->zone_mode == ZONE_MODE_NOT_SPECIFIED ||
	    (o->zone_mode == ZONE_MODE_NONE && !zub_option_is_set(o, zone_mode)))
		o->zone_mode = o->zone_size ? ZONE_MODE_STRIDED : ZONE_MODE_NONE;
	if (o->zone_mode == ZONE_MODE_NONE && o->zone_size) {
		log_err("zub: --zonemode=none and --zonesize are not compatible.\n");
		ret |= 1;
	}
	if (o->zone_mode == ZONE_MODE_ZBD && !o->create_serialize) {
		log_err("zub: --zonemode=zbd and --create_serialize=0 are not compatible.\n");
		ret |= 1;
	}
	if (o->zone_mode == ZONE_MODE_ZBD && o->write_zone_remainder) {
		// An explicit norandommap=0 is a contradiction and fails, whereas an unset option is
		// switched on for the user.
		if (zub_option_is_set(o, norandommap)) {
			if (!o->norandommap) {
				log_err("zub: write_zone_remainder=1 requires norandommap=1\n");
				ret |= 1;
			}
		} else {
			dprint(FD_ZBD, "zub: override norandommap=1 for write_zone_remainder=1\n");
			o->norandommap = 1;
		}
	}
	if (o->zone_mode == ZONE_MODE_STRIDED && !o->zone_size) {
		log_err("zub: --zonesize must be specified when using --zonemode=strided.\n");
		ret |= 1;
	} else if (o->zone_mode == ZONE_MODE_STRIDED) {
		if (o->open_files > 1)
			o->zone_mode = ZONE_MODE_NONE;
		else if (!o->zone_range)
			o->zone_range = o->zone_size;
	}
	return ret;
}

int fixup_pcrandom(struct thread_options *o)
{
	int ret = 0;

	if (!o->pcrandom)
		return 0;
	// Every bit of TD_DDIR_RANDWRITE has to be present, but further directions may be too, so a
	// random mix of reads and writes also passes.
	if ((o->td_ddir & TD_DDIR_RANDWRITE) != TD_DDIR_RANDWRITE) {
		log_err("zub: pcrandom requires random write, random_generator=lfsr, norandommap=1\n");
		return 1;
	}
	// For each setting pcrandom depends on, a contradicting choice by the user fails the job and a
	// missing one is filled in with a notice.
	if (zub_option_is_set(o, random_generator)) {
		if (o->random_generator != ZUB_RAND_GEN_LFSR) {
			log_err("zub: pcrandom requires random_generator=lfsr\n");
			ret |= 1;
		}
	} else {
		log_info("zub: pcrandom sets random_generator=lfsr\n");
		o->random_generator = ZUB_RAND_GEN_LFSR;
	}
	if (zub_option_is_set(o, norandommap)) {
		if (!o->norandommap) {
			log_err("zub: pcrandom requires norandommap=1\n");
			ret |= 1;
		}
	} else {
		log_info("zub: pcrandom sets norandommap=1\n");
		o->norandommap = 1;
	}
	return ret;
}

/* Sizes and alignment of units per direction. */
int fixup_block_sizes(struct thread_options *o)
{
	// A zero bound means not given and takes the plain block size: bs=4096 with only a maximum of
	// 65536 gives the range 4096 to 65536.
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		if (!o->min_bs[d])
			o->min_bs[d] = o->bs[d];
		if (!o->max_bs[d])
			o->max_bs[d] = o->bs[d];
	}
	// The smallest size over all three directions, including those the job does not use;
	// check_size compares the job's size with it.
	o->rw_min_bs = std::min(o->min_bs[DDIR_READ],
				std::min(o->min_bs[DDIR_WRITE], o->min_bs[DDIR_TRIM]));

	// Sequential jobs are always aligned to their minimum block size, so after this loop only a
	// random job with its own blockalign can differ from it.
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		if (!td_random(o) || !o->ba[d])
			o->ba[d] = o->min_bs[d];
	}
	if (!o->norandommap && (o->ba[DDIR_READ] != o->min_bs[DDIR_READ] ||
				o->ba[DDIR_WRITE] != o->min_bs[DDIR_WRITE] ||
				o->ba[DDIR_TRIM] != o->min_bs[DDIR_TRIM])) {
		log_err("zub: Any use of blockalign= turns off randommap\n");
		o->norandommap = 1;
		return warning();
	}
	return 0;
}

void fixup_start_delay(struct thread_data *td)
{
	struct thread_options *o = &td->o;

	if (!o->start_delay_high)
		return;
	// The low bound is kept apart because start_delay is overwritten by the draw. With a range of
	// 5 to 10, a parent may draw 8, and a copy made from it must again draw from 5 to 10, not from
	// 8 to 10.
	if (!o->start_delay_orig)
		o->start_delay_orig = o->start_delay;
	/* a reversed range has no width: the low bound stands */
	if (o->start_delay_high >= o->start_delay_orig)
		o->start_delay = rand_between(&td->delay_state, o->start_delay_orig,
					      o->start_delay_high);
	else
		o->start_delay = o->start_delay_orig;
}

/* What variable or unaligned block sizes cost other features. */
int check_block_size_use(struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	int ret = 0;

	// Needs the minimum and maximum sizes that fixup_block_sizes has filled in by now.
	if (o->norandommap && o->verify != VERIFY_NONE && !fixed_block_size(o)) {
		log_err("zub: norandommap given for variable block sizes, verify limited\n");
		ret |= warning();
	}
	if (o->bs_unaligned && (o->odirect || td_ioengine_flagged(td, ZUB_RAWIO)))
		log_err("zub: bs_unaligned may not work with raw io\n");
	return ret;
}

// Zero or too large values fall back to the full depth: with iodepth=32, a low mark of 0 and a
// batch of 64 both become 32. The completion maximum is raised to the minimum if it lies below it.
void fixup_depths(struct thread_options *o)
{
	if (!o->iodepth_low || o->iodepth_low > o->iodepth)
		o->iodepth_low = o->iodepth;
	if (!o->iodepth_batch || o->iodepth_batch > o->iodepth)
		o->iodepth_batch = o->iodepth;
	if (o->iodepth_batch_complete_max < o->iodepth_batch_complete_min)
		o->iodepth_batch_complete_max = o->iodepth_batch_complete_min;

	/* overlaps can only happen with units of a writer in flight together */
	if (o->serialize_overlap && !o->read_iolog_file &&
	    !((td_write(o) || td_trim(o)) && o->iodepth > 1) &&
	    o->io_submit_mode != IO_MODE_OFFLOAD)
		o->serialize_overlap = 0;
}

void fixup_file_counts(struct thread_data *td)
{
	struct thread_options *o = &td->o;

	// Goes by the files actually added, which can be fewer than nrfiles. This has to come first,
	// because open_files is limited by the result, and an open_files of 0 means all of them.
	if (o->nr_files > td->files_index)
		o->nr_files = td->files_index;
	if (!o->open_files || o->open_files > o->nr_files)
		o->open_files = o->nr_files;
}

int check_rates(const struct thread_options *o)
{
	int ret = 0;

	// The two kinds exclude each other across directions as well: a byte rate for reads next to an
	// I/O rate for writes is refused.
	if ((any_nonzero(o->rate) && any_nonzero(o->rate_iops)) ||
	    (any_nonzero(o->ratemin) && any_nonzero(o->rate_iops_min))) {
		log_err("zub: rate and rate_iops are mutually exclusive\n");
		ret |= 1;
	}
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		if ((o->rate[d] && o->rate[d] < o->ratemin[d]) ||
		    (o->rate_iops[d] && o->rate_iops[d] < o->rate_iops_min[d])) {
			log_err("zub: minimum rate exceeds rate, ddir %d\n", d);
			ret |= 1;
		}
	}
	return ret;
}

/* How long the job runs: a time-based job needs a time, fill_device no size. */
int fixup_run_length(struct thread_options *o)
{
	int ret = 0;

	if (o->time_based && !o->timeout) {
		log_err("zub: time_based requires a runtime/timeout setting\n");
		o->time_based = 0;
		ret |= warning();
	}
	// With no size given the device sets the end, so the size becomes a limit that is never
	// reached.
	if (o->fill_device && !o->size)
		o->size = UINT64_MAX;
	return ret;
}

// Brings the verify settings in line with the block sizes, the engine and the way blocks are
// written. It needs the final block sizes, so it runs after fixup_block_sizes.
int fixup_verify(struct thread_data *td)
{
	struct thread_options *o = &td->o;
	int ret = 0;

	if (o->verify == VERIFY_NONE)
		return 0;

	// The copies keep to separate files only if the name contains all three keywords. The search
	// ignores case, as fpre_match does. Copies have numjobs set to 1, so the message appears once
	// for the parent.
	if (td_write(o) && o->do_verify && o->numjobs > 1 &&
	    (o->filename || !o->unique_filename || !o->filename_format ||
	     !strcasestr(o->filename_format, "$jobname") ||
	     !strcasestr(o->filename_format, "$jobnum") ||
	     !strcasestr(o->filename_format, "$filenum"))) {
		log_info("zub: multiple writers may overwrite blocks that belong to other jobs. This can cause verification failures.\n");
		ret |= warning();
	}
	if (td_write(o) && o->do_verify && o->timeout && o->time_based && !td_read(o) &&
	    !o->verify_backlog) {
		log_info("zub: verification read phase will never start because write phase uses all of runtime\n");
		ret |= warning();
	}

	if (!zub_option_is_set(o, refill_buffers))
		o->refill_buffers = 1;

	// The interval ends up dividing both the smallest and the largest write. For writes of 4096 to
	// 6144 bytes without an interval it starts as 4096; 6144 % 4096 leaves 2048, so the greatest
	// common divisor, 2048, is used instead.
	if (o->max_bs[DDIR_WRITE] != o->min_bs[DDIR_WRITE] && !o->verify_interval)
		o->verify_interval = (uint32_t) o->min_bs[DDIR_WRITE];
	if (o->verify_interval > o->min_bs[DDIR_WRITE])
		o->verify_interval = (uint32_t) o->min_bs[DDIR_WRITE];
	else if (td_read(o) && o->verify_interval > o->min_bs[DDIR_READ])
		o->verify_interval = (uint32_t) o->min_bs[DDIR_READ];
	// The zero test has to come first, as the remainders would otherwise divide by zero.
	if (!o->verify_interval || o->min_bs[DDIR_WRITE] % o->verify_interval ||
	    o->max_bs[DDIR_WRITE] % o->verify_interval)
		o->verify_interval = gcd32((uint32_t) o->min_bs[DDIR_WRITE],
					   (uint32_t) o->max_bs[DDIR_WRITE]);

	if (o->verify_only) {
		if (!zub_option_is_set(o, verify_write_sequence))
			o->verify_write_sequence = 0;
		if (!zub_option_is_set(o, verify_header_seed))
			o->verify_header_seed = 0;
	}
	/* units may complete out of order, so write order cannot be checked */
	if (o->norandommap && !td_ioengine_flagged(td, ZUB_SYNCIO) && o->iodepth > 1 &&
	    !zub_option_is_set(o, verify_write_sequence))
		o->verify_write_sequence = 0;

	/* the header and record lie wholly inside each increment, with data behind */
	if (o->verify != VERIFY_NULL) {
		const uint64_t hsize = verify_hdr_size(o->verify);
		const uint64_t bs = o->min_bs[td_write(o) ? DDIR_WRITE : DDIR_READ];
		uint64_t increment = o->verify_interval;

		// Unaligned sizes, a missing interval or one larger than the block all mean one header for
		// the whole block.
		if (o->bs_unaligned || !increment || increment > bs)
			increment = bs;
		// Equality fails as well: with an increment of 512 bytes the header may take at most 511,
		// leaving at least one byte of data to check.
		if (hsize && increment <= hsize) {
			log_err("zub: %s: Blocksize too small: a header increment of %llu bytes "
				"holds no data behind the %llu bytes of header\n",
				o->name ? o->name : "", (unsigned long long)increment,
				(unsigned long long)hsize);
			ret |= 1;
		}
	}
	// Ending exactly at the interval is allowed: with an interval of 512 and an offset of 500, the
	// header may take 12 bytes. The sum is done in 64 bits so that a large offset cannot wrap.
	if ((uint64_t) o->verify_offset + verify_hdr_size(o->verify) > o->verify_interval) {
		log_err("zub: cannot offset verify header beyond the verify interval.\n");
		ret |= 1;
	}

	/* the header seed only matches when each block is written once, in order */
	if (!zub_option_is_set(o, verify_header_seed) &&
	    !(td_write(o) && !o->verify_backlog && o->zrf.f == 0.0 && !o->norandommap &&
	      !o->softrandommap && !o->ddir_seq_add && o->ddir_seq_nr <= 1 &&
	      o->io_size <= o->size))
		o->verify_header_seed = 0;
	return ret;
}

/* What the engine can do: atomic writes, seeking for pre-read, the unit of rates. */
int fixup_for_engine(struct thread_data *td)
{
	struct thread_options *o = &td->o;
	int ret = 0;

	if (o->oatomic && !td_ioengine_flagged(td, ZUB_ATOMICWRITES)) {
		log_err("zub: engine does not support atomic writes\n");
		o->oatomic = 0;
		ret |= 1;
	}
	if (!td_write(o))
		o->oatomic = 0;

	if (o->pre_read) {
		// Invalidating the cache would throw away the very pages that pre-reading has brought in.
		o->invalidate_cache = 0;
		if (td_ioengine_flagged(td, ZUB_PIPEIO)) {
			log_info("zub: cannot pre-read files with an IO engine that isn't seekable. Pre-read disabled.\n");
			ret |= warning();
		}
	}

	// A unit chosen by the user stays; otherwise engines that count in bits report bits per second
	// and the others bytes.
	if (!o->unit_base)
		o->unit_base = td_ioengine_flagged(td, ZUB_BIT_BASED) ? N2S_BITPERSEC :
									N2S_BYTEPERSEC;
	return ret;
}

/* Buffer contents and offsets that rule out the random map. */
void fixup_buffers_and_map(struct thread_data *td)
{
	struct thread_options *o = &td->o;

	// Fully compressible data is the same as zeroed buffers, so the percentage is dropped in
	// favour of that option.
	if (o->compress_percentage == 100) {
		o->zero_buffers = 1;
		o->compress_percentage = 0;
	} else if (o->compress_percentage && !zub_option_is_set(o, refill_buffers)) {
		// init_flags has already run by now, so the flag has to be set along with the option.
		o->refill_buffers = 1;
		td->flags |= TD_F_REFILL_BUFFERS;
	}

	// Uneven distributions return to popular blocks, which a map that hands out each block once
	// would prevent.
	if (o->random_distribution != ZUB_RAND_DIST_RANDOM)
		o->norandommap = 1;
}

int check_size(const struct thread_options *o)
{
	// A size of 0 means not given and passes. With a smallest block of 4096 bytes, a size of 2048
	// is refused, since not one unit would fit.
	if (o->size && o->size < o->rw_min_bs) {
		log_err("zub: size too small, must not be less than minimum block size: %llu < %llu\n",
			(unsigned long long) o->size, (unsigned long long) o->rw_min_bs);
		return 1;
	}
	return 0;
}

int check_file_append(struct thread_data *td)
{
	if (td->o.file_append && td_ioengine_flagged(td, ZUB_NOEXTEND)) {
		log_err("zub: can't append/extent with IO engine %s\n", engine_name(td));
		return 1;
	}
	return 0;
}

/* The time-of-day thread runs for the whole run once one job asks for it. */
void setup_gtod_cpu(const struct thread_options *o)
{
	if (zub_option_is_set(o, gtod_cpu)) {
		zub_gtod_init();
		zub_gtod_set_cpu(o->gtod_cpu);
		zub_gtod_offload = 1;
	}
}

int check_block_error_hist(const struct thread_options *o)
{
	if (o->block_error_hist && o->nr_files != 1) {
		log_err("zub: block error histogram only available with a single file per job, but %d files provided\n",
			(int) o->nr_files);
		return 1;
	}
	return 0;
}

/* Latencies not measured have no percentiles; limits are kept in nanoseconds. */
void fixup_latencies(struct thread_data *td)
{
	struct thread_options *o = &td->o;

	if (o->disable_lat)
		o->lat_percentiles = 0;
	if (o->disable_clat)
		o->clat_percentiles = 0;
	if (o->disable_slat)
		o->slat_percentiles = 0;

	/* copies are made from the converted record */
	if (!td->subjob_number) {
		// A limit given as 250 becomes 250000. Because the values are scaled in place, running
		// this twice on one record would multiply by a million, which is why copies, known by
		// their subjob_number, are left out.
		for (int d = 0; d < DDIR_RWDIR_CNT; d++)
			o->max_latency[d] *= 1000;
		o->latency_target *= 1000;
	}
}

int check_dedupe(const struct thread_options *o)
{
	if (!o->dedupe_percentage || o->dedupe_mode != DEDUPE_MODE_WORKING_SET)
		return 0;
	if (!zub_option_is_set(o, size)) {
		log_err("zub: pregenerated dedupe working set requires size to be set\n");
		return 1;
	}
	if (o->nr_files != 1) {
		log_err("zub: dedupe working set mode supported with single file per job, but %d files provided\n",
			(int) o->nr_files);
		return 1;
	}
	// The working set is itself unique data, so both shares have to fit in 100 percent: 60 and 40
	// pass, 60 and 50 do not.
	if ((uint64_t) o->dedupe_working_set_percentage + o->dedupe_percentage > 100) {
		log_err("zub: impossible to reach expected dedupe percentage %u since %u percentage of size is reserved to dedupe working set (those are unique pages)\n",
			o->dedupe_percentage, o->dedupe_working_set_percentage);
		return 1;
	}
	return 0;
}

int check_steady_state(const struct thread_options *o)
{
	// The interval has to match in every registered job, including those that give no steady-state
	// duration of their own.
	struct thread_data *t;
	int ret = 0;

	/* one helper thread checks every job at one interval */
	for_each_td(t) {
		if (t->o.ss_check_interval != o->ss_check_interval) {
			log_err("zub: conflicting ss_check_interval: %llu and %llu, must be globally equal\n",
				(unsigned long long) o->ss_check_interval,
				(unsigned long long) t->o.ss_check_interval);
			ret |= 1;
		}
	}
	if (o->ss_dur) {
		if (o->ss_check_interval < 1000000) {
			log_err("zub: ss_check_interval must be at least 1s\n");
			ret |= 1;
		}
		// The zero test protects the remainder from dividing by zero. With an interval of 1000000,
		// a duration of 3000000 passes, while 2500000 is no multiple and 1000000 covers just one
		// interval.
		if (!o->ss_check_interval || o->ss_dur % o->ss_check_interval ||
		    o->ss_dur <= o->ss_check_interval) {
			log_err("zub: ss_duration %lluus must be multiple of ss_check_interval %lluus\n",
				(unsigned long long) o->ss_dur,
				(unsigned long long) o->ss_check_interval);
			ret |= 1;
		}
	}
	return ret;
}

/* Non-zero when fdp=1 contradicts the placement the user chose. */
int fixup_data_placement(struct thread_options *o)
{
	if (!o->fdp)
		return 0;
	if (zub_option_is_set(o, dp_type) &&
	    (o->dp_type == ZUB_DP_NONE || o->dp_type == ZUB_DP_STREAMS)) {
		log_err("zub: fdp=1 is not compatible with dataplacement={streams, none}\n");
		return 1;
	}
	// Reached when no placement was set or the user's choice does not conflict; fdp=1 then decides
	// the type.
	o->dp_type = ZUB_DP_FDP;
	return 0;
}

} /* namespace */

// Non-zero fails the job. Results are collected rather than returned at once, so one run reports
// as many problems as possible. Call it once per job, after the engine is loaded, the files are
// added and the random states are seeded.
int fixup_options(struct thread_data *td)
{
	struct thread_options *o = &td->o;
	int ret = 0;

	ret |= check_directions(td);
	ret |= fixup_iologs(o);
	ret |= fixup_zones(o);
	ret |= fixup_pcrandom(o);
	if (td_read(o))
		o->overwrite = 1;
	ret |= fixup_block_sizes(o);
	if (!o->file_size_high)
		o->file_size_high = o->file_size_low;
	fixup_start_delay(td);
	ret |= check_block_size_use(td);
	if (o->thinktime_spin > o->thinktime)
		o->thinktime_spin = o->thinktime;
	fixup_depths(o);
	fixup_file_counts(td);
	ret |= check_rates(o);
	ret |= fixup_run_length(o);
	ret |= fixup_verify(td);
	ret |= fixup_for_engine(td);
	fixup_buffers_and_map(td);
	ret |= check_size(o);
	// setup_random_seeds has run already and accepts either setting, so the seeds are still the
	// ones calculated from rand_seed.
	if (zub_option_is_set(o, rand_seed))
		o->rand_repeatable = 0;
	ret |= check_file_append(td);
	setup_gtod_cpu(o);
	// A loop count of 0 means one pass.
	td->loops = o->loops ? o->loops : 1;
	ret |= check_block_error_hist(o);
	fixup_latencies(td);
	ret |= check_dedupe(o);
	ret |= check_steady_state(o);
	/* a contradiction in the placement fails at once, whatever came before */
	if (fixup_data_placement(o))
		return 1;
	return ret;
}

// Completes td and adds its numjobs copies; 0 on success and -1 on failure. Either way the caller
// must not count on td afterwards: a failure, a dry run and a merge-only run all release it.
// job_add_num is 0 for the job itself and the copy's number for a copy, for which recursed is 1.
int add_job(struct thread_data *td, const char *jobname, int job_add_num, int recursed,
	    int client_type)
{
	struct thread_options *o = &td->o;
	bool files_from_name = false;
	uint64_t ss_dur_usec;

	// def_thread only carries the defaults for other jobs and is never run itself.
	if (td == &def_thread)
		return 0;

	init_flags(td);

	if (parse_dryrun()) {
		release_job(td);
		return 0;
	}

	td->client_type = client_type;
	if (profile_td_init(td))
		goto err;
	if (ioengine_load(td))
		goto err;
	/* The engine may have been loaded before io_submit_mode was read. */
	if ((td->io_ops->flags & ZUB_NO_OFFLOAD) && o->io_submit_mode == IO_MODE_OFFLOAD) {
		log_err("%s: can't be used with offloaded submit. Use a sync engine\n",
			td->io_ops->name);
		goto err;
	}

	// Remembers that the names were generated, because copies must then replace them with names
	// holding their own job number. A job that replays a log gets none here.
	if (!o->filename && !td->files_index && !o->read_iolog_file) {
		files_from_name = true;
		if (add_files_from_name(td, jobname, job_add_num))
			goto err;
	}

	// Has to precede fixup_options, which draws the start delay from one of these states.
	if (setup_random_seeds(td))
		goto err;

	/* trimmed blocks are read back and checked afterwards */
	td->trim_verify = o->verify != VERIFY_NONE && o->trim_backlog && o->trim_percentage;
	dprint(FD_JOB, "td->trim_verify=%d\n", td->trim_verify);

	if (fixup_options(td))
		goto err;

	if (!o->dedupe_global && init_dedupe_working_set_seeds(td, false))
		goto err;

	if (check_wait_for(td, jobname))
		goto err;

	if (flow_init_job(td))
		goto err;
	/* the engine points its option record at the job when the job starts */
	if (td->eo && td->io_ops->options)
		*(struct thread_data **) td->eo = nullptr;
	// For such an engine, no file's real size should ever limit the job.
	if (td_ioengine_flagged(td, ZUB_DISKLESSIO)) {
		for (unsigned int i = 0; i < td->files_index; i++)
			if (td->files[i])
				td->files[i]->real_file_size = UINT64_MAX;
	}

	td->sem = zub_sem_init(ZUB_SEM_LOCKED);
	if (!td->sem)
		goto err;
	init_job_stats(td);
	td->ddir_seq_nr = 1;

	if (setup_group(td, jobname))
		goto err;
	if (setup_rate(td))
		goto err;
	if (td_ramp_period_init(td))
		goto err;
	if (setup_logs(td, jobname))
		goto err;

	// Later jobs find this one through wait_for only if o->name is set, and show_job_summary
	// prints it directly, so it must be filled in before both.
	if (!o->name)
		o->name = strdup(jobname);

	if (output_format & ZUB_OUTPUT_NORMAL) {
		// Only the job itself is described. Copies are created from the highest number down, so
		// number 1 is the last, and its "..." appears once for the whole set.
		if (!job_add_num) {
			if (is_backend && !recursed)
				zub_server_send_add_job(td);
			/* in client mode the servers describe the jobs they run */
			if (!td_ioengine_flagged(td, ZUB_NOIO) && !nr_clients)
				show_job_summary(td);
		} else if (job_add_num == 1) {
			log_info("...\n");
		}
	}

	/* the set-up below turns the duration into seconds; copies start over from it */
	ss_dur_usec = o->ss_dur;
	if (td_steadystate_init(td))
		goto err;
	/* numjobs copies replay the merged trace: merging again would read the output as input */
	if (o->merge_blktrace_file && !recursed && merge_blktrace_iologs(td))
		goto err;

	if (merge_blktrace_only) {
		release_job(td);
		return 0;
	}

	// With numjobs=4 this adds copies 3, 2 and 1. They are taken only now so that they inherit the
	// parent's corrected options.
	for (int k = (int) o->numjobs - 1; k >= 1; k--) {
		struct thread_data *td_new = get_new_job(false, td, true, jobname);

		if (!td_new)
			goto err;
		/* the copy makes its own semaphore; the parent's stays the parent's */
		td_new->sem = nullptr;
		// One job each, or a copy would go on to make copies. Without stonewall and new_group the
		// copies stay in the parent's group, and the non-zero subjob_number marks them for the
		// steps that must run once only.
		td_new->o.numjobs = 1;
		td_new->o.stonewall = 0;
		td_new->o.new_group = 0;
		td_new->subjob_number = (unsigned int) k;
		td_new->o.ss_dur = ss_dur_usec;
		td_new->o.ss_limit = o->ss_limit;
		if (files_from_name)
			drop_files_from_name(td_new);
		// A copy that fails has already given itself back, so the error path here deals with the
		// parent and the copies accepted before.
		if (add_job(td_new, jobname, k, 1, client_type))
			goto err;
	}

	return 0;
err:
	give_back_job(td);
	return -1;
}

// Builds jobs from a null-terminated list of option texts. Options before the first name go to
// def_thread and so become defaults for the jobs that follow. Returns 1 if any job failed, but
// still carries on with the rest.
int add_job_opts(const char **opts, int client_type)
{
	struct thread_data *td = nullptr;
	char jobname[32] = "";
	bool in_global = true;
	bool skip = false;
	int ret = 0;

	for (int i = 0; opts[i]; i++) {
		char *text = (char *) opts[i];

		if (!strncmp(text, "name", 4)) {
			// A job is complete only when the next name begins, so the pending one is added here,
			// before jobname is overwritten. The last one is added after the loop.
			if (td && add_job(td, jobname, 0, 0, client_type))
				ret = 1;
			td = nullptr;
			in_global = false;
			// Skips the five characters of "name=". The copy in jobname is cut to 31 characters.
			snprintf(jobname, sizeof(jobname), "%s", strlen(text) > 5 ? text + 5 : "");
			td = get_new_job(false, &def_thread, false, jobname);
			// Without a record, the options up to the next name have nowhere to go and are passed
			// over.
			skip = !td;
			if (skip)
				ret = 1;
		}
		if (in_global) {
			zub_options_parse(&def_thread, &text, 1);
			continue;
		}
		if (!skip)
			zub_options_parse(td, &text, 1);
	}
	if (td && add_job(td, jobname, 0, 0, client_type))
		ret = 1;
	return ret;
}
