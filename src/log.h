#ifndef ZUB_LOG_H
#define ZUB_LOG_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include "compiler.h"

/*
 * Names, paths and peer text must reach these functions as arguments of a
 * literal format ("%s"), never as the format itself.
 */
#pragma GCC diagnostic warning "-Wformat-security"

/* Debug categories, in the bit order of --debug. */
enum {
	FD_PROCESS = 0,
	FD_FILE,
	FD_IO,
	FD_MEM,
	FD_BLKTRACE,
	FD_VERIFY,
	FD_RANDOM,
	FD_PARSE,
	FD_DISKUTIL,
	FD_JOB,
	FD_MUTEX,
	FD_PROFILE,
	FD_TIME,
	FD_NET,
	FD_RATE,
	FD_COMPRESS,
	FD_STEADYSTATE,
	FD_HELPERTHREAD,
	FD_ZBD,
	FD_PCRANDOM,
	FD_DEBUG_MAX,
};

/* Text levels handed to a client connection. */
enum {
	ZUB_LOG_DEBUG = 1,
	ZUB_LOG_INFO = 2,
	ZUB_LOG_ERR = 3,
};

struct debug_level {
	const char *name;
	const char *help;
	uint64_t shift;
};

/* FD_DEBUG_MAX rows in bit order, then a row with a null name. */
extern const struct debug_level debug_levels[];

extern FILE *f_out;
extern FILE *f_err;
extern bool log_syslog;
extern bool is_backend;
extern uint64_t zub_debug;
extern uint32_t zub_debug_jobno;
/* Shared word holding the only thread id allowed to print debug lines; -1 or null: no filter. */
extern volatile int32_t *zub_debug_jobp;

struct buf_output;

size_t log_info(const char *format, ...) zub_printf_fmt(1, 2);
ssize_t log_err(const char *format, ...) zub_printf_fmt(1, 2);
/* Emits len bytes of ready text (no terminating zero needed) as normal output. */
size_t log_info_buf(const char *text, size_t len);
/* Appends formatted text to buf; a null buf prints it as normal output instead. */
size_t __log_buf(struct buf_output *buf, const char *format, ...) zub_printf_fmt(2, 3);
int log_info_flush(void);
void __dprint(int type, const char *format, ...) zub_printf_fmt(2, 3);
void log_prevalist(int type, const char *format, va_list args) zub_printf_fmt(2, 0);

/* Applies a --debug value; returns 1 when the program should end (help shown). */
int set_debug(const char *string);

#define dprint(type, ...)						\
	do {								\
		if (unlikely(zub_debug & (1ULL << (type))))		\
			__dprint((type), __VA_ARGS__);			\
	} while (0)

#endif
