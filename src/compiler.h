#ifndef ZUB_COMPILER_H
#define ZUB_COMPILER_H

#include <cstddef>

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

#endif
