#ifndef ZUB_COMPILER_H
#define ZUB_COMPILER_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#define likely(x)	__builtin_expect(!!(x), 1)
#define unlikely(x)	__builtin_expect(!!(x), 0)

#define ZUB_ARRAY_SIZE(x)	(sizeof(x) / sizeof((x)[0]))

#define zub_unused	__attribute__((unused))
#define zub_noreturn	__attribute__((noreturn))
#define zub_packed	__attribute__((packed))
#define zub_printf_fmt(f, a)	__attribute__((format(printf, f, a)))

#ifndef container_of
#define container_of(ptr, type, member)	\
	((type *)((char *)(ptr) - offsetof(type, member)))
#endif

/*
 * Integrity checks of internal records (magic values, red zones, bitmaps)
 * must stop the program in every build type, so they do not use assert(),
 * which release builds compile out.
 */
[[noreturn]] static inline void zub_assert_fail(const char *expr, const char *file,
					     unsigned int line, const char *func)
{
	fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, func, expr);
	abort();
}

#define zub_assert(expr)						\
	(likely(expr) ? (void)0 :					\
	 zub_assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif
