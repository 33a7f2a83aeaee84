/*
 * Formats messages into finished texts and sends each to where the process's output goes at that
 * moment: a client connection, syslog, or the local streams. The variadic entry points share
 * vlog_text, which formats on the heap and hands the result to route_text or a report buffer.
 * Debug lines take their own path through log_prevalist, which applies the thread filter and adds
 * category and thread id before routing. set_debug turns a comma-separated option into the mask
 * that the dprint macro tests and the chosen job number.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>
#include "lib/output_buffer.h"
#include "log.h"
#include "server.h"

FILE *f_out;
FILE *f_err;
bool log_syslog;
bool is_backend;
uint64_t zub_debug;
uint32_t zub_debug_jobno = UINT32_MAX;
volatile int32_t *zub_debug_jobp;

// Row position and shift must agree: log_prevalist finds a name by indexing with the category,
// while set_debug_token walks the rows and uses shift. The null name ends those walks.
const struct debug_level debug_levels[] = {
	{ "process",	  "Process creation/exit logging", FD_PROCESS },
	{ "file",	  "File related action logging", FD_FILE },
	{ "io",		  "IO and IO engine action logging (offsets, queue, completions, etc)", FD_IO },
	{ "mem",	  "Memory allocation/freeing logging", FD_MEM },
	{ "blktrace",	  "blktrace action logging", FD_BLKTRACE },
	{ "verify",	  "IO verification action logging", FD_VERIFY },
	{ "random",	  "Random generation logging", FD_RANDOM },
	{ "parse",	  "Parser logging", FD_PARSE },
	{ "diskutil",	  "Disk utility logging actions", FD_DISKUTIL },
	{ "job",	  "Logging related to creating/destroying jobs", FD_JOB },
	{ "mutex",	  "Mutex logging", FD_MUTEX },
	{ "profile",	  "Logging related to profiles", FD_PROFILE },
	{ "time",	  "Logging related to time keeping functions", FD_TIME },
	{ "net",	  "Network logging", FD_NET },
	{ "rate",	  "Rate logging", FD_RATE },
	{ "compress",	  "Log compression logging", FD_COMPRESS },
	{ "steadystate",  "Steady state detection logging", FD_STEADYSTATE },
	{ "helperthread", "Helper thread logging", FD_HELPERTHREAD },
	{ "zbd",	  "Zoned Block Device logging", FD_ZBD },
	{ "pcrandom",	  "PCRandom logging", FD_PCRANDOM },
	{ nullptr, nullptr, 0 },
};
// Catches a category added without a row, or the reverse. It checks the count only, so keeping the
// order is up to whoever edits the table.
static_assert(ZUB_ARRAY_SIZE(debug_levels) == FD_DEBUG_MAX + 1);

/* Start-up code may log before main() has set the streams. */
static FILE *out_stream(void)
{
	return f_out ? f_out : stdout;
}

/*
 * Sends one finished text where this process's output goes. Each text is
 * written in a single call so that lines of concurrent threads and
 * processes do not interleave.
 */
static ssize_t route_text(int level, const char *text, size_t len)
{
	if (is_backend) {
		// A result of -1 means the text was not taken here, so it falls through to syslog or the
		// local streams instead of being lost.
		ssize_t ret = zub_server_text_output(level, text, len);
		if (ret != -1)
			return ret;
	}
	if (log_syslog) {
		/* Bounded by len: a report buffer need not be zero-terminated. */
		syslog(LOG_INFO, "%.*s", len > INT_MAX ? INT_MAX : (int)len, text);
		return len;
	}
	if (level == ZUB_LOG_ERR) {
		ssize_t ret = fwrite(text, len, 1, stderr);
		if (f_err && f_err != stderr)
			fwrite(text, len, 1, f_err);
		return ret;
	}
	return fwrite(text, len, 1, out_stream());
}

/*
 * Formats a text completely, then hands it to a report buffer or routes it
 * as output of `level`. Returns what the destination reported; *len gets
 * the formatting result, negative when formatting failed and nothing was
 * written.
 */
static ssize_t vlog_text(int level, struct buf_output *buf, const char *format,
			 va_list args, int *len)
{
	char *text;
	ssize_t ret;

	*len = vasprintf(&text, format, args);
	// After a failed vasprintf the pointer has no usable value, so it is neither read nor freed.
	if (*len < 0)
		return 0;
	if (buf)
		ret = buf_output_add(buf, text, *len);
	else
		ret = route_text(level, text, *len);
	free(text);
	return ret;
}

size_t log_info(const char *format, ...)
{
	va_list args;
	int len;

	va_start(args, format);
	ssize_t ret = vlog_text(ZUB_LOG_INFO, nullptr, format, args, &len);
	va_end(args);
	return ret;
}

ssize_t log_err(const char *format, ...)
{
	va_list args;
	int len;

	va_start(args, format);
	ssize_t ret = vlog_text(ZUB_LOG_ERR, nullptr, format, args, &len);
	va_end(args);
	return len < 0 ? len : ret;
}

size_t log_info_buf(const char *text, size_t len)
{
	if (!text)
		return 0;
	return route_text(ZUB_LOG_INFO, text, len);
}

size_t __log_buf(struct buf_output *buf, const char *format, ...)
{
	va_list args;
	int len;

	va_start(args, format);
	ssize_t ret = vlog_text(ZUB_LOG_INFO, buf, format, args, &len);
	va_end(args);
	return ret;
}

int log_info_flush(void)
{
	if (is_backend || log_syslog)
		return 0;
	return fflush(out_stream());
}

void __dprint(int type, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	log_prevalist(type, format, args);
	va_end(args);
}

void log_prevalist(int type, const char *format, va_list args)
{
	/* Checked in release builds too: the category indexes the name table. */
	if ((unsigned int)type >= FD_DEBUG_MAX) {
		fprintf(stderr, "%s:%d: %s: Assertion `type < FD_DEBUG_MAX' failed.\n",
			__FILE__, __LINE__, __func__);
		abort();
	}

	// The filter word is compared with the calling thread's id, not with zub_debug_jobno.
	pid_t tid = gettid();
	if (zub_debug_jobp && *zub_debug_jobp != -1 && *zub_debug_jobp != tid)
		return;

	char *text, *line;
	if (vasprintf(&text, format, args) < 0)
		return;
	int len = asprintf(&line, "%-8s %-5u %s", debug_levels[type].name,
			   (unsigned int)tid, text);
	free(text);
	if (len < 0)
		return;
	route_text(ZUB_LOG_INFO, line, len);
	free(line);
}

/* The job index after "job:"; plain decimal digits only, else -1. */
static long parse_jobno(const char *s)
{
	char *end;

	// strtoul would accept leading blanks and a sign, and would turn "-1" into a huge value, so
	// the first character must be a digit.
	if (*s < '0' || *s > '9')
		return -1;
	errno = 0;
	unsigned long val = strtoul(s, &end, 10);
	if (errno || *end || val > INT_MAX)
		return -1;
	return val;
}

// Handles one token of the list. With "io,job:2", the first token sets bit 2 (FD_IO), making an
// empty mask 4; the second stores 2 in zub_debug_jobno and leaves the mask alone.
static void set_debug_token(const char *opt)
{
	if (!strncmp(opt, "all", 3)) {
		log_info("zub: set all debug options\n");
		zub_debug = ~0ULL;
		return;
	}

	for (const struct debug_level *dl = debug_levels; dl->name; dl++) {
		// Only the row's name length is compared, which lets "job:2" match the row "job". Longer
		// words that start with a name match as well, and the first such row wins.
		if (strncmp(opt, dl->name, strlen(dl->name)))
			continue;
		if (dl->shift == FD_JOB) {
			const char *colon = strchr(opt, ':');
			long jobno = colon ? parse_jobno(colon + 1) : -1;

			if (jobno < 0) {
				log_info("zub: missing job number\n");
				return;
			}
			zub_debug_jobno = jobno;
			log_info("zub: set debug jobno %d\n", (int)jobno);
			return;
		}
		log_info("zub: set debug option %s\n", opt);
		zub_debug |= 1ULL << dl->shift;
		return;
	}
	log_info("zub: debug mask %s not found\n", opt);
}

int set_debug(const char *string)
{
	if (!string)
		return 0;

	if (!strcmp(string, "?") || !strcmp(string, "help")) {
		log_info("zub: dumping debug options:");
		for (const struct debug_level *dl = debug_levels; dl->name; dl++)
			log_info("%s,", dl->name);
		log_info("all\n");
		return 1;
	}

	char *copy = strdup(string);
	if (!copy)
		return 0;
	// strsep moves p and writes zeros into the text, so it works on a duplicate, and copy keeps
	// the start address for free. An empty token, as in "io,,mem", ends in the not-found message.
	char *p = copy, *opt;
	while ((opt = strsep(&p, ",")) != nullptr)
		set_debug_token(opt);
	free(copy);
	return 0;
}
