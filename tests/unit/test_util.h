#ifndef ZUB_TEST_UTIL_H
#define ZUB_TEST_UTIL_H

#include <cstdio>
#include <string>

/* Everything written to a capture stream so far. */
static inline std::string stream_contents(FILE *f)
{
	std::string s;
	char buf[4096];
	size_t n;

	fflush(f);
	rewind(f);
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	return s;
}

#endif
