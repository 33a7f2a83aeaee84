#ifndef ZUB_CGROUP_H
#define ZUB_CGROUP_H
/* Control groups that jobs run in. */
struct thread_data;
struct flist_head;
struct cgroup_mnt;
/* 0, or 1 with the job error set. */
int cgroup_setup(struct thread_data *td, struct flist_head *clist, struct cgroup_mnt **mnt);
void cgroup_shutdown(struct thread_data *td, struct cgroup_mnt *mnt);
/* Removes the groups this run created. */
void cgroup_kill(struct flist_head *clist);
#endif
