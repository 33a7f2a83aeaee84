/*
 * The page-fault engine: reads and writes copy to and from one anonymous
 * private mapping of the job's size, so the first touch of every page is a
 * page fault and the job measures faults and memory copies. No file is
 * touched.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "log.h"

struct zub_page_fault_data {
	void *mmap_ptr;
	size_t mmap_sz;
};

static int zub_page_fault_init(struct thread_data *td)
{
	struct zub_page_fault_data *pd;

	if (td->o.nr_files > 1) {
		log_err("zub: page_fault ioengine does not support multiple files\n");
		return 1;
	}
	if (td->o.start_offset) {
		log_err("zub: page_fault engine does not support start_offset\n");
		return 1;
	}

	pd = (struct zub_page_fault_data *) calloc(1, sizeof(*pd));
	if (!pd)
		return 1;
	pd->mmap_ptr = mmap(nullptr, td->o.size, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (pd->mmap_ptr == MAP_FAILED) {
		free(pd);
		return 1;
	}
	pd->mmap_sz = td->o.size;
	td->io_ops_data = pd;
	return 0;
}

static enum zub_q_status zub_page_fault_queue(struct thread_data *td, struct io_u *io_u)
{
	struct zub_page_fault_data *pd = (struct zub_page_fault_data *) td->io_ops_data;
	char *at;

	zub_ro_check(td, io_u);
	if (!pd || io_u->buflen > pd->mmap_sz || io_u->offset > pd->mmap_sz - io_u->buflen) {
		io_u->error = EINVAL;
		return ZUB_Q_COMPLETED;
	}

	at = (char *) pd->mmap_ptr + io_u->offset;
	if (io_u->ddir == DDIR_WRITE)
		memcpy(at, io_u->xfer_buf, io_u->buflen);
	else if (io_u->ddir == DDIR_READ)
		memcpy(io_u->xfer_buf, at, io_u->buflen);
	else if (!ddir_sync(io_u->ddir))
		io_u->error = EINVAL;
	return ZUB_Q_COMPLETED;
}

static void zub_page_fault_cleanup(struct thread_data *td)
{
	struct zub_page_fault_data *pd = (struct zub_page_fault_data *) td->io_ops_data;

	if (!pd)
		return;
	if (pd->mmap_ptr && pd->mmap_sz)
		munmap(pd->mmap_ptr, pd->mmap_sz);
	free(pd);
	td->io_ops_data = nullptr;
}

/* The mapping is the job's target: no file is opened or closed. */
static int zub_page_fault_open_file(struct thread_data *, struct zub_file *)
{
	return 0;
}

static int zub_page_fault_close_file(struct thread_data *, struct zub_file *)
{
	return 0;
}

static struct ioengine_ops ioengine = {
	.name		= "page_fault",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_NOEXTEND,
	.init		= zub_page_fault_init,
	.queue		= zub_page_fault_queue,
	.cleanup	= zub_page_fault_cleanup,
	.open_file	= zub_page_fault_open_file,
	.close_file	= zub_page_fault_close_file,
	.get_file_size	= generic_get_file_size,
};

void zub_page_fault_register(void)
{
	register_ioengine(&ioengine);
}

void zub_page_fault_unregister(void)
{
	unregister_ioengine(&ioengine);
}
