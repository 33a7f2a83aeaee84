#include <cerrno>
#include "crc/crc32c.h"
#include "log.h"
#include "verify.h"

void populate_verify_io_u(struct thread_data *, struct io_u *) {}

int verify_io_u(struct thread_data *, struct io_u **)
{
	return 0;
}

int verify_io_u_async(struct thread_data *, struct io_u **)
{
	return 0;
}

void fill_verify_pattern(struct thread_data *td, void *p, unsigned int len, struct io_u *,
			 uint64_t, int)
{
	cpy_pattern(td->o.verify_pattern, td->o.verify_pattern_bytes, (char *)p, len);
}

void zub_verify_init(struct thread_data *) {}

int verify_async_init(struct thread_data *)
{
	return 0;
}

void verify_async_exit(struct thread_data *) {}

/* A state file cannot be read yet: refusing beats a run that silently verifies less. */
int verify_load_state(struct thread_data *, const char *)
{
	log_err("zub: loading saved verify state is not available\n");
	return EINVAL;
}

int verify_assign_state(struct thread_data *, void *)
{
	return EINVAL;
}

void verify_save_state(int) {}
void verify_free_state(struct thread_data *) {}

bool verify_state_should_stop(struct thread_data *, uint64_t)
{
	return false;
}

/* Nothing collects a job's state yet, so a trigger has none to hand out. */
struct all_io_list *get_all_io_list(int, size_t *sz)
{
	*sz = 0;
	return nullptr;
}

void __verify_save_state(struct all_io_list *, const char *) {}

int verify_state_hdr(const struct verify_state_hdr *hdr, const struct thread_io_list *s)
{
	if (hdr->version != VSTATE_HDR_VERSION || hdr->size < sizeof(*s))
		return 1;
	return (uint32_t)hdr->crc != zub_crc32c(s, hdr->size);
}
