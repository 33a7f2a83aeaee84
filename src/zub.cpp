#include <cstdio>
#include "backend.h"
#include "client.h"
#include "init.h"
#include "libzub.h"
#include "server.h"
#include "zub_time.h"

/*
 * Process-wide pieces first, the thread key before anything that may start
 * a server, the configuration, then the clock choice, which may depend on
 * options, and last the run itself.
 */
int main(int argc, char *argv[], char *envp[])
{
	int ret = 1;

	if (initialize_zub(envp))
		return 1;

	if (zub_server_create_sk_key()) {
		deinitialize_zub();
		return 1;
	}

	if (parse_options(argc, argv))
		goto done;

	setvbuf(stdout, nullptr, _IOLBF, 0);
	zub_time_init();

	if (nr_clients) {
		set_genesis_time();
		if (zub_start_all_clients())
			goto done;
		ret = zub_handle_clients(&zub_client_ops);
	} else {
		ret = zub_backend(nullptr);
	}

done:
	zub_server_destroy_sk_key();
	deinitialize_zub();
	return ret;
}
