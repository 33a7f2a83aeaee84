#ifndef ZUB_IOENGINES_H
#define ZUB_IOENGINES_H

/*
 * The engine contract: one record of operations per engine, a process-wide
 * registry in a fixed order, and loading by name (built in or from a shared
 * object). Engines from shared objects find their slots where this record
 * puts them, so the field order is fixed.
 */
#include <cstddef>
#include <cstdint>
#include "compiler.h"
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

enum zub_q_status {
	ZUB_Q_COMPLETED	= 0,
	ZUB_Q_QUEUED	= 1,
	ZUB_Q_BUSY	= 2,
};

enum zub_ioengine_flags {
	ZUB_SYNCIO			= 1 << 0,
	ZUB_RAWIO			= 1 << 1,
	ZUB_DISKLESSIO			= 1 << 2,
	ZUB_NOEXTEND			= 1 << 3,
	ZUB_NODISKUTIL			= 1 << 4,
	ZUB_UNIDIR			= 1 << 5,
	ZUB_NOIO			= 1 << 6,
	ZUB_PIPEIO			= 1 << 7,
	ZUB_BARRIER			= 1 << 8,
	ZUB_MEMALIGN			= 1 << 9,
	ZUB_BIT_BASED			= 1 << 10,
	ZUB_FAKEIO			= 1 << 11,
	ZUB_NOSTATS			= 1 << 12,
	ZUB_NOFILEHASH			= 1 << 13,
	ZUB_ASYNCIO_SYNC_TRIM		= 1 << 14,
	ZUB_ASYNCIO_SYNC_SYNCFS		= 1 << 15,
	ZUB_NO_OFFLOAD			= 1 << 16,
	ZUB_ASYNCIO_SETS_ISSUE_TIME	= 1 << 17,
	ZUB_SKIPPABLE_IOMEM_ALLOC	= 1 << 18,
	ZUB_RO_NEEDS_RW_OPEN		= 1 << 19,
	ZUB_MULTI_RANGE_TRIM		= 1 << 20,
	ZUB_ATOMICWRITES		= 1 << 21,
	ZUB_SYNCFS			= 1 << 22,
};

struct ioengine_ops {
	struct flist_head list = {};
	const char *name = {};
	int version = {};
	int flags = {};
	void *dlhandle = {};
	int (*setup)(struct thread_data *) = {};
	int (*init)(struct thread_data *) = {};
	int (*post_init)(struct thread_data *) = {};
	int (*prep)(struct thread_data *, struct io_u *) = {};
	enum zub_q_status (*queue)(struct thread_data *, struct io_u *) = {};
	int (*commit)(struct thread_data *) = {};
	int (*getevents)(struct thread_data *, unsigned int, unsigned int, const struct timespec *) = {};
	struct io_u *(*event)(struct thread_data *, int) = {};
	char *(*errdetails)(struct thread_data *, struct io_u *) = {};
	void (*cleanup)(struct thread_data *) = {};
	int (*open_file)(struct thread_data *, struct zub_file *) = {};
	int (*close_file)(struct thread_data *, struct zub_file *) = {};
	int (*invalidate)(struct thread_data *, struct zub_file *) = {};
	int (*unlink_file)(struct thread_data *, struct zub_file *) = {};
	int (*get_file_size)(struct thread_data *, struct zub_file *) = {};
	int (*prepopulate_file)(struct thread_data *, struct zub_file *) = {};
	void (*terminate)(struct thread_data *) = {};
	int (*iomem_alloc)(struct thread_data *, size_t) = {};
	void (*iomem_free)(struct thread_data *) = {};
	int (*io_u_init)(struct thread_data *, struct io_u *) = {};
	void (*io_u_free)(struct thread_data *, struct io_u *) = {};
	int (*get_zoned_model)(struct thread_data *, struct zub_file *, int *) = {};
	int (*report_zones)(struct thread_data *, struct zub_file *, uint64_t, struct zbd_zone *,
			    unsigned int) = {};
	int (*reset_wp)(struct thread_data *, struct zub_file *, uint64_t, uint64_t) = {};
	int (*move_zone_wp)(struct thread_data *, struct zub_file *, struct zbd_zone *, uint64_t,
			    const char *) = {};
	int (*get_max_open_zones)(struct thread_data *, struct zub_file *, unsigned int *) = {};
	int (*get_max_active_zones)(struct thread_data *, struct zub_file *, unsigned int *) = {};
	int (*finish_zone)(struct thread_data *, struct zub_file *, uint64_t, uint64_t) = {};
	int (*fdp_fetch_ruhs)(struct thread_data *, struct zub_file *, struct zub_ruhs_info *) = {};
	int option_struct_size = {};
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

/* Registration of each engine source, called only from the ordered list. */
void zub_syncio_register(void);
void zub_syncio_unregister(void);
void zub_null_register(void);
void zub_null_unregister(void);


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
void td_io_commit(struct thread_data *td);
int td_io_getevents(struct thread_data *td, unsigned int min, unsigned int max,
		    const struct timespec *t);
int td_io_open_file(struct thread_data *td, struct zub_file *f);
int td_io_close_file(struct thread_data *td, struct zub_file *f);
int td_io_unlink_file(struct thread_data *td, struct zub_file *f);
int td_io_get_file_size(struct thread_data *td, struct zub_file *f);

/*
 * The completion side the dispatch layer and the engines feed (defined
 * with the unit completion code).
 */
void io_u_mark_submit(struct thread_data *td, unsigned int nr);
void io_u_mark_complete(struct thread_data *td, unsigned int nr);
void io_u_mark_depth(struct thread_data *td, unsigned int nr);
void io_u_queued(struct thread_data *td, struct io_u *io_u);
void io_u_log_error(struct thread_data *td, struct io_u *io_u);

#endif
