#include "log.h"
#include "profile.h"

/* UNBUILT(profiles): no profile is registered, so every name is unknown and no job has hooks. */
int load_profile(const char *name)
{
	log_err("zub: profile '%s' not found\n", name);
	return 1;
}

void profile_add_hooks(struct thread_data *) {}
int profile_td_init(struct thread_data *) { return 0; }
void profile_td_exit(struct thread_data *) {}
