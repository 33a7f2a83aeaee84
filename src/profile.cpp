/*
 * The profile registry: profiles add their options to the job option table
 * and their names to the choices of the "profile" option, and create their
 * jobs from option texts when the run starts.
 */
#include "profile.h"

#include <cstring>
#include "init.h"
#include "job.h"
#include "log.h"
#include "options.h"
#include "parse.h"
#include "zub.h"

/* Written only before the entry point runs and at exit. */
static FLIST_HEAD(profile_list);
static bool builtins_registered;

static struct profile_ops *find_profile(const char *name)
{
	struct flist_head *entry;

	if (!name)
		return nullptr;
	flist_for_each(entry, &profile_list) {
		struct profile_ops *ops = flist_entry(entry, struct profile_ops, list);

		if (!strcmp(ops->name, name))
			return ops;
	}
	return nullptr;
}

int register_profile(struct profile_ops *ops)
{
	dprint(FD_PROFILE, "register profile '%s'\n", ops->name);

	for (struct zub_option *o = ops->options; o && o->name; o++) {
		o->prof_name = ops->name;
		o->prof_opts = ops->opt_data;
		if (add_option(o)) {
			invalidate_profile_options(ops->name);
			return 1;
		}
	}
	flist_add_tail(&ops->list, &profile_list);
	add_opt_posval("profile", ops->name, ops->desc);
	return 0;
}

void unregister_profile(struct profile_ops *ops)
{
	dprint(FD_PROFILE, "unregister profile '%s'\n", ops->name);
	/* a profile that never made it onto the list is not on it */
	if (ops->list.next)
		flist_del_init(&ops->list);
	invalidate_profile_options(ops->name);
	del_opt_posval("profile", ops->name);
}

int load_profile(const char *name)
{
	struct profile_ops *ops;

	dprint(FD_PROFILE, "loading profile '%s'\n", name);
	ops = find_profile(name);
	if (!ops) {
		log_err("zub: profile '%s' not found\n", name);
		return 1;
	}
	if (ops->prep_cmd && ops->prep_cmd()) {
		log_err("zub: profile %s prep failed\n", name);
		return 1;
	}
	/* --showcmd: the jobs as the options that make them */
	if (dump_cmdline) {
		log_info("zub ");
		for (const char **text = ops->cmdline; *text; text++)
			log_info("--%s ", *text);
		log_info("\n");
	}
	return add_job_opts(ops->cmdline, ZUB_CLIENT_TYPE_CLI);
}

void profile_add_hooks(struct thread_data *td)
{
	struct profile_ops *ops = find_profile(exec_profile);

	if (!ops || !ops->io_ops)
		return;
	td->prof_io_ops = ops->io_ops;
	td->flags |= TD_F_PROFILE_OPS;
}

int profile_td_init(struct thread_data *td)
{
	if ((td->flags & TD_F_PROFILE_OPS) && td->prof_io_ops->td_init)
		return td->prof_io_ops->td_init(td);
	return 0;
}

void profile_td_exit(struct thread_data *td)
{
	if ((td->flags & TD_F_PROFILE_OPS) && td->prof_io_ops->td_exit)
		td->prof_io_ops->td_exit(td);
}

/* One start-up hook for all profiles, in the order users see them. */
__attribute__((constructor)) static void profiles_startup(void)
{
	if (builtins_registered)
		return;
	if (tiobench_register())
		log_err("zub: failed to register profile 'tiobench'\n");
	if (act_register())
		log_err("zub: failed to register profile 'act'\n");
	builtins_registered = true;
}

__attribute__((destructor)) static void profiles_exit(void)
{
	if (!builtins_registered)
		return;
	act_unregister();
	tiobench_unregister();
	builtins_registered = false;
}
