#ifndef ZUB_LIB_GAUSS_H
#define ZUB_LIB_GAUSS_H

/* Normal distribution over block indexes [0, nranges). */
#include <cstdint>
#include "lib/rand.h"

struct gauss_state {
	struct frand_state r;
	uint64_t nranges;
	uint32_t stddev;
	uint64_t rand_off;
	bool disable_hash;
};

/* dev is the standard deviation in percent of nranges; center -1 means none */
void gauss_init(struct gauss_state *gs, uint64_t nranges, double dev, double center,
		unsigned int seed);
uint64_t gauss_next(struct gauss_state *gs);
void gauss_disable_hash(struct gauss_state *gs);

#endif
