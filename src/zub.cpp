#include <cstring>
#include "crc/test.h"
#include "gettime.h"
#include "log.h"

/*
 * Entry point. Until the configuration component supplies the full switch
 * table only the self-tests are wired.
 */
static const char *switch_arg(const char *arg, const char *name)
{
	while (*arg == '-')
		arg++;
	size_t len = strlen(name);
	if (strncmp(arg, name, len))
		return nullptr;
	if (arg[len] == '\0')
		return "";
	if (arg[len] == '=')
		return arg + len + 1;
	return nullptr;
}

int main(int argc, char *argv[])
{
	const char *val;

	f_out = stdout;
	f_err = stderr;

	if (argc < 2) {
		log_err("zub: no job given\n");
		return 1;
	}
	if ((val = switch_arg(argv[1], "crctest")))
		return zub_crctest(*val ? val : nullptr);
	if ((val = switch_arg(argv[1], "memcpytest")))
		return zub_memcpy_test(*val ? val : nullptr);
	if ((val = switch_arg(argv[1], "cpuclock-test")) && !*val)
		return zub_monotonic_clocktest(1);

	log_err("zub: unknown option %s\n", argv[1]);
	return 1;
}
