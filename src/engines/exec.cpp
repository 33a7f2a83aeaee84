/*
 * The program execution engine: runs an outside program as one job of a
 * run, beside the I/O jobs. The first unit starts it in a child process
 * (fork and execvp, no shell); later units only wait and, once the job's
 * run time is over, ask it to stop. Its output goes to files named after
 * the job unless std_redirect is off.
 */
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "io_u_error.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "parse.h"
#include "zub_time.h"

struct exec_options {
	void *pad;
	char *program;
	char *arguments;
	int grace_time;
	unsigned int std_redirect;
	pid_t pid;
};

static struct zub_option options[] = {
	{
		.name		= "program",
		.lname		= "Program",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= offsetof(struct exec_options, program),
		.help		= "Program to execute",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "arguments",
		.lname		= "Arguments",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= offsetof(struct exec_options, arguments),
		.help		= "Arguments to pass",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "grace_time",
		.lname		= "Grace time",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct exec_options, grace_time),
		.help		= "Grace time before sending a SIGKILL",
		.def		= "1",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "std_redirect",
		.lname		= "Std redirect",
		.type		= ZUB_OPT_BOOL,
		.off1		= offsetof(struct exec_options, std_redirect),
		.help		= "Redirect stdout & stderr to files",
		.def		= "1",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= nullptr,
	},
};

/*
 * A new copy of orig with every rep replaced by with (null counts as
 * empty); orig itself when rep is empty or memory runs out.
 */
static char *str_replace(char *orig, const char *rep, const char *with)
{
	const size_t rep_len = rep ? strlen(rep) : 0;
	std::string out;
	char *copy;

	if (!orig || !rep_len)
		return orig;
	if (!with)
		with = "";
	for (const char *p = orig;;) {
		const char *hit = strstr(p, rep);

		if (!hit) {
			out += p;
			break;
		}
		out.append(p, (size_t) (hit - p));
		out += with;
		p = hit + rep_len;
	}
	copy = strdup(out.c_str());
	return copy ? copy : orig;
}

/* "%r" (the run time in seconds) first, then "%n" (the job name). */
static char *exec_expand_arguments(struct thread_data *td, const char *arguments)
{
	char secs[32], *text, *r, *n;

	text = strdup(arguments);
	if (!text)
		return nullptr;
	snprintf(secs, sizeof(secs), "%llu", (unsigned long long) (td->o.timeout / 1000000));
	r = str_replace(text, "%r", secs);
	if (r != text)
		free(text);
	n = str_replace(r, "%n", td->o.name);
	if (n != r)
		free(r);
	return n;
}

/* The words of "program arguments", split at runs of spaces; there is no quoting. */
static std::vector<std::string> exec_words(const char *program, const char *arguments)
{
	std::string line = program;
	std::vector<std::string> words;

	if (arguments) {
		line += ' ';
		line += arguments;
	}
	for (size_t pos = 0; pos < line.size();) {
		const size_t start = line.find_first_not_of(' ', pos);

		if (start == std::string::npos)
			break;
		const size_t end = line.find(' ', start);

		words.push_back(line.substr(start, end == std::string::npos ? end : end - start));
		pos = end == std::string::npos ? line.size() : end;
	}
	return words;
}

/*
 * Output files are opened without following a link: a link planted at the
 * name must not make the job truncate whatever it points at.
 */
static int exec_open_output(const char *name)
{
	int fd = open(name, O_CREAT | O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);

	if (fd < 0)
		log_err("zub: cannot open output file %s : %s\n", name, strerror(errno));
	return fd;
}

static void exec_start(struct thread_data *td, struct exec_options *eo)
{
	const char *name = td->o.name ? td->o.name : "";
	char out_name[4096], err_name[4096];
	int out_fd = -1, err_fd = -1;
	char *args = nullptr;
	pid_t pid;

	job_output_name(out_name, sizeof(out_name), name, ".stdout");
	job_output_name(err_name, sizeof(err_name), name, ".stderr");

	if (eo->arguments) {
		args = exec_expand_arguments(td, eo->arguments);
		if (!args)
			return;
	}

	if (eo->std_redirect) {
		log_info("%s : Saving output of %s %s : stdout=%s stderr=%s\n", name, eo->program,
			 args ? args : "", out_name, err_name);
		out_fd = exec_open_output(out_name);
		if (out_fd >= 0)
			err_fd = exec_open_output(err_name);
		if (err_fd < 0) {
			if (out_fd >= 0)
				close(out_fd);
			free(args);
			return;
		}
	} else {
		log_info("%s : Running %s %s\n", name, eo->program, args ? args : "");
	}

	/* everything the child needs is built now: after fork it only execs */
	std::vector<std::string> words = exec_words(eo->program, args);
	std::vector<char *> argv;

	const std::string failed = std::string("zub: cannot execute ") + eo->program + "\n";

	free(args);
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	log_info_flush();
	fflush(nullptr);
	pid = words.empty() ? -1 : fork();
	if (pid == 0) {
		if (out_fd >= 0) {
			dup2(out_fd, STDOUT_FILENO);
			dup2(err_fd, STDERR_FILENO);
		}
		execvp(argv[0], argv.data());
		/* the reason goes to the program's error output; never back into a copy of the job */
		ssize_t told = write(STDERR_FILENO, failed.data(), failed.size());

		_exit(told < 0 ? 126 : 127);
	}
	if (pid < 0)
		log_err("zub: forking failed %s \n", strerror(words.empty() ? EINVAL : errno));
	else
		eo->pid = pid;
	if (out_fd >= 0) {
		close(out_fd);
		close(err_fd);
	}
}

static enum zub_q_status zub_exec_queue(struct thread_data *td, struct io_u *io_u)
{
	struct exec_options *eo = (struct exec_options *) td->eo;

	zub_ro_check(td, io_u);
	if (eo->pid == -1) {
		exec_start(td, eo);
		return ZUB_Q_COMPLETED;
	}

	usleep(td->o.thinktime);
	/* without a run time the program runs for as long as the job does */
	if (td->o.timeout && utime_since_now(&td->start) > td->o.timeout) {
		kill(eo->pid, SIGTERM);
		if (eo->grace_time > 0)
			sleep((unsigned int) eo->grace_time);
	}
	return ZUB_Q_COMPLETED;
}

static int zub_exec_init(struct thread_data *td)
{
	struct exec_options *eo = (struct exec_options *) td->eo;
	struct thread_options *o = &td->o;
	int old_state;

	eo->pid = -1;
	if (!eo->program) {
		zub_job_error(td, EINVAL, "exec", "no program is defined, it is mandatory to define one",
			      "exec", __LINE__);
		return 1;
	}

	log_info("%s : program=%s, arguments=%s\n", o->name, eo->program,
		 eo->arguments ? eo->arguments : "");
	old_state = td_bump_runstate(td, TD_SETTING_UP);
	o->thinktime = 50000;
	o->thinktime_spin = 0;
	o->thinktime_blocks = 1;
	o->thinktime_blocks_type = THINKTIME_BLOCKS_TYPE_COMPLETE;
	o->nr_files = o->open_files = 1;
	td_restore_runstate(td, old_state);
	return 0;
}

/* The program is killed with the job, and reaped so that no zombie outlives it. */
static void zub_exec_cleanup(struct thread_data *td)
{
	struct exec_options *eo = (struct exec_options *) td->eo;

	if (eo && eo->pid > 0) {
		kill(eo->pid, SIGKILL);
		waitpid(eo->pid, nullptr, 0);
		eo->pid = -1;
	}
}

/* Nothing to open: the job's one file is only a name. */
static int zub_exec_open(struct thread_data *, struct zub_file *)
{
	return 0;
}

static struct ioengine_ops ioengine = {
	.name			= "exec",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_NOIO,
	.init			= zub_exec_init,
	.queue			= zub_exec_queue,
	.cleanup		= zub_exec_cleanup,
	.open_file		= zub_exec_open,
	.option_struct_size	= sizeof(struct exec_options),
	.options		= options,
};

void zub_exec_register(void)
{
	register_ioengine(&ioengine);
}

void zub_exec_unregister(void)
{
	unregister_ioengine(&ioengine);
}
