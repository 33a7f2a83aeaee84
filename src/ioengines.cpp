#include "ioengines.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include "file.h"
#include "log.h"
#include "parse.h"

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

/* The order users see in --enghelp is the order of these calls. */
void zub_register_builtin_engines(void)
{
	if (builtins_registered)
		return;
	zub_syncio_register();
	zub_null_register();
	builtins_registered = true;
}

void zub_unregister_builtin_engines(void)
{
	if (!builtins_registered)
		return;
	zub_null_unregister();
	zub_syncio_unregister();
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
	if (ops->flags & ZUB_SYNCIO)
		return true;
	if ((ops->flags & ZUB_NO_OFFLOAD) && td->o.io_submit_mode == 1) {
		log_err("%s: can't be used with offloaded submit. Use a sync engine\n", ops->name);
		return false;
	}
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

/* Placeholders until the dispatch layer lands. */
int td_io_init(struct thread_data *) { return 0; }
int td_io_prep(struct thread_data *, struct io_u *) { return 0; }
enum zub_q_status td_io_queue(struct thread_data *, struct io_u *) { return ZUB_Q_COMPLETED; }
void td_io_commit(struct thread_data *) {}
int td_io_getevents(struct thread_data *, unsigned int, unsigned int, const struct timespec *)
{
	return 0;
}
int td_io_open_file(struct thread_data *, struct zub_file *) { return 1; }
int td_io_close_file(struct thread_data *, struct zub_file *) { return 0; }
int td_io_unlink_file(struct thread_data *, struct zub_file *) { return 0; }
int td_io_get_file_size(struct thread_data *, struct zub_file *) { return 1; }
