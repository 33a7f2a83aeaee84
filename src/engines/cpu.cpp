/*
 * The CPU burn engine: each unit burns processor time and the job's think
 * time idles it, so the job loads one CPU to a chosen percentage beside the
 * I/O jobs of a run. No I/O, no files; only the clock.
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include "io_u_error.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "parse.h"
#include "zub_time.h"

enum stress_mode {
	ZUB_CPU_NOOP	= 0,
	ZUB_CPU_QSORT	= 1,
};

/* 256 Ki values, 1 MiB: the same workload on every run. */
#define ZUB_QSORT_NR	262144

struct cpu_options {
	void *pad;
	unsigned int cpuload;
	unsigned int cpucycle;
	unsigned int cpumode;	/* enum stress_mode */
	unsigned int exit_io_done;
	int32_t *qsort_data;
};

static struct zub_option options[] = {
	{
		.name		= "cpuload",
		.lname		= "CPU load",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct cpu_options, cpuload),
		.help		= "Use this percentage of CPU",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "cpumode",
		.lname		= "cpumode",
		.type		= ZUB_OPT_STR,
		.off1		= offsetof(struct cpu_options, cpumode),
		.help		= "Stress mode",
		.def		= "noop",
		.posval		= {
			{ .ival = "noop", .oval = ZUB_CPU_NOOP, .help = "NOOP instructions" },
			{ .ival = "qsort", .oval = ZUB_CPU_QSORT, .help = "QSORT computation" },
		},
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "cpuchunks",
		.lname		= "CPU chunk",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct cpu_options, cpucycle),
		.help		= "Length of the CPU burn cycles (usecs)",
		.def		= "50000",
		.parent		= "cpuload",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= "exit_on_io_done",
		.lname		= "Exit when IO threads are done",
		.type		= ZUB_OPT_BOOL,
		.off1		= offsetof(struct cpu_options, exit_io_done),
		.help		= "Exit when IO threads finish",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_INVALID,
	},
	{
		.name		= nullptr,
	},
};

/* The multiply-with-carry generator, from its published start values. */
struct mwc {
	uint32_t w;
	uint32_t z;
};

static uint32_t cpuio_mwc_next(struct mwc *m)
{
	m->z = 36969 * (m->z & 0xffff) + (m->z >> 16);
	m->w = 18000 * (m->w & 0xffff) + (m->w >> 16);
	return (m->z << 16) + m->w;
}

static int cpuio_cmp_int_asc(const void *a, const void *b)
{
	const int32_t x = *(const int32_t *) a, y = *(const int32_t *) b;

	return (x > y) - (x < y);
}

static int cpuio_cmp_int_desc(const void *a, const void *b)
{
	return cpuio_cmp_int_asc(b, a);
}

static int cpuio_cmp_byte(const void *a, const void *b)
{
	return *(const signed char *) a - *(const signed char *) b;
}

/* The idle time that makes cycle microseconds of burn cpuload percent of the period. */
static uint32_t cpuio_thinktime(uint64_t cycle, unsigned int cpuload)
{
	const uint64_t idle = cycle * (100 - cpuload) / cpuload;

	return idle > UINT32_MAX ? UINT32_MAX : (uint32_t) idle;
}

static int zub_cpuio_init(struct thread_data *td)
{
	struct cpu_options *co = (struct cpu_options *) td->eo;
	struct thread_options *o = &td->o;
	int old_state, ret = 0;

	if (!co->cpuload) {
		zub_job_error(td, EINVAL, "cpuio", "cpu thread needs rate (cpuload=)", "cpu",
			      __LINE__);
		return 1;
	}
	if (co->cpuload > 100)
		co->cpuload = 100;

	/* filling the sorting data takes a while: the job is not running yet */
	old_state = td_bump_runstate(td, TD_SETTING_UP);

	o->thinktime_blocks = 1;
	o->thinktime_blocks_type = THINKTIME_BLOCKS_TYPE_COMPLETE;
	o->thinktime_spin = 0;
	o->thinktime = cpuio_thinktime(co->cpucycle, co->cpuload);
	o->nr_files = o->open_files = 1;

	switch ((enum stress_mode) co->cpumode) {
	case ZUB_CPU_NOOP:
		log_info("%s (noop): ioengine=%s, cpuload=%u, cpucycle=%u\n", o->name,
			 td->io_ops->name, co->cpuload, co->cpucycle);
		break;
	case ZUB_CPU_QSORT: {
		struct mwc m = { 521288629, 362436069 };

		co->qsort_data = (int32_t *) calloc(ZUB_QSORT_NR, sizeof(int32_t));
		if (!co->qsort_data) {
			zub_job_error(td, ENOMEM, "qsort_init", nullptr, "cpu", __LINE__);
			ret = 1;
			break;
		}
		for (size_t i = 0; i < ZUB_QSORT_NR; i++)
			co->qsort_data[i] = (int32_t) cpuio_mwc_next(&m);
		log_info("%s (qsort): ioengine=%s, cpuload=%u, cpucycle=%u\n", o->name,
			 td->io_ops->name, co->cpuload, co->cpucycle);
		break;
	}
	default: {
		char msg[64];

		if (snprintf(msg, sizeof(msg), "bad cpu engine mode: %d", (int) co->cpumode) < 0)
			snprintf(msg, sizeof(msg), "(?)");
		zub_job_error(td, EINVAL, "zub_cpuio_init", msg, "cpu", __LINE__);
		ret = 1;
		break;
	}
	}

	td_restore_runstate(td, old_state);
	return ret;
}

/* Four sorts of one fixed data set; their measured time becomes the next burn's length. */
static void cpuio_qsort_burn(struct thread_data *td, struct cpu_options *co)
{
	struct timespec start, end;

	clock_gettime(CLOCK_MONOTONIC, &start);
	qsort(co->qsort_data, ZUB_QSORT_NR, sizeof(int32_t), cpuio_cmp_int_asc);
	qsort(co->qsort_data, ZUB_QSORT_NR, sizeof(int32_t), cpuio_cmp_int_desc);
	qsort(co->qsort_data, ZUB_QSORT_NR * sizeof(int32_t), 1, cpuio_cmp_byte);
	qsort(co->qsort_data, ZUB_QSORT_NR, sizeof(int32_t), cpuio_cmp_int_desc);
	clock_gettime(CLOCK_MONOTONIC, &end);

	const uint64_t used = utime_since(&start, &end);

	co->cpucycle = used > UINT32_MAX ? UINT32_MAX : (unsigned int) used;
	td->o.thinktime = cpuio_thinktime(co->cpucycle, co->cpuload);
}

static enum zub_q_status zub_cpuio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct cpu_options *co = (struct cpu_options *) td->eo;

	zub_ro_check(td, io_u);
	/* -1 means the run has no I/O job at all: then only the job's own limits stop it */
	if (co->exit_io_done && !zub_running_or_pending_io_threads()) {
		td->done = 1;
		return ZUB_Q_BUSY;
	}

	if (co->cpumode == ZUB_CPU_QSORT)
		cpuio_qsort_burn(td, co);
	else
		usec_spin(co->cpucycle);
	return ZUB_Q_COMPLETED;
}

static void zub_cpuio_cleanup(struct thread_data *td)
{
	struct cpu_options *co = (struct cpu_options *) td->eo;

	if (co) {
		free(co->qsort_data);
		co->qsort_data = nullptr;
	}
}

/* Nothing to open: the job's one file is only a name. */
static int zub_cpuio_open(struct thread_data *, struct zub_file *)
{
	return 0;
}

static struct ioengine_ops ioengine = {
	.name			= "cpuio",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_NOIO,
	.init			= zub_cpuio_init,
	.queue			= zub_cpuio_queue,
	.cleanup		= zub_cpuio_cleanup,
	.open_file		= zub_cpuio_open,
	.option_struct_size	= sizeof(struct cpu_options),
	.options		= options,
};

void zub_cpuio_register(void)
{
	register_ioengine(&ioengine);
}

void zub_cpuio_unregister(void)
{
	unregister_ioengine(&ioengine);
}
