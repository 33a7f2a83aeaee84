#ifndef ZUB_CGROUP_H
#define ZUB_CGROUP_H
/*
 * Control groups that jobs run in: the version-1 hierarchy with the blkio
 * controller or the unified version-2 hierarchy, whichever the mount table
 * shows first.
 */
#include "lib/flist.h"

struct thread_data;

/* The hierarchy a job body uses; in the shared pool, freed by cgroup_shutdown. */
struct cgroup_mnt {
	char *path;
	bool cgroup2;
};

/* A group this run created, on the run's list in the shared pool. */
struct cgroup_member {
	struct flist_head list;
	char *root;
	unsigned int cgroup_nodelete;
};

/*
 * Puts the job's process (or thread) into the group named by "cgroup",
 * creating it when missing; finds the hierarchy into *mnt on first use.
 * 0, or 1 with the job error set.
 */
int cgroup_setup(struct thread_data *td, struct flist_head *clist, struct cgroup_mnt **mnt);
/* Moves the job back to the root group when it joined one, then frees mnt. */
void cgroup_shutdown(struct thread_data *td, struct cgroup_mnt *mnt);
/* Removes the groups this run created, except those kept by cgroup_nodelete. */
void cgroup_kill(struct flist_head *clist);

/* The hierarchy from /proc/mounts (or the given table), or null with the reason logged. */
struct cgroup_mnt *find_cgroup_mnt(struct thread_data *td);
struct cgroup_mnt *find_cgroup_mnt_in(struct thread_data *td, const char *table_path);

/* Writes value as decimal into the existing file "<dir>/<name>": 0, or 1 with the job error set. */
int write_int_to_file(struct thread_data *td, const char *dir, const char *name,
		      unsigned int value, const char *operation);

#endif
