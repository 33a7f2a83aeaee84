/*
 * Turns the command line and the job files into job records in shared memory, and holds the global
 * settings that the switches change. parse_options drives it: zub_init_options builds the switch
 * table and the defaults, parse_cmd_line handles the switches and collects file names, and
 * __parse_jobs_ini then reads each local job file. Both ways of defining a job copy def_thread
 * through get_new_job, apply options to the copy and pass it to add_job. A global section
 * therefore affects the jobs made after it, not those before. free_shm, registered to run at exit,
 * releases what is left.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sched.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include "cconv.h"
#include "client.h"
#include "crc/test.h"
#include "dedupe.h"
#include "file.h"
#include "filehash.h"
#include "filelock.h"
#include "flow.h"
#include "gettime.h"
#include "idletime.h"
#include "init.h"
#include "ioengines.h"
#include "iolog.h"
#include "job.h"
#include "log.h"
#include "options.h"
#include "parse.h"
#include "profile.h"
#include "server.h"
#include "smalloc.h"

const char zub_version_string[] = ZUB_VERSION_STRING;

struct thread_segment segments[REAL_MAX_SEG];
unsigned int nr_segments;
// Index of the segment from which get_new_job takes slots. Earlier segments are full, so this and
// nr_threads of that segment mark the end of the job list.
unsigned int cur_segment;
// Number of job records in use; get_new_job also gives its new value to the job as the job's own
// number.
unsigned int thread_number;
unsigned int stat_number;
// Points into the tail of the first segment, so that job processes share it. It is null before
// that segment exists and again after free_shm.
volatile uint32_t *zub_warned;

// True for the first caller that sets the bit. The atomic OR returns the old word: with 1 stored,
// bit 2 gives true and leaves 3, and asking for bit 2 again gives false. Without a segment a word
// local to the process is used.
bool zub_warn_once(unsigned int bit)
{
	static uint32_t local_warned;
	volatile uint32_t *w = zub_warned ? zub_warned : &local_warned;
	uint32_t old = __atomic_fetch_or(w, bit, __ATOMIC_RELAXED);

	return !(old & bit);
}

// The template for new jobs. Global sections and job options given before the first --name write
// into it, and get_new_job copies it.
struct thread_data def_thread;
int output_format = ZUB_OUTPUT_NORMAL;
int terse_version = 3;
bool parse_only;
bool dump_cmdline;
bool read_only;
bool warnings_fatal;
bool did_arg;
bool merge_blktrace_only;
char *exec_profile;

int eta_print = ZUB_ETA_AUTO;
unsigned int eta_interval_msec = 1000;
unsigned int eta_new_line;
unsigned int status_interval;
bool write_bw_log;
char *write_bw_log_name;
char *trigger_file;
unsigned long long trigger_timeout;
char *trigger_cmd;
char *trigger_remote_cmd;
char *aux_path;
char *inflate_log_file;

/* Job-file names of the command line, in order. */
static char **ini_file;
static int nr_ini_file;

/* Names given with --section; empty once the first job file was read. */
static char **job_sections;
static int nr_job_sections;

// Each switch takes up to three characters, so the 39 switches with the leading colon and the
// final null need at most 119 of the 256.
static char cmd_optstr[256];
// The table that getopt reads: built-in switches first, then job options, ended by an entry
// without a name. make_current changes its engine options while parsing is under way.
static struct option l_opts[ZUB_NR_OPTIONS];

// Marks the switches that are also passed on to the server named by --client. The flag lies above
// the low byte, which holds the letter, so masking with 0xff gives the letter back.
#define F	ZUB_CLIENT_FLAG

static const struct option builtin_opts[] = {
	{ "output",		required_argument,	nullptr, 'o' | F },
	{ "latency-log",	required_argument,	nullptr, 'l' | F },
	{ "bandwidth-log",	optional_argument,	nullptr, 'b' | F },
	{ "minimal",		no_argument,		nullptr, 'm' | F },
	{ "output-format",	required_argument,	nullptr, 'F' | F },
	{ "append-terse",	optional_argument,	nullptr, 'f' },
	{ "version",		no_argument,		nullptr, 'v' | F },
	{ "help",		no_argument,		nullptr, 'h' | F },
	{ "cmdhelp",		optional_argument,	nullptr, 'c' | F },
	{ "enghelp",		optional_argument,	nullptr, 'i' | F },
	{ "showcmd",		no_argument,		nullptr, 's' | F },
	{ "readonly",		no_argument,		nullptr, 'r' | F },
	{ "eta",		required_argument,	nullptr, 'e' | F },
	{ "eta-interval",	required_argument,	nullptr, 'O' | F },
	{ "eta-newline",	required_argument,	nullptr, 'E' | F },
	{ "debug",		required_argument,	nullptr, 'd' | F },
	{ "parse-only",		no_argument,		nullptr, 'P' | F },
	{ "section",		required_argument,	nullptr, 'x' | F },
	{ "inflate-log",	required_argument,	nullptr, 'X' | F },
	{ "alloc-size",		required_argument,	nullptr, 'a' | F },
	{ "profile",		required_argument,	nullptr, 'p' | F },
	{ "warnings-fatal",	no_argument,		nullptr, 'w' | F },
	{ "max-jobs",		required_argument,	nullptr, 'j' | F },
	{ "terse-version",	required_argument,	nullptr, 'V' | F },
	{ "server",		optional_argument,	nullptr, 'S' },
	{ "daemonize",		required_argument,	nullptr, 'D' },
	{ "client",		required_argument,	nullptr, 'C' },
	{ "remote-config",	required_argument,	nullptr, 'R' },
	{ "cpuclock-test",	no_argument,		nullptr, 'T' },
	{ "crctest",		optional_argument,	nullptr, 'G' },
	{ "memcpytest",		optional_argument,	nullptr, 'M' },
	{ "idle-prof",		required_argument,	nullptr, 'I' },
	{ "status-interval",	required_argument,	nullptr, 'L' | F },
	{ "trigger-file",	required_argument,	nullptr, 'W' },
	{ "trigger-timeout",	required_argument,	nullptr, 'B' },
	{ "trigger",		required_argument,	nullptr, 'H' },
	{ "trigger-remote",	required_argument,	nullptr, 'J' },
	{ "aux-path",		required_argument,	nullptr, 'K' },
	{ "merge-blktrace-only", no_argument,		nullptr, 'A' | F },
};

#undef F

#define NR_BUILTIN_OPTS	ZUB_ARRAY_SIZE(builtin_opts)
static_assert(NR_BUILTIN_OPTS == 39, "the switch table and its help go together");

bool parse_dryrun(void)
{
	return dump_cmdline || parse_only;
}

struct thread_data *get_global_options(void)
{
	return &def_thread;
}

/* ---- job segments ---- */

int add_thread_segment(void)
{
	struct thread_segment *seg = &segments[nr_segments];
	// The job records are followed by two 32-bit words. Every segment has room for them, but they
	// are used in the first one alone.
	size_t size = JOBS_PER_SEG * sizeof(struct thread_data) + 2 * sizeof(uint32_t);

	if (nr_segments + 1 > ZUB_MAX_SEGS) {
		log_err("error: maximum number of jobs reached.\n");
		return -1;
	}

	seg->shm_id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
	if (seg->shm_id == -1) {
		// These errors mean that a system limit or the memory is exhausted. They get no message
		// here; get_new_job reports that the segment could not be set up.
		if (errno != ENOMEM && errno != ENOSPC && errno != EINVAL)
			perror("shmget");
		return -1;
	}

	void *p = shmat(seg->shm_id, nullptr, 0);
	if (p == (void *) -1) {
		perror("shmat");
		shmctl(seg->shm_id, IPC_RMID, nullptr);
		seg->shm_id = -1;
		return 1;
	}
	seg->threads = static_cast<struct thread_data *>(p);

	/* Gone with its last user, even when a job process dies without cleaning up. */
	shmctl(seg->shm_id, IPC_RMID, nullptr);

	nr_segments++;
	memset(static_cast<void *>(seg->threads), 0, size);
	seg->nr_threads = 0;

	// The first segment leaves cur_segment at 0 and sets up the shared words. Later ones move
	// cur_segment on, so it stays at nr_segments - 1.
	if (nr_segments == 1) {
		char *words = reinterpret_cast<char *>(seg->threads + JOBS_PER_SEG);

		zub_debug_jobp = reinterpret_cast<volatile int32_t *>(words);
		*zub_debug_jobp = -1;
		zub_warned = reinterpret_cast<volatile uint32_t *>(words + sizeof(uint32_t));
		flow_init();
	} else {
		cur_segment++;
	}
	return 0;
}

void free_threads_shm(void)
{
	for (unsigned int i = 0; i < nr_segments; i++) {
		struct thread_segment *seg = &segments[i];

		if (seg->threads) {
			// Detaching is enough: the segment was marked for removal when it was made, and the
			// kernel destroys it after the last process has detached.
			shmdt(seg->threads);
			seg->threads = nullptr;
		}
		seg->shm_id = -1;
		seg->nr_threads = 0;
	}
	nr_segments = 0;
	cur_segment = 0;
}

// Gives td its own copies of the entries, as each job frees its list by itself. If an entry cannot
// be allocated the copying ends there and the list stays shorter.
static void dup_option_list(struct thread_data *td, struct thread_data *parent)
{
	struct flist_head *entry;

	flist_for_each(entry, &parent->opt_list) {
		struct print_option *p = flist_entry(entry, struct print_option, list);
		struct print_option *copy = static_cast<struct print_option *>(calloc(1, sizeof(*copy)));

		if (!copy)
			return;
		copy->name = strdup(p->name);
		copy->value = p->value ? strdup(p->value) : nullptr;
		flist_add_tail(&copy->list, &td->opt_list);
	}
}

// Returns def_thread itself for a global section. Otherwise it takes the next free slot, opening a
// segment when the current one is full, and fills it with a copy of parent. Returns null when no
// segment can be had.
struct thread_data *get_new_job(bool global, struct thread_data *parent, bool preserve_eo,
				const char *jobname)
{
	struct thread_data *td;

	if (global)
		return &def_thread;

	if (!nr_segments || segments[cur_segment].nr_threads >= JOBS_PER_SEG) {
		if (add_thread_segment()) {
			log_err("error: failed to setup shm segment\n");
			return nullptr;
		}
	}

	struct thread_segment *seg = &segments[cur_segment];
	td = &seg->threads[seg->nr_threads++];
	thread_number++;

	// This copies the parent's pointers too. The steps below must replace or clear those that the
	// parent owns, or two records would free the same memory.
	memcpy(static_cast<void *>(td), parent, sizeof(*td));

	// The copied list head still points at the parent's entries, so it must be made empty before
	// copies are added to it.
	INIT_FLIST_HEAD(&td->opt_list);
	if (parent != &def_thread)
		dup_option_list(td, parent);

	td->io_ops = nullptr;
	td->io_ops_init = 0;
	/* the parent's flow membership is the parent's; a copy joins on its own */
	td->flow = nullptr;
	if (!preserve_eo)
		td->eo = nullptr;
	td->o.uid = td->o.gid = -1U;
	INIT_FLIST_HEAD(&td->fs_list);
	/* the parent owns its working set; a copy builds its own */
	td->dedupe_working_set_states = nullptr;
	td->num_unique_pages = 0;

	dup_files(td, parent);
	zub_options_mem_dupe(td);
	profile_add_hooks(td);

	td->thread_number = thread_number;
	td->subjob_number = 0;
	if (jobname) {
		// Has to stay behind zub_options_mem_dupe: straight after the memcpy this pointer is still
		// the parent's string.
		free(td->o.name);
		td->o.name = strdup(jobname);
	}

	// Counts the result groups. A job and three copies of it add 4, or 1 with group_reporting; a
	// job made from the defaults counts in either case.
	if (!parent->o.group_reporting || parent == &def_thread)
		stat_number++;

	return td;
}

// Frees the file records and both arrays, then clears pointers and counts, so that a second call
// finds nothing to do.
void free_job_files(struct thread_data *td)
{
	for (unsigned int i = 0; td->files && i < td->files_index; i++)
		zub_file_free(td->files[i]);
	free(td->files);
	free(td->file_locks);
	td->files = nullptr;
	td->file_locks = nullptr;
	td->files_index = td->files_size = 0;
}

void free_unrun_jobs(void)
{
	struct thread_data *td;

	for_each_td(td) {
		struct io_log **logs[] = { &td->slat_log, &td->clat_log, &td->clat_hist_log,
					   &td->lat_log, &td->bw_log, &td->iops_log };

		for (struct io_log **log : logs) {
			free_log(*log);
			*log = nullptr;
		}
		zub_options_free(td);
		zub_dump_options_free(td);
		if (td->io_ops)
			free_ioengine(td);
		free_job_files(td);
	}
}

// Takes back the newest job, and must be given that one: the counters drop by one and the next
// get_new_job reuses the last slot of the current segment. For def_thread it does nothing, so
// error paths can pass whichever record they were filling.
void put_job(struct thread_data *td)
{
	if (td == &def_thread)
		return;

	profile_td_exit(td);
	flow_exit_job(td);

	if (td->error)
		log_err("zub: %s\n", td->verror);

	zub_options_free(td);
	zub_dump_options_free(td);
	if (td->io_ops)
		free_ioengine(td);
	free(td->o.name);
	free_job_files(td);
	free_dedupe_working_set(td);

	memset(static_cast<void *>(td), 0, sizeof(*td));
	thread_number--;
	segments[cur_segment].nr_threads--;
}

/* ---- global defaults ---- */

static void free_def_thread_options(void)
{
	zub_options_free(&def_thread);
	zub_dump_options_free(&def_thread);
	if (def_thread.io_ops)
		free_ioengine(&def_thread);
}

/*
 * Fresh built-in defaults. What an earlier job file's global section gave
 * the record is released first, so nothing of it reaches the next file.
 */
void reset_def_thread(bool release)
{
	if (release)
		free_def_thread_options();

	// The zeroed list heads are not valid empty lists, so they must be set up again right after
	// this.
	memset(static_cast<void *>(&def_thread), 0, sizeof(def_thread));
	INIT_FLIST_HEAD(&def_thread.opt_list);
	INIT_FLIST_HEAD(&def_thread.fs_list);

	CPU_ZERO(&def_thread.o.cpumask);
	// By default a job gets the CPUs that this process may run on. If the call fails the mask
	// stays empty.
	sched_getaffinity(0, sizeof(def_thread.o.cpumask), &def_thread.o.cpumask);

	zub_fill_default_options(&def_thread);
}

static void free_string(char **s)
{
	free(*s);
	*s = nullptr;
}

/*
 * What jobs still hold at exit: all of it when the run was refused after
 * its jobs were made, nothing after a run (its frees leave null pointers).
 */
static void free_jobs_left(void)
{
	struct thread_data *td;

	for_each_td(td) {
		zub_options_free(td);
		zub_dump_options_free(td);
		if (td->io_ops)
			free_ioengine(td);
		free_job_logs(td);
		free_job_files(td);
		free_dedupe_working_set(td);
	}
}

// Runs at exit. The jobs are released first, because their records live in the segments, and the
// two shared-word pointers are cleared before the memory they point into is detached.
void free_shm(void)
{
	if (nr_segments) {
		free_jobs_left();
		flow_exit();
		zub_debug_jobp = nullptr;
		zub_warned = nullptr;
		free_threads_shm();
	}

	free_string(&trigger_file);
	free_string(&trigger_cmd);
	free_string(&trigger_remote_cmd);

	options_free(zub_options, &def_thread.o);

	// The file locks live in the smalloc pools, so they have to go before scleanup releases the
	// pools.
	zub_filelock_exit();
	file_hash_exit();
	scleanup();
}

// Builds the short-switch string from the same table as the long ones: a required argument gives
// "o:", an optional one "b::" and none just "m".
static void build_cmd_optstr(void)
{
	size_t n = 0;

	/* A leading ':' makes a missing argument distinguishable from an unknown switch. */
	cmd_optstr[n++] = ':';
	for (size_t i = 0; i < NR_BUILTIN_OPTS; i++) {
		// The flag is dropped here, so a short switch comes back as the bare letter and
		// parse_cmd_line has to look up whether to forward it.
		cmd_optstr[n++] = (char) (builtin_opts[i].val & 0xff);
		if (builtin_opts[i].has_arg == required_argument) {
			cmd_optstr[n++] = ':';
		} else if (builtin_opts[i].has_arg == optional_argument) {
			cmd_optstr[n++] = ':';
			cmd_optstr[n++] = ':';
		}
	}
	cmd_optstr[n] = '\0';
}

int zub_init_options(void)
{
	static bool done;

	f_out = stdout;
	f_err = stderr;

	// A repeated call just points the output streams back at stdout and stderr. The table, the
	// defaults and the exit handler are set up once.
	if (done)
		return 0;
	done = true;

	build_cmd_optstr();
	memcpy(l_opts, builtin_opts, sizeof(builtin_opts));
	zub_options_dup_and_init(l_opts);

	atexit(free_shm);
	reset_def_thread(false);
	return 0;
}

/* ---- usage ---- */

void usage(const char *name)
{
	log_info("%s\n", zub_version_string);
	log_info("%s [options] [job options] <job file(s)>\n", name);
	log_info("  --debug=options\tEnable debug logging. May be one/more of:\n");

	/* Category names wrap before column 80; the three leading tabs count as 24. */
	size_t col = 24;
	log_info("\t\t\t");
	for (const struct debug_level *dl = debug_levels; dl->name; dl++) {
		size_t len = strlen(dl->name);

		// From column 70 a name of 9 characters ends at 79 and still fits, while one of 10 starts
		// a new line.
		if (col + len > 79) {
			log_info("\n\t\t\t");
			col = 24;
		}
		// Looking one entry ahead stays within the table, as the entry without a name that ends
		// the loop follows the last named one.
		log_info("%s%s", dl->name, dl[1].name ? "," : "");
		col += len + (dl[1].name ? 1 : 0);
	}
	log_info("\n");

	static const char *const lines[] = {
		"  --parse-only\t\tParse options only, don't start any IO",
		"  --merge-blktrace-only\tMerge blktraces only, don't start any IO",
		"  --output\t\tWrite output to file",
		"  --bandwidth-log\tGenerate aggregate bandwidth logs",
		"  --minimal\t\tMinimal (terse) output",
		"  --output-format=type\tOutput format (terse,json,json+,normal)",
		"  --terse-version=type\tSet terse version output format"
			" (default 3, or 2 or 4 or 5)",
		"  --version\t\tPrint version info and exit",
		"  --help\t\tPrint this page",
		"  --cpuclock-test\tPerform test/validation of CPU clock",
		"  --crctest=[type]\tTest speed of checksum functions",
		"  --cmdhelp=cmd\t\tPrint command help, \"all\" for all of them",
		"  --enghelp=engine\tPrint ioengine help, or list available ioengines",
		"  --enghelp=engine,cmd\tPrint help for an ioengine cmd",
		"  --showcmd\t\tTurn a job file into command line options",
		"  --eta=when\t\tWhen ETA estimate should be printed",
		"            \t\tMay be \"always\", \"never\" or \"auto\"",
		"  --eta-newline=t\tForce a new line for every 't' period passed",
		"  --status-interval=t\tForce full status dump every 't' period passed",
		"  --readonly\t\tTurn on safety read-only checks, preventing writes",
		"  --section=name\tOnly run specified section in job file,"
			" multiple sections can be specified",
		"  --alloc-size=kb\tSet smalloc pool to this size in kb (def 16384)",
		"  --warnings-fatal\tZub parser warnings are fatal",
		"  --max-jobs=nr\t\tMaximum number of threads/processes to support",
		"  --server=args\t\tStart a backend zub server",
		"  --daemonize=pidfile\tBackground zub server, write pid to file",
		"  --client=hostname\tTalk to remote backend(s) zub server at hostname",
		"  --remote-config=file\tTell zub server to load this local job file",
		"  --idle-prof=option\tReport cpu idleness on a system or percpu basis\n"
			"\t\t\t(option=system,percpu) or run unit work\n"
			"\t\t\tcalibration only (option=calibrate)",
		"  --inflate-log=log\tInflate and output compressed log",
		"  --trigger-file=file\tExecute trigger cmd when file exists",
		"  --trigger-timeout=t\tExecute trigger at this time",
		"  --trigger=cmd\t\tSet this command as local trigger",
		"  --trigger-remote=cmd\tSet this command as remote trigger",
		"  --aux-path=path\tUse this path for zub state generated files",
	};
	for (const char *line : lines)
		log_info("%s\n", line);
}

/* ---- command line ---- */

static void free_job_sections(void)
{
	for (int i = 0; i < nr_job_sections; i++)
		free(job_sections[i]);
	free(job_sections);
	job_sections = nullptr;
	nr_job_sections = 0;
}

static bool add_string(char ***array, int *nr, const char *s)
{
	char *copy = strdup(s);
	char **n = static_cast<char **>(realloc(*array, (*nr + 1) * sizeof(char *)));

	if (!copy || !n) {
		free(copy);
		// realloc has already released the old block, so the new one must be kept even though the
		// string could not be copied. The count stays as it was.
		if (n)
			*array = n;
		log_err("zub: out of memory\n");
		return false;
	}
	*array = n;
	n[(*nr)++] = copy;
	return true;
}

static bool section_selected(const char *name)
{
	// Without names every section is chosen, so nothing is filtered any more after
	// free_job_sections has emptied the list.
	if (!nr_job_sections)
		return true;
	for (int i = 0; i < nr_job_sections; i++)
		if (!strcmp(job_sections[i], name))
			return true;
	return false;
}

static const struct option *builtin_by_letter(int c)
{
	for (size_t i = 0; i < NR_BUILTIN_OPTS; i++)
		if ((builtin_opts[i].val & 0xff) == c)
			return &builtin_opts[i];
	return nullptr;
}

/* A time switch value in microseconds; bare numbers count seconds. */
static bool parse_switch_time(const char *arg, long long *usec)
{
	// "2" becomes 2000000. Negative times and a missing argument are refused, so callers can
	// divide the result and store it as unsigned.
	return arg && !check_str_time(arg, usec, 1) && *usec >= 0;
}

// Combines the words of a comma list: "json,normal" sets both bits. output_format is replaced
// after the whole list has been accepted, so a bad word changes nothing. An empty word, as after a
// trailing comma, is refused.
static int set_output_format(const char *arg)
{
	int fmt = 0;
	std::string list(arg ? arg : "");
	size_t pos = 0;

	for (;;) {
		size_t end = list.find(',', pos);
		// For the last word end is npos, which as a length takes the rest of the string.
		std::string word = list.substr(pos, end == std::string::npos ? end : end - pos);

		if (word == "minimal" || word == "terse" || word == "csv") {
			fmt |= ZUB_OUTPUT_TERSE;
		} else if (word == "json") {
			fmt |= ZUB_OUTPUT_JSON;
		} else if (word == "json+") {
			fmt |= ZUB_OUTPUT_JSON | ZUB_OUTPUT_JSON_PLUS;
		} else if (word == "normal") {
			fmt |= ZUB_OUTPUT_NORMAL;
		} else {
			log_err("zub: invalid output format %s\n", word.c_str());
			return 1;
		}
		if (end == std::string::npos)
			break;
		pos = end + 1;
	}
	output_format = fmt;
	return 0;
}

/* The pool size in KiB, read in 64 bits so that no large value wraps to a small one. */
static int set_alloc_size(const char *arg)
{
	char *end;

	errno = 0;
	// strtoull would accept a sign and turn "-1" into a huge number, and it would skip leading
	// blanks, so these are refused beforehand.
	if (!arg || !*arg || *arg == '-' || *arg == '+' || *arg == ' ')
		goto bad;
	{
		// The inner block ends the scope of kib before the label; C++ does not let a goto jump
		// past an initialised variable into its scope.
		unsigned long long kib = strtoull(arg, &end, 10);
		// errno catches values too large for 64 bits, *end anything behind the digits, such as
		// "16k".
		if (errno || *end)
			goto bad;
		if (smalloc_set_alloc_size(kib))
			return 1;
	}
	/*
	 * Pools of the new size join the ones already made; those stay, as the
	 * named lock pool already lives in them.
	 */
	sinit();
	return 0;
bad:
	log_err("zub: bad alloc-size value %s\n", arg ? arg : "");
	return 1;
}

static void suggest_option(const char *word)
{
	std::string name(word);
	const char *best = nullptr;
	int best_dist = INT_MAX;

	// Cuts the word down to the bare option name: "--iodpeth=4" becomes "iodpeth". A word of
	// nothing but dashes becomes empty and gets no suggestion.
	name.erase(0, name.find_first_not_of('-') == std::string::npos ? name.size() :
		   name.find_first_not_of('-'));
	name = name.substr(0, name.find('='));
	if (name.empty())
		return;

	for (const struct option *o = l_opts; o->name; o++) {
		int d = string_distance(name.c_str(), o->name);
		// The comparison is strict, so of several equally close names the first in the table is
		// suggested.
		if (d < best_dist) {
			best_dist = d;
			best = o->name;
		}
	}
	if (best && string_distance_ok(name.c_str(), best_dist))
		log_err("Did you mean %s?\n", best);
}

/* Makes td the current record: its engine and the engine's switches come with it. */
static int make_current(struct thread_data *td)
{
	// The engine has to be loaded first, since its options are what goes into the table. From then
	// on getopt knows the switches of this job's engine.
	if (ioengine_load(td))
		return 1;
	zub_options_set_ioengine_opts(l_opts, td);
	return 0;
}

static int complete_job(struct thread_data *td, int client_type)
{
	// The defaults are no job of their own, so ending a global part of the command line adds
	// nothing.
	if (td == &def_thread)
		return 0;
	return add_job(td, td->o.name ? td->o.name : "zub", 0, 0, client_type);
}

static void forward_job_option(void *cookie, const char *opt, const char *val)
{
	// Builds a single word whatever form the user typed: option "bs" with value "4k" is sent as
	// "--bs=4k".
	std::string word = std::string("--") + opt;

	if (val)
		word += std::string("=") + val;
	zub_client_add_cmd_option(cookie, word.c_str());
}

static int add_client_list_file(const char *list, void **cookie)
{
	FILE *f = fopen(list, "r");
	char host[4096];

	if (!f) {
		log_err("zub: could not open client list file %s for read\n", list);
		return 1;
	}
	// Host names are separated by any white space. The width of 4095 leaves room for the final
	// null. The first failure ends the reading, while hosts added before it stay.
	while (fscanf(f, "%4095s", host) == 1) {
		if (zub_client_add(&zub_client_ops, host, cookie)) {
			log_err("zub: failed adding client %s from file %s\n", host, list);
			fclose(f);
			return 1;
		}
	}
	fclose(f);
	return 0;
}

// Handles the words in order, with td as the record being filled: null at first, def_thread for
// options ahead of any --name, then the current job. Returns -1 on error, 0 after running a
// server, or the number of job files. It may also end the process after switches such as --help.
int parse_cmd_line(int argc, char *argv[], int client_type)
{
	struct thread_data *td = nullptr;
	void *cur_client = nullptr;
	bool start_server = false;
	bool skip_section = false;
	bool do_exit = false;
	int exit_val = 0;
	char *pid_file = nullptr;
	int c, lidx;
	int ret = 0;

	/* 0 makes the platform parser start over at argument 1 on every call. */
	optind = 0;
	// Silences getopt's own messages; the '?' and ':' results are reported below in this program's
	// wording.
	opterr = 0;

	while ((c = getopt_long_only(argc, argv, cmd_optstr, l_opts, &lidx)) != -1) {
		const unsigned int uc = (unsigned int) c;

		if (uc == ZUB_GETOPT_JOB || uc == ZUB_GETOPT_IOENGINE) {
			const char *opt = l_opts[lidx].name;
			char *val = optarg;

			// getopt accepts "--name=" with an empty value, so that case is caught here.
			if (l_opts[lidx].has_arg == required_argument && (!val || !*val)) {
				log_err("zub: option %s requires an argument\n", opt);
				ret = -1;
				break;
			}
			/* a server's job options after --client are its own, and go to it */
			if (cur_client)
				forward_job_option(cur_client, opt, val);

			if (uc == ZUB_GETOPT_IOENGINE) {
				// Happens for a job left out by --section: td is null, but the table still knows
				// the engine options of the record before it.
				if (!td)
					continue;
				if (zub_cmd_ioengine_option_parse(td, opt, val))
					goto job_fail;
				continue;
			}

			if (!strcmp(opt, "name")) {
				if (td) {
					// The next --name ends the job before it. td is cleared before the result is
					// looked at, so the error path does not put back a job already handed to
					// add_job.
					int r = complete_job(td, client_type);
					td = nullptr;
					if (r) {
						ret = -1;
						break;
					}
				}
				skip_section = false;
				// Compares six characters, so "global2" also selects the defaults. Jobs made
				// earlier keep the values they were copied with.
				if (!strncmp(val, "global", 6)) {
					td = &def_thread;
				} else if (!section_selected(val)) {
					skip_section = true;
					continue;
				} else {
					td = get_new_job(false, &def_thread, true, val);
					if (!td) {
						ret = -1;
						break;
					}
				}
				if (make_current(td))
					goto job_fail;
			} else if (skip_section) {
				/* Options of a filtered-out job go with it, not into the defaults. */
				continue;
			} else if (!td) {
				td = &def_thread;
				if (make_current(td))
					goto job_fail;
			}

			if (zub_cmd_option_parse(td, opt, val))
				goto job_fail;
			// The new engine has other options. They must be in the table before getopt looks at
			// the next word.
			if (!strcmp(opt, "ioengine") && make_current(td))
				goto job_fail;
			continue;
job_fail:
			if (td != &def_thread)
				put_job(td);
			td = nullptr;
			ret = -1;
			break;
		}

		if (c == '?' || c == ':') {
			// optind already points past the word just handled, so that word is the one before it.
			const char *word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
			char shortw[3] = { '-', (char) optopt, '\0' };

			/* An unknown letter inside a group of short switches. */
			if (c == '?' && optopt > 0 && optopt < 256)
				word = shortw;
			if (c == ':') {
				const char *w = word;
				while (*w == '-')
					w++;
				log_err("zub: option %s requires an argument\n", w);
			} else {
				log_err("%s: unrecognized option '%s'\n", argv[0], word);
				suggest_option(word);
			}
			ret = -1;
			break;
		}

		bool forward = c & ZUB_CLIENT_FLAG;
		// A long switch comes back with the flag in its value and a short one as the letter alone:
		// "--debug" carries it, "-d" does not. The table settles the second case, and after the
		// mask both reach the same case label.
		if (!forward && c < 256) {
			const struct option *b = builtin_by_letter(c);
			forward = b && (b->val & ZUB_CLIENT_FLAG);
		}
		c &= ~ZUB_CLIENT_FLAG;
		if (forward && cur_client)
			zub_client_add_cmd_option(cur_client, argv[optind - 1]);

		switch (c) {
		case 'o':
			if (f_out && f_out != stdout)
				fclose(f_out);
			f_out = fopen(optarg, "w+");
			if (!f_out) {
				// The streams go back to the standard ones first, so that the message about the
				// failed open has somewhere to go.
				f_out = stdout;
				f_err = stderr;
				log_err("zub: output file open error: %s\n", strerror(errno));
				ret = -1;
				goto out;
			}
			f_err = f_out;
			break;
		case 'l':
			log_err("zub: --latency-log is deprecated. Use per-job latency log options.\n");
			ret = -1;
			goto out;
		case 'b':
			write_bw_log = true;
			free(write_bw_log_name);
			write_bw_log_name = strdup(optarg ? optarg : "agg");
			break;
		case 'm':
			// Replaces formats chosen earlier, whereas --append-terse adds the terse bit to them.
			output_format = ZUB_OUTPUT_TERSE;
			break;
		case 'F':
			if (set_output_format(optarg)) {
				log_err("zub: failed parsing output-format\n");
				ret = -1;
				goto out;
			}
			break;
		case 'f':
			output_format |= ZUB_OUTPUT_TERSE;
			break;
		case 'v':
			// Once a server is named, the switch has been forwarded above and is that server's to
			// answer, so this side goes on parsing. The help switches below do the same.
			if (cur_client)
				break;
			log_info("%s\n", zub_version_string);
			do_exit = true;
			break;
		case 'h':
			if (cur_client)
				break;
			usage(argv[0]);
			do_exit = true;
			break;
		case 'c':
			if (cur_client)
				break;
			zub_show_option_help(optarg);
			do_exit = true;
			break;
		case 'i':
			if (cur_client)
				break;
			exit_val = zub_show_ioengine_help(optarg);
			do_exit = true;
			break;
		case 's':
			dump_cmdline = true;
			did_arg = true;
			break;
		case 'r':
			read_only = true;
			break;
		case 'e':
			// Other words, "auto" among them, leave the setting as it is.
			if (!strcmp(optarg, "always"))
				eta_print = ZUB_ETA_ALWAYS;
			else if (!strcmp(optarg, "never"))
				eta_print = ZUB_ETA_NEVER;
			break;
		case 'O': {
			long long usec;

			if (!parse_switch_time(optarg, &usec)) {
				log_err("zub: failed parsing eta interval %s\n", optarg);
				ret = -1;
				goto out;
			}
			// "1" means one second and gives 1000 ms; 100000 us gives 100 ms and is refused.
			if (usec / 1000 < 250) {
				log_err("zub: eta interval time too short (%umsec min)\n", 250);
				ret = -1;
				goto out;
			}
			// Values too large for the variable are held at its maximum instead of wrapping round
			// to a short interval.
			eta_interval_msec = usec / 1000 > UINT_MAX ? UINT_MAX : usec / 1000;
			break;
		}
		case 'E': {
			long long usec;

			if (!parse_switch_time(optarg, &usec)) {
				log_err("zub: failed parsing eta time %s\n", optarg);
				ret = -1;
				goto out;
			}
			// Anything under 1000 us would round down to 0, the value the variable has when the
			// switch is not given.
			if (usec / 1000 == 0) {
				log_err("zub: eta new line time too short\n");
				ret = -1;
				goto out;
			}
			eta_new_line = usec / 1000 > UINT_MAX ? UINT_MAX : usec / 1000;
			break;
		}
		case 'd':
			if (set_debug(optarg))
				do_exit = true;
			break;
		case 'P':
			parse_only = true;
			did_arg = true;
			break;
		case 'x':
			// Global sections are read whatever names are given, so this name alone would select
			// no job.
			if (!strcmp(optarg, "global")) {
				log_err("zub: can't use global as only section\n");
				ret = -1;
				goto out;
			}
			if (!add_string(&job_sections, &nr_job_sections, optarg)) {
				ret = -1;
				goto out;
			}
			break;
		case 'X':
			free(inflate_log_file);
			inflate_log_file = strdup(optarg);
			exit_val = iolog_file_inflate(inflate_log_file);
			did_arg = true;
			do_exit = true;
			break;
		case 'a':
			if (set_alloc_size(optarg)) {
				ret = -1;
				goto out;
			}
			break;
		case 'p':
			free(exec_profile);
			exec_profile = strdup(optarg);
			did_arg = true;
			break;
		case 'w':
			warnings_fatal = true;
			break;
		case 'j':
			break;
		case 'V': {
			char *end;
			long v;

			errno = 0;
			v = strtol(optarg, &end, 10);
			// Refuses text without digits, text behind the number such as "3x", overflow, and
			// versions outside 2 to 5.
			if (errno || end == optarg || *end || v < 2 || v > 5) {
				log_err("zub: bad terse version format\n");
				ret = -1;
				goto out;
			}
			terse_version = (int) v;
			break;
		}
		case 'S':
			/* a client's command line runs jobs, never a second server */
			if (is_backend) {
				log_err("zub: --server is not accepted from a client\n");
				ret = -1;
				goto out;
			}
			if (nr_clients) {
				log_err("zub: can't be both client and server\n");
				ret = -1;
				goto out;
			}
			if (optarg)
				zub_server_set_arg(optarg);
			is_backend = true;
			start_server = true;
			did_arg = true;
			break;
		case 'D':
			free(pid_file);
			pid_file = strdup(optarg);
			break;
		case 'C':
			if (is_backend) {
				log_err("zub: can't be both client and server\n");
				ret = -1;
				goto out;
			}
			did_arg = true;
			// The argument is first tried as a readable file, which is then taken as a list of
			// hosts; otherwise it is a host name. Job files placed after the switch are picked up
			// for a single host, not for a list.
			if (!access(optarg, R_OK)) {
				if (add_client_list_file(optarg, &cur_client)) {
					ret = -1;
					goto out;
				}
				break;
			}
			if (zub_client_add(&zub_client_ops, optarg, &cur_client)) {
				log_err("zub: failed adding client %s\n", optarg);
				ret = -1;
				goto out;
			}
			/* The words after a server that are no switches are its own job files. */
			while (optind < argc && argv[optind][0] != '-') {
				if (zub_client_add_ini_file(cur_client, argv[optind], false))
					break;
				// Moves getopt past the word, so that it does not end up among the local job files
				// as well.
				optind++;
			}
			break;
		case 'R':
			if (zub_client_add_ini_file(cur_client, optarg, true)) {
				ret = -1;
				goto out;
			}
			break;
		case 'T':
			exit_val = zub_monotonic_clocktest(1);
			do_exit = true;
			break;
		case 'G':
			exit_val = zub_crctest(optarg);
			do_exit = true;
			break;
		case 'M':
			exit_val = zub_memcpy_test(optarg);
			do_exit = true;
			break;
		case 'I': {
			int r = zub_idle_prof_parse_opt(optarg);

			if (r < 0) {
				ret = -1;
				goto out;
			}
			/* "calibrate" has done its work and printed it */
			if (r > 0) {
				exit_val = 0;
				do_exit = true;
			}
			break;
		}
		case 'L': {
			long long usec;

			if (!parse_switch_time(optarg, &usec)) {
				log_err("zub: failed parsing time %s\n", optarg);
				ret = -1;
				goto out;
			}
			if (usec <= 999) {
				log_err("zub: status interval too small\n");
				ret = -1;
				goto out;
			}
			status_interval = usec / 1000 > UINT_MAX ? UINT_MAX : usec / 1000;
			break;
		}
		case 'W':
			free(trigger_file);
			trigger_file = strdup(optarg);
			break;
		case 'B': {
			long long usec;

			if (!parse_switch_time(optarg, &usec)) {
				log_err("zub: failed parsing time %s\n", optarg);
				ret = -1;
				goto out;
			}
			// Kept in whole seconds: 1500000 us becomes 1.
			trigger_timeout = usec / 1000000;
			break;
		}
		case 'H':
			free(trigger_cmd);
			trigger_cmd = strdup(optarg);
			break;
		case 'J':
			free(trigger_remote_cmd);
			trigger_remote_cmd = strdup(optarg);
			break;
		case 'K':
			free(aux_path);
			aux_path = strdup(optarg);
			break;
		case 'A':
			merge_blktrace_only = true;
			did_arg = true;
			break;
		default:
			ret = -1;
			goto out;
		}

		if (do_exit)
			break;
	}

	if (ret < 0)
		goto out;

	if (do_exit) {
		// Exits directly when this process parses for itself alone. A server or a client must
		// survive such a switch, so it goes on below; exit_val then turns into an error return.
		if (!is_backend && !nr_clients) {
			free(pid_file);
			exit(exit_val);
		}
		if (exit_val) {
			ret = -1;
			goto out;
		}
	}

	if (nr_clients) {
		if (zub_clients_connect()) {
			ret = -1;
			goto out;
		}
	}

	if (start_server) {
		ret = zub_start_server(pid_file) ? -1 : 0;
		goto out;
	}

	// No further --name follows the last job, so it is completed here.
	if (td) {
		int r = complete_job(td, client_type);
		td = nullptr;
		if (r) {
			ret = -1;
			goto out;
		}
	}

	// glibc's getopt moves words that are no switches to the end, so job files may stand between
	// switches and are still found here in order.
	for (int i = optind; i < argc; i++) {
		if (!add_string(&ini_file, &nr_ini_file, argv[i])) {
			ret = -1;
			goto out;
		}
	}
	ret = nr_ini_file;
out:
	// Reached with td set when a switch failed while a job was still being filled. That job has
	// not gone to add_job, so its slot is given back.
	if (ret < 0 && td && td != &def_thread)
		put_job(td);
	free(pid_file);
	return ret;
}

void free_ini_files(void)
{
	for (int i = 0; i < nr_ini_file; i++)
		free(ini_file[i]);
	free(ini_file);
	ini_file = nullptr;
	nr_ini_file = 0;
}

// Returns 0 when there are jobs to run or another requested action needs none, and 1 on failure or
// when nothing was asked for.
int parse_options(int argc, char *argv[])
{
	const int type = ZUB_CLIENT_TYPE_CLI;
	int ret = 0;

	if (zub_init_options())
		return 1;
	if (zub_test_cconv(&def_thread.o))
		log_err("zub: failed internal cconv test\n");

	int n = parse_cmd_line(argc, argv, type);
	if (n < 0)
		ret = 1;

	for (int i = 0; !ret && i < n; i++) {
		// The first file keeps the defaults, as job options given before any --name are in them.
		// Each later file starts from the built-in ones.
		if (i)
			reset_def_thread(true);
		if (nr_clients) {
			if (zub_clients_send_ini(ini_file[i]))
				ret = 1;
		} else if (!is_backend) {
			// The file index serves as the stonewall flag: 0 for the first file, nonzero after it,
			// so the first job of each later file gets stonewall set.
			if (__parse_jobs_ini(nullptr, ini_file[i], 0, i, type, 0, nullptr, nullptr,
					     nullptr, nullptr))
				ret = 1;
		}
	}

	// The jobs may have been given wholly as forwarded switches, so without a job file the servers
	// still get a send, with no file name.
	if (!ret && n == 0 && nr_clients) {
		reset_def_thread(true);
		if (zub_clients_send_ini(nullptr))
			ret = 1;
	}

	free_ini_files();
	free_job_sections();
	zub_options_free(&def_thread);
	filesetup_mem_free();

	if (ret)
		return 1;

	if (thread_number) {
		if (output_format & ZUB_OUTPUT_NORMAL)
			log_info("%s\n", zub_version_string);
		return 0;
	}

	if (dump_cmdline || parse_only || exec_profile || is_backend || nr_clients || did_arg)
		return 0;

	log_err("No job(s) defined\n\n");
	usage(argv[0]);
	return 1;
}

/* ---- job files ---- */

/* Where job-file lines come from: a file, standard input or job text in memory. */
struct ini_source {
	const char *name;
	FILE *f;
	// Read position in the job text, moved on as characters are taken. When it is set, f is null.
	const char *buf;
	bool is_stdin;
	// Set when opening added an entry to ini_chain, so that closing removes just what was added.
	bool in_chain;
	unsigned int lineno;
};

/* Files being read in the current include chain, to refuse a file that includes itself. */
struct open_ini {
	dev_t dev;
	ino_t ino;
};
// Used as a stack, with one slot more than the include depth for the job file itself. Device and
// inode identify a file, so another path or a link to the same file is recognised too.
static struct open_ini ini_chain[ZUB_MAX_INCLUDE_DEPTH + 1];
static int nr_ini_chain;

/* Whether standard input was taken by the job file or a job of it. */
static bool stdin_used;

/*
 * One line without its newline into line (OPT_LEN_MAX bytes). 1 when a line
 * was read, 0 at the end, -1 for a line too long to hold (refused whole,
 * since a split would turn its tail into an option of its own).
 */
static int read_ini_line(struct ini_source *src, char *line)
{
	size_t len = 0;
	bool any = false;

	for (;;) {
		int ch;

		if (src->buf) {
			// The cast keeps a byte of 255 apart from EOF, which is negative. At the terminating
			// null the position stays put, so reading again reports the end again.
			ch = *src->buf ? (unsigned char) *src->buf++ : EOF;
		} else {
			ch = getc(src->f);
		}
		if (ch == EOF) {
			if (src->f && ferror(src->f)) {
				log_err("zub: error reading job file %s: %s\n", src->name,
					strerror(errno));
				return -1;
			}
			break;
		}
		// Tells an empty line, which returns 1, from the end of input, which returns 0. A last
		// line without a newline still counts as a line.
		any = true;
		if (ch == '\n')
			break;
		// Tested before storing, so one byte stays free for the final null. A line of exactly
		// OPT_LEN_MAX - 1 characters passes, since its newline is seen first.
		if (len == OPT_LEN_MAX - 1) {
			log_err("zub: %s: line %u is longer than %d characters\n", src->name,
				src->lineno + 1, OPT_LEN_MAX - 1);
			return -1;
		}
		line[len++] = (char) ch;
	}
	line[len] = '\0';
	if (!any)
		return 0;
	src->lineno++;
	return 1;
}

static void set_open_error(struct thread_data *td, int err, int line)
{
	struct thread_data *tds[2] = { td, td->parent };

	for (struct thread_data *t : tds) {
		// The first error recorded on a job is kept, and a job may have no parent.
		if (!t || t->error)
			continue;
		t->error = err;
		snprintf(t->verror, sizeof(t->verror), "file:%s:%d, func=%s, error=%s", "init", line,
			 "job file open", strerror(err));
	}
}

static int add_opt_text(char ***opts, int *alloc, int *count, const char *text)
{
	if (*count == *alloc) {
		// Checked before doubling, as the next size would not fit an int. Sizes run 8, 16, 32 and
		// so on.
		if (*alloc > INT_MAX / 2) {
			log_err("zub: too many options in one section\n");
			return 1;
		}
		int n = *alloc ? *alloc * 2 : 8;
		char **p = static_cast<char **>(realloc(*opts, n * sizeof(char *)));
		if (!p) {
			log_err("zub: out of memory\n");
			return 1;
		}
		*opts = p;
		*alloc = n;
	}
	char *copy = strdup(text);
	if (!copy) {
		log_err("zub: out of memory\n");
		return 1;
	}
	(*opts)[(*count)++] = copy;
	return 0;
}

// Frees the texts but keeps the array, so the next section can fill it again without allocating.
static void clear_opt_texts(char **opts, int *count)
{
	for (int i = 0; i < *count; i++)
		free(opts[i]);
	*count = 0;
}

/* Trims the line in place; false when nothing but blanks and comment is left. */
static bool clean_line(char *line)
{
	char *p = line;

	strip_blank_front(&p);
	strip_blank_end(p);
	// The regions overlap, so memcpy would not do. The added 1 brings the final null along.
	if (p != line)
		memmove(line, p, strlen(p) + 1);
	return *line != '\0';
}

// Reads the named file through __parse_jobs_ini at the next depth. Its lines join the same option
// array at this point, as if they had been written in place of the include line.
static int parse_include(struct ini_source *src, struct thread_data *td, const char *name,
			 int type, int depth, char ***opts, int *alloc, int *count)
{
	std::string path(name);
	int ret;

	if (depth >= ZUB_MAX_INCLUDE_DEPTH) {
		log_err("zub: include of %s nested deeper than %d levels\n", name,
			ZUB_MAX_INCLUDE_DEPTH);
		return 1;
	}

	if (!src->buf) {
		const char *slash = strrchr(src->name, '/');

		/* Names are relative to the including file when not found as given. */
		if (access(name, F_OK) && slash) {
			try {
				// For a source "jobs/main" and the name "common" this keeps the five characters
				// "jobs/" and gives "jobs/common".
				path = std::string(src->name, slash - src->name + 1) + name;
			} catch (...) {
				log_err("Error %d while parsing include file %s\n", ENOMEM, name);
				return 1;
			}
		}
	}

	ret = __parse_jobs_ini(td, const_cast<char *>(path.c_str()), src->buf != nullptr, 0, type,
			       depth + 1, nullptr, opts, alloc, count);
	if (ret)
		log_err("Error %d while parsing include file %s\n", ret, path.c_str());
	return ret;
}

/*
 * Option lines of one section into the option array, up to the next section
 * header (left in line, *header set) or the end. 0 or 1 on failure.
 */
static int read_section_body(struct ini_source *src, struct thread_data *td, int type, int depth,
			     char ***opts, int *alloc, int *count, char *line, bool *header)
{
	*header = false;

	for (;;) {
		int r = read_ini_line(src, line);
		if (r < 0)
			return 1;
		if (!r)
			return 0;
		if (!clean_line(line))
			continue;

		if (line[0] == '[') {
			// An included file adds options to the section that names it, so it may not open a
			// section itself.
			if (depth) {
				log_err("No new sections in included files\n");
				return 1;
			}
			*header = true;
			return 0;
		}
		if (!strncmp(line, "include", 7)) {
			// The name begins after "include" and one separating character: "include common" gives
			// "common". With nothing there the name is empty.
			const char *name = strlen(line) > 8 ? line + 8 : "";
			if (parse_include(src, td, name, type, depth, opts, alloc, count))
				return 1;
			continue;
		}
		if (add_opt_text(opts, alloc, count, line))
			return 1;
	}
}

static bool uses_stdin_iolog(const struct thread_data *td)
{
	const char *f = td->o.read_iolog_file;

	// Matches "-" alone or as the first of a colon-separated list, but not a file name that begins
	// with a dash.
	return f && f[0] == '-' && (f[1] == '\0' || f[1] == ':');
}

static void dump_job_options(struct thread_data *td)
{
	struct flist_head *entry;

	flist_for_each(entry, &td->opt_list) {
		struct print_option *p = flist_entry(entry, struct print_option, list);

		log_info("--%s%s", p->name, p->value ? "" : " ");
		if (p->value) {
			// A description may hold spaces, so it is quoted to remain one word when the printed
			// line is used as a command.
			const char *q = !strcmp(p->name, "description") ? "\"" : "";
			log_info("=%s%s%s ", q, p->value, q);
		}
	}
}

static int open_ini_source(struct ini_source *src, struct thread_data *td, char *file, int is_buf)
{
	memset(src, 0, sizeof(*src));

	if (is_buf) {
		src->name = "job text";
		src->buf = file;
		return 0;
	}

	src->name = file;
	if (!strcmp(file, "-")) {
		src->f = stdin;
		src->is_stdin = true;
		return 0;
	}

	src->f = fopen(file, "r");
	if (!src->f) {
		int err = errno;

		log_err("zub: unable to open '%s' job file\n", file);
		if (td)
			set_open_error(td, err, __LINE__);
		return 1;
	}

	struct stat sb;
	// A file whose identity cannot be read is still parsed, just without an entry in the chain.
	if (!fstat(fileno(src->f), &sb)) {
		for (int i = 0; i < nr_ini_chain; i++) {
			if (ini_chain[i].dev == sb.st_dev && ini_chain[i].ino == sb.st_ino) {
				log_err("zub: job file %s includes itself\n", file);
				fclose(src->f);
				src->f = nullptr;
				return 1;
			}
		}
		if (nr_ini_chain < (int) ZUB_ARRAY_SIZE(ini_chain)) {
			ini_chain[nr_ini_chain++] = { sb.st_dev, sb.st_ino };
			src->in_chain = true;
		}
	}
	return 0;
}

static void close_ini_source(struct ini_source *src)
{
	if (src->f && !src->is_stdin)
		fclose(src->f);
	// Included files are closed before the file that includes them, so the entry to remove is the
	// last one.
	if (src->in_chain)
		nr_ini_chain--;
}

// With nested 0 it reads a whole job source, section by section, and makes a job of each. With a
// higher value it adds the lines of an included file to the caller's option array and makes no
// job. Returns 0, or 1 on failure.
int __parse_jobs_ini(struct thread_data *td, char *file, int is_buf, int stonewall_flag,
		     int type, int nested, char *, char ***popts, int *aopts, int *nopts)
{
	struct ini_source src;
	char *line;
	int ret = 0;

	if (nested && (!td || !popts || !aopts || !nopts)) {
		log_err("zub: include outside of a job section\n");
		return 1;
	}

	line = static_cast<char *>(malloc(OPT_LEN_MAX));
	if (!line) {
		log_err("zub: out of memory\n");
		return 1;
	}

	if (open_ini_source(&src, td, file, is_buf)) {
		free(line);
		if (!nested)
			free_job_sections();
		return 1;
	}

	if (nested) {
		bool header;

		ret = read_section_body(&src, td, type, nested, popts, aopts, nopts, line, &header);
		close_ini_source(&src);
		free(line);
		return ret;
	}

	if (src.is_stdin)
		stdin_used = true;

	char **opts = nullptr;
	int alloc = 0, count = 0;
	// have_line says that line already holds the header that ended the section before, so it must
	// not be read over. skip is set while passing through a section that --section left out.
	bool have_line = false, skip = false, first_section = true;
	char section[280];

	for (;;) {
		if (!have_line) {
			int r = read_ini_line(&src, line);
			if (r < 0) {
				ret = 1;
				break;
			}
			if (!r)
				break;
			if (!clean_line(line))
				continue;
		}
		have_line = false;

		if (line[0] != '[') {
			// Lines of a skipped section are dropped unread, so its include lines open no files.
			if (skip)
				continue;
			log_err("zub: option <%s> outside of [] job section\n", line);
			ret = 1;
			break;
		}

		/* The name loses its last character, normally the closing bracket. */
		snprintf(section, 256, "%s", line + 1);
		// "[job1]" arrives here as "job1]" and becomes "job1". An empty name has no character to
		// drop.
		size_t len = strlen(section);
		if (len)
			section[len - 1] = '\0';

		bool global = !strncmp(section, "global", 6);
		if (!global && !section_selected(section)) {
			skip = true;
			continue;
		}
		skip = false;

		if (dump_cmdline) {
			if (first_section)
				log_info("zub ");
			if (!global)
				log_info("--name=%s ", section);
		}
		first_section = false;

		td = get_new_job(global, &def_thread, false, section);
		if (!td) {
			ret = 1;
			break;
		}
		// Goes to the first real job and is then used up. Set on the defaults, it would be copied
		// into every job that follows.
		if (!global && stonewall_flag) {
			td->o.stonewall = stonewall_flag;
			stonewall_flag = 0;
		}

		clear_opt_texts(opts, &count);
		bool header;
		// Collects the section completely before any option is applied. On failure put_job returns
		// the slot, or does nothing for a global section.
		if (read_section_body(&src, td, type, 0, &opts, &alloc, &count, line, &header)) {
			put_job(td);
			ret = 1;
			break;
		}
		have_line = header;

		if (zub_options_parse(td, opts, count)) {
			log_err("zub: job %s dropped\n", section);
			put_job(td);
			ret = 1;
			break;
		}

		if (uses_stdin_iolog(td)) {
			// Standard input can be read once, so a job cannot take its log from it when the job
			// file or an earlier job already does.
			if (stdin_used) {
				log_err("zub: only one user (read_iolog_file/job file) of stdin is "
					"permitted at once but more than one was found.\n");
				log_err("zub: job %s dropped\n", section);
				put_job(td);
				ret = 1;
				break;
			}
			stdin_used = true;
		}

		if (dump_cmdline)
			dump_job_options(td);

		if (td != &def_thread && add_job(td, section, 0, 0, type)) {
			ret = 1;
			break;
		}
	}

	if (dump_cmdline)
		log_info("\n");

	// Every way out of the loop passes through here, so the options, the line buffer and the
	// source are released after errors too. stdin_used is cleared for the next job file.
	clear_opt_texts(opts, &count);
	free(opts);
	free(line);
	free_job_sections();
	close_ini_source(&src);
	stdin_used = false;
	return ret;
}

// Top-level entry for other callers. nested is 0, so the option-array pointers are not used and
// can be null.
int parse_jobs_ini(char *file, int is_buf, int stonewall_flag, int type)
{
	return __parse_jobs_ini(nullptr, file, is_buf, stonewall_flag, type, 0, nullptr, nullptr,
				nullptr, nullptr);
}
