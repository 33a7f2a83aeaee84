#include "io_u_queue.h"

#include <cstdlib>
#include "smalloc.h"

bool io_u_qinit(struct io_u_queue *q, uint32_t nr, bool shared)
{
	/* One slot at least, so that an empty queue still has an array to free. */
	size_t slots = nr ? nr : 1;

	if (shared)
		q->io_us = static_cast<struct io_u **>(scalloc(slots, sizeof(struct io_u *)));
	else
		q->io_us = static_cast<struct io_u **>(calloc(slots, sizeof(struct io_u *)));
	if (!q->io_us)
		return false;
	q->nr = 0;
	q->max = nr;
	return true;
}

void io_u_qexit(struct io_u_queue *q, bool shared)
{
	if (shared)
		sfree(q->io_us);
	else
		free(q->io_us);
	q->io_us = nullptr;
	q->nr = q->max = 0;
}

bool io_u_rinit(struct io_u_ring *ring, uint32_t nr)
{
	uint32_t max = 1;

	/* No 32-bit power of two lies above 2^31 - 1. */
	if (nr >= 1U << 31)
		return false;
	while (max <= nr)
		max <<= 1;
	ring->ring = static_cast<struct io_u **>(calloc(max, sizeof(struct io_u *)));
	if (!ring->ring)
		return false;
	ring->max = max;
	ring->head = ring->tail = 0;
	return true;
}

void io_u_rexit(struct io_u_ring *ring)
{
	free(ring->ring);
	ring->ring = nullptr;
	ring->head = ring->tail = ring->max = 0;
}
