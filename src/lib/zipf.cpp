/*
 * Draws block indexes that favour a few hot ones, by a Zipf or a Pareto formula. An init function
 * clears and seeds the state and precomputes the constants; each next call turns one 32-bit draw
 * into a raw index for scramble_index to scatter and shift. zipf_disable_hash has to come after
 * init, which clears its flag.
 */
#include "lib/zipf.h"

#include <cmath>
#include <cstring>
#include "lib/scramble.h"

static void shared_rand_init(struct zipf_state *zs, uint64_t nranges, double center,
			     unsigned int seed)
{
	memset(zs, 0, sizeof(*zs));
	zs->nranges = nranges;
	init_rand_seed(&zs->rand, seed, false);
	// Drawn even when center replaces it, so center does not change the later draws.
	zs->rand_off = __rand(&zs->rand);
	if (center != -1)
		zs->rand_off = dist_to_u64((double)nranges * center);
}

void zipf_init(struct zipf_state *zs, uint64_t nranges, double theta, double center,
	       unsigned int seed)
{
	uint64_t n = nranges < ZIPF_MAX_GEN ? nranges : ZIPF_MAX_GEN;
	double zetan = 0.0;

	shared_rand_init(zs, nranges, center, seed);
	zs->theta = theta;
	zs->zeta2 = 1.0 + pow(2.0, -theta);
	for (uint64_t i = 1; i <= n; i++)
		zetan += pow(1.0 / (double)i, theta);
	zs->zetan = zetan;
}

uint64_t zipf_next(struct zipf_state *zs)
{
	double n = (double)zs->nranges;
	double u = (double)__rand(&zs->rand) / (double)FRAND32_MAX;
	double uz = u * zs->zetan;
	uint64_t val;

	if (uz < 1.0) {
		val = 0;
	} else if (uz < zs->zeta2) {
		val = 1;
	} else {
		double alpha = 1.0 / (1.0 - zs->theta);
		double eta = (1.0 - pow(2.0 / n, 1.0 - zs->theta)) / (1.0 - zs->zeta2 / zs->zetan);

		// At u = 1 the power is 1 and val equals n, which scramble_index wraps into range.
		val = dist_to_u64(n * pow(eta * u - eta + 1.0, alpha));
	}

	return scramble_index(val, zs->rand_off, zs->nranges, zs->disable_hash);
}

void pareto_init(struct zipf_state *zs, uint64_t nranges, double h, double center,
		 unsigned int seed)
{
	shared_rand_init(zs, nranges, center, seed);
	// An h of 0.2 gives about 7.2, and 0.8 to that power is 0.2: 80 percent of the raw indexes
	// land in the first fifth.
	zs->pareto_pow = log(h) / log(1.0 - h);
}

uint64_t pareto_next(struct zipf_state *zs)
{
	double u = (double)__rand(&zs->rand) / (double)FRAND32_MAX;
	uint64_t val = dist_to_u64((double)(zs->nranges - 1) * pow(u, zs->pareto_pow));

	return scramble_index(val, zs->rand_off, zs->nranges, zs->disable_hash);
}

void zipf_disable_hash(struct zipf_state *zs)
{
	zs->disable_hash = true;
}
