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

struct thread_data;

/* Text form of the connection's local address on a server back end; empty otherwise. */
extern char client_sockaddr_str[];

/* Announces a job to the client when a server back end adds it. */
void zub_server_send_add_job(struct thread_data *td);

#endif
