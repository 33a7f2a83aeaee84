#include <cerrno>
#include <cstdlib>
#include "crc/crc32c.h"
#include "log.h"
#include "smalloc.h"
#include "unbuilt.h"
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

/* UNBUILT(verify): no state file is read; refusing beats a run that silently verifies less. */
int verify_load_state(struct thread_data *, const char *)
{
	return unbuilt_refuse("loading saved verify state");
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

/* UNBUILT(verify): nothing collects a job's state, so a trigger has none to hand out. */
struct all_io_list *get_all_io_list(int, size_t *sz)
{
	*sz = 0;
	return nullptr;
}

/* UNBUILT(verify): no state file is written, from a local list or a server's. */
void __verify_save_state(struct all_io_list *, const char *) {}

int verify_state_hdr(const struct verify_state_hdr *hdr, const struct thread_io_list *s)
{
	if (hdr->version != VSTATE_HDR_VERSION || hdr->size < sizeof(*s))
		return 1;
	return (uint32_t)hdr->crc != zub_crc32c(s, hdr->size);
}

/*
 * The in-flight write table: the sequence numbers of the writes a job has in
 * flight, so that a saved verify state never claims a write that may not
 * have reached the medium.
 */
int init_inflight(struct thread_data *td)
{
	if (td->o.verify == VERIFY_NONE || !td->o.verify_state_save)
		return 0;
	td->inflight_numberio = (uint64_t *) smalloc(td->o.iodepth * sizeof(uint64_t));
	if (!td->inflight_numberio) {
		log_err("zub: failed to alloc inflight write data\n");
		return 1;
	}
	for (unsigned int i = 0; i < td->o.iodepth; i++)
		td->inflight_numberio[i] = ~0ULL;
	return 0;
}

void free_inflight(struct thread_data *td)
{
	if (td->inflight_numberio) {
		sfree(td->inflight_numberio);
		td->inflight_numberio = nullptr;
	}
}

void log_inflight(struct thread_data *td, struct io_u *io_u)
{
	unsigned int i, idx;

	if (!td->inflight_numberio || io_u->ddir != DDIR_WRITE)
		return;
	if (io_u->inflight_idx != -1) {
		log_err("inflight_idx already set: inflight_idx=%d\n", io_u->inflight_idx);
		abort();
	}
	if (io_u->numberio != td->inflight_issued) {
		log_err("inflight_issued does not match: numberio=%lu, inflight_issued=%lu\n",
			(unsigned long) io_u->numberio, (unsigned long) td->inflight_issued);
		abort();
	}
	for (i = 0; i < td->o.iodepth; i++) {
		idx = (td->next_inflight_numberio_idx + i) % td->o.iodepth;
		if (td->inflight_numberio[idx] == ~0ULL)
			break;
	}
	if (i == td->o.iodepth) {
		log_err("failed to allocate inflight slot: next_inflight_numberio_idx=%u\n",
			td->next_inflight_numberio_idx);
		abort();
	}
	td->inflight_numberio[idx] = io_u->numberio;
	td->next_inflight_numberio_idx = (idx + 1) % td->o.iodepth;
	io_u->inflight_idx = (int) idx;
	td->inflight_issued = io_u->numberio + 1;
	dprint(FD_VERIFY, "log_inflight: numberio=%lu, inflight_idx=%d\n",
	       (unsigned long) io_u->numberio, io_u->inflight_idx);
}

void invalidate_inflight(struct thread_data *td, struct io_u *io_u)
{
	uint64_t *slot;

	if (!td->inflight_numberio || io_u->ddir != DDIR_WRITE || io_u->inflight_idx == -1)
		return;
	dprint(FD_VERIFY, "invalidate_inflight: numberio=%lu, inflight_idx=%d\n",
	       (unsigned long) io_u->numberio, io_u->inflight_idx);
	slot = &td->inflight_numberio[io_u->inflight_idx];
	if (*slot == ~0ULL) {
		log_err("inflight entry already invalid: numberio=%lu, inflight_idx=%d\n",
			(unsigned long) io_u->numberio, io_u->inflight_idx);
		abort();
	}
	if (*slot != io_u->numberio) {
		log_err("inflight entry numberio does not match: expected numberio=%lu, "
			"observed numberio=%lu, inflight_idx=%d\n",
			(unsigned long) io_u->numberio, (unsigned long) *slot, io_u->inflight_idx);
		abort();
	}
	*slot = ~0ULL;
	io_u->inflight_idx = -1;
}

void clear_inflight(struct thread_data *td)
{
	if (!td->inflight_numberio)
		return;
	for (unsigned int i = 0; i < td->o.iodepth; i++)
		td->inflight_numberio[i] = ~0ULL;
	td->next_inflight_numberio_idx = 0;
	td->inflight_issued = td->io_issues[DDIR_WRITE];
}
