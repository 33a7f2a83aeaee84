#include "server.h"

#include <netinet/in.h>

char client_sockaddr_str[INET6_ADDRSTRLEN];

/* No client connection exists yet, so the text is always printed locally. */
ssize_t zub_server_text_output(int, const char *, size_t)
{
	return -1;
}

void zub_server_send_add_job(struct thread_data *) {}
