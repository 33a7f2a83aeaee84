#ifndef ZUB_OS_SYSCALL_H
#define ZUB_OS_SYSCALL_H

/*
 * The transfer system calls of the synchronous engines, made directly.
 * The C library's wrappers of these calls are cancellation points: in a
 * process with more than one thread (every thread job) each call pays for
 * switching asynchronous cancellation on and off around the system call,
 * on the path a measurement is taken of. zub never cancels a thread, so
 * nothing is lost. The answers are the C library's: the count, or -1 with
 * errno set.
 */
#include <cerrno>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>

static inline long zub_syscall6(long nr, long a1, long a2, long a3, long a4, long a5, long a6)
{
	long ret;
	register long r10 __asm__("r10") = a4;
	register long r8 __asm__("r8") = a5;
	register long r9 __asm__("r9") = a6;

	__asm__ __volatile__("syscall"
			     : "=a"(ret)
			     : "0"(nr), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
			     : "rcx", "r11", "memory");
	return ret;
}

static inline ssize_t zub_syscall_result(long ret)
{
	if (ret < 0 && ret > -4096) {
		errno = (int) -ret;
		return -1;
	}
	return (ssize_t) ret;
}

static inline ssize_t zub_read(int fd, void *buf, size_t len)
{
	return zub_syscall_result(zub_syscall6(SYS_read, fd, (long) buf, (long) len, 0, 0, 0));
}

static inline ssize_t zub_write(int fd, const void *buf, size_t len)
{
	return zub_syscall_result(zub_syscall6(SYS_write, fd, (long) buf, (long) len, 0, 0, 0));
}

static inline ssize_t zub_pread(int fd, void *buf, size_t len, off_t off)
{
	return zub_syscall_result(zub_syscall6(SYS_pread64, fd, (long) buf, (long) len, off, 0, 0));
}

static inline ssize_t zub_pwrite(int fd, const void *buf, size_t len, off_t off)
{
	return zub_syscall_result(
		zub_syscall6(SYS_pwrite64, fd, (long) buf, (long) len, off, 0, 0));
}

static inline ssize_t zub_readv(int fd, const struct iovec *iov, int cnt)
{
	return zub_syscall_result(zub_syscall6(SYS_readv, fd, (long) iov, cnt, 0, 0, 0));
}

static inline ssize_t zub_writev(int fd, const struct iovec *iov, int cnt)
{
	return zub_syscall_result(zub_syscall6(SYS_writev, fd, (long) iov, cnt, 0, 0, 0));
}

/* The vectored positional calls take the offset in two halves; on 64 bits the high one is 0. */
static inline ssize_t zub_preadv(int fd, const struct iovec *iov, int cnt, off_t off)
{
	return zub_syscall_result(zub_syscall6(SYS_preadv, fd, (long) iov, cnt, off, 0, 0));
}

static inline ssize_t zub_pwritev(int fd, const struct iovec *iov, int cnt, off_t off)
{
	return zub_syscall_result(zub_syscall6(SYS_pwritev, fd, (long) iov, cnt, off, 0, 0));
}

static inline ssize_t zub_preadv2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
	return zub_syscall_result(zub_syscall6(SYS_preadv2, fd, (long) iov, cnt, off, 0, flags));
}

static inline ssize_t zub_pwritev2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
	return zub_syscall_result(zub_syscall6(SYS_pwritev2, fd, (long) iov, cnt, off, 0, flags));
}

#endif
