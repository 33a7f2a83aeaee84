/*
 * UNBUILT(zones): Linux zone access. Nothing asks for zones while zoned
 * jobs (zonemode=zbd) are refused, and a caller that did would get an
 * error, never a zone report or a reset that did not happen.
 */
#include "oslib/blkzoned.h"

#include <cerrno>

int blkzoned_get_zoned_model(struct thread_data *, struct zub_file *, int *)
{
	return -EOPNOTSUPP;
}

int blkzoned_report_zones(struct thread_data *, struct zub_file *, uint64_t, struct zbd_zone *,
			  unsigned int)
{
	return -EOPNOTSUPP;
}

int blkzoned_reset_wp(struct thread_data *, struct zub_file *, uint64_t, uint64_t)
{
	return -EOPNOTSUPP;
}

int blkzoned_move_zone_wp(struct thread_data *, struct zub_file *, struct zbd_zone *, uint64_t,
			  const char *)
{
	return -EOPNOTSUPP;
}

int blkzoned_get_max_open_zones(struct thread_data *, struct zub_file *, unsigned int *)
{
	return -EOPNOTSUPP;
}

int blkzoned_get_max_active_zones(struct thread_data *, struct zub_file *, unsigned int *)
{
	return -EOPNOTSUPP;
}

int blkzoned_finish_zone(struct thread_data *, struct zub_file *, uint64_t, uint64_t)
{
	return -EOPNOTSUPP;
}
