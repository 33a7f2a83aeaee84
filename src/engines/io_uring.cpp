/*
 * The io_uring engines. "io_uring" issues reads, writes, syncs and trims
 * through one ring per job; "io_uring_cmd" sends each unit as an NVMe
 * command to a namespace's generic character device (/dev/ngXnY) in
 * 128-byte entries with 32-byte completions. Both use the kernel's system
 * calls directly and share the options, the per-job state, the queueing,
 * submission and reaping.
 *
 * A unit owns the submission entry, vector, metadata area and PI record of
 * its own index, so nothing is allocated per unit while the job runs;
 * submission hands every published entry to the kernel in one call, and
 * the issue times of one call share one clock read.
 */
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include "engines/cmdprio.h"
#include "engines/nvme.h"
#include "file.h"
#include "filehash.h"
#include "io_u.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "oslib/blkzoned.h"
#include "os/linux/fs.h"
#include "os/linux/io_uring.h"
#include "parse.h"
#include "verify.h"
#include "zbd_types.h"
#include "dataplacement.h"
#include "zub_time.h"

// Both engines drive one ring per job through largely shared callbacks. Init checks the options
// and allocates the state, io_u_init ties each unit to its index, and post_init creates and maps
// the ring and registers buffers and files, which needs those units in place. For each unit, prep
// then fills the entry of its index, queue publishes that index in the submission ring, commit
// enters the kernel, getevents moves the completion head and event turns a completion into the
// unit's result. The queued counter links these steps: it holds what is published but not yet
// accounted as handed over.
#define td_verror(td, err, func) zub_job_error((td), (err), (func), nullptr, "io_uring", __LINE__)

enum uring_cmd_type {
	ZUB_URING_CMD_NVME = 1,
};

// Numbering starts at 1, so a zero in the option record matches no mode and ioring_cmd_settings
// keeps the plain Write command.
enum uring_cmd_write_mode {
	ZUB_URING_CMD_WMODE_WRITE = 1,
	ZUB_URING_CMD_WMODE_UNCOR,
	ZUB_URING_CMD_WMODE_ZEROES,
	ZUB_URING_CMD_WMODE_VERIFY,
};

// Compare applies just to reads flagged IO_U_F_VER_LIST; the job's other reads stay Read commands
// in either mode.
enum uring_cmd_verify_mode {
	ZUB_URING_CMD_VMODE_READ = 1,
	ZUB_URING_CMD_VMODE_COMPARE,
};

/* Pointers into the mapped rings. */
struct io_sq_ring {
	// The job moves tail and the kernel moves head. Both count on without being reset and are
	// masked only when used as a position, so their unsigned difference stays right after they
	// wrap.
	unsigned int *head;
	unsigned int *tail;
	unsigned int *ring_mask;
	unsigned int *ring_entries;
	unsigned int *flags;
	// Maps a ring position to an entry number. As the entry number is the unit's index, units can
	// be published in an order that differs from their indexes.
	unsigned int *array;
};

// The roles are reversed here: the kernel moves tail as it posts completions and the job moves
// head as it takes them.
struct io_cq_ring {
	unsigned int *head;
	unsigned int *tail;
	unsigned int *ring_mask;
	unsigned int *ring_entries;
	struct io_uring_cqe *cqes;
};

// A null ptr marks a mapping that was not made; cleanup relies on it after a set-up that stopped
// halfway.
struct ioring_mmap {
	void *ptr;
	size_t len;
};

/* The job's own state; the engine records are shared by every job of the process. */
struct ioring_data {
	// -1 until the ring exists; ioring_ready tests this.
	int ring_fd;
	// Unit by index, with as many slots as the job's depth. It leads from a submission entry back
	// to its unit once the kernel has taken the entry.
	struct io_u **io_u_index;
	// One block cut into an area of md_per_io_size bytes for each unit; null when the job has no
	// separate metadata.
	char *md_buf;
	struct io_uring_attr_pi *pi_attr;
	// The registered descriptors, -1 in slots without a file. Null when files are not registered
	// or the registration failed, which sends open and close down the generic path.
	int *fds;
	struct io_sq_ring sq_ring;
	struct io_uring_sqe *sqes;
	struct iovec *iovecs;
	unsigned int sq_ring_mask;
	struct io_cq_ring cq_ring;
	unsigned int cq_ring_mask;
	// Once set it stays set for the job, and queue then performs trims itself.
	int async_trim_fail;
	// Entries published in the ring but not yet accounted as submitted; units already in flight
	// are not in it.
	int queued;
	// The completion head as it was when getevents began. The real head has moved on by the time
	// event n is read, so that event is found at this position plus n.
	unsigned int cq_ring_off;
	// The job's depth rounded up to a power of two, as 100 to 128. The ring and the vectors have
	// this size, while units are numbered within the depth asked for.
	unsigned int iodepth;
	int prepped;
	struct ioring_mmap mmap[3];
	struct cmdprio cmdprio;
	// Null in the io_uring engine and in a trim job on zones, where no range lists are allocated;
	// dsm_stride is then 0 too.
	char *dsm;
	size_t dsm_stride;
	// Extra command bits by direction, worked out once at init so that prep only looks them up.
	uint32_t cdw12_flags[DDIR_RWDIR_CNT];
	uint8_t write_opcode;
	bool is_uring_cmd_eng;
	unsigned int sqe_shift;		/* log2 of an entry's size in 64-byte slots */
	unsigned int cqe_shift;		/* log2 of a completion's size in 16-byte slots */
	struct nvme_cmd_ext_io_opts ext_opts;
};

/* The option record of both engines. */
struct ioring_options {
	struct thread_data *td;
	unsigned int hipri;
	unsigned int readfua;
	unsigned int writefua;
	unsigned int deac;
	unsigned int write_mode;
	unsigned int verify_mode;
	struct cmdprio_options cmdprio_options;
	unsigned int fixedbufs;
	// Forced on by zub_ioring_init when the kernel's polling thread is used.
	unsigned int registerfiles;
	unsigned int sqpoll_thread;
	unsigned int sqpoll_set;
	unsigned int sqpoll_cpu;
	// -1 means undecided: post_init then asks the kernel and stores 0 or 1. The code tests for
	// greater than zero, so an undecided value counts as vectored.
	int nonvectored;
	unsigned int uncached;
	unsigned int nowait;
	unsigned int force_async;
	unsigned int md_per_io_size;
	unsigned int pi_act;
	unsigned int apptag;
	unsigned int apptag_mask;
	// Not an option of its own: init builds these check bits from the words in pi_chk.
	unsigned int prchk;
	char *pi_chk;
	enum uring_cmd_type cmd_type;
};

/*
 * The flags of every call that waits for completions; a kernel that can
 * keep such waits out of the I/O-wait time gets that asked of it. Only
 * ever gains that one bit.
 */
static unsigned int enter_flags = IORING_ENTER_GETEVENTS;

// Indexed by direction, then by whether the transfer is non-vectored. It relies on reads being
// direction 0 and writes direction 1, as does the table below.
static const uint8_t ddir_to_op[2][2] = {
	{ IORING_OP_READV, IORING_OP_READ },
	{ IORING_OP_WRITEV, IORING_OP_WRITE },
};

static const uint8_t fixed_ddir_to_op[2] = {
	IORING_OP_READ_FIXED,
	IORING_OP_WRITE_FIXED,
};

// A callback instead of a plain store, because CPU 0 is a valid choice: sqpoll_set tells a given 0
// from an option left out.
static int zub_ioring_sqpoll_cb(void *data, unsigned long long *val)
{
	struct ioring_options *o = (struct ioring_options *) data;

	o->sqpoll_cpu = (unsigned int) *val;
	o->sqpoll_set = 1;
	return 0;
}

#define IORING_OPT(field)	offsetof(struct ioring_options, field)
// The cmdprio settings are kept by direction; the options store their first value for reads and
// their second for writes.
#define CMDPRIO_OPT(field, d)	offsetof(struct ioring_options, cmdprio_options.field[d])

// Both engine records point at this table, so either one accepts every option in it. Combinations
// an engine refuses are caught later, by zub_ioring_init.
static struct zub_option options[] = {
	{
		.name		= "hipri",
		.lname		= "High Priority",
		.type		= ZUB_OPT_STR_SET,
		.off1		= IORING_OPT(hipri),
		.help		= "Use polled IO completions",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "readfua",
		.lname		= "Read fua flag support",
		.type		= ZUB_OPT_BOOL,
		.off1		= IORING_OPT(readfua),
		.help		= "Set FUA flag (force unit access) for all Read operations",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "writefua",
		.lname		= "Write fua flag support",
		.type		= ZUB_OPT_BOOL,
		.off1		= IORING_OPT(writefua),
		.help		= "Set FUA flag (force unit access) for all Write operations",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "write_mode",
		.lname		= "Additional Write commands support (Write Uncorrectable, Write Zeores)",
		.type		= ZUB_OPT_STR,
		.off1		= IORING_OPT(write_mode),
		.help		= "Issue Write Uncorrectable or Zeroes command instead of Write command",
		.def		= "write",
		.posval = {
			{ .ival = "write", .oval = ZUB_URING_CMD_WMODE_WRITE,
			  .help = "Issue Write commands for write operations" },
			{ .ival = "uncor", .oval = ZUB_URING_CMD_WMODE_UNCOR,
			  .help = "Issue Write Uncorrectable commands for write operations" },
			{ .ival = "zeroes", .oval = ZUB_URING_CMD_WMODE_ZEROES,
			  .help = "Issue Write Zeroes commands for write operations" },
			{ .ival = "verify", .oval = ZUB_URING_CMD_WMODE_VERIFY,
			  .help = "Issue Verify commands for write operations" },
		},
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "verify_mode",
		.lname		= "Do verify based on the configured command (e.g., Read or Compare command)",
		.type		= ZUB_OPT_STR,
		.off1		= IORING_OPT(verify_mode),
		.help		= "Issue Read or Compare command in the verification phase",
		.def		= "read",
		.posval = {
			{ .ival = "read", .oval = ZUB_URING_CMD_VMODE_READ,
			  .help = "Issue Read commands in the verification phase" },
			{ .ival = "compare", .oval = ZUB_URING_CMD_VMODE_COMPARE,
			  .help = "Issue Compare commands in the verification phase" },
		},
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "fixedbufs",
		.lname		= "Fixed (pre-mapped) IO buffers",
		.type		= ZUB_OPT_STR_SET,
		.off1		= IORING_OPT(fixedbufs),
		.help		= "Pre map IO buffers",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "registerfiles",
		.lname		= "Register file set",
		.type		= ZUB_OPT_STR_SET,
		.off1		= IORING_OPT(registerfiles),
		.help		= "Pre-open/register files",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "sqthread_poll",
		.lname		= "Kernel SQ thread polling",
		.type		= ZUB_OPT_STR_SET,
		.off1		= IORING_OPT(sqpoll_thread),
		.help		= "Offload submission/completion to kernel thread",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "sqthread_poll_cpu",
		.lname		= "SQ Thread Poll CPU",
		.type		= ZUB_OPT_INT,
		.cb		= zub_ioring_sqpoll_cb,
		.help		= "What CPU to run SQ thread polling on",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "nonvectored",
		.lname		= "Non-vectored",
		.type		= ZUB_OPT_INT,
		.off1		= IORING_OPT(nonvectored),
		.minval		= -1,
		.help		= "Use non-vectored read/write commands",
		.def		= "-1",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "uncached",
		.lname		= "Uncached",
		.type		= ZUB_OPT_INT,
		.off1		= IORING_OPT(uncached),
		.help		= "Use RWF_DONTCACHE for buffered read/writes",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "nowait",
		.lname		= "RWF_NOWAIT",
		.type		= ZUB_OPT_BOOL,
		.off1		= IORING_OPT(nowait),
		.help		= "Use RWF_NOWAIT for reads/writes",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "force_async",
		.lname		= "Force async",
		.type		= ZUB_OPT_INT,
		.off1		= IORING_OPT(force_async),
		.help		= "Set IOSQE_ASYNC every N requests",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "cmd_type",
		.lname		= "Uring cmd type",
		.type		= ZUB_OPT_STR,
		.off1		= IORING_OPT(cmd_type),
		.help		= "Specify uring-cmd type",
		.def		= "nvme",
		.posval = {
			{ .ival = "nvme", .oval = ZUB_URING_CMD_NVME, .help = "Issue nvme-uring-cmd" },
		},
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "cmdprio_percentage",
		.lname		= "high priority percentage",
		.type		= ZUB_OPT_INT,
		.off1		= CMDPRIO_OPT(percentage, DDIR_READ),
		.off2		= CMDPRIO_OPT(percentage, DDIR_WRITE),
		.maxval		= 100,
		.minval		= 0,
		.help		= "Send high priority I/O this percentage of the time",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "cmdprio_class",
		.lname		= "Asynchronous I/O priority class",
		.type		= ZUB_OPT_INT,
		.off1		= CMDPRIO_OPT(prio_class, DDIR_READ),
		.off2		= CMDPRIO_OPT(prio_class, DDIR_WRITE),
		.maxval		= 3,
		.minval		= 1,
		.help		= "Set asynchronous IO priority class",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "cmdprio_hint",
		.lname		= "Asynchronous I/O priority hint",
		.type		= ZUB_OPT_INT,
		.off1		= CMDPRIO_OPT(hint, DDIR_READ),
		.off2		= CMDPRIO_OPT(hint, DDIR_WRITE),
		.maxval		= 1023,
		.minval		= 0,
		.help		= "Set asynchronous IO priority hint",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "cmdprio",
		.lname		= "Asynchronous I/O priority level",
		.type		= ZUB_OPT_INT,
		.off1		= CMDPRIO_OPT(level, DDIR_READ),
		.off2		= CMDPRIO_OPT(level, DDIR_WRITE),
		.maxval		= 7,
		.minval		= 0,
		.help		= "Set asynchronous IO priority level",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "cmdprio_bssplit",
		.lname		= "Priority percentage block size split",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= IORING_OPT(cmdprio_options.bssplit_str),
		.help		= "Set priority percentages for different block sizes",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "md_per_io_size",
		.lname		= "Separate Metadata Buffer Size per I/O",
		.type		= ZUB_OPT_INT,
		.off1		= IORING_OPT(md_per_io_size),
		.help		= "Size of separate metadata buffer per I/O (Default: 0)",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "pi_act",
		.lname		= "Protection Information Action",
		.type		= ZUB_OPT_BOOL,
		.off1		= IORING_OPT(pi_act),
		.help		= "Protection Information Action bit (pi_act=1 or pi_act=0)",
		.def		= "1",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "pi_chk",
		.lname		= "Protection Information Check",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= IORING_OPT(pi_chk),
		.help		= "Control of Protection Information Checking (pi_chk=GUARD,REFTAG,APPTAG)",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "apptag",
		.lname		= "Application Tag used in Protection Information",
		.type		= ZUB_OPT_INT,
		.off1		= IORING_OPT(apptag),
		.help		= "Application Tag used in Protection Information field (Default: 0x1234)",
		.def		= "0x1234",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "apptag_mask",
		.lname		= "Application Tag Mask",
		.type		= ZUB_OPT_INT,
		.off1		= IORING_OPT(apptag_mask),
		.help		= "Application Tag Mask used with Application Tag (Default: 0xffff)",
		.def		= "0xffff",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= "deac",
		.lname		= "Deallocate bit for write zeroes command",
		.type		= ZUB_OPT_BOOL,
		.off1		= IORING_OPT(deac),
		.help		= "Set DEAC (deallocate) flag for write zeroes command",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_IOURING,
	},
	{
		.name		= nullptr,
	},
};

static int zub_ioring_cmd_prep(struct thread_data *td, struct io_u *io_u);

static struct ioring_data *ioring_data_of(const struct thread_data *td)
{
	return (struct ioring_data *) td->io_ops_data;
}

static struct ioring_options *ioring_options_of(const struct thread_data *td)
{
	return (struct ioring_options *) td->eo;
}

static struct io_uring_sqe *ioring_sqe(const struct ioring_data *ld, unsigned int index)
{
	// With 128-byte entries the shift is 1, so unit 3 lies at slot 6, 384 bytes into the array.
	return &ld->sqes[index << ld->sqe_shift];
}

static struct io_uring_cqe *ioring_cqe(const struct ioring_data *ld, unsigned int pos)
{
	// The position is masked before it is scaled, since it may have run past the ring. In a ring
	// of 8 with 32-byte completions, position 10 becomes 2 and then slot 4.
	return &ld->cq_ring.cqes[(pos & ld->cq_ring_mask) << ld->cqe_shift];
}

// False before post_init has made the ring and after cleanup has dropped the state; files are then
// opened and closed the generic way.
static bool ioring_ready(const struct ioring_data *ld)
{
	return ld && ld->ring_fd >= 0;
}

static bool ioring_rw(const struct io_u *io_u)
{
	return io_u->ddir == DDIR_READ || io_u->ddir == DDIR_WRITE;
}

/* ---- preparation ---- */

static void ioring_force_async(struct ioring_data *ld, const struct ioring_options *o,
			       struct io_uring_sqe *sqe)
{
	// With force_async=4 the 4th, 8th and 12th prepared entries get the flag, syncs and trims
	// counted as well. With 0 the counter is left alone.
	if (o->force_async && ++ld->prepped == (int) o->force_async) {
		ld->prepped = 0;
		sqe->flags |= IOSQE_ASYNC;
	}
}

static void ioring_prep_rw(struct thread_data *td, struct ioring_data *ld,
			   const struct ioring_options *o, struct io_u *io_u,
			   struct io_uring_sqe *sqe)
{
	const int d = io_u->ddir;

	// The buffer was registered under the unit's own index, so that index names it here. The
	// address must lie inside that registered buffer.
	if (o->fixedbufs) {
		sqe->opcode = fixed_ddir_to_op[d];
		sqe->addr = (uint64_t) (uintptr_t) io_u->xfer_buf;
		sqe->len = (uint32_t) io_u->xfer_buflen;
		sqe->buf_index = (uint16_t) io_u->index;
	} else {
		struct iovec *iov = &ld->iovecs[io_u->index];

		iov->iov_base = io_u->xfer_buf;
		iov->iov_len = io_u->xfer_buflen;
		// The vector lives in the job's state and not on the stack, because the kernel reads it at
		// submission, long after this function has returned.
		sqe->opcode = ddir_to_op[d][o->nonvectored > 0];
		if (o->nonvectored > 0) {
			sqe->addr = (uint64_t) (uintptr_t) io_u->xfer_buf;
			sqe->len = (uint32_t) io_u->xfer_buflen;
		} else {
			sqe->addr = (uint64_t) (uintptr_t) iov;
			// For a vectored transfer the length counts vectors, not bytes.
			sqe->len = 1;
		}
	}
	sqe->off = io_u->offset;

	if (o->md_per_io_size) {
		struct io_uring_attr_pi *pi = (struct io_uring_attr_pi *) io_u->pi_attr;
		const struct nvme_data *data = (const struct nvme_data *) io_u->file->engine_data;

		pi->addr = (uint64_t) (uintptr_t) io_u->mmap_data;
		// The seed is the starting block number the reference tags are checked against. With
		// 4096-byte blocks the shift is 12, so offset 40960 gives 10. Where metadata is part of
		// the block, the full size is divided out instead, as it need not be a power of two.
		if ((pi->flags & IO_INTEGRITY_CHK_REFTAG) && data)
			pi->seed = data->lba_ext ? io_u->offset / data->lba_ext :
				   io_u->offset >> data->lba_shift;
		io_uring_sqe_set_attr(sqe, pi, IORING_RW_ATTR_FLAG_PI);
	}

	// Direct I/O bypasses the page cache, so the flag is set for buffered transfers alone.
	if (o->uncached && !td->o.odirect)
		sqe->rw_flags |= RWF_DONTCACHE;
	if (o->nowait)
		sqe->rw_flags |= RWF_NOWAIT;
	if (io_u->ddir == DDIR_WRITE && td->o.oatomic)
		sqe->rw_flags |= RWF_ATOMIC;
	// The job's own priority. Queue runs after this and may replace it with a priority chosen for
	// the single unit.
	sqe->ioprio = (uint16_t) td->ioprio;
}

static int zub_ioring_prep(struct thread_data *td, struct io_u *io_u)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);
	struct zub_file *f = io_u->file;
	struct io_uring_sqe *sqe = ioring_sqe(ld, io_u->index);

	/* a slot serves reads, writes, syncs and trims in turn: nothing of the last one stays */
	memset(sqe, 0, sizeof(*sqe));
	// With IOSQE_FIXED_FILE the kernel takes fd as a position in the registered table, which
	// registration stored in engine_pos.
	if (o->registerfiles) {
		sqe->fd = (int) f->engine_pos;
		sqe->flags = IOSQE_FIXED_FILE;
	} else {
		sqe->fd = f->fd;
	}

	switch (io_u->ddir) {
	case DDIR_READ:
	case DDIR_WRITE:
		ioring_prep_rw(td, ld, o, io_u, sqe);
		break;
	// A syncfs unit gets an entry too, but queue performs it directly and does not publish that
	// entry.
	case DDIR_SYNC:
	case DDIR_DATASYNC:
	case DDIR_SYNCFS:
		sqe->opcode = IORING_OP_FSYNC;
		if (io_u->ddir == DDIR_DATASYNC)
			sqe->fsync_flags |= IORING_FSYNC_DATASYNC;
		break;
	case DDIR_SYNC_FILE_RANGE:
		sqe->opcode = IORING_OP_SYNC_FILE_RANGE;
		sqe->off = f->first_write;
		// A length of 0 would mean "to the end of the file" to the kernel; queue finishes a unit
		// with an empty range before it gets that far.
		sqe->len = (uint32_t) (f->last_write - f->first_write);
		sqe->sync_range_flags = td->o.sync_file_range;
		break;
	case DDIR_TRIM:
		// A discard travels as a command on the block device: the start goes in addr and the byte
		// count in addr3. A kernel or device that cannot do it answers with an error, and
		// ioring_trim_fallback takes over.
		sqe->opcode = IORING_OP_URING_CMD;
		sqe->cmd_op = BLOCK_URING_CMD_DISCARD;
		sqe->addr = io_u->offset;
		sqe->addr3 = io_u->xfer_buflen;
		break;
	default:
		break;
	}
	// Comes after the file fields because those assign flags outright, which would wipe the async
	// bit.
	ioring_force_async(ld, o, sqe);
	// The completion returns this value unchanged, and that is how event finds the unit.
	sqe->user_data = (uint64_t) (uintptr_t) io_u;
	return 0;
}

static int zub_ioring_cmd_prep(struct thread_data *td, struct io_u *io_u)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);
	struct zub_file *f = io_u->file;
	struct io_uring_sqe *sqe;
	uint8_t read_opcode = nvme_cmd_read;

	if (o->cmd_type != ZUB_URING_CMD_NVME)
		return -EINVAL;
	/* the core performs these itself */
	if (io_u->ddir == DDIR_TRIM && td_ioengine_flagged(td, ZUB_ASYNCIO_SYNC_TRIM))
		return 0;

	sqe = ioring_sqe(ld, io_u->index);
	// Clears the whole entry, 128 bytes at a shift of 1. The size of the struct alone would leave
	// the second half, where the command continues, with a former unit's fields.
	memset(sqe, 0, (size_t) 64 << ld->sqe_shift);
	if (o->registerfiles) {
		sqe->fd = (int) f->engine_pos;
		sqe->flags = IOSQE_FIXED_FILE;
	} else {
		sqe->fd = f->fd;
	}
	/*
	 * Passthrough commands take no read/write flags (RWF_*): "nowait" is
	 * refused when the job starts, and "uncached" holds by itself, since
	 * these commands never pass through the page cache.
	 */
	sqe->opcode = IORING_OP_URING_CMD;
	sqe->user_data = (uint64_t) (uintptr_t) io_u;
	sqe->cmd_op = o->nonvectored > 0 ? NVME_URING_CMD_IO : NVME_URING_CMD_IO_VEC;
	// Adds to flags, so it follows the assignment of IOSQE_FIXED_FILE above.
	ioring_force_async(ld, o, sqe);
	if (o->fixedbufs) {
		sqe->uring_cmd_flags = IORING_URING_CMD_FIXED;
		sqe->buf_index = (uint16_t) io_u->index;
	}

	// The unit's direction stays read although its buffer now carries data to the device. The flag
	// records that the checking was left to the device.
	if (io_u->ddir == DDIR_READ && (io_u->flags & IO_U_F_VER_LIST) &&
	    o->verify_mode == ZUB_URING_CMD_VMODE_COMPARE) {
		/* the device compares what it holds with the expected data */
		populate_verify_io_u(td, io_u);
		io_u_set_flags(td, io_u, IO_U_F_VER_IN_DEV);
		read_opcode = nvme_cmd_compare;
	}

	// Without range lists both the base and the stride are 0, so the list pointer stays null for
	// every index. Directions other than read, write and trim get no extra command bits.
	return zub_nvme_uring_cmd_prep((struct nvme_uring_cmd *) sqe->cmd, io_u,
				       o->nonvectored > 0 ? nullptr : &ld->iovecs[io_u->index],
				       (struct nvme_dsm *) (ld->dsm + io_u->index * ld->dsm_stride),
				       read_opcode, ld->write_opcode,
				       ddir_rw(io_u->ddir) ? ld->cdw12_flags[io_u->ddir] : 0);
}

/* ---- queueing, submission, reaping ---- */

/*
 * A unit done at once, in the job's thread, while nothing else is queued:
 * its own submission and completion, and its own issue time.
 */
static enum zub_q_status ioring_complete_now(struct thread_data *td, struct io_u *io_u)
{
	// A unit finished here does not pass through zub_ioring_queued, which stamps the ones that go
	// through the ring.
	if (issue_time_wanted(td))
		zub_gettime(&io_u->issue_time, nullptr);
	if (io_u->ddir == DDIR_TRIM)
		do_io_u_trim(td, io_u);
	else
		do_io_u_sync(td, io_u);
	io_u_mark_submit(td, 1);
	io_u_mark_complete(td, 1);
	return ZUB_Q_COMPLETED;
}

static enum zub_q_status zub_ioring_queue(struct thread_data *td, struct io_u *io_u)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);
	struct io_sq_ring *ring = &ld->sq_ring;
	unsigned int tail;

	zub_ro_check(td, io_u);

	// The ring was rounded up from this depth, so it has at least as many positions as may be
	// queued. The caller has to commit before it tries the unit again.
	if (ld->queued == (int) td->o.iodepth)
		return ZUB_Q_BUSY;

	if ((io_u->ddir == DDIR_TRIM &&
	     (ld->async_trim_fail || td_ioengine_flagged(td, ZUB_ASYNCIO_SYNC_TRIM))) ||
	    io_u->ddir == DDIR_SYNCFS) {
		// The unit is turned away until the published entries have been committed, so that it does
		// not overtake them.
		if (ld->queued)
			return ZUB_Q_BUSY;
		return ioring_complete_now(td, io_u);
	}
	/* nothing written since the last sync: there is no range to hand the kernel */
	if (io_u->ddir == DDIR_SYNC_FILE_RANGE && io_u->file->first_write == io_u->file->last_write)
		return ioring_complete_now(td, io_u);

	// Prep has already written the job's priority into the entry; it is replaced only when a
	// different one was chosen for this unit.
	if (ld->cmdprio.mode != CMDPRIO_MODE_NONE && zub_cmdprio_set_ioprio(td, &ld->cmdprio, io_u))
		ioring_sqe(ld, io_u->index)->ioprio = io_u->ioprio;

	// Protection data has to be complete before the tail moves: from then on the kernel may read
	// the entry, the data and the metadata at any time.
	if (ioring_rw(io_u)) {
		if (ld->is_uring_cmd_eng) {
			if (o->cmd_type == ZUB_URING_CMD_NVME)
				zub_nvme_pi_fill((struct nvme_uring_cmd *) ioring_sqe(ld, io_u->index)->cmd,
						 io_u, &ld->ext_opts);
		} else if (o->md_per_io_size) {
			zub_nvme_generate_guard(io_u, &ld->ext_opts);
		}
	}

	// A plain read is enough, as the job's own thread is the one that moves this tail.
	tail = *ring->tail;
	ring->array[tail & ld->sq_ring_mask] = io_u->index;
	/* the entry is visible to the kernel before the tail that publishes it */
	__atomic_store_n(ring->tail, tail + 1, __ATOMIC_RELEASE);
	ld->queued++;
	return ZUB_Q_QUEUED;
}

/* The nr units published from SQ position start were handed to the kernel now. */
static void zub_ioring_queued(struct thread_data *td, unsigned int start, unsigned int nr)
{
	struct ioring_data *ld = ioring_data_of(td);
	struct timespec now;

	if (!issue_time_wanted(td))
		return;
	zub_gettime(&now, nullptr);
	for (unsigned int i = 0; i < nr; i++) {
		// The kernel does not change these positions, and queue, which does, runs in this same
		// thread; so they still name the units just taken.
		const unsigned int index = ld->sq_ring.array[(start + i) & ld->sq_ring_mask];
		struct io_u *io_u = ld->io_u_index[index];

		io_u->issue_time = now;
		io_u_queued(td, io_u);
	}
	if (td->o.read_iolog_file)
		td->last_issue = now;
}

static bool cq_ring_empty(const struct ioring_data *ld)
{
	// The acquire load makes the completions behind the new tail visible; the head is moved by the
	// job alone and needs no such care.
	return __atomic_load_n(ld->cq_ring.tail, __ATOMIC_ACQUIRE) == *ld->cq_ring.head;
}

static int zub_ioring_commit(struct thread_data *td)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);

	// An idle commit costs no system call.
	if (!ld->queued)
		return 0;

	if (o->sqpoll_thread) {
		// The polling thread may already have moved the head, so the first unit is counted back
		// from the tail: with the tail at 20 and 4 queued, they stand at 16 to 19.
		const unsigned int start = *ld->sq_ring.tail - (unsigned int) ld->queued;

		/* the tail store is seen before the kernel thread's sleep flag is read */
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (__atomic_load_n(ld->sq_ring.flags, __ATOMIC_RELAXED) & IORING_SQ_NEED_WAKEUP)
			io_uring_enter(ld->ring_fd, 0, 0, IORING_ENTER_SQ_WAKEUP);
		// An approximation: the thread may have taken the entries a little earlier, but from here
		// on they are counted as issued.
		zub_ioring_queued(td, start, (unsigned int) ld->queued);
		io_u_mark_submit(td, (unsigned int) ld->queued);
		ld->queued = 0;
		return 0;
	}

	while (ld->queued) {
		// Read before the call, since the kernel takes entries from here on. With the head at 40
		// and an answer of 3, the units at 40, 41 and 42 were issued.
		const unsigned int start = __atomic_load_n(ld->sq_ring.head, __ATOMIC_ACQUIRE);
		// Asks for no completions, yet still passes the get-events flag: on a ring with deferred
		// task work, pending completions are posted only during such a call.
		int ret = io_uring_enter(ld->ring_fd, (unsigned int) ld->queued, 0,
					 __atomic_load_n(&enter_flags, __ATOMIC_RELAXED));

		if (ret > 0) {
			zub_ioring_queued(td, start, (unsigned int) ret);
			io_u_mark_submit(td, (unsigned int) ret);
			ld->queued -= ret;
			// The kernel may take fewer than it was offered, so the loop goes round for the rest.
			continue;
		}
		if (ret == 0) {
			io_u_mark_submit(td, 0);
			continue;
		}
		if (errno != EAGAIN && errno != EINTR) {
			// Kept before the error is reported, as reporting may change errno. The units not
			// taken remain counted in queued.
			const int err = errno;

			td_verror(td, err, "io_uring_enter submit");
			return -err;
		}
		/*
		 * The kernel wants completions taken first: the rest stays
		 * published and goes with the next commit, which reaping
		 * starts with.
		 */
		if (!cq_ring_empty(ld))
			return 0;
		// No completion is waiting that could free resources, so the job pauses briefly before it
		// asks again.
		usleep(1);
	}
	return 0;
}

// Moves the completion head past the events it takes and returns their number; the caller then
// fetches them through event, numbered from 0, and must do so before the next call resets
// cq_ring_off. The timeout argument is not used. Even with min at 0, it returns a count only after
// taking at least one completion.
static int zub_ioring_getevents(struct thread_data *td, unsigned int min, unsigned int max,
				const struct timespec *)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);
	struct io_cq_ring *ring = &ld->cq_ring;
	// How many completions the kernel is asked to wait for. With iodepth_batch_complete_min at 0
	// it is asked for none, and the loop here does the waiting.
	unsigned int actual_min = td->o.iodepth_batch_complete_min ? min : 0;
	unsigned int events = 0;

	/* units a busy kernel left published are submitted before they are waited for */
	if (ld->queued) {
		int ret = zub_ioring_commit(td);

		if (ret < 0)
			return ret;
	}

	// Set once, ahead of the loop: the completions taken over several rounds follow one another
	// from this position.
	ld->cq_ring_off = *ring->head;
	for (;;) {
		const unsigned int head = *ring->head;
		const unsigned int avail = __atomic_load_n(ring->tail, __ATOMIC_ACQUIRE) - head;

		if (avail) {
			// Takes no more than the caller has room for; the remainder stays in the ring for the
			// next call.
			const unsigned int r = std::min(avail, max - events);

			__atomic_store_n(ring->head, head + r, __ATOMIC_RELEASE);
			events += r;
			if (r && events >= min)
				return (int) events;
			// Lowers the kernel's wait by what has arrived: of 4 wanted, 3 taken leaves 1 to wait
			// for. The inner minimum stops the unsigned value from going below 0.
			actual_min -= std::min(actual_min, r);
		}
		// The kernel's thread posts completions by itself, so watching the tail is enough and no
		// system call is made.
		if (o->sqpoll_thread)
			continue;
		if (io_uring_enter(ld->ring_fd, 0, actual_min,
				   __atomic_load_n(&enter_flags, __ATOMIC_RELAXED)) < 0) {
			const int err = errno;

			if (err == EAGAIN || err == EINTR)
				continue;
			td_verror(td, err, "io_uring_enter");
			return -err;
		}
	}
}

/*
 * An asynchronous trim failed (a kernel or device without the discard
 * command): this job's trims run synchronously from now on, starting
 * with this one, so it is never counted as done when it was not.
 */
static void ioring_trim_fallback(struct thread_data *td, struct ioring_data *ld,
				 struct io_u *io_u)
{
	// The field steers queue; the bit set in td->flags says the same through the engine flags, for
	// this job alone.
	ld->async_trim_fail = 1;
	td->flags |= (uint64_t) ZUB_ASYNCIO_SYNC_TRIM << TD_ENG_FLAG_SHIFT;
	// Clears what the failed attempt may have left, so that the result is that of the synchronous
	// trim.
	io_u->error = 0;
	io_u->resid = 0;
	do_io_u_trim(td, io_u);
}

static struct io_u *zub_ioring_event(struct thread_data *td, int event)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);
	// The head is already past this completion; the saved offset leads back to it.
	const struct io_uring_cqe *cqe = ioring_cqe(ld, ld->cq_ring_off + (unsigned int) event);
	struct io_u *io_u = (struct io_u *) (uintptr_t) cqe->user_data;
	const long long res = cqe->res;

	if (io_u->ddir == DDIR_TRIM) {
		// Success is exactly 0 for a discard, so any other answer sends it to the fallback.
		if (res)
			ioring_trim_fallback(td, ld, io_u);
		return io_u;
	}
	if (ddir_sync(io_u->ddir)) {
		if (res < 0)
			io_u->error = (unsigned int) -res;
		return io_u;
	}
	// A full transfer. With pi_act off, the tags of a read are checked here by the host, and a
	// mismatch becomes the unit's error although the transfer itself succeeded.
	if (res == (long long) io_u->xfer_buflen) {
		const struct nvme_data *data = (const struct nvme_data *) io_u->file->engine_data;

		if (io_u->ddir == DDIR_READ && o->md_per_io_size && !o->pi_act && data &&
		    data->pi_type) {
			const int r = zub_nvme_pi_verify(data, io_u);

			if (r)
				io_u->error = (unsigned int) -r;
		}
		return io_u;
	}
	// A short transfer is no error: of 65536 bytes asked for and 61440 moved, resid is 4096. An
	// answer of 0 leaves the whole length in resid.
	if (res < 0)
		io_u->error = (unsigned int) -res;
	else
		io_u->resid = io_u->xfer_buflen - (unsigned long long) res;
	return io_u;
}

static struct io_u *zub_ioring_cmd_event(struct thread_data *td, int event)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);
	const struct io_uring_cqe *cqe = ioring_cqe(ld, ld->cq_ring_off + (unsigned int) event);
	struct io_u *io_u = (struct io_u *) (uintptr_t) cqe->user_data;
	// 0 is success, a negative value an errno and a positive one an NVMe status. The unit keeps
	// just the magnitude, so the flag set below is what tells the two kinds of failure apart.
	// There is no byte count, so resid is not derived from it.
	int error = cqe->res;

	if (o->cmd_type == ZUB_URING_CMD_NVME && !error && io_u->ddir == DDIR_READ && !o->pi_act) {
		const struct nvme_data *data = (const struct nvme_data *) io_u->file->engine_data;

		if (data && data->pi_type)
			error = zub_nvme_pi_verify(data, io_u);
	}
	/* a positive answer is the device's own status */
	if (error > 0)
		io_u_set_flags(td, io_u, IO_U_F_DEVICE_ERROR);
	else
		io_u_clear_flags(td, io_u, IO_U_F_DEVICE_ERROR);
	io_u->error = (unsigned int) (error < 0 ? -error : error);
	return io_u;
}

// Describes a device status in words; null for success, for an errno failure or without memory.
// The text is allocated here and handed to the caller.
static char *zub_ioring_cmd_errdetails(struct thread_data *td, struct io_u *io_u)
{
	const struct ioring_options *o = ioring_options_of(td);
	const size_t max = 1024;
	char *msg;
	size_t len;

	if (!(io_u->flags & IO_U_F_DEVICE_ERROR))
		return nullptr;
	msg = (char *) calloc(1, max);
	if (!msg)
		return nullptr;
	len = (size_t) snprintf(msg, max, "io_uring_cmd: %s: ", io_u->file->file_name);
	// snprintf answers the length the full text would have had, so a very long file name could
	// exceed max, and max - len would then wrap.
	if (len < max) {
		// The low 8 bits are the status code and the next 3 its type: 0x281 prints as sct=0x02,
		// sc=0x81.
		if (o->cmd_type == ZUB_URING_CMD_NVME)
			snprintf(msg + len, max - len, "cq entry status (sct=0x%02x; sc=0x%02x)",
				 (io_u->error >> 8) & 0x7, io_u->error & 0xff);
		else
			snprintf(msg + len, max - len, "status=0x%x", io_u->error);
	}
	return msg;
}

/* ---- set-up and tear-down ---- */

static void zub_ioring_cleanup(struct thread_data *td)
{
	struct ioring_data *ld = ioring_data_of(td);

	// Copes with a set-up that stopped at any step: the state began zeroed, so parts that were not
	// made are null, and ring_fd is -1 until the ring exists.
	if (!ld)
		return;
	// A thread marked TD_F_CHILD leaves the mappings and the ring descriptor alone, and carries
	// out the rest of the clean-up.
	if (!(td->flags & TD_F_CHILD)) {
		for (auto &m : ld->mmap)
			if (m.ptr)
				munmap(m.ptr, m.len);
		if (ld->ring_fd >= 0)
			close(ld->ring_fd);
	}
	/* registered files were the engine's own descriptors since registration */
	for (unsigned int i = 0; ld->fds && i < td->o.nr_files; i++)
		if (ld->fds[i] >= 0)
			close(ld->fds[i]);
	zub_cmdprio_cleanup(&ld->cmdprio);
	free(ld->io_u_index);
	free(ld->md_buf);
	free(ld->pi_attr);
	free(ld->iovecs);
	free(ld->fds);
	free(ld->dsm);
	free(ld);
	td->io_ops_data = nullptr;
}

static unsigned int roundup_pow2(unsigned int depth)
{
	// Small depths are handled apart because __builtin_clz(0) is undefined. For 100, 99 has 25
	// leading zero bits and the result is 1 << 7, or 128; 64 stays 64, thanks to the subtraction.
	return depth <= 1 ? 1 : 1U << (32 - __builtin_clz(depth - 1));
}

/* The passthrough command settings of the job's options. */
static void ioring_cmd_settings(struct thread_data *td, struct ioring_data *ld,
				const struct ioring_options *o)
{
	ld->write_opcode = nvme_cmd_write;
	// A job that does not write keeps the plain opcode; ioring_cmd_fits later refuses such a job
	// if another mode was asked for.
	if (td_write(td)) {
		switch (o->write_mode) {
		case ZUB_URING_CMD_WMODE_UNCOR:
			ld->write_opcode = nvme_cmd_write_uncor;
			break;
		case ZUB_URING_CMD_WMODE_ZEROES:
			ld->write_opcode = nvme_cmd_write_zeroes;
			break;
		case ZUB_URING_CMD_WMODE_VERIFY:
			ld->write_opcode = nvme_cmd_verify;
			break;
		default:
			break;
		}
	}
	ld->cdw12_flags[DDIR_READ] = o->readfua ? NVME_IO_FUA : 0;
	// Deallocation has a meaning only for Write Zeroes, so deac is ignored in the other modes; FUA
	// may be combined with any of them.
	ld->cdw12_flags[DDIR_WRITE] = (o->write_mode == ZUB_URING_CMD_WMODE_ZEROES && o->deac ?
				       NVME_IO_DEAC : 0) | (o->writefua ? NVME_IO_FUA : 0);
	ld->cdw12_flags[DDIR_TRIM] = 0;
}

/* One range list per unit, each with room for the job's num_range ranges. */
static int ioring_alloc_dsm(struct thread_data *td, struct ioring_data *ld)
{
	// An unset range count still gets a list with room for one range.
	const unsigned int nr = td->o.num_range ? td->o.num_range : 1;

	// The ranges follow the header directly, so a list's size depends on the job, and lists are
	// reached by this stride instead of by array index.
	ld->dsm_stride = sizeof(struct nvme_dsm) + nr * sizeof(struct nvme_dsm_range);
	ld->dsm = (char *) calloc(td->o.iodepth, ld->dsm_stride);
	if (!ld->dsm)
		return ENOMEM;
	for (unsigned int i = 0; i < td->o.iodepth; i++)
		((struct nvme_dsm *) (ld->dsm + i * ld->dsm_stride))->nr_ranges = nr;
	return 0;
}

static int zub_ioring_init(struct thread_data *td)
{
	struct ioring_options *o = ioring_options_of(td);
	struct ioring_data *ld;

	if (o->sqpoll_thread)
		o->registerfiles = 1;
	// The table is filled once with all the job's files open together, which a smaller open_files
	// limit would contradict.
	if (o->registerfiles && td->o.nr_files != td->o.open_files) {
		log_err("zub: io_uring registered files require nr_files to be identical to "
			"open_files\n");
		return EINVAL;
	}

	ld = (struct ioring_data *) calloc(1, sizeof(*ld));
	if (!ld)
		return ENOMEM;
	// Zeroed memory would name descriptor 0, a valid one, which cleanup would then close.
	ld->ring_fd = -1;
	// Attached to the job before the steps that can fail, so cleanup can free whatever the early
	// returns below leave behind.
	td->io_ops_data = ld;
	ld->iodepth = roundup_pow2(td->o.iodepth);
	// The two engines share this function and are told apart by their prep callback alone.
	ld->is_uring_cmd_eng = td->io_ops->prep == zub_ioring_cmd_prep;
	ld->io_u_index = (struct io_u **) calloc(td->o.iodepth, sizeof(struct io_u *));
	// Sized by the rounded depth, as registering buffers passes that many vectors; those beyond
	// the job's units stay zeroed.
	ld->iovecs = (struct iovec *) calloc(ld->iodepth, sizeof(struct iovec));
	if (!ld->io_u_index || !ld->iovecs)
		return ENOMEM;

	// The PI record each unit hands to the kernel is given a tag but no mask, so a partial mask
	// could not be honoured.
	if (!ld->is_uring_cmd_eng && o->md_per_io_size && o->apptag_mask != 0xffff) {
		log_err("zub: io_uring with metadata requires an apptag_mask of 0xffff\n");
		return EINVAL;
	}
	/*
	 * The device compares what it holds with a block generated again at read
	 * time; the header of every other method holds its write's own time, so
	 * each of its blocks would be reported as different.
	 */
	if (ld->is_uring_cmd_eng && o->verify_mode == ZUB_URING_CMD_VMODE_COMPARE &&
	    td->o.verify != VERIFY_NONE && td->o.verify != VERIFY_PATTERN_NO_HDR) {
		log_err("zub: %s: verify_mode=compare needs verify=pattern: the other methods' "
			"headers hold the time of their write\n", td->o.name);
		return EINVAL;
	}
	/* the kernel refuses a priority in every passthrough entry that carries one */
	if (ld->is_uring_cmd_eng &&
	    (o->cmdprio_options.percentage[DDIR_READ] || o->cmdprio_options.percentage[DDIR_WRITE] ||
	     (o->cmdprio_options.bssplit_str && o->cmdprio_options.bssplit_str[0]))) {
		log_err("zub: %s: io_uring_cmd: passthrough commands take no I/O priority "
			"(cmdprio_percentage, cmdprio_bssplit)\n", td->o.name);
		return EINVAL;
	}
	if (ld->is_uring_cmd_eng && o->nowait) {
		log_err("zub: %s: io_uring_cmd: nowait is not supported by passthrough "
			"commands\n", td->o.name);
		return EINVAL;
	}
	if (o->md_per_io_size && (!ld->is_uring_cmd_eng || o->cmd_type == ZUB_URING_CMD_NVME)) {
		// Room for aligning the start up to a page, for mem_align and for the areas themselves.
		// With depth 4, 64 bytes of metadata and both mem_align and the page at 4096, that is 256
		// + 4096 + 4095 = 8447 bytes. zub_ioring_io_u_init must place the areas by the same sum.
		size_t md_size = (size_t) td->o.iodepth * o->md_per_io_size + td->o.mem_align +
				 page_size - 1;

		if (td->o.mem_align > page_size)
			md_size += td->o.mem_align - page_size;
		ld->md_buf = (char *) calloc(1, md_size);
		if (!ld->md_buf)
			return ENOMEM;
		if (!ld->is_uring_cmd_eng) {
			ld->pi_attr = (struct io_uring_attr_pi *) calloc(ld->iodepth,
									sizeof(*ld->pi_attr));
			if (!ld->pi_attr)
				return ENOMEM;
		}
	}

	// The words are found by substring, so their order and separators do not matter, and an
	// unknown word is passed over in silence.
	if (o->pi_chk) {
		if (strstr(o->pi_chk, "GUARD"))
			o->prchk |= NVME_IO_PRINFO_PRCHK_GUARD;
		if (strstr(o->pi_chk, "REFTAG"))
			o->prchk |= NVME_IO_PRINFO_PRCHK_REF;
		if (strstr(o->pi_chk, "APPTAG"))
			o->prchk |= NVME_IO_PRINFO_PRCHK_APP;
	}
	// The action bit goes into this copy only; prchk keeps the bare check bits, from which the
	// unit records are filled.
	ld->ext_opts.io_flags = o->prchk | (o->pi_act ? NVME_IO_PRINFO_PRACT : 0);
	ld->ext_opts.apptag = (uint16_t) o->apptag;
	ld->ext_opts.apptag_mask = (uint16_t) o->apptag_mask;

	if (zub_cmdprio_init(td, &ld->cmdprio, &o->cmdprio_options)) {
		td_verror(td, EINVAL, "zub_ioring_init");
		return EINVAL;
	}

	if (ld->is_uring_cmd_eng) {
		/*
		 * A zoned namespace's trims are zone resets the core performs; the
		 * flag goes into this job's copy only, as other jobs share the record.
		 */
		if (td_trim(td) && td->o.zone_mode == ZONE_MODE_ZBD)
			td->flags |= (uint64_t) ZUB_ASYNCIO_SYNC_TRIM << TD_ENG_FLAG_SHIFT;
		else if (ioring_alloc_dsm(td, ld))
			return ENOMEM;
		ioring_cmd_settings(td, ld, o);
	}
	return 0;
}

static int zub_ioring_io_u_init(struct thread_data *td, struct io_u *io_u)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);

	// post_init and the issue-time code look units up here, so this has to run for each of them
	// before the ring is set up.
	ld->io_u_index[io_u->index] = io_u;
	if (ld->md_buf) {
		// Rounds up to a page boundary: with 4096-byte pages, 0x1010 becomes 0x2000. The page_size
		// - 1 spare bytes in the allocation pay for this.
		uintptr_t p = ((uintptr_t) ld->md_buf + page_size - 1) & ~((uintptr_t) page_size - 1);

		io_u->mmap_data = (char *) (p + td->o.mem_align +
					    (uintptr_t) io_u->index * o->md_per_io_size);
	}
	// The fields that stay the same for the whole job are set once; prep adds the address and the
	// seed for each transfer.
	if (ld->pi_attr) {
		struct io_uring_attr_pi *pi = &ld->pi_attr[io_u->index];

		pi->app_tag = (uint16_t) o->apptag;
		pi->len = o->md_per_io_size;
		// Translates the NVMe check bits into the kernel's own flags, which are separate
		// constants.
		pi->flags = (o->prchk & NVME_IO_PRINFO_PRCHK_GUARD ? IO_INTEGRITY_CHK_GUARD : 0) |
			    (o->prchk & NVME_IO_PRINFO_PRCHK_REF ? IO_INTEGRITY_CHK_REFTAG : 0) |
			    (o->prchk & NVME_IO_PRINFO_PRCHK_APP ? IO_INTEGRITY_CHK_APPTAG : 0);
		io_u->pi_attr = pi;
	}
	// With pi_act off the host makes and checks the tags itself and needs the settings beside the
	// unit. zub_ioring_io_u_free releases this record.
	if (!o->pi_act) {
		struct nvme_pi_data *pi = (struct nvme_pi_data *) calloc(1, sizeof(*pi));

		if (!pi)
			return ENOMEM;
		pi->io_flags = o->prchk;
		pi->apptag = (uint16_t) o->apptag;
		pi->apptag_mask = (uint16_t) o->apptag_mask;
		io_u->engine_data = pi;
	}
	return 0;
}

static void zub_ioring_io_u_free(struct thread_data *, struct io_u *io_u)
{
	free(io_u->engine_data);
	io_u->engine_data = nullptr;
}

/* Whether the kernel's opcode list has the non-vectored read and write. */
static void zub_ioring_probe(struct thread_data *td)
{
	struct ioring_data *ld = ioring_data_of(td);
	struct ioring_options *o = ioring_options_of(td);
	const size_t len = sizeof(struct io_uring_probe) + 256 * sizeof(struct io_uring_probe_op);
	struct io_uring_probe *p;

	// Vectored is the answer unless the probe proves otherwise, so a kernel that cannot be probed,
	// or a lack of memory, still gives a usable choice.
	o->nonvectored = 0;
	p = (struct io_uring_probe *) calloc(1, len);
	if (!p)
		return;
	// The length is checked before the entries are looked at. Both opcodes must be there, as a
	// single setting covers reads and writes.
	if (!io_uring_register(ld->ring_fd, IORING_REGISTER_PROBE, p, 256) &&
	    p->ops_len > IORING_OP_WRITE && (p->ops[IORING_OP_READ].flags & IO_URING_OP_SUPPORTED) &&
	    (p->ops[IORING_OP_WRITE].flags & IO_URING_OP_SUPPORTED))
		o->nonvectored = 1;
	free(p);
}

static int zub_ioring_mmap(struct ioring_data *ld, const struct io_uring_params *p)
{
	const size_t sqe_bytes = (size_t) 64 << ld->sqe_shift;
	const size_t cqe_bytes = (size_t) 16 << ld->cqe_shift;
	struct ioring_mmap *m = ld->mmap;
	struct io_sq_ring *sq = &ld->sq_ring;
	struct io_cq_ring *cq = &ld->cq_ring;
	char *base;

	// The kernel reports where the array and the completions start; each mapping has to reach to
	// the end of that last part. With 128 entries of 128 bytes the entry mapping is 16384 bytes.
	m[0].len = p->sq_off.array + p->sq_entries * sizeof(uint32_t);
	m[1].len = p->sq_entries * sqe_bytes;
	m[2].len = p->cq_off.cqes + p->cq_entries * cqe_bytes;
	const off_t offsets[3] = { IORING_OFF_SQ_RING, IORING_OFF_SQES, IORING_OFF_CQ_RING };
	for (int i = 0; i < 3; i++) {
		void *ptr = mmap(nullptr, m[i].len, PROT_READ | PROT_WRITE,
				 MAP_SHARED | MAP_POPULATE, ld->ring_fd, offsets[i]);

		// Mappings made so far are already recorded in ld->mmap, so cleanup unmaps them.
		if (ptr == MAP_FAILED)
			return errno;
		m[i].ptr = ptr;
	}

	base = (char *) m[0].ptr;
	sq->head = (unsigned int *) (base + p->sq_off.head);
	sq->tail = (unsigned int *) (base + p->sq_off.tail);
	sq->ring_mask = (unsigned int *) (base + p->sq_off.ring_mask);
	sq->ring_entries = (unsigned int *) (base + p->sq_off.ring_entries);
	sq->flags = (unsigned int *) (base + p->sq_off.flags);
	sq->array = (unsigned int *) (base + p->sq_off.array);
	// The mask does not change while the ring lives, so a private copy spares the I/O path a read
	// through shared memory.
	ld->sq_ring_mask = *sq->ring_mask;
	ld->sqes = (struct io_uring_sqe *) m[1].ptr;

	base = (char *) m[2].ptr;
	cq->head = (unsigned int *) (base + p->cq_off.head);
	cq->tail = (unsigned int *) (base + p->cq_off.tail);
	cq->ring_mask = (unsigned int *) (base + p->cq_off.ring_mask);
	cq->ring_entries = (unsigned int *) (base + p->cq_off.ring_entries);
	cq->cqes = (struct io_uring_cqe *) (base + p->cq_off.cqes);
	ld->cq_ring_mask = *cq->ring_mask;
	return 0;
}

// Opens the job's files now and hands their descriptors to the ring as one table. Afterwards
// ld->fds owns the descriptors, and they stay open until cleanup, whatever opens and closes the
// core performs.
static int zub_ioring_register_files(struct thread_data *td)
{
	struct ioring_data *ld = ioring_data_of(td);
	unsigned int i;
	int ret = 0;

	ld->fds = (int *) calloc(td->o.nr_files, sizeof(int));
	if (!ld->fds)
		return ENOMEM;
	/* slots without a file are registered empty */
	for (i = 0; i < td->o.nr_files; i++)
		ld->fds[i] = -1;
	for (i = 0; i < td->o.nr_files && i < td->files_index && td->files[i]; i++) {
		struct zub_file *f = td->files[i];

		ret = generic_open_file(td, f);
		if (ret)
			goto err;
		// The position in the table and engine_pos must agree: prep puts engine_pos into the
		// entry, and open_file uses it to find the descriptor again.
		ld->fds[i] = f->fd;
		f->engine_pos = i;
	}
	if (io_uring_register(ld->ring_fd, IORING_REGISTER_FILES, ld->fds, td->o.nr_files) < 0) {
		ret = errno;
		goto err;
	}
	/* from now on files are reached by their registered index */
	for (i = 0; i < td->files_index && td->files[i]; i++)
		td->files[i]->fd = -1;
	return 0;
err:
	// Closes the files opened before the failure; those not reached are recognised by their
	// negative descriptor.
	for (i = 0; i < td->files_index && td->files[i]; i++)
		if (td->files[i]->fd >= 0)
			generic_close_file(td, td->files[i]);
	free(ld->fds);
	// Left set, this would make cleanup close the same descriptors a second time.
	ld->fds = nullptr;
	// The path to this label must not report success, even if the failing call left no error
	// number.
	return ret ? ret : EINVAL;
}

/*
 * Sets the ring up. The flags a kernel refuses with EINVAL are dropped in
 * turn, newest first, so an older kernel still gets a ring.
 */
static int ioring_post_init(struct thread_data *td, bool is_cmd)
{
	struct ioring_data *ld = ioring_data_of(td);
	struct ioring_options *o = ioring_options_of(td);
	// Deferred task work requires a single issuer, which is why these two flags are given up
	// together below.
	unsigned int flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN |
			     IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
	struct io_uring_params p;
	int ret, err;

	if (td->o.iodepth) {
		const unsigned long long max_bs = std::max({ td->o.max_bs[DDIR_READ],
							     td->o.max_bs[DDIR_WRITE],
							     td->o.max_bs[DDIR_TRIM] });

		for (unsigned int i = 0; i < td->o.iodepth; i++) {
			// Each vector covers a unit's whole buffer at the largest block size of the three
			// directions, so a registered buffer has room for any transfer the unit may make.
			ld->iovecs[i].iov_base = ld->io_u_index[i]->buf;
			ld->iovecs[i].iov_len = max_bs;
		}
	}
	if (o->hipri)
		flags |= IORING_SETUP_IOPOLL;
	if (o->sqpoll_thread) {
		// The kernel refuses the task-run flags on a polled ring, so such a job reaches its ring
		// by way of the retries below.
		flags |= IORING_SETUP_SQPOLL;
		if (o->sqpoll_set)
			flags |= IORING_SETUP_SQ_AFF;
		/* the kernel thread submits: the job never sees a submission happen */
		td->o.disable_slat = 1;
	}
	if (is_cmd && o->cmd_type == ZUB_URING_CMD_NVME) {
		// Larger entries and the two shifts belong together: the shifts size the mappings and find
		// every entry and completion. The retry loop does not drop these flags, since the shifts
		// would no longer match.
		flags |= IORING_SETUP_SQE128 | IORING_SETUP_CQE32;
		ld->sqe_shift = 1;
		ld->cqe_shift = 1;
	}

	for (;;) {
		// Refilled for every attempt, because the kernel uses this struct for its answers as well.
		memset(&p, 0, sizeof(p));
		p.flags = flags;
		p.sq_entries = p.cq_entries = ld->iodepth;
		if (flags & IORING_SETUP_SQ_AFF)
			p.sq_thread_cpu = o->sqpoll_cpu;
		ret = io_uring_setup(ld->iodepth, &p);
		// Only EINVAL points at a flag; another failure would not go away with fewer of them.
		if (ret >= 0 || errno != EINVAL)
			break;
		if (flags & IORING_SETUP_DEFER_TASKRUN)
			flags &= ~(IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SINGLE_ISSUER);
		else if (flags & IORING_SETUP_COOP_TASKRUN)
			flags &= ~IORING_SETUP_COOP_TASKRUN;
		else if (flags & IORING_SETUP_CQSIZE)
			flags &= ~IORING_SETUP_CQSIZE;
		else
			break;
	}
	if (ret < 0) {
		// Kept before logging, which may change errno.
		err = errno;
		if (err == ENOSYS && !is_cmd)
			log_err("zub: your kernel doesn't support io_uring\n");
		td_verror(td, err, "io_queue_init");
		return 1;
	}
	// From here on ioring_ready holds, and cleanup closes the ring.
	ld->ring_fd = ret;
	if (!is_cmd && (p.features & IORING_FEAT_NO_IOWAIT))
		__atomic_fetch_or(&enter_flags, IORING_ENTER_NO_IOWAIT, __ATOMIC_RELAXED);

	// Needs the ring's descriptor, so it waits until the ring exists; it has to be settled before
	// the first unit is prepared.
	if (o->nonvectored == -1)
		zub_ioring_probe(td);

	/* entries past the job's units (a depth rounded up) are registered empty */
	if (o->fixedbufs &&
	    io_uring_register(ld->ring_fd, IORING_REGISTER_BUFFERS, ld->iovecs, ld->iodepth) < 0) {
		td_verror(td, errno, "io_queue_init");
		return 1;
	}
	err = zub_ioring_mmap(ld, &p);
	if (err) {
		td_verror(td, err, "io_queue_init");
		return 1;
	}
	memset(ld->sqes, 0, ((size_t) 64 << ld->sqe_shift) * ld->iodepth);

	// Last, once the ring is complete. Its failure leaves fds null, and the job stops here.
	if (o->registerfiles) {
		err = zub_ioring_register_files(td);
		if (err) {
			td_verror(td, err, "ioring_register_files");
			return 1;
		}
	}
	return 0;
}

static int zub_ioring_post_init(struct thread_data *td)
{
	return ioring_post_init(td, false);
}

static int zub_ioring_cmd_post_init(struct thread_data *td)
{
	return ioring_post_init(td, true);
}

/* ---- files ---- */

/* The block layer's word on the device's metadata and protection information. */
static int ioring_query_pi(struct zub_file *f, struct nvme_data *data)
{
	struct logical_block_metadata_cap cap = {};
	int fd, err;

	// A descriptor of its own, closed again below, so the query does not depend on whether the
	// job's file is open yet. Failures come back as negative errno values.
	fd = open(f->file_name, O_RDONLY);
	if (fd < 0)
		return -errno;
	if (ioctl(fd, FS_IOC_GETLBMD_CAP, &cap) < 0) {
		err = errno;
		close(fd);
		log_err("%s: failed to query protection information capabilities; error %d\n",
			f->file_name, err);
		return -err;
	}
	close(fd);

	if (!(cap.lbmd_flags & LBMD_PI_CAP_INTEGRITY)) {
		log_err("%s: Protection information not supported\n", f->file_name);
		return -EOPNOTSUPP;
	}
	// A storage tag takes its bits from the reference tag's field, and the tag code here has no
	// place for one.
	if (cap.lbmd_storage_tag_size) {
		log_err("%s: Storage tag not supported\n", f->file_name);
		return -EOPNOTSUPP;
	}
	if (cap.lbmd_guard_tag_type == LBMD_PI_CSUM_CRC16_T10DIF) {
		data->guard_type = NVME_NVM_NS_16B_GUARD;
	} else if (cap.lbmd_guard_tag_type == LBMD_PI_CSUM_CRC64_NVME) {
		data->guard_type = NVME_NVM_NS_64B_GUARD;
	} else {
		log_err("%s: unsupported checksum type %d\n", f->file_name,
			cap.lbmd_guard_tag_type);
		return -EOPNOTSUPP;
	}
	data->lba_size = cap.lbmd_interval;
	// The position of the highest set bit: 4096 gives 12. A zero interval is handled apart because
	// __builtin_clz(0) is undefined.
	data->lba_shift = cap.lbmd_interval ? 31U - (unsigned int) __builtin_clz(cap.lbmd_interval) : 0;
	data->ms = cap.lbmd_size;
	data->pi_size = cap.lbmd_pi_size;
	// The capability flags tell whether a reference tag exists, not the type number: with one the
	// device is treated as type 1, without one as type 3.
	data->pi_type = (cap.lbmd_flags & LBMD_PI_CAP_REFTAG) ? 1 : 3;
	// True when the protection data stands at the start of the metadata.
	data->pi_loc = cap.lbmd_pi_offset == 0;
	// Zero marks metadata kept in a separate buffer; prep then derives the block number by
	// shifting.
	data->lba_ext = 0;
	return 0;
}

static int zub_ioring_open_file(struct thread_data *td, struct zub_file *f)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);

	// The passthrough engine fills engine_data before it calls this function, so the block-layer
	// query is skipped for it.
	if (o->md_per_io_size && !f->engine_data) {
		struct nvme_data *data = (struct nvme_data *) calloc(1, sizeof(*data));
		int ret = data ? ioring_query_pi(f, data) : -ENOMEM;

		if (ret) {
			free(data);
			td_verror(td, -ret, "zub_ioring_open_file");
			return 1;
		}
		f->engine_data = data;
	}
	// Nothing is opened: the file gets back the descriptor that has been open since registration.
	if (ioring_ready(ld) && o->registerfiles && ld->fds) {
		f->fd = ld->fds[f->engine_pos];
		return 0;
	}
	return generic_open_file(td, f);
}

static int zub_ioring_close_file(struct thread_data *td, struct zub_file *f)
{
	struct ioring_data *ld = ioring_data_of(td);
	const struct ioring_options *o = ioring_options_of(td);

	// Released on every close, so the next open asks the device again and sees a changed format.
	free(f->engine_data);
	f->engine_data = nullptr;
	if (ioring_ready(ld) && o->registerfiles && ld->fds) {
		/* the descriptor stays registered; the name leaves the open-file index */
		remove_file_hash(f);
		// Forgets the descriptor without closing it; the ring still uses it, and cleanup closes it
		// at the end.
		f->fd = -1;
		return 0;
	}
	return generic_close_file(td, f);
}

/* The errno value of a failed namespace identification (see zub_nvme_get_info). */
static int nvme_info_error(int ret)
{
	// 1 becomes EINVAL, a negative value is an errno with its sign turned, and other positive
	// values, having no errno of their own, become EIO.
	return ret == 1 ? EINVAL : ret < 0 ? -ret : EIO;
}

/* Block sizes, metadata room and options the namespace's format can serve. */
static bool ioring_cmd_fits(struct thread_data *td, const struct ioring_options *o,
			    const struct zub_file *f, const struct nvme_data *data)
{
	const char *name = f->file_name;

	for (int d = DDIR_READ; d < DDIR_RWDIR_CNT; d++) {
		const unsigned long long min_bs = td->o.min_bs[d], max_bs = td->o.max_bs[d];

		if (data->lba_ext) {
			// With 4096 data bytes and 8 of metadata a block is 4104 bytes, so 8208 fits and 4096
			// does not. A fixed size of 4096 then brings the hint 4096 / 4096 * 4104 = 4104.
			if (min_bs % data->lba_ext || max_bs % data->lba_ext) {
				log_err("%s: block size must be a multiple of %u (LBA data size + "
					"Metadata size)\n", name, data->lba_ext);
				if (min_bs == max_bs && !(max_bs % data->lba_size))
					log_err("Did you mean to use a block size of %llu?\n",
						(max_bs / data->lba_size) * data->lba_ext);
				return false;
			}
		} else {
			// The zero test comes first, as both remainders divide by this size.
			if (!data->lba_size || min_bs % data->lba_size || max_bs % data->lba_size) {
				log_err("%s: block size must be a multiple of LBA data size\n", name);
				return false;
			}
			// Each unit needs metadata for its largest transfer: 65536 bytes in blocks of 4096
			// with 8 bytes each take 16 * 8 = 128. Trims move no data and need none.
			if (d != DDIR_TRIM && data->ms &&
			    o->md_per_io_size < (max_bs / data->lba_size) * data->ms) {
				log_err("%s: md_per_io_size should be at least %llu bytes\n", name,
					(max_bs / data->lba_size) * data->ms);
				return false;
			}
		}
		/* a command counts its blocks in 16 bits */
		if (d != DDIR_TRIM && max_bs / nvme_block_bytes(data) > 0x10000) {
			// The field holds the count less one, so 65536 blocks still fit. At 512 bytes a block
			// that allows 33554432 bytes.
			log_err("%s: block size %llu is more than the 65536 blocks of one command\n",
				name, max_bs);
			return false;
		}
	}
	// In this format the tags lie between the data blocks in the same buffer, where verify expects
	// its own contents.
	if (data->ms && data->pi_type && data->lba_ext && td->o.verify != VERIFY_NONE) {
		log_err("%s: for extended LBA, verify cannot be used when E2E data protection is "
			"enabled\n", name);
		return false;
	}
	if (o->write_mode != ZUB_URING_CMD_WMODE_WRITE && !td_write(td)) {
		log_err("%s: 'readwrite=|rw=' has no write\n", name);
		return false;
	}
	return true;
}

static int zub_ioring_cmd_open_file(struct thread_data *td, struct zub_file *f)
{
	const struct ioring_options *o = ioring_options_of(td);

	if (o->cmd_type == ZUB_URING_CMD_NVME) {
		// Kept from an earlier open if it is still there; closing the file frees it.
		if (!f->engine_data) {
			struct nvme_data *data = (struct nvme_data *) calloc(1, sizeof(*data));
			uint64_t nlba;
			int ret = data ? zub_nvme_get_info(f, &nlba, o->pi_act, data) : -ENOMEM;

			if (ret) {
				free(data);
				td_verror(td, nvme_info_error(ret), "zub_ioring_cmd_open_file");
				return 1;
			}
			f->engine_data = data;
		}
		// The options are checked on every open, even when the identification was kept. A refusal
		// drops it, so nothing stays behind on a file that did not open.
		if (!ioring_cmd_fits(td, o, f, (const struct nvme_data *) f->engine_data)) {
			free(f->engine_data);
			f->engine_data = nullptr;
			td_verror(td, EINVAL, "zub_ioring_cmd_open_file");
			return 1;
		}
	}
	return zub_ioring_open_file(td, f);
}

static int zub_ioring_cmd_get_file_size(struct thread_data *td, struct zub_file *f)
{
	const struct ioring_options *o = ioring_options_of(td);
	struct nvme_data data = {};
	uint64_t nlba = 0;
	int ret;

	// The size is asked of the device once; later calls rely on the flag set at the end.
	if (zub_file_flag(f, ZUB_FILE_size_known))
		return 0;
	if (o->cmd_type != ZUB_URING_CMD_NVME)
		return generic_get_file_size(td, f);

	/*
	 * Sizing runs in the process that lays the jobs out, which may never
	 * open the file (and so never free what open keeps): open asks again.
	 */
	ret = zub_nvme_get_info(f, &nlba, o->pi_act, &data);
	if (ret) {
		td_verror(td, nvme_info_error(ret), "zub_ioring_cmd_get_file_size");
		return 1;
	}
	f->real_file_size = nlba * nvme_block_bytes(&data);
	zub_file_set_flag(f, ZUB_FILE_size_known);
	return 0;
}

/* ---- zones and placement ---- */

static int zub_ioring_get_zoned_model(struct thread_data *td, struct zub_file *f, int *model)
{
	// This and the next five callbacks pass straight on to the block layer's zone helpers, as
	// io_uring works on ordinary block devices.
	return blkzoned_get_zoned_model(td, f, model);
}

static int zub_ioring_report_zones(struct thread_data *td, struct zub_file *f, uint64_t offset,
				   struct zbd_zone *zones, unsigned int nr_zones)
{
	return blkzoned_report_zones(td, f, offset, zones, nr_zones);
}

static int zub_ioring_reset_wp(struct thread_data *td, struct zub_file *f, uint64_t offset,
			       uint64_t length)
{
	return blkzoned_reset_wp(td, f, offset, length);
}

static int zub_ioring_move_zone_wp(struct thread_data *td, struct zub_file *f,
				   struct zbd_zone *z, uint64_t length, const char *buf)
{
	return blkzoned_move_zone_wp(td, f, z, length, buf);
}

static int zub_ioring_get_max_open_zones(struct thread_data *td, struct zub_file *f,
					 unsigned int *max_open_zones)
{
	return blkzoned_get_max_open_zones(td, f, max_open_zones);
}

static int zub_ioring_finish_zone(struct thread_data *td, struct zub_file *f, uint64_t offset,
				  uint64_t length)
{
	return blkzoned_finish_zone(td, f, offset, length);
}

// The generic character device does not take the block layer's zone requests, so these callbacks
// send NVMe commands instead. Finishing a zone and moving its write pointer are offered by the
// other engine only.
static int zub_ioring_cmd_get_zoned_model(struct thread_data *td, struct zub_file *f,
					  int *model)
{
	return zub_nvme_get_zoned_model(td, f, model);
}

static int zub_ioring_cmd_report_zones(struct thread_data *td, struct zub_file *f,
				       uint64_t offset, struct zbd_zone *zones,
				       unsigned int nr_zones)
{
	return zub_nvme_report_zones(td, f, offset, zones, nr_zones);
}

static int zub_ioring_cmd_reset_wp(struct thread_data *td, struct zub_file *f, uint64_t offset,
				   uint64_t length)
{
	return zub_nvme_reset_wp(td, f, offset, length);
}

static int zub_ioring_cmd_get_max_open_zones(struct thread_data *td, struct zub_file *f,
					     unsigned int *max_open_zones)
{
	return zub_nvme_get_max_open_zones(td, f, max_open_zones);
}

/* The device's placement IDs, at most as many as ruhs_info has room for. */
static int zub_ioring_cmd_fetch_ruhs(struct thread_data *td, struct zub_file *f,
				     struct zub_ruhs_info *ruhs_info)
{
	// Remembers the caller's room, because nr_ruhs is overwritten with the device's count below.
	const unsigned int want = ruhs_info->nr_ruhs;
	const size_t len = sizeof(struct nvme_fdp_ruh_status) +
			   want * sizeof(struct nvme_fdp_ruh_status_desc);
	struct nvme_fdp_ruh_status *ruhs;
	int ret;

	ruhs = (struct nvme_fdp_ruh_status *) calloc(1, len);
	if (!ruhs)
		return -ENOMEM;
	ret = zub_nvme_iomgmt_ruhs(td, f, ruhs, (unsigned int) len);
	if (!ret) {
		// This is the device's full count and may exceed the room given: with room for 4 and 8 on
		// the device, nr_ruhs becomes 8 and four IDs are copied. The fields arrive in
		// little-endian order. On failure ruhs_info is left as it was.
		ruhs_info->nr_ruhs = le16toh(ruhs->nruhsd);
		for (unsigned int i = 0; i < want && i < ruhs_info->nr_ruhs; i++)
			ruhs_info->plis[i] = le16toh(ruhs->ruhss[i].pid);
	}
	free(ruhs);
	return ret;
}

// ZUB_ASYNCIO_SETS_ISSUE_TIME is matched by zub_ioring_queued and ioring_complete_now, which stamp
// the units; a new path through queue has to do the same.
static struct ioengine_ops ioengine_uring = {
	.name			= "io_uring",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_NO_OFFLOAD | ZUB_ASYNCIO_SETS_ISSUE_TIME | ZUB_ATOMICWRITES,
	.init			= zub_ioring_init,
	.post_init		= zub_ioring_post_init,
	.prep			= zub_ioring_prep,
	.queue			= zub_ioring_queue,
	.commit			= zub_ioring_commit,
	.getevents		= zub_ioring_getevents,
	.event			= zub_ioring_event,
	.cleanup		= zub_ioring_cleanup,
	.open_file		= zub_ioring_open_file,
	.close_file		= zub_ioring_close_file,
	.get_file_size		= generic_get_file_size,
	.io_u_init		= zub_ioring_io_u_init,
	.io_u_free		= zub_ioring_io_u_free,
	.get_zoned_model	= zub_ioring_get_zoned_model,
	.report_zones		= zub_ioring_report_zones,
	.reset_wp		= zub_ioring_reset_wp,
	.move_zone_wp		= zub_ioring_move_zone_wp,
	.get_max_open_zones	= zub_ioring_get_max_open_zones,
	.finish_zone		= zub_ioring_finish_zone,
	.option_struct_size	= sizeof(struct ioring_options),
	.options		= options,
};

// The prep callback doubles as this engine's mark, since init compares it to choose the
// passthrough set-up. ZUB_MULTI_RANGE_TRIM goes with the range lists that init allocates for each
// unit.
static struct ioengine_ops ioengine_uring_cmd = {
	.name			= "io_uring_cmd",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_RAWIO | ZUB_MEMALIGN | ZUB_ASYNCIO_SYNC_SYNCFS | ZUB_NO_OFFLOAD |
				  ZUB_ASYNCIO_SETS_ISSUE_TIME | ZUB_MULTI_RANGE_TRIM,
	.init			= zub_ioring_init,
	.post_init		= zub_ioring_cmd_post_init,
	.prep			= zub_ioring_cmd_prep,
	.queue			= zub_ioring_queue,
	.commit			= zub_ioring_commit,
	.getevents		= zub_ioring_getevents,
	.event			= zub_ioring_cmd_event,
	.errdetails		= zub_ioring_cmd_errdetails,
	.cleanup		= zub_ioring_cleanup,
	.open_file		= zub_ioring_cmd_open_file,
	.close_file		= zub_ioring_close_file,
	.get_file_size		= zub_ioring_cmd_get_file_size,
	.io_u_init		= zub_ioring_io_u_init,
	.io_u_free		= zub_ioring_io_u_free,
	.get_zoned_model	= zub_ioring_cmd_get_zoned_model,
	.report_zones		= zub_ioring_cmd_report_zones,
	.reset_wp		= zub_ioring_cmd_reset_wp,
	.get_max_open_zones	= zub_ioring_cmd_get_max_open_zones,
	.fdp_fetch_ruhs		= zub_ioring_cmd_fetch_ruhs,
	.option_struct_size	= sizeof(struct ioring_options),
	.options		= options,
};

void zub_ioring_register(void)
{
	register_ioengine(&ioengine_uring);
	register_ioengine(&ioengine_uring_cmd);
}

void zub_ioring_unregister(void)
{
	unregister_ioengine(&ioengine_uring);
	unregister_ioengine(&ioengine_uring_cmd);
}
