#include "ioengines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include "diskutil.h"
#include "file.h"
#include "io_u.h"
#include "iolog.h"
#include "jobs.h"
#include "log.h"
#include "parse.h"
#include "rate-submit.h"
#include "zbd.h"
#include "zub_time.h"

/* Written only before jobs exist (start-up, --enghelp) and at exit. */
static FLIST_HEAD(engine_list);
static bool builtins_registered;

void register_ioengine(struct ioengine_ops *ops)
{
	dprint(FD_IO, "ioengine %s registered\n", ops->name);
	flist_add_tail(&ops->list, &engine_list);
}

void unregister_ioengine(struct ioengine_ops *ops)
{
	dprint(FD_IO, "ioengine %s unregistered\n", ops->name);
	flist_del_init(&ops->list);
}

/*
 * Every engine source built into the program, one register/unregister pair
 * each, in the order --enghelp lists their engines: registered forward,
 * unregistered backward. A new engine source adds its pair here.
 */
static const struct builtin_engine_source {
	void (*reg)(void);
	void (*unreg)(void);
} builtin_engine_sources[] = {
	{ zub_cpuio_register, zub_cpuio_unregister },
	{ zub_mmapio_register, zub_mmapio_unregister },
	{ zub_syncio_register, zub_syncio_unregister },
	{ zub_null_register, zub_null_unregister },
	{ zub_ioring_register, zub_ioring_unregister },
	{ zub_netio_register, zub_netio_unregister },
	{ zub_ftruncate_register, zub_ftruncate_unregister },
	{ zub_fileoperations_register, zub_fileoperations_unregister },
	{ zub_exec_register, zub_exec_unregister },
	{ zub_page_fault_register, zub_page_fault_unregister },
	{ zub_falloc_register, zub_falloc_unregister },
	{ zub_e4defrag_register, zub_e4defrag_unregister },
	{ zub_spliceio_register, zub_spliceio_unregister },
	{ zub_mtd_register, zub_mtd_unregister },
	{ zub_sgio_register, zub_sgio_unregister },
};

void zub_register_builtin_engines(void)
{
	if (builtins_registered)
		return;
	for (const auto &src : builtin_engine_sources)
		src.reg();
	builtins_registered = true;
}

void zub_unregister_builtin_engines(void)
{
	if (!builtins_registered)
		return;
	for (size_t i = ZUB_ARRAY_SIZE(builtin_engine_sources); i-- > 0;)
		builtin_engine_sources[i].unreg();
	builtins_registered = false;
}

/*
 * The one start-up hook of the registry: engines are known before the entry
 * point runs, in the order of the list above, whatever order other files'
 * constructors run in.
 */
__attribute__((constructor)) static void ioengines_startup(void)
{
	zub_register_builtin_engines();
}

__attribute__((destructor)) static void ioengines_exit(void)
{
	zub_unregister_builtin_engines();
}

static struct ioengine_ops *find_ioengine(const char *name)
{
	struct flist_head *entry;

	flist_for_each(entry, &engine_list) {
		struct ioengine_ops *ops = flist_entry(entry, struct ioengine_ops, list);

		if (!strcmp(name, ops->name))
			return ops;
	}
	return nullptr;
}

/* Every spelling of the kernel's native asynchronous interface means "libaio". */
static const char *engine_alias(const char *name)
{
	if (!strncmp(name, "linuxaio", 8) || !strncmp(name, "aio", 3)) {
		dprint(FD_IO, "converting ioengine name: %s -> libaio\n", name);
		return "libaio";
	}
	return name;
}

static const char *dl_error_text(void)
{
	const char *err = dlerror();

	return err ? err : "unknown dynamic loader error";
}

static struct ioengine_ops *dlopen_ioengine(struct thread_data *td, const char *engine_lib)
{
	struct ioengine_ops *ops;
	void *dlhandle;

	dprint(FD_IO, "dlopen engine %s\n", engine_lib);
	dlerror();
	dlhandle = dlopen(engine_lib, RTLD_LAZY);
	if (!dlhandle) {
		zub_job_error(td, -1, "dlopen", dl_error_text(), "ioengines", __LINE__);
		log_err("zub: engine %s not loadable\n", engine_lib);
		return nullptr;
	}

	/*
	 * Engines written in C export their record under the library's name or
	 * as "ioengine"; others may only be able to hand one out from a call.
	 */
	ops = (struct ioengine_ops *) dlsym(dlhandle, engine_lib);
	if (!ops)
		ops = (struct ioengine_ops *) dlsym(dlhandle, "ioengine");
	if (!ops) {
		get_ioengine_t get_ioengine = (get_ioengine_t) dlsym(dlhandle, "get_ioengine");

		if (get_ioengine)
			get_ioengine(&ops);
	}
	if (!ops) {
		zub_job_error(td, -1, "dlsym", dl_error_text(), "ioengines", __LINE__);
		dlclose(dlhandle);
		log_err("zub: engine %s not loadable\n", engine_lib);
		return nullptr;
	}

	ops->dlhandle = dlhandle;
	return ops;
}

static bool engine_ops_usable(struct thread_data *td, const struct ioengine_ops *ops)
{
	if (ops->version != ZUB_IOOPS_VERSION) {
		log_err("bad ioops version %d (want %d)\n", ops->version, ZUB_IOOPS_VERSION);
		return false;
	}
	if (!ops->queue) {
		log_err("%s: no queue handler\n", ops->name);
		return false;
	}
	/*
	 * Tested before a synchronous engine is accepted: the engines that use
	 * the descriptor's position are synchronous, and offload workers
	 * sharing that position would move data to the wrong offsets.
	 */
	if ((ops->flags & ZUB_NO_OFFLOAD) && td->o.io_submit_mode == IO_MODE_OFFLOAD) {
		log_err("%s: can't be used with offloaded submit. Use a sync engine\n", ops->name);
		return false;
	}
	if (ops->flags & ZUB_SYNCIO)
		return true;
	if (!ops->event || !ops->getevents) {
		log_err("%s: no event/getevents handler\n", ops->name);
		return false;
	}
	return true;
}

struct ioengine_ops *load_ioengine(struct thread_data *td)
{
	struct ioengine_ops *ops;
	const char *name;

	if (!td->o.ioengine)
		return nullptr;
	name = engine_alias(td->o.ioengine);
	dprint(FD_IO, "load ioengine %s\n", name);

	ops = find_ioengine(name);
	if (!ops || ops->dlhandle) {
		const char *path = td->o.ioengine_so_path ? td->o.ioengine_so_path : name;

		ops = dlopen_ioengine(td, engine_alias(path));
		if (!ops)
			return nullptr;
	}

	if (!engine_ops_usable(td, ops)) {
		/* a refused shared object is not kept open */
		if (ops->dlhandle) {
			void *dlhandle = ops->dlhandle;

			ops->dlhandle = nullptr;
			dlclose(dlhandle);
		}
		return nullptr;
	}
	return ops;
}

void free_ioengine(struct thread_data *td)
{
	zub_assert(td != NULL && td->io_ops != NULL);

	dprint(FD_IO, "free ioengine %s\n", td->io_ops->name);
	if (td->eo && td->io_ops->options) {
		options_free(td->io_ops->options, td->eo);
		free(td->eo);
		td->eo = nullptr;
	}
	if (td->io_ops->dlhandle) {
		dprint(FD_IO, "dlclose ioengine %s\n", td->io_ops->name);
		dlclose(td->io_ops->dlhandle);
	}
	td->io_ops = nullptr;
}

void close_ioengine(struct thread_data *td)
{
	if (td->io_ops) {
		dprint(FD_IO, "close ioengine %s\n", td->io_ops->name);
		if (td->io_ops->cleanup) {
			td->io_ops->cleanup(td);
			td->io_ops_data = nullptr;
		}
	}
	free_ioengine(td);
}

int zub_show_ioengine_help(const char *engine)
{
	struct thread_data *td;
	char *name, *sep;
	const char *opt = nullptr;
	int ret = 1;

	if (!engine || !*engine) {
		struct flist_head *entry;

		log_info("Available IO engines:\n");
		flist_for_each(entry, &engine_list) {
			struct ioengine_ops *ops = flist_entry(entry, struct ioengine_ops, list);

			log_info("\t%s\n", ops->name);
		}
		return 0;
	}

	name = strdup(engine);
	td = (struct thread_data *) calloc(1, sizeof(*td));
	if (!name || !td)
		goto out;
	sep = strchr(name, ',');
	if (sep) {
		*sep = '\0';
		if (sep[1])
			opt = sep + 1;
	}

	td->o.ioengine = name;
	td->io_ops = load_ioengine(td);
	if (!td->io_ops) {
		log_err("IO engine %s not found\n", name);
		goto out;
	}
	if (td->io_ops->options)
		ret = show_cmd_help(td->io_ops->options, opt);
	else
		log_err("IO engine %s has no options\n", name);
	free_ioengine(td);
out:
	free(td);
	free(name);
	return ret;
}

/*
 * Fatal checks of the dispatch layer; the text names the broken condition as
 * the core states it.
 */
#define dispatch_assert(cond, text)						\
	(likely(cond) ? (void)0 : zub_assert_fail(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

static void dprint_io_u(const struct io_u *io_u, const char *stage)
{
	if (io_u->file)
		dprint(FD_IO, "%s: io_u %p: off=0x%llx,len=0x%llx,ddir=%d,file=%s\n", stage,
		       (const void *) io_u, io_u->offset, io_u->buflen, (int) io_u->ddir,
		       io_u->file->file_name);
	else
		dprint(FD_IO, "%s: io_u %p: off=0x%llx,len=0x%llx,ddir=%d\n", stage,
		       (const void *) io_u, io_u->offset, io_u->buflen, (int) io_u->ddir);
}

static void stamp_issue_time(struct thread_data *td, struct io_u *io_u)
{
	if (!issue_time_wanted(td))
		return;
	io_u_stamp(td, &io_u->issue_time);
	if (td->o.read_iolog_file)
		td->last_issue = io_u->issue_time;
}

int td_io_init(struct thread_data *td)
{
	int ret;

	if (!td->io_ops->init)
		return 0;
	ret = td->io_ops->init(td);
	if (ret)
		log_err("zub: io engine %s init failed.%s\n", td->io_ops->name,
			td->o.iodepth > 1 ? " Perhaps try reducing io depth?" : "");
	else
		td->io_ops_init = 1;
	if (!td->error)
		td->error = ret;
	return ret;
}

int td_io_prep(struct thread_data *td, struct io_u *io_u)
{
	dprint_io_u(io_u, "prep");
	zub_ro_check(td, io_u);

	lock_file(td, io_u->file, io_u->ddir);
	/* unit generation is driven without an engine in its own tests */
	if (td->io_ops && td->io_ops->prep) {
		int ret = td->io_ops->prep(td, io_u);

		dprint(FD_IO, "prep: io_u %p: ret=%d\n", (void *) io_u, ret);
		if (ret) {
			unlock_file(td, io_u->file);
			return ret;
		}
	}
	return 0;
}

void td_io_queue_error(struct thread_data *td, struct io_u *io_u)
{
	zub_job_error(td, (int) io_u->error, "td_io_queue", nullptr, "ioengines", __LINE__);
	if (io_u->error == EINVAL && td->io_issues[io_u->ddir & 1] == 1 && td->o.odirect)
		log_err("zub: first direct IO errored. File system may not support direct "
			"IO, or iomem_align= is bad, or invalid block size. Try setting "
			"direct=0.\n");
	if (zbd_unaligned_write((int) io_u->error) && td->io_issues[io_u->ddir & 1] == 1 &&
	    td->o.zone_mode != ZONE_MODE_ZBD)
		log_err("zub: first I/O failed. If %s is a zoned block device, consider "
			"--zonemode=zbd\n", io_u->file->file_name);
}

enum zub_q_status td_io_queue(struct thread_data *td, struct io_u *io_u)
{
	const enum zub_ddir ddir = io_u_acct_ddir(io_u);
	const unsigned long long buflen = io_u->xfer_buflen;
	bool stamped = false;
	enum zub_q_status ret;

	dprint_io_u(io_u, "queue");
	zub_ro_check(td, io_u);

	dispatch_assert((io_u->flags & IO_U_F_FLIGHT) == 0, "(io_u->flags & IO_U_F_FLIGHT) == 0");
	io_u_set_flags(td, io_u, IO_U_F_FLIGHT);

	/*
	 * Only an offload worker took overlap_check (before its overlap test);
	 * the owner's own units (end-of-job syncs, the verify phase) did not.
	 */
	if ((td->flags & TD_F_CHILD) && td->o.serialize_overlap &&
	    td->o.io_submit_mode == IO_MODE_OFFLOAD)
		overlap_check_unlock();

	dispatch_assert(io_u->file && zub_file_flag(io_u->file, ZUB_FILE_open),
			"zub_file_open(io_u->file)");

	log_io_u(td, io_u);

	io_u->error = 0;
	io_u->resid = 0;

	if (td_ioengine_flagged(td, ZUB_SYNCIO) ||
	    (td_ioengine_flagged(td, ZUB_ASYNCIO_SYNC_TRIM) && io_u->ddir == DDIR_TRIM) ||
	    (td_ioengine_flagged(td, ZUB_ASYNCIO_SYNC_SYNCFS) && io_u->ddir == DDIR_SYNCFS)) {
		stamp_issue_time(td, io_u);
		stamped = true;
	}

	if (ddir >= DDIR_READ && ddir < DDIR_RWDIR_CNT) {
		if (!(io_u->flags & IO_U_F_VER_LIST)) {
			td->io_issues[ddir]++;
			td->io_issue_bytes[ddir] += buflen;
		}
		td->rate_io_issue_bytes[ddir] += buflen;
	}

	ret = td->io_ops->queue(td, io_u);
	if (io_u->zbd_queue_io) {
		int q = ret;

		io_u->zbd_queue_io(td, io_u, q, q == ZUB_Q_COMPLETED && !io_u->error);
		io_u->zbd_queue_io = nullptr;
	}
	unlock_file(td, io_u->file);

	if (ret == ZUB_Q_BUSY) {
		if (ddir >= DDIR_READ && ddir < DDIR_RWDIR_CNT) {
			if (!(io_u->flags & IO_U_F_VER_LIST)) {
				td->io_issues[ddir]--;
				td->io_issue_bytes[ddir] -= buflen;
			}
			td->rate_io_issue_bytes[ddir] -= buflen;
		}
		io_u_clear_flags(td, io_u, IO_U_F_FLIGHT);
	}

	if (io_u->error)
		td_io_queue_error(td, io_u);

	if (!td->io_ops->commit) {
		io_u_mark_submit(td, 1);
		io_u_mark_complete(td, 1);
	}

	if (ret == ZUB_Q_COMPLETED || ret == ZUB_Q_QUEUED) {
		const bool counted = ddir_rw(io_u->ddir) ||
				     (ddir_sync(io_u->ddir) && td->runstate != TD_FSYNCING);
		/* all sync-type units share the one sync slot of total_io_u */
		const int slot = ddir_rw(io_u->ddir) ? (int) io_u->ddir : DDIR_SYNC;

		if (ret == ZUB_Q_COMPLETED) {
			if (counted) {
				io_u_mark_depth(td, 1);
				td->ts.total_io_u[slot]++;
			}
		} else {
			td->io_u_queued++;
			if (counted)
				td->ts.total_io_u[slot]++;
			if (td->io_u_queued >= td->o.iodepth_batch)
				td_io_commit(td);
		}
		td->last_ddir_issued = ddir;
	}

	if (!td_ioengine_flagged(td, ZUB_SYNCIO) &&
	    !td_ioengine_flagged(td, ZUB_ASYNCIO_SETS_ISSUE_TIME) && !stamped)
		stamp_issue_time(td, io_u);

	return ret;
}

/*
 * The engine's commit, with the queued units counted in flight from then
 * on: whatever it sent may complete in the next reap.
 */
static int commit_queued(struct thread_data *td)
{
	int ret = 0;

	if (td->cur_depth && td->io_u_queued)
		io_u_mark_depth(td, td->io_u_queued);
	if (td->io_ops->commit)
		ret = td->io_ops->commit(td);
	td->io_u_in_flight += td->io_u_queued;
	td->io_u_queued = 0;
	return ret;
}

void td_io_commit(struct thread_data *td)
{
	int ret;

	dprint(FD_IO, "calling ->commit(), depth %d\n", td->cur_depth);
	if (!td->cur_depth || !td->io_u_queued)
		return;

	ret = commit_queued(td);
	if (ret)
		zub_job_error(td, -ret, "io commit", nullptr, "ioengines", __LINE__);
}

int td_io_getevents(struct thread_data *td, unsigned int min, unsigned int max,
		    const struct timespec *t)
{
	int r = 0;

	if (td->done)
		return 0;

	/*
	 * Units the commit sends are counted in flight before they are reaped;
	 * otherwise the reap would take them off a count they were never on.
	 */
	if (min > 0 && td->io_ops->commit) {
		r = commit_queued(td);
		if (r < 0)
			goto out;
	}
	if (max > td->cur_depth)
		max = td->cur_depth;
	if (min > max)
		max = min;

	r = 0;
	if (max && td->io_ops->getevents)
		r = td->io_ops->getevents(td, min, max, t);
out:
	if (r >= 0) {
		td->io_u_in_flight -= (unsigned int) r;
		io_u_mark_complete(td, (unsigned int) r);
	} else {
		zub_job_error(td, -r, "get_events", nullptr, "ioengines", __LINE__);
	}
	dprint(FD_IO, "getevents: %d\n", r);
	return r;
}

static int fadvise_advice(const struct thread_data *td)
{
	switch (td->o.fadvise_hint) {
	case F_ADV_TYPE:
		return (td->o.td_ddir & TD_DDIR_RAND) ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL;
	case F_ADV_RANDOM:
		return POSIX_FADV_RANDOM;
	case F_ADV_SEQUENTIAL:
		return POSIX_FADV_SEQUENTIAL;
	case F_ADV_NOREUSE:
		return POSIX_FADV_NOREUSE;
	default:
		log_err("zub: unknown fadvise type %d\n", (int) td->o.fadvise_hint);
		return POSIX_FADV_NORMAL;
	}
}

/* Hints and cache state for a freshly opened file; non-zero fails the open. */
static int prepare_opened_file(struct thread_data *td, struct zub_file *f)
{
	const bool seekable = f->filetype == ZUB_TYPE_FILE || f->filetype == ZUB_TYPE_BLOCK;

	if (f->filetype == ZUB_TYPE_PIPE && (td->o.td_ddir & TD_DDIR_RAND)) {
		log_err("zub: can't seek on pipes (no random io)\n");
		return 1;
	}
	if (td_ioengine_flagged(td, ZUB_DISKLESSIO))
		return 0;

	if (td->o.invalidate_cache && file_invalidate_cache(td, f))
		return 1;
	/* an engine that opens without a descriptor (stat, delete) has nothing to advise */
	if (!seekable || f->fd == -1)
		return 0;

	/* an amount not known yet (fill_device) advises to the end of the file: length 0 */
	const off_t advise_len = f->io_size > (uint64_t) INT64_MAX - f->file_offset ?
					 0 : (off_t) f->io_size;

	if (td->o.fadvise_hint &&
	    posix_fadvise(f->fd, (off_t) f->file_offset, advise_len, fadvise_advice(td)) != 0) {
		/* the word is shared by every job of the run: one warning in all */
		if (!zub_warned ||
		    !(__atomic_fetch_or(zub_warned, (uint32_t) ZUB_WARN_FADVISE, __ATOMIC_SEQ_CST) &
		      ZUB_WARN_FADVISE))
			log_err("zub: fadvise hint failed\n");
	}

	if (td->o.write_hint) {
		uint64_t hint = td->o.write_hint;
		int ret;

		if (td->o.odirect) {
			ret = fcntl(f->fd, F_SET_FILE_RW_HINT, &hint);
			if (ret < 0)
				ret = fcntl(f->fd, F_SET_RW_HINT, &hint);
		} else {
			ret = fcntl(f->fd, F_SET_RW_HINT, &hint);
		}
		if (ret < 0) {
			zub_job_error(td, errno, "fcntl write hint", nullptr, "ioengines", __LINE__);
			return 1;
		}
	}
	return 0;
}

int td_io_open_file(struct thread_data *td, struct zub_file *f)
{
	if (zub_file_flag(f, ZUB_FILE_closing)) {
		zub_file_clear_flag(f, ZUB_FILE_closing);
		get_file(f);
		return 0;
	}

	dispatch_assert(!zub_file_flag(f, ZUB_FILE_open), "!zub_file_open(f)");
	dispatch_assert(f->fd == -1, "f->fd == -1");
	dispatch_assert(td->io_ops->open_file, "td->io_ops->open_file");

	if (td->io_ops->open_file(td, f)) {
		if (td->error == EINVAL && td->o.odirect)
			log_err("zub: destination does not support O_DIRECT\n");
		if (td->error == EMFILE)
			log_err("zub: try reducing/setting openfiles (failed at %u of %u)\n",
				td->nr_open_files, td->o.nr_files);
		dispatch_assert(f->fd == -1, "f->fd == -1");
		dispatch_assert(!zub_file_flag(f, ZUB_FILE_open), "!zub_file_open(f)");
		return 1;
	}

	zub_file_reset(td, f);
	zub_file_set_flag(f, ZUB_FILE_open);
	zub_file_clear_flag(f, ZUB_FILE_closing);
	disk_util_inc(f->du);
	td->nr_open_files++;
	get_file(f);

	/*
	 * Undone through the normal close path: a file left marked open with a
	 * reference would be counted, and closed a second time, later.
	 */
	if (prepare_opened_file(td, f)) {
		put_file(td, f);
		return 1;
	}
	log_file(td, f, ZUB_LOG_OPEN_FILE);
	return 0;
}

int td_io_close_file(struct thread_data *td, struct zub_file *f)
{
	if (!zub_file_flag(f, ZUB_FILE_closing))
		log_file(td, f, ZUB_LOG_CLOSE_FILE);
	zub_file_set_flag(f, ZUB_FILE_closing);
	return put_file(td, f);
}

int td_io_unlink_file(struct thread_data *td, struct zub_file *f)
{
	if (td->io_ops->unlink_file)
		return td->io_ops->unlink_file(td, f);
	return unlink(f->file_name) < 0 ? errno : 0;
}

int td_io_get_file_size(struct thread_data *td, struct zub_file *f)
{
	return td->io_ops->get_file_size ? td->io_ops->get_file_size(td, f) : 0;
}
