#include "cgroup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_u_error.h"
#include "log.h"
#include "smalloc.h"
#include "zub.h"
#include "zub_sem.h"

#define td_verror(td, err, func) zub_job_error((td), (err), (func), nullptr, "cgroup", __LINE__)

/* Guards every run's member list; job processes share it, so it lives in its own shared mapping. */
static struct zub_sem *cgroup_lock;

__attribute__((constructor)) static void cgroup_init(void)
{
	cgroup_lock = zub_sem_init(ZUB_SEM_UNLOCKED);
	if (!cgroup_lock)
		log_err("zub: failed to allocate cgroup lock\n");
}

__attribute__((destructor)) static void cgroup_exit(void)
{
	if (cgroup_lock)
		zub_sem_remove(cgroup_lock);
	cgroup_lock = nullptr;
}

/* "<dir>/<name>" in malloc'ed memory, or null. */
static char *path_join(const char *dir, const char *name)
{
	int len = snprintf(nullptr, 0, "%s/%s", dir, name);
	char *path;

	if (len < 0)
		return nullptr;
	path = (char *)malloc((size_t)len + 1);
	if (path)
		snprintf(path, (size_t)len + 1, "%s/%s", dir, name);
	return path;
}

/*
 * Only a name below the mount directory: an absolute name or a ".." step
 * would create groups elsewhere and move the job, or remove them at the end.
 */
static bool cgroup_name_ok(const char *name)
{
	const char *p = name;

	if (!name || !*name || *name == '/')
		return false;
	for (;;) {
		const char *end = strchrnul(p, '/');

		if (end - p == 2 && p[0] == '.' && p[1] == '.')
			return false;
		if (!*end)
			return true;
		p = end + 1;
	}
}

/*
 * Writes text into an existing control file. Never created: a missing file
 * means the controller is not there, not something to make up. The kernel
 * refuses a move or a value at write time, so the write is checked too.
 */
static int write_str_to_file(struct thread_data *td, const char *dir, const char *name,
			     const char *text, const char *operation)
{
	char *path = path_join(dir, name);
	size_t len = strlen(text);
	ssize_t ret;
	int fd, err = 0;

	if (!path) {
		td_verror(td, ENOMEM, operation);
		return 1;
	}
	fd = open(path, O_WRONLY | O_CLOEXEC);
	free(path);
	if (fd < 0) {
		td_verror(td, errno, operation);
		return 1;
	}
	ret = write(fd, text, len);
	if (ret < 0)
		err = errno;
	else if ((size_t)ret != len)
		err = EIO;
	if (close(fd) && !err)
		err = errno;
	if (err) {
		td_verror(td, err, operation);
		return 1;
	}
	return 0;
}

int write_int_to_file(struct thread_data *td, const char *dir, const char *name,
		      unsigned int value, const char *operation)
{
	char buf[16];

	snprintf(buf, sizeof(buf), "%u", value);
	return write_str_to_file(td, dir, name, buf, operation);
}

struct cgroup_mnt *find_cgroup_mnt_in(struct thread_data *td, const char *table_path)
{
	/* Directory and type come first on a line; a longer option list is cut, not misread. */
	char buf[16384];
	struct mntent ent;
	struct cgroup_mnt *mnt = nullptr;
	bool found = false, cgroup2 = false;
	FILE *f;

	f = setmntent(table_path, "r");
	if (!f) {
		td_verror(td, errno, "setmntent /proc/mounts");
		return nullptr;
	}
	/* Whichever hierarchy the table lists first. */
	while (getmntent_r(f, &ent, buf, sizeof(buf))) {
		if (!strcmp(ent.mnt_type, "cgroup") && hasmntopt(&ent, "blkio")) {
			found = true;
			break;
		}
		if (!strcmp(ent.mnt_type, "cgroup2")) {
			found = cgroup2 = true;
			break;
		}
	}

	if (!found) {
		log_err("zub: cgroup blkio does not appear to be mounted\n");
	} else {
		mnt = (struct cgroup_mnt *)smalloc(sizeof(*mnt));
		if (mnt) {
			mnt->cgroup2 = cgroup2;
			mnt->path = smalloc_strdup(ent.mnt_dir);
			if (!mnt->path) {
				sfree(mnt);
				mnt = nullptr;
			}
		}
		if (!mnt)
			log_err("zub: could not allocate memory\n");
	}
	endmntent(f);
	return mnt;
}

struct cgroup_mnt *find_cgroup_mnt(struct thread_data *td)
{
	return find_cgroup_mnt_in(td, "/proc/mounts");
}

/*
 * The file that moves the job into a group. On the unified hierarchy a
 * process id in "cgroup.procs" moves every thread of the process, so a
 * thread job moves only itself through "cgroup.threads".
 */
static const char *member_file(const struct thread_data *td, const struct cgroup_mnt *mnt)
{
	if (!mnt->cgroup2)
		return "tasks";
	return td->o.use_thread ? "cgroup.threads" : "cgroup.procs";
}

static void add_member(struct flist_head *clist, const char *root, unsigned int nodelete)
{
	struct cgroup_member *cm = (struct cgroup_member *)smalloc(sizeof(*cm));

	if (cm)
		cm->root = smalloc_strdup(root);
	if (!cm || !cm->root) {
		if (cm)
			sfree(cm);
		log_err("zub: failed to allocate cgroup member\n");
		return;
	}
	cm->cgroup_nodelete = nodelete;
	zub_sem_down(cgroup_lock);
	flist_add_tail(&cm->list, clist);
	zub_sem_up(cgroup_lock);
}

int cgroup_setup(struct thread_data *td, struct flist_head *clist, struct cgroup_mnt **mnt)
{
	const char *name = td->o.cgroup && *td->o.cgroup ? td->o.cgroup : td->o.name;
	const char *file;
	bool created = false;
	char *root;

	if (!clist)
		return 1;
	if (!cgroup_lock) {
		td_verror(td, ENOMEM, "cgroup lock");
		return 1;
	}
	if (!cgroup_name_ok(name)) {
		log_err("zub: cgroup name '%s' must be relative and without '..'\n",
			name ? name : "");
		td_verror(td, EINVAL, "cgroup");
		return 1;
	}
	if (!*mnt) {
		*mnt = find_cgroup_mnt(td);
		if (!*mnt)
			return 1;
	}

	root = path_join((*mnt)->path, name);
	if (!root) {
		td_verror(td, ENOMEM, "cgroup root path");
		return 1;
	}

	if (!mkdir(root, 0755)) {
		created = true;
		add_member(clist, root, td->o.cgroup_nodelete);
	} else if (errno != EEXIST) {
		td_verror(td, errno, "cgroup mkdir");
		log_err("zub: path %s\n", root);
		goto err;
	}

	if (td->o.cgroup_weight) {
		if ((*mnt)->cgroup2) {
			log_err("zub: cgroup weit doesn't work with cgroup2\n");
			td_verror(td, EINVAL, "cgroup_weight");
			goto err;
		}
		if (write_int_to_file(td, root, "blkio.weight", td->o.cgroup_weight,
				      "cgroup open weight"))
			goto err;
	}

	/*
	 * A thread can only join a threaded group. One this run made is made
	 * threaded; an existing group keeps the type its owner gave it.
	 */
	file = member_file(td, *mnt);
	if ((*mnt)->cgroup2 && td->o.use_thread && created &&
	    write_str_to_file(td, root, "cgroup.type", "threaded", "cgroup type"))
		goto err;
	if (write_int_to_file(td, root, file, (unsigned int)td->pid, "cgroup write pid")) {
		if ((*mnt)->cgroup2 && td->o.use_thread)
			log_err("zub: a thread job can only join a threaded cgroup2 group, "
				"%s is not one\n", root);
		goto err;
	}

	free(root);
	return 0;
err:
	free(root);
	return 1;
}

void cgroup_shutdown(struct thread_data *td, struct cgroup_mnt *mnt)
{
	if (!mnt)
		return;
	if (td->o.cgroup_weight || td->o.cgroup)
		write_int_to_file(td, mnt->path, member_file(td, mnt), (unsigned int)td->pid,
				  "cgroup write pid");
	sfree(mnt->path);
	sfree(mnt);
}

void cgroup_kill(struct flist_head *clist)
{
	struct flist_head *n, *tmp;

	if (!clist || !cgroup_lock)
		return;
	zub_sem_down(cgroup_lock);
	flist_for_each_safe(n, tmp, clist) {
		struct cgroup_member *cm = flist_entry(n, struct cgroup_member, list);

		/* A group left behind keeps holding kernel state: say so. */
		if (!cm->cgroup_nodelete && rmdir(cm->root) && errno != ENOENT)
			log_err("zub: failed to remove cgroup %s: %s\n", cm->root,
				strerror(errno));
		flist_del(&cm->list);
		sfree(cm->root);
		sfree(cm);
	}
	zub_sem_up(cgroup_lock);
}
