/*
 * Obtains and releases the single block that holds a job's I/O buffers and, separately, a locked
 * block of RAM. allocate_io_mem reads the wanted size from orig_buffer_size, adds alignment room,
 * and lets the engine or one of the malloc, System V shared memory or mmap paths supply the block.
 * free_io_mem repeats that choice from the same options, so mem_type and the engine must not
 * change between the two calls. What the release needs, such as shm_id, mmapfd and the mapped
 * size, stays in the thread_data. free_io_mem zeroes orig_buffer_size, which must be set again
 * before another allocation.
 */
#include "memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include "file.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "options.h"
#include "zub.h"

#define td_error(td, err, func) zub_job_error((td), (err), (func), nullptr, "memory", __LINE__)

static bool engine_flagged(const struct thread_data *td, unsigned int flag)
{
	return td_ioengine_flagged(td, flag) || (td->io_ops && (td->io_ops->flags & flag));
}

// Works for multiples that are not powers of two as well. With mult 2097152, a v of 5000000 gives
// 3 * 2097152 = 6291456. A zero mult leaves v unchanged and avoids a division by zero.
static uint64_t round_up(uint64_t v, uint64_t mult)
{
	return mult ? (v + mult - 1) / mult * mult : v;
}

/* The engine supplies the block when it can and the user did not pick a kind. */
static bool engine_owns_iomem(const struct thread_data *td)
{
	return td->io_ops && td->io_ops->iomem_alloc && !zub_option_is_set(&td->o, mem_type);
}

static int alloc_mem_shm(struct thread_data *td, size_t total_mem)
{
	int flags = IPC_CREAT | S_IRUSR | S_IWUSR;

	if (td->o.mem_type == MEM_SHMHUGE) {
		total_mem = round_up(total_mem, td->o.hugepage_size);
		flags |= SHM_HUGETLB;
	}

	// An IPC_PRIVATE segment outlives its process until it is removed with IPC_RMID, so both the
	// failed attach below and free_mem_shm remove it.
	td->shm_id = shmget(IPC_PRIVATE, total_mem, flags);
	dprint(FD_MEM, "shmget %u, %d\n", (unsigned int) total_mem, td->shm_id);
	if (td->shm_id < 0) {
		int err = errno;

		td_error(td, err, "shmget");
		if (geteuid() != 0 && (err == ENOMEM || err == EPERM))
			log_err("zub: you may need to run this job as root\n");
		if (td->o.mem_type == MEM_SHMHUGE) {
			if (err == EINVAL)
				log_err("zub: check that you have free huge pages and that hugepage-size is correct.\n");
			else if (err == ENOSYS)
				log_err("zub: your system does not appear to support huge pages.\n");
			else if (err == ENOMEM)
				log_err("zub: no huge pages available, do you need to allocate some? See HOWTO.\n");
		}
		return 1;
	}

	void *p = shmat(td->shm_id, nullptr, 0);
	dprint(FD_MEM, "shmat %d, %p\n", td->shm_id, p);
	if (p == (void *) -1) {
		td_error(td, errno, "shmat");
		shmctl(td->shm_id, IPC_RMID, nullptr);
		td->shm_id = -1;
		return 1;
	}
	td->orig_buffer = (char *) p;
	return 0;
}

static void free_mem_shm(struct thread_data *td)
{
	dprint(FD_MEM, "shmdt/ctl %d %p\n", td->shm_id, (void *) td->orig_buffer);
	shmdt(td->orig_buffer);
	shmctl(td->shm_id, IPC_RMID, nullptr);
	td->shm_id = -1;
}

/*
 * The backing file is opened without following a symbolic link and must be
 * a regular file: it is truncated and may be removed, so a planted link
 * must not redirect that to another file.
 */
static int open_mmap_file(struct thread_data *td)
{
	struct stat sb;

	// This check has to precede the open: O_CREAT would make the file exist, and TD_F_MMAP_KEEP is
	// what stops close_mmap_file from unlinking a file that was there before the job.
	if (!lstat(td->o.mmapfile, &sb))
		td->flags |= TD_F_MMAP_KEEP;
	td->mmapfd = open(td->o.mmapfile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (td->mmapfd < 0) {
		td_error(td, errno, "open mmap file");
		return 1;
	}
	if (fstat(td->mmapfd, &sb) || !S_ISREG(sb.st_mode)) {
		td_error(td, EINVAL, "open mmap file");
		close(td->mmapfd);
		td->mmapfd = -1;
		return 1;
	}
	return 0;
}

/*
 * A shared mapping of a regular file faults with SIGBUS past the file's end:
 * a file this job made is given the room, one that was there before must
 * already hold it. On a huge-page file system the mapping sizes the file.
 */
static int check_mmap_file_room(struct thread_data *td, size_t total_mem)
{
	struct statfs sfs;
	struct stat sb;

	if (!fstatfs(td->mmapfd, &sfs) && sfs.f_type == HUGETLBFS_MAGIC)
		return 0;
	if (fstat(td->mmapfd, &sb)) {
		td_error(td, errno, "open mmap file");
		return 1;
	}
	if ((uint64_t) sb.st_size >= total_mem)
		return 0;
	if (!(td->flags & TD_F_MMAP_KEEP)) {
		if (ftruncate(td->mmapfd, (off_t) total_mem) < 0) {
			td_error(td, errno, "truncate mmap file");
			return 1;
		}
		return 0;
	}
	log_err("zub: mmap file %s holds %llu bytes, the buffers need %llu\n", td->o.mmapfile,
		(unsigned long long) sb.st_size, (unsigned long long) total_mem);
	td_error(td, EINVAL, "open mmap file");
	return 1;
}

static void close_mmap_file(struct thread_data *td)
{
	if (td->mmapfd != -1) {
		close(td->mmapfd);
		td->mmapfd = -1;
	}
	if (!(td->flags & TD_F_MMAP_KEEP))
		unlink(td->o.mmapfile);
}

static int alloc_mem_mmap(struct thread_data *td, size_t total_mem)
{
	int flags = 0;

	td->mmapfd = -1;
	if (td->o.mem_type == MEM_MMAPHUGE) {
		total_mem = round_up(total_mem, td->o.hugepage_size);
		// Without a file, MAP_HUGETLB asks for huge pages; with one, they depend on the file
		// system that holds it.
		if (!td->o.mmapfile)
			flags |= MAP_HUGETLB;
	}

	if (td->o.mmapfile) {
		if (open_mmap_file(td))
			return 1;
		if (td->o.mem_type == MEM_MMAP) {
			// Sets the file to exactly total_mem bytes, growing or shrinking it, because touching
			// a mapped page beyond the file's end raises SIGBUS. With MAP_PRIVATE, what is written
			// to the buffers stays out of the file.
			if (ftruncate(td->mmapfd, total_mem) < 0) {
				td_error(td, errno, "truncate mmap file");
				close_mmap_file(td);
				return 1;
			}
			flags |= MAP_PRIVATE;
		} else {
			// A shared mapping carries buffer contents into the file, so a file that existed
			// before is checked for size rather than resized.
			if (check_mmap_file_room(td, total_mem)) {
				close_mmap_file(td);
				return 1;
			}
			flags |= MAP_SHARED;
		}
	} else {
		flags |= MAP_PRIVATE | MAP_ANONYMOUS;
	}

	void *p = mmap(nullptr, total_mem, PROT_READ | PROT_WRITE, flags, td->mmapfd, 0);
	dprint(FD_MEM, "mmap %llu/%d %p\n", (unsigned long long) total_mem, td->mmapfd, p);
	if (p == MAP_FAILED) {
		td_error(td, errno, "mmap");
		if (td->o.mmapfile)
			close_mmap_file(td);
		return 1;
	}
	td->orig_buffer = (char *) p;
	/* free_io_mem unmaps what was mapped, hugepage rounding included */
	td->orig_buffer_size = total_mem;
	return 0;
}

static void free_mem_mmap(struct thread_data *td)
{
	dprint(FD_MEM, "munmap %llu %p\n", (unsigned long long) td->orig_buffer_size,
	       (void *) td->orig_buffer);
	munmap(td->orig_buffer, td->orig_buffer_size);
	if (td->o.mmapfile) {
		// The path is still needed for the unlink in close_mmap_file, so the string is freed only
		// afterwards.
		close_mmap_file(td);
		free(td->o.mmapfile);
		td->o.mmapfile = nullptr;
	}
}

int allocate_io_mem(struct thread_data *td)
{
	size_t total_mem;
	int ret = 0;

	if (engine_flagged(td, ZUB_NOIO))
		return 0;

	total_mem = td->orig_buffer_size;
	// Leaves room to move the start up to an aligned address. With page_size 4096, page_mask 4095
	// and mem_align 16384 the extra is 4095 + 12288 = 16383 bytes, the furthest an address can lie
	// below the next 16384 boundary.
	if (td->o.odirect || td->o.mem_align || engine_flagged(td, ZUB_MEMALIGN)) {
		total_mem += page_mask;
		if (td->o.mem_align && td->o.mem_align > page_size)
			total_mem += td->o.mem_align - page_size;
	}
	dprint(FD_MEM, "Alloc %llu for buffers\n", (unsigned long long) total_mem);

	if (td->io_ops && td->io_ops->iomem_alloc) {
		// An explicit mem_type clashes with an engine that allocates for itself, unless
		// ZUB_SKIPPABLE_IOMEM_ALLOC is set: then the engine's hook is passed over and the switch
		// below honours the option. engine_owns_iomem mirrors this for the release.
		if (zub_option_is_set(&td->o, mem_type)) {
			if (!(td->io_ops->flags & ZUB_SKIPPABLE_IOMEM_ALLOC)) {
				log_err("zub: option 'mem/iomem' conflicts with specified IO engine\n");
				ret = 1;
				goto out;
			}
		} else {
			ret = td->io_ops->iomem_alloc(td, total_mem);
			goto out;
		}
	}

	switch (td->o.mem_type) {
	case MEM_MALLOC:
		td->orig_buffer = (char *) malloc(total_mem);
		dprint(FD_MEM, "malloc %llu %p\n", (unsigned long long) total_mem,
		       (void *) td->orig_buffer);
		ret = td->orig_buffer == nullptr;
		break;
	case MEM_SHM:
	case MEM_SHMHUGE:
		ret = alloc_mem_shm(td, total_mem);
		break;
	case MEM_MMAP:
	case MEM_MMAPHUGE:
	case MEM_MMAPSHARED:
		ret = alloc_mem_mmap(td, total_mem);
		break;
	default:
		log_err("zub: bad mem type: %d\n", (int) td->o.mem_type);
		ret = 1;
		break;
	}
out:
	// Paths that already recorded an error keep it; others, such as malloc, get ENOMEM. Clearing
	// orig_buffer makes free_io_mem skip the release by mem_type.
	if (ret) {
		td->orig_buffer = nullptr;
		if (!td->error)
			td_error(td, ENOMEM, "iomem allocation");
	}
	return ret;
}

void free_io_mem(struct thread_data *td)
{
	if (engine_owns_iomem(td)) {
		if (td->io_ops->iomem_free)
			td->io_ops->iomem_free(td);
	} else if (td->orig_buffer) {
		switch (td->o.mem_type) {
		case MEM_MALLOC:
			dprint(FD_MEM, "free malloc mem %p\n", (void *) td->orig_buffer);
			free(td->orig_buffer);
			break;
		case MEM_SHM:
		case MEM_SHMHUGE:
			free_mem_shm(td);
			break;
		case MEM_MMAP:
		case MEM_MMAPHUGE:
		case MEM_MMAPSHARED:
			free_mem_mmap(td);
			break;
		default:
			log_err("Bad memory type %u\n", (unsigned int) td->o.mem_type);
			break;
		}
	}
	td->orig_buffer = nullptr;
	td->orig_buffer_size = 0;
}

int zub_pin_memory(struct thread_data *td)
{
	unsigned long long phys_mem;
	long pages = sysconf(_SC_PHYS_PAGES);

	if (!td->o.lockmem)
		return 0;

	dprint(FD_MEM, "pinning %llu bytes\n", (unsigned long long) td->o.lockmem);
	// sysconf gives -1 when the amount is unknown; phys_mem then becomes 0 and the limit below is
	// skipped.
	phys_mem = (pages > 0 && page_size) ? (unsigned long long) pages * page_size : 0;
	if (phys_mem) {
		const unsigned long long reserve = 128ULL * 1024 * 1024;

		// The first comparison keeps the unsigned subtraction in the second from wrapping. With
		// 8192 MiB of RAM, a request for 8100 MiB would leave 92 MiB, less than the 128 MiB
		// reserve, and is cut to 8064 MiB. The reduced value is stored in the options because
		// zub_unpin_memory needs the same length.
		if (td->o.lockmem > phys_mem || phys_mem - td->o.lockmem < reserve) {
			td->o.lockmem = phys_mem > reserve ? phys_mem - reserve : 0;
			log_info("zub: limiting mlocked memory to %lluMiB\n",
				 (unsigned long long) td->o.lockmem >> 20);
		}
		if (!td->o.lockmem)
			return 1;
	}

	void *p = mmap(nullptr, td->o.lockmem, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		perror("malloc locked mem");
		td->pinned_mem = nullptr;
		return 1;
	}
	if (mlock(p, td->o.lockmem) < 0) {
		perror("mlock");
		munmap(p, td->o.lockmem);
		td->pinned_mem = nullptr;
		return 1;
	}
	td->pinned_mem = p;
	return 0;
}

// pinned_mem is set only after mlock succeeded, so null means there is nothing to release, and a
// second call returns at once.
void zub_unpin_memory(struct thread_data *td)
{
	if (!td->pinned_mem)
		return;
	dprint(FD_MEM, "unpinning %llu bytes\n", (unsigned long long) td->o.lockmem);
	if (munlock(td->pinned_mem, td->o.lockmem) < 0)
		perror("munlock");
	munmap(td->pinned_mem, td->o.lockmem);
	td->pinned_mem = nullptr;
}
