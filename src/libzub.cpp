#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "arch/arch.h"
#include "file.h"
#include "filehash.h"
#include "filelock.h"
#include "gettime.h"
#include "helper_thread.h"
#include "ioengines.h"
#include "job.h"
#include "jobs.h"
#include "libzub.h"
#include "log.h"
#include "options.h"
#include "rate.h"
#include "smalloc.h"
#include "stat.h"
#include "verify.h"
#include "zub.h"
#include "zub_sem.h"
#include "zub_time.h"

unsigned long page_size;
unsigned long page_mask;
bool arch_random;
unsigned long done_secs;

const char *const td_runstates[12] = {
	"NOT_CREATED", "CREATED", "INITIALIZED", "RAMP", "SETTING_UP", "RUNNING",
	"PRE_READING", "VERIFYING", "FSYNCING", "FINISHING", "EXITED", "REAPED",
};

const char *zub_os_strings[os_nr] = {
	"Invalid", "Linux", "AIX", "FreeBSD", "HP-UX", "OSX", "NetBSD", "OpenBSD",
	"Solaris", "Windows", "Android", "DragonFly", nullptr,
};

const char *zub_arch_strings[arch_nr] = {
	"Invalid", "x86-64", "x86", "ppc", "ia64", "s390", "alpha", "sparc", "sparc64",
	"arm", "sh", "hppa", "mips", "aarch64", "loongarch64", "riscv64", "generic",
};

/* Only Intel-compatible parts are trusted to report the instruction in leaf 1. */
static bool probe_arch_random(void)
{
	unsigned int eax, ebx, ecx, edx;
	char vendor[13];

	arch_cpu_vendor(vendor);
	if (strcmp(vendor, "GenuineIntel") && strcmp(vendor, "  Shanghai  ") &&
	    strcmp(vendor, "CentaurHauls"))
		return false;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	if (!(edx & (1U << 4)))
		return false;
	return (ecx & (1U << 30)) != 0;
}

static bool env_has(char *envp[], const char *name)
{
	size_t len = strlen(name);

	if (!envp)
		return getenv(name) != nullptr;
	for (char **e = envp; *e; e++)
		if (!strncmp(*e, name, len) && (*e)[len] == '=')
			return true;
	return false;
}

int initialize_zub(char *envp[])
{
	tsc_reliable = arch_tsc_invariant();
	arch_random = probe_arch_random();

	/* Before the command line: --enghelp and the default engine name them. */
	zub_register_builtin_engines();

	/* A failure is logged; the allocations that need a pool report it again. */
	sinit();

	if (zub_filelock_init()) {
		log_err("zub: failed initializing filelock subsys\n");
		return 1;
	}
	file_hash_init();

	/* Numbers in reports and option values are read and written with a '.' point. */
	if (!env_has(envp, "LC_NUMERIC"))
		setlocale(LC_NUMERIC, "en_US");

	long ps = sysconf(_SC_PAGESIZE);
	if (ps < 0) {
		log_err("Failed to get page size\n");
		return 1;
	}
	page_size = (unsigned long)ps;
	page_mask = page_size - 1;

	zub_keywords_init();
	return 0;
}

void deinitialize_zub(void)
{
	zub_keywords_exit();
	zub_unregister_builtin_engines();
}

const char *runstate_to_name(int runstate)
{
	if (runstate < 0 || runstate >= (int)ZUB_ARRAY_SIZE(td_runstates))
		return "invalid";
	return td_runstates[runstate];
}

void td_set_runstate(struct thread_data *td, int runstate)
{
	if (td->runstate == runstate)
		return;
	dprint(FD_PROCESS, "pid=%d: runstate %s -> %s\n", (int)td->pid,
	       runstate_to_name(td->runstate), runstate_to_name(runstate));
	td->runstate = runstate;
}

int td_bump_runstate(struct thread_data *td, int new_state)
{
	int old_state = td->runstate;

	td_set_runstate(td, new_state);
	return old_state;
}

void td_restore_runstate(struct thread_data *td, int old_state)
{
	td_set_runstate(td, old_state);
}

void zub_mark_td_terminate(struct thread_data *td)
{
	zub_gettime(&td->terminate_time, nullptr);
	/* The stamp is written before the flag so a reader of the flag sees the time. */
	__atomic_store_n(&td->terminate, true, __ATOMIC_RELEASE);
}

/*
 * The time helpers that read or stamp a job record live here, so the
 * support library's clock code needs no job record.
 */

/* Milliseconds of clock `id`; 0 when the id names no clock. */
static uint64_t clock_msec(clockid_t id)
{
	struct timespec ts = {};

	if (clock_gettime(id, &ts))
		return 0;
	return (uint64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void set_epoch_time(struct thread_data *td, clockid_t log_alternate_epoch_clock_id,
		    clockid_t job_start_clock_id)
{
	zub_gettime(&td->epoch, nullptr);
	td->alternate_epoch = clock_msec(log_alternate_epoch_clock_id);
	if (job_start_clock_id == log_alternate_epoch_clock_id)
		td->job_start = td->alternate_epoch;
	else
		td->job_start = clock_msec(job_start_clock_id);
}

uint64_t usec_sleep(struct thread_data *td, unsigned long usec)
{
	uint64_t total = 0;

	/* a unit's stamp from before the sleep is no longer the time now */
	if (td)
		td->ts_cache_fresh = false;

	do {
		if (usec < ns_granularity) {
			/* Below the timer's resolution a sleep would overshoot. */
			total += usec_spin(usec);
			break;
		}

		unsigned long req_usec = usec - ns_granularity;
		struct timespec req = {};
		/* One call sleeps at most a second plus the sub-second rest. */
		if (req_usec >= 1000000) {
			req.tv_sec = 1;
			req_usec %= 1000000;
		}
		req.tv_nsec = req_usec * 1000;

		struct timespec start;
		zub_gettime(&start, nullptr);
		if (nanosleep(&req, nullptr) < 0)
			break;

		uint64_t slept = utime_since_now(&start);
		total += slept;
		if (slept >= usec)
			break;
		usec -= slept;
	} while (!td || !td->terminate);

	return total;
}

static bool terminate_selects(const struct thread_data *td, unsigned int group_id,
			      unsigned int mode)
{
	switch ((int)mode) {
	case TERMINATE_GROUP:
		return group_id == (unsigned int)-1 || td->groupid == group_id;
	case TERMINATE_STONEWALL:
		return td->runstate >= TD_RUNNING;
	case TERMINATE_ALL:
		return true;
	default:
		return false;
	}
}

void zub_terminate_threads(unsigned int group_id, unsigned int mode)
{
	struct thread_data *td;
	pid_t pid = getpid();
	pid_t tid = (pid_t)syscall(SYS_gettid);

	dprint(FD_PROCESS, "terminate group_id=%d\n", (int)group_id);

	for_each_td(td) {
		if (!terminate_selects(td, group_id, mode))
			continue;
		dprint(FD_PROCESS, "setting terminate on %s/%d\n",
		       td->o.name ? td->o.name : "", (int)td->pid);
		if (td->terminate)
			continue;
		zub_mark_td_terminate(td);
		td->o.start_delay = 0;

		/* The caller stops itself; a job that never started has nothing to wake. */
		if (!td->pid || td->pid == pid || td->pid == tid)
			continue;
		if (td->runstate < TD_RAMP) {
			/*
			 * A thread job's id is no process to signal. Before its
			 * release it waits on its start semaphore, so raising it
			 * lets the job run on to its flag.
			 */
			if (!td->o.use_thread)
				kill(td->pid, SIGTERM);
			else if (td->sem)
				zub_sem_up(td->sem);
		} else if (td->io_ops && td->io_ops->terminate) {
			td->io_ops->terminate(td);
		}
	}
}

/* The counters that restart with every pass and with the end of a ramp period. */
static void clear_pass_counters(struct thread_data *td)
{
	for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
		td->stat_io_bytes[i] = 0;
		td->stat_io_blocks[i] = 0;
		td->rate_next_io_time[i] = 0;
		td->last_rate_check_bytes[i] = 0;
		td->last_rate_check_blocks[i] = 0;
		td->rate_io_issue_bytes[i] = 0;
		td->last_usec[i] = 0;
		td->this_io_blocks[i] = 0;
		td->this_io_bytes[i] = 0;
		td->bytes_done[i] = 0;
	}
	td->bytes_verified = 0;
}

static void clear_pass_position(struct thread_data *td)
{
	td->zone_bytes = 0;
	td->rwmix_issues = 0;
	/* A pass that repeats the files must find them not yet done. */
	if (td->o.time_based || td->o.loops > 1 || td->o.do_verify || td->o.size < td->o.io_size)
		td->nr_done_files = 0;
}

void clear_io_state(struct thread_data *td, int all)
{
	if (all)
		clear_pass_counters(td);
	clear_pass_position(td);

	close_files(td);
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];

		if (!f)
			continue;
		f->flags &= ~ZUB_FILE_done;
		f->file_offset = get_start_offset(td, f);
	}

	if (td->o.rand_repeatable)
		td_fill_rand_seeds(td);
	clear_inflight(td);
}

void reset_all_stats(struct thread_data *td)
{
	clear_pass_counters(td);
	clear_pass_position(td);

	/* The counters restart below; the distance to the next think-time stall must not. */
	td->last_thinktime_blocks -= thinktime_blocks_sum(td);

	for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
		td->ts.total_io_u[i] = 0;
		td->ts.runtime[i] = 0;
		td->io_issues[i] = 0;
		td->io_blocks[i] = 0;
		td->io_bytes[i] = 0;
	}

	set_epoch_time(td, (clockid_t)td->o.log_alternate_epoch_clock_id,
		       (clockid_t)td->o.job_start_clock_id);
	td->start = td->epoch;
	td->iops_sample_time = td->epoch;
	td->bw_sample_time = td->epoch;
	td->ss.prev_time = td->epoch;
	td->last_thinktime = td->epoch;

	clear_rusage_stat(td);
	/* The write counter restarted, so the in-flight table's next number does too. */
	clear_inflight(td);
	helper_reset();
}

void reset_zub_state(void)
{
	groupid = 0;
	thread_number = 0;
	cur_segment = 0;
	for (unsigned int i = 0; i < nr_segments; i++)
		segments[i].nr_threads = 0;
	stat_number = 0;
	done_secs = 0;
}

int zub_running_or_pending_io_threads(void)
{
	struct thread_data *td;
	int nr_io_threads = 0;

	for_each_td(td) {
		if (td->io_ops_init && td_ioengine_flagged(td, ZUB_NOIO))
			continue;
		nr_io_threads++;
		if (td->runstate < TD_EXITED)
			return 1;
	}
	return nr_io_threads ? 0 : -1;
}

int zub_set_fd_nonblocking(int fd, const char *who)
{
	int flags = fcntl(fd, F_GETFL);

	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		log_err("zub: %s failed to get file flags: %s\n", who, strerror(errno));
		return -1;
	}
	return flags;
}

const char *zub_get_os_string(int nr)
{
	if (nr < 0 || nr >= os_nr)
		return nullptr;
	return zub_os_strings[nr];
}

const char *zub_get_arch_string(int nr)
{
	if (nr < 0 || nr >= arch_nr)
		return nullptr;
	return zub_arch_strings[nr];
}

void job_output_name(char *buf, size_t len, const char *name, const char *suffix)
{
	size_t i;

	/* an empty name would leave the suffix's dot leading */
	snprintf(buf, len, "%s", name && *name ? name : "_");
	for (i = 0; buf[i] == '.'; i++)
		buf[i] = '_';
	for (; buf[i]; i++)
		if (buf[i] == '/')
			buf[i] = '_';
	snprintf(buf + i, len - i, "%s", suffix);
}
