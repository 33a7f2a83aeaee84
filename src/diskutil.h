#ifndef ZUB_DISKUTIL_H
#define ZUB_DISKUTIL_H
/* Utilisation of the block devices behind a run's files. */
struct thread_data;
void init_disk_util(struct thread_data *td);
/* One sampling step; 1 without sampling when the helper thread is exiting. */
int update_io_ticks(void);
void disk_util_prune_entries(void);
/* Before the helper thread starts sampling. */
void setup_disk_util(void);

#endif
