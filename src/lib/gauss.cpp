#include "lib/gauss.h"

#include <cmath>
#include <cstring>
#include "lib/scramble.h"

void gauss_init(struct gauss_state *gs, uint64_t nranges, double dev, double center,
		unsigned int seed)
{
	memset(gs, 0, sizeof(*gs));
	init_rand_seed(&gs->r, seed, false);
	gs->nranges = nranges;

	if (dev != 0.0) {
		uint64_t sd = dist_to_u64(ceil(dev * 0.01 * (double)nranges));

		if (sd > nranges / 2)
			sd = nranges / 2;
		if (sd > UINT32_MAX)
			sd = UINT32_MAX;
		gs->stddev = (uint32_t)sd;
	}

	/*
	 * The center moves the peak from the middle to center * nranges. The
	 * shift is kept reduced into [0, nranges) so that a center below 0.5
	 * moves the peak down instead of by some unrelated amount.
	 */
	if (center != -1 && nranges) {
		double shift = (center - 0.5) * (double)nranges;

		if (shift >= 0.0) {
			gs->rand_off = dist_to_u64(shift) % nranges;
		} else {
			uint64_t back = dist_to_u64(-shift) % nranges;

			gs->rand_off = back ? nranges - back : 0;
		}
	}
}

uint64_t gauss_next(struct gauss_state *gs)
{
	uint64_t sum = 0;

	for (int i = 0; i < 12; i++)
		sum += __rand(&gs->r) % (gs->nranges + 1);
	sum = (sum + 11) / 12;

	if (gs->stddev) {
		uint64_t r = __rand(&gs->r);
		int64_t dev = (int64_t)(((uint64_t)gs->stddev * r) >> 32) - gs->stddev / 2;

		while (sum + (uint64_t)dev >= gs->nranges) {
			/*
			 * The mean itself can be nranges; no halving gets it
			 * in range then, so the last block stands in.
			 */
			if (!dev) {
				sum = gs->nranges - 1;
				break;
			}
			dev /= 2;
		}
		sum += (uint64_t)dev;
	}

	return scramble_index(sum, gs->rand_off, gs->nranges, gs->disable_hash);
}

void gauss_disable_hash(struct gauss_state *gs)
{
	gs->disable_hash = true;
}
