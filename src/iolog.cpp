#include "iolog.h"

/* Placeholder until the per-sample logs land: no log is created. */
void setup_log(struct io_log **log, struct log_params *, const char *)
{
	*log = nullptr;
}

/* No I/O log is written or replayed yet, and no written piece is remembered. */
bool init_iolog(struct thread_data *)
{
	return true;
}

void write_iolog_close(struct thread_data *) {}
void flush_log(struct io_log *, bool) {}
void free_log(struct io_log *) {}
void td_writeout_logs(struct thread_data *, bool) {}
int iolog_compress_init(struct thread_data *, struct sk_out *) { return 0; }
void iolog_compress_exit(struct thread_data *) {}
void log_io_piece(struct thread_data *, struct io_u *) {}
void unlog_io_piece(struct thread_data *, struct io_u *) {}
void trim_io_piece(const struct io_u *) {}
void prune_io_piece_log(struct thread_data *) {}

unsigned int calc_log_samples(void)
{
	return 0;
}

void zub_writeout_logs(bool) {}
