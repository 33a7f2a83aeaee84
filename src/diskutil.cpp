#include "diskutil.h"

/* UNBUILT(disk util): no device is watched, so files get no device record and nothing is sampled. */
void init_disk_util(struct thread_data *) {}

int update_io_ticks(void)
{
	return 0;
}

void disk_util_prune_entries(void) {}
void setup_disk_util(void) {}
