/*
 * "tiobench": a sequential write, a random write, a sequential read and a
 * random read pass, one after the other, over the same four files in one
 * directory, with direct I/O and a sync at the end of each write pass.
 */
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include "init.h"
#include "log.h"
#include "options.h"
#include "parse.h"
#include "profile.h"
#include "zub.h"

struct tiobench_options {
	void *pad;
	unsigned long long size;	/* MiB */
	unsigned int loops;
	unsigned int bs;
	unsigned int nthreads;
	char *dir;
};

static struct tiobench_options tiobench_options;

static struct zub_option options[] = {
	{
		.name		= "size",
		.lname		= "Tiobench size",
		.type		= ZUB_OPT_STR_VAL,
		.off1		= offsetof(struct tiobench_options, size),
		.help		= "Size in MiB",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_TIOBENCH,
	},
	{
		.name		= "block",
		.lname		= "Tiobench block",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct tiobench_options, bs),
		.help		= "Block size in bytes",
		.def		= "4096",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_TIOBENCH,
	},
	{
		.name		= "numruns",
		.lname		= "Tiobench numruns",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct tiobench_options, loops),
		.help		= "Number of runs",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_TIOBENCH,
	},
	{
		.name		= "dir",
		.lname		= "Tiobench directory",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= offsetof(struct tiobench_options, dir),
		.help		= "Test directory",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_TIOBENCH,
	},
	{
		.name		= "threads",
		.lname		= "Tiobench threads",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct tiobench_options, nthreads),
		.help		= "Number of Threads",
		.category	= ZUB_OPT_C_PROFILE,
		.group		= ZUB_OPT_G_TIOBENCH,
	},
	{
		.name		= nullptr,
	},
};

#define TB_TEXT_LEN	80

static char size_text[TB_TEXT_LEN];
static char bs_text[TB_TEXT_LEN];
static char loop_text[TB_TEXT_LEN];
static char dir_text[TB_TEXT_LEN];
static char jobs_text[TB_TEXT_LEN];

static const char *tb_opts[] = {
	"buffered=0", size_text, bs_text, loop_text, dir_text, jobs_text, "timeout=600",
	"group_reporting", "thread", "overwrite=1",
	"filename=.zub.tio.1:.zub.tio.2:.zub.tio.3:.zub.tio.4", "ioengine=sync",
	"name=seqwrite", "rw=write", "end_fsync=1",
	"name=randwrite", "stonewall", "rw=randwrite", "end_fsync=1",
	"name=seqread", "stonewall", "rw=read",
	"name=randread", "stonewall", "rw=randread", nullptr,
};

/*
 * The profile's own options shape the texts. Its "size" is found only under
 * the job option of that name, so a size given as a job option on the
 * command line (in bytes) serves as well; without either the size follows
 * the machine's memory.
 */
static int tb_prep_cmdline(void)
{
	const struct tiobench_options *o = &tiobench_options;
	int n;

	if (o->size)
		n = snprintf(size_text, TB_TEXT_LEN, "size=%llu", o->size << 20);
	else if (zub_option_is_set(&def_thread.o, size) && def_thread.o.size)
		n = snprintf(size_text, TB_TEXT_LEN, "size=%llu",
			     (unsigned long long) def_thread.o.size);
	else
		n = snprintf(size_text, TB_TEXT_LEN, "size=4*1024*$mb_memory");
	if (n >= TB_TEXT_LEN)
		return 1;
	snprintf(bs_text, TB_TEXT_LEN, "bs=%u", o->bs ? o->bs : 4096);
	snprintf(loop_text, TB_TEXT_LEN, "loops=%u", o->loops ? o->loops : 1);
	n = snprintf(dir_text, TB_TEXT_LEN, "directory=%s", o->dir && *o->dir ? o->dir : "./");
	/* a cut directory would send the files somewhere else */
	if (n >= TB_TEXT_LEN) {
		log_err("zub: tiobench directory %s is too long\n", o->dir);
		return 1;
	}
	snprintf(jobs_text, TB_TEXT_LEN, "numjobs=%u", o->nthreads ? o->nthreads : 1);
	return 0;
}

static struct profile_ops tiobench_profile = {
	.name		= "tiobench",
	.desc		= "tiotest/tiobench benchmark",
	.options	= options,
	.opt_data	= &tiobench_options,
	.prep_cmd	= tb_prep_cmdline,
	.cmdline	= tb_opts,
};

int tiobench_register(void)
{
	return register_profile(&tiobench_profile);
}

void tiobench_unregister(void)
{
	unregister_profile(&tiobench_profile);
	free(tiobench_options.dir);
	tiobench_options.dir = nullptr;
}
