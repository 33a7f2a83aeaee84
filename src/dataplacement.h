#ifndef ZUB_DATAPLACEMENT_H
#define ZUB_DATAPLACEMENT_H

/*
 * Data placement of write units: each file of a job with dataplacement=fdp
 * or =streams gets a table of placement IDs (from the device for FDP, from
 * the job's plids for streams) and, with plid_select=scheme, a table of
 * offset ranges; every write then carries a directive type and an ID.
 */
#include <cstdint>
#include <type_traits>
#include "io_u.h"
#include "zub.h"

struct zub_file;

/* Directive types a unit carries (the NVMe command's DTYPE). */
enum {
	ZUB_DTYPE_NONE		= 0,
	ZUB_DTYPE_STREAMS	= 1,
	ZUB_DTYPE_FDP		= 2,
};

#define DP_MAX_SCHEME_ENTRIES	32

/* A file's placement IDs, as the device's reclaim unit handle status lists them. */
struct zub_ruhs_info {
	uint32_t nr_ruhs;
	uint32_t pli_loc;	/* the round-robin position, also the last random index */
	uint16_t plis[];
};

struct zub_ruhs_scheme_entry {
	uint64_t start_offset;
	uint64_t end_offset;
	uint16_t pli;
};

/* Offset ranges and the ID writes inside each of them get. */
struct zub_ruhs_scheme {
	uint16_t nr_schemes;
	struct zub_ruhs_scheme_entry scheme_entries[DP_MAX_SCHEME_ENTRIES];
};
static_assert(std::is_trivially_copyable_v<struct zub_ruhs_scheme>);

/* Tables of every file of the job that has none yet: 0 or a negative errno (logged). */
int dp_init(struct thread_data *td);
/* The device's placement IDs through the job's engine: 0 or a negative errno. */
int fdp_ruh_info(struct thread_data *td, struct zub_file *f, struct zub_ruhs_info *ruhs);
/* dtype and dspec of a unit. */
void dp_fill_dspec_data(struct thread_data *td, struct io_u *io_u);
void fdp_free_ruhs_info(struct zub_file *f);

#endif
