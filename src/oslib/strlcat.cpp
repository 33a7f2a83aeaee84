#include "oslib/strlcat.h"

#ifdef ZUB_OWN_STRLCAT
size_t strlcat(char *dst, const char *src, size_t dsize)
{
	/* A dst without a terminator inside dsize counts as dsize long. */
	size_t dlen = strnlen(dst, dsize);
	size_t slen = strlen(src);

	if (dlen == dsize)
		return dsize + slen;

	size_t copy = slen < dsize - dlen - 1 ? slen : dsize - dlen - 1;
	memcpy(dst + dlen, src, copy);
	dst[dlen + copy] = '\0';
	return dlen + slen;
}
#endif
