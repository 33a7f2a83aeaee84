#include "zone-dist.h"

#include <cstdlib>
#include "log.h"

/*
 * Fills one direction's table; false when its access percentages do not
 * cover every slot. The parser keeps the sums at 100, but split lists also
 * arrive from clients, so sums are clamped rather than trusted: slots past
 * 100 are never written, size percentages stop at 100 and byte sums at the
 * top of the range.
 */
static bool gen_ddir_index(struct zone_split_index *zsi, const struct zone_split *zsp,
			   uint32_t nr)
{
	unsigned int a = 0, s = 0;
	uint64_t z = 0;

	for (uint32_t i = 0; i < nr; i++) {
		unsigned int end_a = a + zsp[i].access_perc;
		unsigned int end_s = s + zsp[i].size_perc;
		uint64_t end_z = z + zsp[i].size;

		if (end_a > ZONE_INDEX_SLOTS)
			end_a = ZONE_INDEX_SLOTS;
		if (end_s > 100)
			end_s = 100;
		if (end_z < z)
			end_z = UINT64_MAX;

		for (unsigned int j = a; j < end_a; j++) {
			zsi[j].size_perc_prev = s;
			zsi[j].size_perc = end_s;
			zsi[j].size_prev = z;
			zsi[j].size = end_z;
		}
		a = end_a;
		s = end_s;
		z = end_z;
	}
	return a == ZONE_INDEX_SLOTS;
}

static bool has_split(const struct thread_data *td, int d)
{
	return td->o.zone_split_nr[d] && td->o.zone_split[d];
}

void td_zone_gen_index(struct thread_data *td)
{
	struct zone_split_index **index;
	bool any = false;

	for (int d = 0; d < DDIR_RWDIR_CNT; d++)
		any |= has_split(td, d);
	if (!any)
		return;

	index = static_cast<struct zone_split_index **>(
		calloc(DDIR_RWDIR_CNT, sizeof(struct zone_split_index *)));
	if (!index)
		goto nomem;
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		if (!has_split(td, d))
			continue;
		index[d] = static_cast<struct zone_split_index *>(
			calloc(ZONE_INDEX_SLOTS, sizeof(struct zone_split_index)));
		if (!index[d])
			goto nomem;
		/* A table with empty slots would draw offsets from nowhere. */
		if (!gen_ddir_index(index[d], td->o.zone_split[d], td->o.zone_split_nr[d])) {
			log_err("zub: bug in zoned generation\n");
			free(index[d]);
			index[d] = nullptr;
		}
	}
	td->zone_state_index = index;
	return;
nomem:
	log_err("zub: failed allocating zoned distribution index\n");
	if (index)
		for (int d = 0; d < DDIR_RWDIR_CNT; d++)
			free(index[d]);
	free(index);
}

void td_zone_free_index(struct thread_data *td)
{
	if (!td->zone_state_index)
		return;
	for (int d = 0; d < DDIR_RWDIR_CNT; d++)
		free(td->zone_state_index[d]);
	free(td->zone_state_index);
	td->zone_state_index = nullptr;
}
