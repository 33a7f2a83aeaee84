/*
 * File and directory operation engines: they time metadata operations
 * (create, stat, delete of files and directories) instead of transfers.
 * The operation runs when the core opens each of the job's files and its
 * duration is one completion-latency sample; the units that follow move
 * nothing, only sync-type units do real work.
 */
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "log.h"
#include "parse.h"
#include "stat.h"
#include "zub_time.h"

// Six engine records share one small set of callbacks. The init callback works out from the
// engine's name whether the job handles files or directories and keeps that, with the direction
// for latency samples, in td->io_ops_data. When a file is opened, the record's open_file hands one
// operation to fileop_timed, which checks the file, runs the operation between two clock reads and
// records the time. Create and delete pick their system call by the kind init stored, stat by its
// option, so init must come before the first open; cleanup frees the state.
enum zub_engine {
	UNKNOWN_OP_ENGINE	= 0,
	FILE_OP_ENGINE		= 1,
	DIR_OP_ENGINE		= 2,
};

// None of these is 0, so an option record still holding zero matches no named case in fileop_stat
// and takes its default branch, plain stat.
enum {
	ZUB_FILESTAT_STAT	= 1,
	ZUB_FILESTAT_LSTAT	= 2,
	ZUB_FILESTAT_STATX	= 3,
};

// Allocated by init and freed by cleanup. stat_ddir is the direction the latency sample is filed
// under; op_engine picks between the file and directory calls.
struct fc_data {
	enum zub_ddir stat_ddir;
	enum zub_engine op_engine;
};

// The filestat and dirstat records alone name this as their option record, so td->eo may be read
// as this type just in fileop_stat, which only those two reach.
struct filestat_options {
	void *pad;
	unsigned int stat_type;
};

static struct zub_option options[] = {
	{
		.name		= "stat_type",
		.lname		= "stat_type",
		.type		= ZUB_OPT_STR,
		.off1		= offsetof(struct filestat_options, stat_type),
		.help		= "Specify stat system call type to measure lookup/getattr performance",
		.def		= "stat",
		.posval		= {
			{ .ival = "stat", .oval = ZUB_FILESTAT_STAT, .help = "Use stat(2)" },
			{ .ival = "lstat", .oval = ZUB_FILESTAT_LSTAT, .help = "Use lstat(2)" },
			{ .ival = "statx", .oval = ZUB_FILESTAT_STATX, .help = "Use statx(2)" },
		},
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_FILESTAT,
	},
	{
		.name		= nullptr,
	},
};

/* The job error of a failed operation; its name carries the path. */
static void fileop_error(struct thread_data *td, int err, const char *fmt, const char *name,
			 unsigned int type)
{
	char buf[128];

	// A format without a second conversion ignores type, so create and delete pass 0. A long path
	// is cut to fit the 128 bytes.
	snprintf(buf, sizeof(buf), fmt, name, type);
	zub_job_error(td, err, buf, nullptr, "fileoperations", __LINE__);
}

/*
 * The steps every timed operation shares: op answers 0 or -1 with errno;
 * on success its duration becomes a latency sample of the job.
 */
static int fileop_timed(struct thread_data *td, struct zub_file *f, const char *what,
			int (*op)(struct thread_data *, struct zub_file *))
{
	struct fc_data *fd = (struct fc_data *) td->io_ops_data;
	struct timespec start;

	dprint(FD_FILE, "fd %s %s\n", what, f->file_name);
	/* a refused file is the job's error: a run that did nothing must not pass */
	if (f->filetype != ZUB_TYPE_FILE) {
		log_err("zub: only files are supported\n");
		zub_job_error(td, EINVAL, what, nullptr, "fileoperations", __LINE__);
		return 1;
	}
	if (!strcmp(f->file_name, "-")) {
		log_err("zub: can't read/write to stdin/out\n");
		zub_job_error(td, EINVAL, what, nullptr, "fileoperations", __LINE__);
		return 1;
	}

	// start is set and read under the same condition; the two tests on disable_lat must stay
	// alike, or the sample would be taken from an unset clock value.
	if (!td->o.disable_lat)
		zub_gettime(&start, nullptr);
	// The operations passed in set the job's error themselves and return nonzero, so a failure is
	// just passed on, and a failed operation leaves no latency sample.
	if (op(td, f))
		return 1;
	if (!td->o.disable_lat)
		add_clat_sample(td, fd->stat_ddir, ntime_since_now(&start), 0, nullptr);
	return 0;
}

static int fileop_unknown(struct thread_data *td)
{
	log_err("zub: unknown file/directory operation engine\n");
	zub_job_error(td, EINVAL, "open", nullptr, "fileoperations", __LINE__);
	return 1;
}

static int fileop_create(struct thread_data *td, struct zub_file *f)
{
	const struct fc_data *fd = (const struct fc_data *) td->io_ops_data;

	switch (fd->op_engine) {
	case FILE_OP_ENGINE:
		// Without O_EXCL an existing file is opened and counts as created, its contents kept. The
		// directory case differs: mkdir fails with EEXIST.
		f->fd = open(f->file_name, O_CREAT | O_RDWR, 0600);
		if (f->fd == -1)
			break;
		return 0;
	case DIR_OP_ENGINE:
		/* a directory gets no descriptor: the file's stays -1 */
		if (mkdir(f->file_name, 0700) == -1)
			break;
		return 0;
	default:
		return fileop_unknown(td);
	}
	// Both cases break straight to this point, so errno is still that of the failed call.
	fileop_error(td, errno, "open(%s)", f->file_name, 0);
	return 1;
}

static int fileop_stat(struct thread_data *td, struct zub_file *f)
{
	const struct filestat_options *o = (const struct filestat_options *) td->eo;
	struct stat sb;
	int ret;

	switch (o->stat_type) {
	case ZUB_FILESTAT_LSTAT:
		ret = lstat(f->file_name, &sb);
		break;
	case ZUB_FILESTAT_STATX: {
		// realpath allocates the absolute path, with links resolved, and that work falls within
		// the timed span. If it fails, ret stays -1 and its errno is the one reported.
		char *abspath = realpath(f->file_name, nullptr);
		struct statx sx;

		ret = -1;
		if (abspath) {
			ret = statx(AT_FDCWD, abspath, 0, STATX_BASIC_STATS, &sx);
			free(abspath);
		}
		break;
	}
	// Serves the stat choice as well as a value that names none of the three.
	default:
		ret = stat(f->file_name, &sb);
		break;
	}
	if (ret == -1) {
		fileop_error(td, errno, "stat(%s) type=%u", f->file_name, o->stat_type);
		return 1;
	}
	return 0;
}

static int fileop_delete(struct thread_data *td, struct zub_file *f)
{
	const struct fc_data *fd = (const struct fc_data *) td->io_ops_data;
	int ret;

	// Both calls work on the name alone and need no descriptor. rmdir removes only an empty
	// directory, so one with entries in it fails the job.
	switch (fd->op_engine) {
	case FILE_OP_ENGINE:
		ret = unlink(f->file_name);
		break;
	case DIR_OP_ENGINE:
		ret = rmdir(f->file_name);
		break;
	default:
		return fileop_unknown(td);
	}
	if (ret == -1) {
		fileop_error(td, errno, "delete(%s)", f->file_name, 0);
		return 1;
	}
	return 0;
}

static int open_file(struct thread_data *td, struct zub_file *f)
{
	return fileop_timed(td, f, "open", fileop_create);
}

static int stat_file(struct thread_data *td, struct zub_file *f)
{
	return fileop_timed(td, f, "stat", fileop_stat);
}

static int delete_file(struct thread_data *td, struct zub_file *f)
{
	return fileop_timed(td, f, "delete", fileop_delete);
}

/* Each file is one unit long: the timed operation is the work, not the units. */
static int get_file_size(struct thread_data *td, struct zub_file *f)
{
	const uint64_t *bs = td->o.min_bs;

	// With minimum block sizes of 4096 for reads, 8192 for writes and 4096 for trims, the file
	// counts as 4096 bytes.
	f->real_file_size = std::min({ bs[DDIR_READ], bs[DDIR_WRITE], bs[DDIR_TRIM] });
	return 0;
}

// Answers success without touching the file. The four records that use it have an open_file that
// leaves no descriptor behind.
static int invalidate_do_nothing(struct thread_data *, struct zub_file *)
{
	return 0;
}

// Makes the directories that dirstat and dirdelete then look up or remove. One that already exists
// is accepted, missing parents are not created, and the walk ends at the first empty slot.
static int setup_dirs(struct thread_data *td)
{
	for (unsigned int i = 0; i < td->files_index && i < td->o.nr_files; i++) {
		const struct zub_file *f = td->files[i];

		if (!f)
			break;
		dprint(FD_FILE, "setup directory %s\n", f->file_name);
		if (mkdir(f->file_name, 0700) == -1 && errno != EEXIST) {
			// Saved first, since logging may change errno before it is returned.
			const int err = errno;

			log_err("create directory %s failed with %d\n", f->file_name, err);
			return err;
		}
	}
	return 0;
}

// Answers an errno value and leaves the job's error alone, unlike the timed operations.
static int remove_dir(struct thread_data *, struct zub_file *f)
{
	dprint(FD_FILE, "remove directory %s\n", f->file_name);
	return rmdir(f->file_name) == -1 ? errno : 0;
}

static enum zub_q_status queue_io(struct thread_data *td, struct io_u *io_u)
{
	zub_ro_check(td, io_u);
	/* a sync-type unit sets its own error; every other unit moves nothing */
	if (ddir_sync(io_u->ddir))
		do_io_u_sync(td, io_u);
	return ZUB_Q_COMPLETED;
}

static int init(struct thread_data *td)
{
	struct fc_data *fd = (struct fc_data *) calloc(1, sizeof(*fd));
	const char *engine = td->o.ioengine ? td->o.ioengine : "";

	if (!fd)
		return ENOMEM;
	// Reads are tested first, so a job for which both tests hold files its samples under reads, as
	// does a job for which neither holds.
	if (td_read(td))
		fd->stat_ddir = DDIR_READ;
	else if (td_write(td))
		fd->stat_ddir = DDIR_WRITE;
	else
		fd->stat_ddir = DDIR_READ;

	// A prefix is enough: filecreate, filestat and filedelete share "file", the other three "dir".
	// A name with neither still starts; create and delete then fail at the first file through
	// fileop_unknown, while stat does not look at the kind.
	if (!strncmp(engine, "file", 4)) {
		dprint(FD_FILE, "Operate engine type: file\n");
		fd->op_engine = FILE_OP_ENGINE;
	} else if (!strncmp(engine, "dir", 3)) {
		dprint(FD_FILE, "Operate engine type: directory\n");
		fd->op_engine = DIR_OP_ENGINE;
	} else {
		fd->op_engine = UNKNOWN_OP_ENGINE;
	}
	td->io_ops_data = fd;
	return 0;
}

static void cleanup(struct thread_data *td)
{
	// Freeing null does nothing, so this also suits a job whose init got no memory; clearing the
	// pointer makes a second call harmless.
	free(td->io_ops_data);
	td->io_ops_data = nullptr;
}

#define FILEOP_FLAGS	(ZUB_SYNCIO | ZUB_FAKEIO | ZUB_NOSTATS | ZUB_NOFILEHASH)

// open_file leaves a descriptor in the file here, so this record needs a close_file; the stat and
// delete records have none.
static struct ioengine_ops ioengine_filecreate = {
	.name		= "filecreate",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= FILEOP_FLAGS | ZUB_DISKLESSIO | ZUB_SYNCFS,
	.init		= init,
	.queue		= queue_io,
	.cleanup	= cleanup,
	.open_file	= open_file,
	.close_file	= generic_close_file,
	.get_file_size	= get_file_size,
};

static struct ioengine_ops ioengine_filestat = {
	.name			= "filestat",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= FILEOP_FLAGS,
	.init			= init,
	.queue			= queue_io,
	.cleanup		= cleanup,
	.open_file		= stat_file,
	.invalidate		= invalidate_do_nothing,
	.get_file_size		= generic_get_file_size,
	.option_struct_size	= sizeof(struct filestat_options),
	.options		= options,
};

static struct ioengine_ops ioengine_filedelete = {
	.name		= "filedelete",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= FILEOP_FLAGS | ZUB_SYNCFS,
	.init		= init,
	.queue		= queue_io,
	.cleanup	= cleanup,
	.open_file	= delete_file,
	.invalidate	= invalidate_do_nothing,
	.get_file_size	= generic_get_file_size,
};

/* A directory has no descriptor: the generic close finds -1 and closes nothing. */
static struct ioengine_ops ioengine_dircreate = {
	.name		= "dircreate",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= FILEOP_FLAGS | ZUB_DISKLESSIO,
	.init		= init,
	.queue		= queue_io,
	.cleanup	= cleanup,
	.open_file	= open_file,
	.close_file	= generic_close_file,
	.unlink_file	= remove_dir,
	.get_file_size	= get_file_size,
};

static struct ioengine_ops ioengine_dirstat = {
	.name			= "dirstat",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= FILEOP_FLAGS | ZUB_DISKLESSIO,
	.setup			= setup_dirs,
	.init			= init,
	.queue			= queue_io,
	.cleanup		= cleanup,
	.open_file		= stat_file,
	.invalidate		= invalidate_do_nothing,
	.unlink_file		= remove_dir,
	.get_file_size		= generic_get_file_size,
	.option_struct_size	= sizeof(struct filestat_options),
	.options		= options,
};

// setup creates the directories first, so that the timed rmdir has something to remove.
static struct ioengine_ops ioengine_dirdelete = {
	.name		= "dirdelete",
	.version	= ZUB_IOOPS_VERSION,
	.flags		= FILEOP_FLAGS | ZUB_DISKLESSIO | ZUB_SYNCFS,
	.setup		= setup_dirs,
	.init		= init,
	.queue		= queue_io,
	.cleanup	= cleanup,
	.open_file	= delete_file,
	.invalidate	= invalidate_do_nothing,
	.unlink_file	= remove_dir,
	.get_file_size	= get_file_size,
};

/* In the order --enghelp lists them. */
static struct ioengine_ops *const fileop_engines[] = {
	&ioengine_filecreate, &ioengine_filestat, &ioengine_filedelete,
	&ioengine_dircreate, &ioengine_dirstat, &ioengine_dirdelete,
};

void zub_fileoperations_register(void)
{
	for (struct ioengine_ops *ops : fileop_engines)
		register_ioengine(ops);
}

void zub_fileoperations_unregister(void)
{
	// The test comes before the decrement, so for six engines i runs from 5 down to 0 and the
	// unsigned counter is not used after it wraps.
	for (size_t i = ZUB_ARRAY_SIZE(fileop_engines); i-- > 0;)
		unregister_ioengine(fileop_engines[i]);
}
