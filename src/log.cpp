#include <cstdlib>
#include <cstring>
#include "log.h"

FILE *f_out;
FILE *f_err;
bool log_syslog;
bool is_backend;
uint64_t zub_debug;
uint32_t zub_debug_jobno = UINT32_MAX;
volatile int32_t *zub_debug_jobp;

/* Placeholder routing until the full logging component lands. */
size_t log_info(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vfprintf(f_out ? f_out : stdout, format, args);
	va_end(args);
	return 1;
}

ssize_t log_err(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vfprintf(stderr, format, args);
	va_end(args);
	return 1;
}

size_t log_info_buf(const char *text, size_t len)
{
	if (!text)
		return 0;
	return fwrite(text, len, 1, f_out ? f_out : stdout);
}

int log_info_flush(void)
{
	return fflush(f_out ? f_out : stdout);
}

void __dprint(int type, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_prevalist(type, format, args);
	va_end(args);
}

void log_prevalist(int, const char *format, va_list args)
{
	vfprintf(f_out ? f_out : stdout, format, args);
}
