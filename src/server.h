#ifndef ZUB_SERVER_H
#define ZUB_SERVER_H

#include <cstddef>
#include <sys/types.h>

/*
 * Offers one block of text at a ZUB_LOG_* level to the client connection of
 * this server back end. Returns -1 when the text was not sent and must be
 * printed locally; any other value is the caller's result.
 */
ssize_t zub_server_text_output(int level, const char *buf, size_t len);

#endif
