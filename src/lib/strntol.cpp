#include "lib/strntol.h"

#include <cstdlib>
#include <cstring>

long strntol(const char *str, size_t sz, char **end, int base)
{
	/* Longest text that can still be a long: sign, prefix and digits. */
	char buf[24];
	const char *beg = str;
	char *parsed;
	long ret;

	while (sz && *beg == ' ') {
		beg++;
		sz--;
	}

	if (!sz || sz >= sizeof(buf)) {
		if (end)
			*end = const_cast<char *>(str);
		return 0;
	}

	memcpy(buf, beg, sz);
	buf[sz] = '\0';
	ret = strtol(buf, &parsed, base);
	if (end) {
		if (parsed == buf)
			*end = const_cast<char *>(str);
		else
			*end = const_cast<char *>(beg) + (parsed - buf);
	}
	return ret;
}
