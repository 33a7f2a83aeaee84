#include "crc/test.h"
#include "log.h"

/* Placeholder until the checksum component lands. */
int zub_crctest(const char *)
{
	log_err("zub: crctest not available\n");
	return 1;
}

int zub_memcpy_test(const char *)
{
	log_err("zub: memcpytest not available\n");
	return 1;
}
