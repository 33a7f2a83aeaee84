#include "profile.h"

/* Placeholder until profiles land: no job has profile hooks. */
void profile_add_hooks(struct thread_data *) {}
int profile_td_init(struct thread_data *) { return 0; }
void profile_td_exit(struct thread_data *) {}
