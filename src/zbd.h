#ifndef ZUB_ZBD_H
#define ZUB_ZBD_H

/*
 * The zoned-storage hooks of unit generation. UNBUILT(zones): there is no
 * zone table, so every hook leaves the unit as it is (zonemode=zbd is
 * refused before a job runs).
 */
#include "io_u.h"
#include "zub.h"

/* Answers of zbd_adjust_block. */
enum io_u_action {
	io_u_accept	= 0,
	io_u_eof	= 1,
	io_u_completed	= 2,
};

static inline void setup_zbd_zone_mode(struct thread_data *, struct io_u *) {}

static inline enum zub_ddir zbd_adjust_ddir(struct thread_data *, struct io_u *,
					    enum zub_ddir ddir)
{
	return ddir;
}

static inline enum io_u_action zbd_adjust_block(struct thread_data *, struct io_u *)
{
	return io_u_accept;
}

/* 0: not handled here, the caller trims; io_u_completed: done. */
static inline int zbd_do_io_u_trim(struct thread_data *, struct io_u *)
{
	return 0;
}

#endif
