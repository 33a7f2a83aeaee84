/*
 * Appends bytes to a heap buffer that grows on demand, starting from the empty state
 * buf_output_init sets. A failed growth leaves the existing contents and sizes as they were.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "lib/output_buffer.h"

void buf_output_init(struct buf_output *out)
{
	out->buf = nullptr;
	out->buflen = 0;
	out->max_buflen = 0;
}

size_t buf_output_add(struct buf_output *out, const char *data, size_t len)
{
	// Comparing len with the free room avoids an overflow in buflen + len.
	if (out->max_buflen - out->buflen < len) {
		size_t need = len - (out->max_buflen - out->buflen);
		size_t grow = need > 1024 ? need : 1024;
		char *nbuf;

		if (grow > SIZE_MAX - out->max_buflen)
			return 0;
		nbuf = static_cast<char *>(realloc(out->buf, out->max_buflen + grow));
		if (!nbuf)
			return 0;
		/* Whatever the copy below leaves untouched reads as zero. */
		memset(nbuf + out->buflen + len, 0, out->max_buflen + grow - out->buflen - len);
		out->buf = nbuf;
		out->max_buflen += grow;
	}
	if (len)
		memcpy(out->buf + out->buflen, data, len);
	out->buflen += len;
	return len;
}

void buf_output_free(struct buf_output *out)
{
	free(out->buf);
	// Resetting drops the freed pointer, so the buffer can be filled again.
	buf_output_init(out);
}
