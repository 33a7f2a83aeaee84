#ifndef ZUB_PROFILE_H
#define ZUB_PROFILE_H

/*
 * Built-in recipes of jobs, selected with --profile: a fixed list of option
 * texts, adjusted by the profile's own options, and hooks into each job's
 * start, end and per-request latency.
 */
#include <cstdint>
#include "lib/flist.h"

struct thread_data;
struct zub_option;

/* A job of a profile with hooks holds them with TD_F_PROFILE_OPS. */
struct prof_io_ops {
	int (*td_init)(struct thread_data *td) = nullptr;
	void (*td_exit)(struct thread_data *td) = nullptr;
	/* Non-zero marks the completed request as failed. */
	int (*io_u_lat)(struct thread_data *td, uint64_t nsec) = nullptr;
};

struct profile_ops {
	struct flist_head list = {};
	char name[32] = {};
	char desc[64] = {};
	int flags = 0;
	struct zub_option *options = nullptr;	/* ends with an unnamed entry */
	void *opt_data = nullptr;		/* the record the options store into */
	int (*prep_cmd)(void) = nullptr;	/* fills in the texts; 0 on success */
	const char **cmdline = nullptr;		/* null-terminated */
	struct prof_io_ops *io_ops = nullptr;
};

/* 0, or 1 when one of its options cannot be added to the job option table. */
int register_profile(struct profile_ops *ops);
void unregister_profile(struct profile_ops *ops);

/* Creates the profile's jobs: 0, or 1 when it is unknown or its preparation fails. */
int load_profile(const char *name);
void profile_add_hooks(struct thread_data *td);
int profile_td_init(struct thread_data *td);
void profile_td_exit(struct thread_data *td);

/* The built-in profiles, registered before the entry point runs. */
int tiobench_register(void);
void tiobench_unregister(void);
int act_register(void);
void act_unregister(void);

#endif
