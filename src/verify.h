#ifndef ZUB_VERIFY_H
#define ZUB_VERIFY_H

/*
 * Data verification as unit generation sees it. UNBUILT(verify): the
 * history of written pieces is not kept, so there is never a verify read to
 * hand out, and a job that asks for verification is refused before it runs.
 */
#include "io_u.h"
#include "lib/pattern.h"
#include "zub.h"

/* 0 with the unit set up as a verify read, 1 when none is due. */
static inline int get_next_verify(struct thread_data *, struct io_u *)
{
	return 1;
}

/* len bytes at p hold the job's buffer_pattern repeated from its start. */
static inline void fill_buffer_pattern(struct thread_data *td, void *p, unsigned int len)
{
	cpy_pattern(td->o.buffer_pattern, td->o.buffer_pattern_bytes, (char *)p, len);
}

/*
 * The verify phase's hooks into the job body and the I/O loop.
 * UNBUILT(verify): writes carry no header, reads check nothing and no saved
 * state is ever found.
 */
void populate_verify_io_u(struct thread_data *td, struct io_u *io_u);
int verify_io_u(struct thread_data *td, struct io_u **io_u);
int verify_io_u_async(struct thread_data *td, struct io_u **io_u);
void fill_verify_pattern(struct thread_data *td, void *p, unsigned int len, struct io_u *io_u,
			 uint64_t seed, int use_seed);
void zub_verify_init(struct thread_data *td);
int verify_async_init(struct thread_data *td);
void verify_async_exit(struct thread_data *td);
/* Saved verify state: 0, or an errno value with the reason logged. */
int verify_load_state(struct thread_data *td, const char *prefix);
int verify_assign_state(struct thread_data *td, void *p);
/* Saves the state of job mask (a thread_number), or of every job with -1. */
void verify_save_state(int mask);
void verify_free_state(struct thread_data *td);
bool verify_state_should_stop(struct thread_data *td, uint64_t numberio);

/* The saved state of one job: 144 bytes, then depth in-flight sequence numbers. */
struct thread_io_list {
	uint32_t depth;
	uint32_t pad;
	uint64_t numberio;
	uint64_t index;
	struct {
		uint64_t use64;
		uint64_t s[6];
	} rand;
	uint8_t name[64];
	uint64_t inflight[];
};
static_assert(sizeof(struct thread_io_list) == 144, "verify state record layout");

/* Several records back to back, as a server sends them on a trigger. */
struct all_io_list {
	uint64_t threads;
	struct thread_io_list state[];
};

#define VSTATE_HDR_VERSION	5

struct verify_state_hdr {
	uint64_t version;
	uint64_t size;
	uint64_t crc;
};
static_assert(sizeof(struct verify_state_hdr) == 24, "verify state file header");

static inline size_t thread_io_list_sz(const struct thread_io_list *s)
{
	return sizeof(*s) + (size_t)s->depth * sizeof(uint64_t);
}

/* The state of every job (-1) or of job number save_mask; null when none. */
struct all_io_list *get_all_io_list(int save_mask, size_t *sz);
/* Writes one state file per record of the list under prefix. */
void __verify_save_state(struct all_io_list *state, const char *prefix);
/* 0 when hdr is a version 5 header whose CRC-32C matches the record, else 1. */
int verify_state_hdr(const struct verify_state_hdr *hdr, const struct thread_io_list *s);

/*
 * The in-flight write table of a job that saves its verify state: 0, or 1
 * (logged) when it cannot be allocated. Writes enter it when issued and
 * leave it when completed; a new pass starts it empty.
 */
int init_inflight(struct thread_data *td);
void free_inflight(struct thread_data *td);
void log_inflight(struct thread_data *td, struct io_u *io_u);
void invalidate_inflight(struct thread_data *td, struct io_u *io_u);
void clear_inflight(struct thread_data *td);

#endif
