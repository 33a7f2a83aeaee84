#ifndef ZUB_IO_U_QUEUE_H
#define ZUB_IO_U_QUEUE_H

/*
 * A job's unit containers: a bounded stack (the free list and the list of
 * all units) and a power-of-two ring (units waiting to be issued again).
 * Neither has a lock: the job's io_u_lock guards them whenever other
 * threads hand units back.
 */
#include <cstdint>
#include "compiler.h"

struct io_u;

struct io_u_queue {
	struct io_u **io_us;
	uint32_t nr;
	uint32_t max;
};

struct io_u_ring {
	uint32_t head;
	uint32_t tail;
	uint32_t max;
	struct io_u **ring;
};

/*
 * nr zeroed slots, from the shared pool when units of this queue are seen
 * by other jobs' threads; false when the allocation fails.
 */
bool io_u_qinit(struct io_u_queue *q, uint32_t nr, bool shared);
/* shared must match the io_u_qinit call. */
void io_u_qexit(struct io_u_queue *q, bool shared);

/* Capacity is the smallest power of two above nr, so nr units always fit. */
bool io_u_rinit(struct io_u_ring *ring, uint32_t nr);
void io_u_rexit(struct io_u_ring *ring);

static inline bool io_u_qempty(const struct io_u_queue *q)
{
	return !q->nr;
}

static inline void io_u_qpush(struct io_u_queue *q, struct io_u *io_u)
{
	/* A job never owns more units than its queues hold. */
	zub_assert(q->nr < q->max);
	q->io_us[q->nr++] = io_u;
}

static inline struct io_u *io_u_qpop(struct io_u_queue *q)
{
	struct io_u *io_u;

	if (!q->nr)
		return nullptr;
	io_u = q->io_us[--q->nr];
	q->io_us[q->nr] = nullptr;
	return io_u;
}

static inline bool io_u_rempty(const struct io_u_ring *ring)
{
	return ring->head == ring->tail;
}

static inline void io_u_rpush(struct io_u_ring *ring, struct io_u *io_u)
{
	uint32_t next = (ring->head + 1) & (ring->max - 1);

	/* One slot stays free so that a full ring never looks empty. */
	zub_assert(next != ring->tail);
	ring->ring[ring->head] = io_u;
	ring->head = next;
}

static inline struct io_u *io_u_rpop(struct io_u_ring *ring)
{
	struct io_u *io_u;

	if (io_u_rempty(ring))
		return nullptr;
	io_u = ring->ring[ring->tail];
	ring->tail = (ring->tail + 1) & (ring->max - 1);
	return io_u;
}

#endif
