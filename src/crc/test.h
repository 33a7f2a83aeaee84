#ifndef ZUB_CRC_TEST_H
#define ZUB_CRC_TEST_H

/* Speed self-tests; each returns the program's exit status. */
int zub_crctest(const char *list);
int zub_memcpy_test(const char *list);

#endif
