#ifndef ZUB_PROFILE_H
#define ZUB_PROFILE_H

/* Built-in job recipes and the per-job hooks they may install. */
struct thread_data;

void profile_add_hooks(struct thread_data *td);
int profile_td_init(struct thread_data *td);
void profile_td_exit(struct thread_data *td);

#endif
