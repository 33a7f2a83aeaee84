#ifndef ZUB_LIB_OUTPUT_BUFFER_H
#define ZUB_LIB_OUTPUT_BUFFER_H

#include <cstddef>

/*
 * Growable text buffer that a report is built in and then emitted in one
 * write. The text is not zero-terminated when it fills the capacity, so it
 * is always emitted by length.
 */
struct buf_output {
	char *buf;
	size_t buflen;
	size_t max_buflen;
};

void buf_output_init(struct buf_output *out);
/* Returns len, or 0 (nothing added) when the buffer cannot grow. */
size_t buf_output_add(struct buf_output *out, const char *data, size_t len);
void buf_output_free(struct buf_output *out);

#endif
