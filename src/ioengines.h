#ifndef ZUB_IOENGINES_H
#define ZUB_IOENGINES_H

/*
 * The engine contract: one record of operations per engine, a process-wide
 * registry in a fixed order, and loading by name (built in or from a shared
 * object). Engines from shared objects find their slots where this record
 * puts them, so the field order is fixed.
 *
 * How an engine is driven
 * -----------------------
 * Only the dispatch layer (the td_io_* functions below) calls an engine's
 * per-unit slots; it adds the core's bookkeeping around each call (the
 * read-only check, the in-flight flag, issue-time stamps, issue, depth and
 * submit/complete counts, file locks, error recording), so an engine does
 * none of that itself. A job's engine record is shared by every job of the
 * process that uses the engine: per-job state goes in td->io_ops_data
 * (made by init, freed by cleanup), per-unit state in io_u->engine_data,
 * per-file state in f->engine_data, never in the record or in statics.
 *
 * Return conventions, slot by slot, are given at the slots. In short: setup,
 * init, post_init, prep, io_u_init, iomem_alloc and the file operations
 * answer 0 or non-zero (the slot says when that is an errno value, and of
 * which sign); commit answers 0 or a negative errno, getevents a count or a
 * negative errno, queue a zub_q_status. An engine that completes a unit
 * inside queue reports a short transfer with io_u->resid = bytes not moved
 * and error 0, and a failure with io_u->error = the errno value; both
 * return ZUB_Q_COMPLETED.
 *
 * What an engine may read and write of a unit (struct io_u, io_u.h):
 *   ddir          read: the direction (DDIR_READ/WRITE/TRIM or a sync type)
 *   file          read: the target; its descriptor is file->fd
 *   offset        read: absolute byte offset in the file
 *   xfer_buf      read: where the transfer starts (moves on after a short
 *                 transfer that the core requeues)
 *   xfer_buflen   read: bytes to move from xfer_buf
 *   buf, buflen   read: the whole buffer and length (a multi-range trim's
 *                 buf holds number_trim struct trim_range records)
 *   number_trim   read: ranges of a multi-range trim (ZUB_MULTI_RANGE_TRIM)
 *   resid         write: bytes not moved, for a short transfer
 *   error         write: the errno value of a failure (0 = success)
 *   issue_time    write: only engines with ZUB_ASYNCIO_SETS_ISSUE_TIME, and
 *                 only when issue_time_wanted(td)
 *   ioprio        read, may write: the priority to issue with
 *   engine_data   owned: per-unit engine data (io_u_init / io_u_free)
 *   seen          owned: a mark an engine may keep (shares its word with the
 *                 core's index; do not use both)
 *   mmap_data/hdr owned: the memory-map engine's address or the SCSI
 *                 generic request header
 *   pi_attr       owned: protection-information attributes
 *   dtype, dspec  read: data placement type and specifier of a write
 *   flags         read; changes only through io_u_set_flags/io_u_clear_flags
 *                 (IO_U_F_DEVICE_ERROR, IO_U_F_VER_IN_DEV are the engine's)
 * Everything else in a unit belongs to the core.
 *
 * What an engine may read and write of a file (struct zub_file, file.h):
 *   file_name     read: the path to open
 *   filetype      read: ZUB_TYPE_FILE, _BLOCK, _CHAR, _PIPE or _DIR
 *   fd            owned by open_file/close_file: the descriptor, -1 when
 *                 closed (close_file must leave it -1)
 *   shadow_fd     owned: a second descriptor some engines keep, -1 = none
 *   real_file_size write (get_file_size): the size, with ZUB_FILE_size_known
 *   file_offset, io_size read: the region the job works on
 *   engine_pos    owned: the descriptor's position after the last transfer,
 *                 0 after open or close, all ones forces a seek
 *   engine_data   owned: per-file engine data, made by the engine's open
 *   major, minor  read: the device numbers of a block or character device
 *   zbd_info      read: the zone table of a zoned device
 * Everything else in a file record belongs to the core.
 *
 * Of the job an engine uses: td->o (the job's options), td->eo (its engine
 * option record; its first word points back at the job), td->io_ops_data,
 * td->files/td->files_index, td->o.iodepth, and td_ioengine_flagged().
 *
 * Helpers every engine uses, each defined once:
 *   zub_ro_check(td, io_u)        first statement of every queue
 *   io_u_set_flags, io_u_clear_flags, io_u_acct_ddir        (io_u.h)
 *   issue_time_wanted(td)         before an engine stamps issue_time
 *   td_ioengine_flagged, td_set_ioengine_flags               (below)
 *   io_u_queued, io_u_mark_submit  what an engine that stamps its own issue
 *                                 times reports from commit     (below)
 *   generic_open_file, generic_close_file, generic_get_file_size (file.h)
 *
 * Adding an engine: one file in src/engines/ ending in its ioengine_ops
 * record, a register/unregister pair named after the file (declared at the
 * end of this header) and its row in the ordered table in ioengines.cpp.
 */
#include <cstddef>
#include <cstdint>
#include "compiler.h"
#include "io_u.h"
#include "lib/flist.h"
#include "thread_options.h"
#include "zub.h"

#define ZUB_IOOPS_VERSION	39

struct thread_data;
struct io_u;
struct zub_file;
struct zub_option;
struct zbd_zone;
struct zub_ruhs_info;

/* The answer of queue. Any other answer must be a negative errno value. */
enum zub_q_status {
	ZUB_Q_COMPLETED	= 0,	/* done: error and resid hold the outcome */
	ZUB_Q_QUEUED	= 1,	/* accepted: it completes through getevents/event */
	ZUB_Q_BUSY	= 2,	/* not now: requeued, retried after reaping */
};

/*
 * What an engine is; a job keeps a copy in its own flags word
 * (td_ioengine_flagged), which is what the core tests while the job runs.
 */
enum zub_ioengine_flags {
	ZUB_SYNCIO			= 1 << 0,	/* units complete inside queue */
	ZUB_RAWIO			= 1 << 1,	/* raw access: aligned buffers */
	ZUB_DISKLESSIO			= 1 << 2,	/* no disk behind the files */
	ZUB_NOEXTEND			= 1 << 3,	/* files are not laid out */
	ZUB_NODISKUTIL			= 1 << 4,	/* no disk utilisation watching */
	ZUB_UNIDIR			= 1 << 5,	/* one direction: no verify phase */
	ZUB_NOIO			= 1 << 6,	/* moves no data: no I/O buffers */
	ZUB_PIPEIO			= 1 << 7,	/* files are streams */
	ZUB_BARRIER			= 1 << 8,	/* write barriers are supported */
	ZUB_MEMALIGN			= 1 << 9,	/* not tested by the core */
	ZUB_BIT_BASED			= 1 << 10,	/* rates reported in bits */
	ZUB_FAKEIO			= 1 << 11,	/* not tested by the core */
	ZUB_NOSTATS			= 1 << 12,	/* completions are not measured */
	ZUB_NOFILEHASH			= 1 << 13,	/* files private to the job */
	ZUB_ASYNCIO_SYNC_TRIM		= 1 << 14,	/* trims complete inside queue */
	ZUB_ASYNCIO_SYNC_SYNCFS		= 1 << 15,	/* syncfs completes inside queue */
	ZUB_NO_OFFLOAD			= 1 << 16,	/* refuses io_submit_mode=offload */
	ZUB_ASYNCIO_SETS_ISSUE_TIME	= 1 << 17,	/* stamps issue_time itself */
	ZUB_SKIPPABLE_IOMEM_ALLOC	= 1 << 18,	/* mem= may override iomem_alloc */
	ZUB_RO_NEEDS_RW_OPEN		= 1 << 19,	/* read-only jobs open read-write */
	ZUB_MULTI_RANGE_TRIM		= 1 << 20,	/* a trim carries num_range ranges */
	ZUB_ATOMICWRITES		= 1 << 21,	/* atomic writes are supported */
	ZUB_SYNCFS			= 1 << 22,	/* executes syncfs units (end_syncfs) */
};

/*
 * One engine. Each slot: who calls it, what it answers, and what an empty
 * slot means. "Dispatch" is the td_io_* layer below.
 */
struct ioengine_ops {
	struct flist_head list = {};	/* the registry's link */
	const char *name = {};		/* as written in the ioengine option */
	int version = {};		/* must be ZUB_IOOPS_VERSION */
	int flags = {};			/* zub_ioengine_flags */
	void *dlhandle = {};		/* set by the loader for a shared object */
	/*
	 * File set-up, instead of the core's size probing of each file: 0 or non-zero. Empty:
	 * probe.
	 */
	int (*setup)(struct thread_data *) = {};
	/*
	 * td_io_init in the job body (and each offload worker): 0 or an errno value, which becomes
	 * the job's error. Empty: nothing to set up.
	 */
	int (*init)(struct thread_data *) = {};
	/* The job body after its files are set up: non-zero fails the job. Empty: nothing. */
	int (*post_init)(struct thread_data *) = {};
	/*
	 * td_io_prep, each time get_io_u hands a unit out (a requeued one too): non-zero fails
	 * the unit. Empty: nothing.
	 */
	int (*prep)(struct thread_data *, struct io_u *) = {};
	/* td_io_queue: a zub_q_status or a negative errno. Required; starts with zub_ro_check. */
	enum zub_q_status (*queue)(struct thread_data *, struct io_u *) = {};
	/*
	 * td_io_commit and td_io_getevents: submits what queue gathered; 0 or a negative errno.
	 * Empty: queue submits itself, and dispatch counts each unit submitted and completed at
	 * queue.
	 */
	int (*commit)(struct thread_data *) = {};
	/*
	 * td_io_getevents: waits for min to max completions (t: time-out, null = none); their count
	 * or a negative errno. Required unless ZUB_SYNCIO.
	 */
	int (*getevents)(struct thread_data *, unsigned int, unsigned int,
			 const struct timespec *) = {};
	/*
	 * Completion reaping: the unit of the index-th completion of the last getevents. Required
	 * unless ZUB_SYNCIO.
	 */
	struct io_u *(*event)(struct thread_data *, int) = {};
	/*
	 * The error report of a failed unit: an allocated text the core frees, or null. Empty:
	 * none.
	 */
	char *(*errdetails)(struct thread_data *, struct io_u *) = {};
	/* close_ioengine at job end: frees td->io_ops_data. Empty: nothing was kept. */
	void (*cleanup)(struct thread_data *) = {};
	/*
	 * td_io_open_file: opens f (sets f->fd); on failure sets the job error and answers non-
	 * zero. Required (file layout alone falls back to generic_open_file).
	 */
	int (*open_file)(struct thread_data *, struct zub_file *) = {};
	/*
	 * put_file when the last user of f is gone: 0 or an errno value; leaves f->fd -1. Empty:
	 * generic_close_file.
	 */
	int (*close_file)(struct thread_data *, struct zub_file *) = {};
	/*
	 * Cache invalidation of f: 0 or a negative errno. Empty: the core's own (fadvise, block
	 * flush).
	 */
	int (*invalidate)(struct thread_data *, struct zub_file *) = {};
	/* td_io_unlink_file: 0 or an errno value. Empty: unlink(2) of the name. */
	int (*unlink_file)(struct thread_data *, struct zub_file *) = {};
	/*
	 * td_io_get_file_size, per file at set-up: fills f->real_file_size; 0 or non-zero. Empty:
	 * the size stays as the options give it.
	 */
	int (*get_file_size)(struct thread_data *, struct zub_file *) = {};
	/* File set-up, after layout: pre-fills f; 0 or non-zero. Empty: nothing. */
	int (*prepopulate_file)(struct thread_data *, struct zub_file *) = {};
	/*
	 * zub_terminate_threads, from any thread, for a running job: stop waiting. Empty: the job
	 * sees its flag.
	 */
	void (*terminate)(struct thread_data *) = {};
	/*
	 * I/O memory of the given size into td->orig_buffer: 0 or non-zero. Empty: the mem= kinds.
	 */
	int (*iomem_alloc)(struct thread_data *, size_t) = {};
	/* Frees what iomem_alloc made. */
	void (*iomem_free)(struct thread_data *) = {};
	/* Per unit when the job makes its units: 0 or non-zero (fails the job). Empty: nothing. */
	int (*io_u_init)(struct thread_data *, struct io_u *) = {};
	/* Per unit at job end: frees io_u->engine_data. */
	void (*io_u_free)(struct thread_data *, struct io_u *) = {};
	/* Zoned storage: the device's zone model, report, reset, move, limits and finish. */
	int (*get_zoned_model)(struct thread_data *, struct zub_file *, int *) = {};
	int (*report_zones)(struct thread_data *, struct zub_file *, uint64_t, struct zbd_zone *,
			    unsigned int) = {};
	int (*reset_wp)(struct thread_data *, struct zub_file *, uint64_t, uint64_t) = {};
	int (*move_zone_wp)(struct thread_data *, struct zub_file *, struct zbd_zone *, uint64_t,
			    const char *) = {};
	int (*get_max_open_zones)(struct thread_data *, struct zub_file *, unsigned int *) = {};
	int (*get_max_active_zones)(struct thread_data *, struct zub_file *, unsigned int *) = {};
	int (*finish_zone)(struct thread_data *, struct zub_file *, uint64_t, uint64_t) = {};
	/* Data placement: the device's reclaim unit handle status. */
	int (*fdp_fetch_ruhs)(struct thread_data *, struct zub_file *, struct zub_ruhs_info *) = {};
	/* The engine's option record (td->eo; its first word points at the job): size, 0 = none. */
	int option_struct_size = {};
	/* The engine's own job options, null = none. */
	struct zub_option *options = {};
};

/*
 * A running job tests its own copy of the engine flags, which sits in the
 * job's flags word above the job flags.
 */
static inline bool td_ioengine_flagged(const struct thread_data *td, unsigned int flags)
{
	return ((td->flags >> TD_ENG_FLAG_SHIFT) & flags) != 0;
}

static inline void td_set_ioengine_flags(struct thread_data *td)
{
	const uint64_t job_mask = (1ULL << TD_ENG_FLAG_SHIFT) - 1;

	td->flags = (td->flags & job_mask) |
		    ((uint64_t)(uint32_t)td->io_ops->flags << TD_ENG_FLAG_SHIFT);
}

/*
 * Issue times feed latency and bandwidth numbers and the replay clock only;
 * an engine that stamps them itself (ZUB_ASYNCIO_SETS_ISSUE_TIME) asks this
 * first, as the dispatch layer does.
 */
static inline bool issue_time_wanted(const struct thread_data *td)
{
	return td->o.read_iolog_file || !td->o.disable_clat || !td->o.disable_slat ||
	       !td->o.disable_bw;
}

/* The shared-object entry point of the "get_ioengine" form. */
typedef void (*get_ioengine_t)(struct ioengine_ops **);

void register_ioengine(struct ioengine_ops *ops);
void unregister_ioengine(struct ioengine_ops *ops);
struct ioengine_ops *load_ioengine(struct thread_data *td);
void free_ioengine(struct thread_data *td);
void close_ioengine(struct thread_data *td);
int zub_show_ioengine_help(const char *engine);

/*
 * Registers the built-in engines, in the order --enghelp lists them, and
 * removes them again in the reverse order. Safe to call more than once.
 */
void zub_register_builtin_engines(void);
void zub_unregister_builtin_engines(void);

/* Each engine source's registration, called only from the ordered table in ioengines.cpp. */
void zub_cpuio_register(void);
void zub_cpuio_unregister(void);
void zub_mmapio_register(void);
void zub_mmapio_unregister(void);
void zub_syncio_register(void);
void zub_syncio_unregister(void);
void zub_null_register(void);
void zub_null_unregister(void);
void zub_ioring_register(void);
void zub_ioring_unregister(void);
void zub_netio_register(void);
void zub_netio_unregister(void);
void zub_ftruncate_register(void);
void zub_ftruncate_unregister(void);
void zub_fileoperations_register(void);
void zub_fileoperations_unregister(void);
void zub_exec_register(void);
void zub_exec_unregister(void);
void zub_page_fault_register(void);
void zub_page_fault_unregister(void);
void zub_falloc_register(void);
void zub_falloc_unregister(void);
void zub_e4defrag_register(void);
void zub_e4defrag_unregister(void);
void zub_spliceio_register(void);
void zub_spliceio_unregister(void);
void zub_mtd_register(void);
void zub_mtd_unregister(void);
void zub_sgio_register(void);
void zub_sgio_unregister(void);

/* Operations of built-in engines that the specialised I/O loop (io_loop.cpp) calls directly. */
enum zub_q_status zub_psyncio_queue(struct thread_data *td, struct io_u *io_u);
enum zub_q_status zub_null_queue(struct thread_data *td, struct io_u *io_u);
struct io_u *zub_null_event(struct thread_data *td, int event);

/*
 * Every queue operation starts with this: a write in a job that does not
 * write, or a trim in a job that neither trims nor verifies by trim, would
 * change data the user asked to leave alone.
 */
#define zub_ro_check(td, io_u)							\
	(likely(!((io_u)->ddir == DDIR_WRITE &&					\
		  !((td)->o.td_ddir & TD_DDIR_WRITE)) &&			\
		!((io_u)->ddir == DDIR_TRIM &&					\
		  !(((td)->o.td_ddir & TD_DDIR_TRIM) || (td)->trim_verify))) ?	\
	 (void)0 :								\
	 zub_assert_fail("!(io_u->ddir == DDIR_WRITE && !td_write(td)) && "	\
			 "!(io_u->ddir == DDIR_TRIM && !(td_trim(td) || td->trim_verify))", \
			 __FILE__, __LINE__, __PRETTY_FUNCTION__))

/* The dispatch layer: the core's only way to drive an engine. */
int td_io_init(struct thread_data *td);
int td_io_prep(struct thread_data *td, struct io_u *io_u);
enum zub_q_status td_io_queue(struct thread_data *td, struct io_u *io_u);
/* The job error of a unit its engine failed at queue, with a hint at what a first failure means. */
void td_io_queue_error(struct thread_data *td, struct io_u *io_u);
void td_io_commit(struct thread_data *td);
int td_io_getevents(struct thread_data *td, unsigned int min, unsigned int max,
		    const struct timespec *t);
int td_io_open_file(struct thread_data *td, struct zub_file *f);
int td_io_close_file(struct thread_data *td, struct zub_file *f);
int td_io_unlink_file(struct thread_data *td, struct zub_file *f);
int td_io_get_file_size(struct thread_data *td, struct zub_file *f);

/*
 * The completion side the dispatch layer and the engines feed (defined
 * with the unit completion code). An engine that stamps its own issue
 * times calls io_u_queued for each unit it submits and io_u_mark_submit
 * once per batch from its commit.
 */
void io_u_mark_submit(struct thread_data *td, unsigned int nr);
void io_u_mark_complete(struct thread_data *td, unsigned int nr);
void io_u_mark_depth(struct thread_data *td, unsigned int nr);
void io_u_queued(struct thread_data *td, struct io_u *io_u);
void io_u_log_error(struct thread_data *td, struct io_u *io_u);

#endif
