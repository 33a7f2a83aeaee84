#ifndef ZUB_LIB_ZIPF_H
#define ZUB_LIB_ZIPF_H

/*
 * Zipf and Pareto distributions over block indexes [0, nranges): a few
 * blocks get most of the accesses.
 */
#include <cstdint>
#include "lib/rand.h"

/* Terms of the zipf normalisation sum at most; larger ranges are scaled. */
#define ZIPF_MAX_GEN	10000000ULL

struct zipf_state {
	uint64_t nranges;
	double theta;
	double zeta2;
	double zetan;
	double pareto_pow;
	struct frand_state rand;
	uint64_t rand_off;
	bool disable_hash;
};

/* center -1 means none given: the hot spot offset is drawn at random */
void zipf_init(struct zipf_state *zs, uint64_t nranges, double theta, double center,
	       unsigned int seed);
uint64_t zipf_next(struct zipf_state *zs);

void pareto_init(struct zipf_state *zs, uint64_t nranges, double h, double center,
		 unsigned int seed);
uint64_t pareto_next(struct zipf_state *zs);

void zipf_disable_hash(struct zipf_state *zs);

#endif
