#ifndef ZUB_STRLCAT_H
#define ZUB_STRLCAT_H

#include <cstddef>
#include <cstring>

/*
 * BSD strlcat: appends src to the string in the dsize-byte buffer dst as far
 * as it fits, terminating it when there is room. Returns the length it tried
 * to create, so a result >= dsize means truncation. Newer C libraries carry
 * their own.
 */
#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)))
size_t strlcat(char *dst, const char *src, size_t dsize);
#define ZUB_OWN_STRLCAT 1
#endif

#endif
