#include "server.h"

/* No client connection exists yet, so the text is always printed locally. */
ssize_t zub_server_text_output(int, const char *, size_t)
{
	return -1;
}
