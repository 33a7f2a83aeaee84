#ifndef ZUB_VERIFY_H
#define ZUB_VERIFY_H

/*
 * Data verification: the header and checksum record written at the start of
 * every header increment of a verified block, the check of a read-back, the
 * asynchronous verify threads and the saved verify state of a job.
 */
#include <cstddef>
#include <cstdint>
#include "io_u.h"
#include "lib/pattern.h"
#include "zub.h"

#define VERIFY_HEADER_MAGIC	0xacca
#define VERIFY_HEADER_VERSION	0x81

/* On the medium, little-endian, at the start of every header increment. */
struct verify_header {
	uint16_t magic;
	uint8_t version;
	uint8_t verify_type;
	uint32_t len;
	uint64_t rand_seed;
	uint64_t offset;
	uint32_t time_sec;
	uint32_t time_nsec;
	uint64_t numberio;
	uint16_t thread;
	uint16_t pad;
	uint32_t crc32;		/* CRC-32C of the 44 bytes before it */
};
static_assert(sizeof(struct verify_header) == 48, "verify header layout");
static_assert(offsetof(struct verify_header, rand_seed) == 8);
static_assert(offsetof(struct verify_header, numberio) == 32);
static_assert(offsetof(struct verify_header, crc32) == 44);

/* Bytes of header and checksum record of a method; 0 for the header-less pattern. */
unsigned int verify_hdr_size(unsigned int verify_type);

/* The block-offset placeholder "%o" of verify patterns; priv points at the offset. */
int paste_blockoff(char *buf, unsigned int len, void *priv);

/* len bytes at p hold the job's buffer_pattern repeated from its start. */
static inline void fill_buffer_pattern(struct thread_data *td, void *p, unsigned int len)
{
	cpy_pattern(td->o.buffer_pattern, td->o.buffer_pattern_bytes, (char *)p, len);
}

/* A write unit's buffer gets its data and one header per increment. */
void populate_verify_io_u(struct thread_data *td, struct io_u *io_u);
/* The data of a write: the verify pattern, or random bytes from seed (use_seed) or a new one. */
void fill_verify_pattern(struct thread_data *td, void *p, unsigned int len, struct io_u *io_u,
			 uint64_t seed, int use_seed);
/* The completion check of a verify read: 0, EILSEQ (mismatch) or EINVAL (unknown method). */
int verify_io_u(struct thread_data *td, struct io_u **io_u);
/* Hands the read to the verify threads; *io_u becomes null. Always 0. */
int verify_io_u_async(struct thread_data *td, struct io_u **io_u);
void zub_verify_init(struct thread_data *td);
/* 0, or 1 when fewer verify threads than asked could be started. */
int verify_async_init(struct thread_data *td);
void verify_async_exit(struct thread_data *td);

/* 0 with the unit set up as a verify read from the history, 1 when none is due. */
int get_next_verify(struct thread_data *td, struct io_u *io_u);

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
static_assert(offsetof(struct thread_io_list, name) == 80);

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
/* Saves the state of job mask (a thread_number), or of every job with -1. */
void verify_save_state(int mask);
/* 0 when hdr is a version 5 header whose CRC-32C matches the record, else 1. */
int verify_state_hdr(const struct verify_state_hdr *hdr, const struct thread_io_list *s);
/* Reads the job's state file: 0, or 1 with the reason logged. */
int verify_load_state(struct thread_data *td, const char *prefix);
/* Attaches a record (malloc'd, taken over) to the job: 0 or an errno value. */
int verify_assign_state(struct thread_data *td, void *p);
void verify_free_state(struct thread_data *td);
bool verify_state_should_stop(struct thread_data *td, uint64_t numberio);
/* Opens a state file: the descriptor, or -1 (logged). */
int open_state_file(const char *name, const char *prefix, int num, int for_write);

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
