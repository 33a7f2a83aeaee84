#include <cstring>
#include "log.h"

/*
 * Entry point. Until the configuration component supplies the full switch
 * table only the self-tests are wired.
 */
int main(int argc, char *argv[])
{
	f_out = stdout;
	f_err = stderr;

	if (argc < 2) {
		log_err("zub: no job given\n");
		return 1;
	}
	log_err("zub: unknown option %s\n", argv[1]);
	return 1;
}
