#ifndef ZUB_ENGINES_CMDPRIO_H
#define ZUB_ENGINES_CMDPRIO_H

/*
 * Per-unit I/O priorities of asynchronous engines: a share of each
 * direction's units, or per block size a split of shares over several
 * priorities, is issued with a priority other than the job's own. The
 * tables are built once at engine init; each unit's choice is one draw.
 *
 * Priority values use the kernel's encoding: class << 13 | hint << 3 | level
 * (class 1 real-time, 2 best-effort, 3 idle).
 */
#include <cstdint>

struct thread_data;
struct io_u;

#define CMDPRIO_DIRS	2	/* read and write; trims keep the job's priority */

/* The options, inside the engine's option record; index 0 read, 1 write. */
struct cmdprio_options {
	unsigned int percentage[CMDPRIO_DIRS];
	unsigned int prio_class[CMDPRIO_DIRS];	/* 0: best-effort */
	unsigned int level[CMDPRIO_DIRS];
	unsigned int hint[CMDPRIO_DIRS];
	char *bssplit_str;
};

struct cmdprio_prio {
	int32_t prio;
	uint32_t perc;
	uint16_t clat_prio_index;	/* slot in the direction's per-priority statistics */
};

/* The shares of one block size. */
struct cmdprio_bs_prio {
	uint64_t bs;
	uint32_t tot_perc;
	uint32_t nr_prios;
	struct cmdprio_prio *prios;
};

struct cmdprio_bs_prio_desc {
	struct cmdprio_bs_prio *bs_prios;
	uint32_t nr_bs_prios;
};

enum {
	CMDPRIO_MODE_NONE	= 0,
	CMDPRIO_MODE_PERC	= 1,
	CMDPRIO_MODE_BSSPLIT	= 2,
};

/* Inside the engine's per-job state. */
struct cmdprio {
	struct cmdprio_options *options;
	struct cmdprio_prio perc_entry[CMDPRIO_DIRS];
	struct cmdprio_bs_prio_desc bs_prio_desc[CMDPRIO_DIRS];
	int mode;
};

/*
 * Reads the options and builds the tables and the job's per-priority
 * statistics slots: 0, or 1 after logging why (the engine then fails its
 * init).
 */
int zub_cmdprio_init(struct thread_data *td, struct cmdprio *cmdprio,
		     struct cmdprio_options *options);

/* True when it gave io_u a priority (ioprio and clat_prio_index) other than the job's. */
bool zub_cmdprio_set_ioprio(struct thread_data *td, struct cmdprio *cmdprio, struct io_u *io_u);

void zub_cmdprio_cleanup(struct cmdprio *cmdprio);

/* The priority value of a class (0 meaning best-effort), level and hint. */
static inline uint32_t zub_ioprio_value(unsigned int prio_class, unsigned int level,
					 unsigned int hint)
{
	return (prio_class ? prio_class : 2U) << 13 | hint << 3 | level;
}

#endif
