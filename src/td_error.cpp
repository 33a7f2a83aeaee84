/*
 * Builds the message once in a local buffer as large as verror, then copies code and text into the
 * job and, if it has no error yet, its parent.
 */
#include "td_error.h"

#include <cstdio>
#include <cstring>
#include "zub.h"

static void set_error(struct thread_data *td, int err, const char *text)
{
	td->error = err;
	snprintf(td->verror, sizeof(td->verror), "%s", text);
}

void __td_verror(struct thread_data *td, int err, const char *msg, const char *func,
		 const char *file, int line)
{
	char text[sizeof(td->verror)];

	if (td->error)
		return;
	snprintf(text, sizeof(text), "file:%s:%d, func=%s, error=%s", file, line, func,
		 msg ? msg : strerror(err));
	set_error(td, err, text);
	if (td->parent && !td->parent->error)
		set_error(td->parent, err, text);
}
