/*
 * A tiny engine for the registry tests, built as a shared object in several
 * forms: exported under the library's own name, as "ioengine", through
 * "get_ioengine", and with a version the loader must refuse.
 */
#include <cstddef>
#include "ioengines.h"
#include "parse.h"

struct so_engine_options {
	void *pad;
	unsigned int depth;
};

static struct zub_option so_engine_opts[] = {
	{
		.name = "so_depth",
		.lname = "Shared-object engine depth",
		.type = ZUB_OPT_INT,
		.off1 = offsetof(struct so_engine_options, depth),
		.help = "Depth of the shared-object test engine",
		.def = "7",
		.category = ZUB_OPT_C_ENGINE,
		.group = ZUB_OPT_G_INVALID,
	},
	{},
};

static enum zub_q_status so_engine_queue(struct thread_data *, struct io_u *)
{
	return ZUB_Q_COMPLETED;
}

/* The record's symbol: the library's name (1), "ioengine" (2, 4), none (3). */
#if ZUB_SO_FORM == 1
#define SO_RECORD zub_so_engine
#elif ZUB_SO_FORM == 3
#define SO_RECORD so_engine
#else
#define SO_RECORD ioengine
#endif

#if ZUB_SO_FORM == 3
static struct ioengine_ops SO_RECORD = {
#else
extern "C" struct ioengine_ops SO_RECORD;
struct ioengine_ops SO_RECORD = {
#endif
	.name			= "so_engine",
#if ZUB_SO_FORM == 4
	.version		= 38,
#else
	.version		= ZUB_IOOPS_VERSION,
#endif
	.flags			= ZUB_SYNCIO,
	.queue			= so_engine_queue,
	.option_struct_size	= sizeof(struct so_engine_options),
	.options		= so_engine_opts,
};

#if ZUB_SO_FORM == 3
extern "C" void get_ioengine(struct ioengine_ops **ops)
{
	*ops = &so_engine;
}
#endif
