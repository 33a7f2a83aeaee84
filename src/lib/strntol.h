#ifndef ZUB_STRNTOL_H
#define ZUB_STRNTOL_H

#include <cstddef>

/*
 * strtol() over at most sz characters of str, which need not be terminated.
 * Leading spaces are skipped; more than 23 characters after them are not a
 * number. *end (when given) points into str after the parsed text, or at str
 * when nothing was parsed.
 */
long strntol(const char *str, size_t sz, char **end, int base);

#endif
