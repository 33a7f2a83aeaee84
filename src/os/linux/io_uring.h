#ifndef ZUB_OS_LINUX_IO_URING_H
#define ZUB_OS_LINUX_IO_URING_H

/*
 * The kernel's io_uring interface as zub uses it: the uapi header of the
 * build machine, the values newer kernels added to it (each defined only
 * where that header lacks it, with the kernel's own value), and the three
 * system calls, made directly.
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/io_uring.h>
#include <linux/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup	425
#endif
#ifndef __NR_io_uring_enter
#define __NR_io_uring_enter	426
#endif
#ifndef __NR_io_uring_register
#define __NR_io_uring_register	427
#endif

/* Waiting for completions is not counted as waiting for I/O (6.15). */
#ifndef IORING_FEAT_NO_IOWAIT
#define IORING_FEAT_NO_IOWAIT	(1U << 17)
#endif
#ifndef IORING_ENTER_NO_IOWAIT
#define IORING_ENTER_NO_IOWAIT	(1U << 7)
#endif

/* Discard of a block range, an IORING_OP_URING_CMD of block devices (6.12). */
#ifndef BLOCK_URING_CMD_DISCARD
#define BLOCK_URING_CMD_DISCARD	_IO(0x12, 0)
#endif

/*
 * Attributes of a read or write (6.14): the entry's attr_ptr points at one
 * record per bit of attr_type_mask. The protection-information record
 * carries the metadata buffer and what the device checks.
 */
#ifndef IORING_RW_ATTR_FLAG_PI
#define IORING_RW_ATTR_FLAG_PI	(1U << 0)
struct io_uring_attr_pi {
	__u16	flags;
	__u16	app_tag;
	__u32	len;
	__u64	addr;
	__u64	seed;
	__u64	rsvd;
};
#endif
static_assert(sizeof(struct io_uring_attr_pi) == 32);

/*
 * Older headers name the two words of the attributes addr3 and __pad2[0];
 * newer ones put attr_ptr and attr_type_mask in their place.
 */
static_assert(offsetof(struct io_uring_sqe, addr3) == 48);
static_assert(offsetof(struct io_uring_sqe, __pad2) == 56);
static_assert(sizeof(struct io_uring_sqe) == 64 && sizeof(struct io_uring_cqe) == 16);

static inline void io_uring_sqe_set_attr(struct io_uring_sqe *sqe, const void *attr,
					 uint64_t type_mask)
{
	sqe->addr3 = (uint64_t) (uintptr_t) attr;
	sqe->__pad2[0] = type_mask;
}

/* The system calls: the kernel's answer, or -1 with errno. */
static inline int io_uring_setup(unsigned int entries, struct io_uring_params *p)
{
	return (int) syscall(__NR_io_uring_setup, entries, p);
}

static inline int io_uring_enter(int fd, unsigned int to_submit, unsigned int min_complete,
				 unsigned int flags)
{
	return (int) syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0);
}

static inline int io_uring_register(int fd, unsigned int opcode, const void *arg,
				    unsigned int nr_args)
{
	return (int) syscall(__NR_io_uring_register, fd, opcode, arg, nr_args);
}

#endif
