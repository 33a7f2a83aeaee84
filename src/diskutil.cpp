#include "diskutil.h"

/* No device is watched yet, so files get no device record and there is nothing to sample. */
void init_disk_util(struct thread_data *) {}

int update_io_ticks(void)
{
	return 0;
}

void disk_util_prune_entries(void) {}
void setup_disk_util(void) {}

/* No device is watched, so a server has no disk records to send. */
void for_each_disk_util_stat(void (*)(const struct disk_util_stat *, const struct disk_util_agg *,
				      void *),
			     void *)
{
}
