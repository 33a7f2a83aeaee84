#ifndef ZUB_LIB_LFSR_H
#define ZUB_LIB_LFSR_H

/*
 * Maximal-length linear feedback shift register: hands out every value
 * below a range exactly once per pass, in a scrambled order, with no
 * memory per value.
 */
#include <cstdint>

#define ZUB_MAX_TAPS	6
#define LFSR_MAX_SPIN	15

struct zub_lfsr {
	uint64_t xormask;
	uint64_t last_val;
	uint64_t cached_bit;
	uint64_t max_val;
	uint64_t num_vals;
	uint64_t cycle_length;
	uint64_t cached_cycle_length;
	unsigned int spin;
};

/* Tap positions per register width, each row ending at the first 0. */
extern const uint8_t lfsr_taps[64][ZUB_MAX_TAPS];

/* These return 0 on success and 1 on failure. */
int lfsr_init(struct zub_lfsr *fl, uint64_t nums, uint64_t seed, unsigned int spin);
int lfsr_reset(struct zub_lfsr *fl, uint64_t seed);
int lfsr_next(struct zub_lfsr *fl, uint64_t *off);

#endif
