#ifndef ZUB_PROFILE_H
#define ZUB_PROFILE_H

/* Built-in recipes of jobs, selected with --profile. */
struct thread_data;

/* 0, or 1 when the profile is unknown or its preparation fails. */
int load_profile(const char *name);
void profile_add_hooks(struct thread_data *td);
int profile_td_init(struct thread_data *td);
void profile_td_exit(struct thread_data *td);

#endif
