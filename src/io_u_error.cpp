#include "io_u_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include "compiler.h"

const int __NON_FATAL_ERR[2] = { EIO, EILSEQ };

enum error_type_bit td_error_type(enum zub_ddir ddir, int err)
{
	if (err == EILSEQ)
		return ERROR_TYPE_VERIFY_BIT;
	if (ddir == DDIR_READ)
		return ERROR_TYPE_READ_BIT;
	return ERROR_TYPE_WRITE_BIT;
}

bool td_non_fatal_error(const struct thread_data *td, enum error_type_bit etype, int err)
{
	const int *list;
	uint32_t nr;

	if (etype < 0 || etype >= ERROR_TYPE_CNT)
		return false;
	if (!(td->o.continue_on_error & (1U << etype)))
		return false;

	/*
	 * The default list is used in place rather than stored in the options:
	 * verify and offload threads ask concurrently, and the options' lists
	 * are heap arrays that their owner frees.
	 */
	list = td->o.ignore_error[etype];
	nr = td->o.ignore_error_nr[etype];
	if (!list) {
		list = __NON_FATAL_ERR;
		nr = ZUB_ARRAY_SIZE(__NON_FATAL_ERR);
	}
	for (uint32_t i = 0; i < nr; i++)
		if (list[i] == err)
			return true;
	return false;
}

void update_error_count(struct thread_data *td, int err)
{
	if (!td->total_err_count++)
		td->first_error = err;
}

void zub_job_error(struct thread_data *td, int err, const char *func, const char *msg,
		   const char *src, int line)
{
	char buf[sizeof(td->verror)];

	if (td->error)
		return;
	snprintf(buf, sizeof(buf), "file:%s:%d, func=%s, error=%s", src, line, func,
		 msg ? msg : strerror(err));
	td->error = err;
	memcpy(td->verror, buf, sizeof(buf));
	if (td->parent && td->parent != td && !td->parent->error) {
		td->parent->error = err;
		memcpy(td->parent->verror, buf, sizeof(buf));
	}
}
