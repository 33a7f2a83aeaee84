#include "iolog.h"

/* Placeholder until the per-sample logs land: no log is created. */
void setup_log(struct io_log **log, struct log_params *, const char *)
{
	*log = nullptr;
}
