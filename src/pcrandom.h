#ifndef ZUB_PCRANDOM_H
#define ZUB_PCRANDOM_H

/*
 * The flash preconditioning order (pcrandom): every block of the file once,
 * in the order of the file's LFSR, with a planned share of recently written
 * blocks written again, region by region, so that the device ends with the
 * spread of valid data it would have after long use.
 */
#include <cstddef>
#include <cstdint>

struct frand_state;
struct thread_data;
struct zub_file;

/*
 * Blocks staged for re-writing. From read_tail to commit_head they are
 * ready; from commit_head to staging_head they were staged in the current
 * region and become ready at the next region switch. Positions run modulo
 * the ring's slots, capacity + 1, so that a full ring is told from an empty
 * one.
 */
struct pc_buf {
	uint64_t commit_head;
	uint64_t staging_head;
	uint64_t read_tail;
	uint64_t capacity;
	uint64_t buffer[];
};

struct pcrandom_info {
	double over_provisioning;
	uint64_t region_sz;
	uint64_t cache_sz;
	uint32_t num_regions;
	uint32_t *invalid_pct;	/* per region, share of new writes staged, in 1/10000 */
	struct pc_buf *invalid_buf;
	uint64_t invalid_capacity;
	size_t invalid_count[2];	/* staged writes per phase */
	uint32_t current_region;
	uint32_t curr_phase;
	uint64_t region_write_count;	/* writes per region */
	uint64_t writes_remaining;	/* new writes left in the current region */
	struct frand_state *rand_state;
	bool last_region_full;	/* the last region's planned writes are used up */
	size_t map_size;	/* the one mapping that holds the record, shares and ring */
};

/* The plan of file f: 0, -EINVAL or -ENOMEM (logged). Sets the job's io_size. */
int pcrandom_init(struct thread_data *td, struct zub_file *f);
/* 0 with the next block number in *block, 1 when the order is exhausted. */
int pcrandom_get_next_offset(struct thread_data *td, struct zub_file *f, uint64_t *block);
/* Stages block for re-writing in phase with the current region's probability. */
void pcrandom_add_with_probability(struct pcrandom_info *info, uint64_t block,
				   unsigned int phase);
void pcrandom_free(struct pcrandom_info *info);

/*
 * The validity per region (1 = no block of the region is written again)
 * for n regions and write amplification waf; the values, lowest first, go
 * to out[0 .. n). 0, or -EINVAL / -ENOMEM (logged).
 */
int pcrandom_validity(double waf, unsigned int n, double *out);

#endif
