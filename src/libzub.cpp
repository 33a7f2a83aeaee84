#include <clocale>
#include <cstring>
#include <unistd.h>
#include "arch/arch.h"
#include "filehash.h"
#include "filelock.h"
#include "gettime.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "options.h"
#include "smalloc.h"

unsigned long page_size;
unsigned long page_mask;

static bool env_has(char *envp[], const char *name)
{
	size_t len = strlen(name);

	if (!envp)
		return getenv(name) != nullptr;
	for (char **e = envp; *e; e++)
		if (!strncmp(*e, name, len) && (*e)[len] == '=')
			return true;
	return false;
}

int initialize_zub(char *envp[])
{
	tsc_reliable = arch_tsc_invariant();

	/* Before the command line: --enghelp and the default engine name them. */
	zub_register_builtin_engines();

	/* A failure is logged; the allocations that need a pool report it again. */
	sinit();

	if (zub_filelock_init()) {
		log_err("zub: failed initializing filelock subsys\n");
		return 1;
	}
	file_hash_init();

	/* Numbers in reports and option values are read and written with a '.' point. */
	if (!env_has(envp, "LC_NUMERIC"))
		setlocale(LC_NUMERIC, "en_US");

	long ps = sysconf(_SC_PAGESIZE);
	if (ps < 0) {
		log_err("Failed to get page size\n");
		return 1;
	}
	page_size = (unsigned long)ps;
	page_mask = page_size - 1;

	zub_keywords_init();
	return 0;
}

void deinitialize_zub(void)
{
	zub_keywords_exit();
	zub_unregister_builtin_engines();
}
