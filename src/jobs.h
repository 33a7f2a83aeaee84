#ifndef ZUB_JOBS_H
#define ZUB_JOBS_H

/*
 * The job table: every job record of the run, in creation order, in
 * shared-memory segments of JOBS_PER_SEG records, so that job processes and
 * the parent see the same records. The configuration side fills it (init.h);
 * everyone else only walks it.
 */
#include <cstdint>

struct thread_data;

#define JOBS_PER_SEG		8
#define REAL_MAX_SEG		512
#define ZUB_MAX_SEGS		511

struct thread_segment {
	struct thread_data *threads;
	int shm_id;
	int nr_threads;
};

extern struct thread_segment segments[REAL_MAX_SEG];
extern unsigned int nr_segments;
extern unsigned int cur_segment;
/* Job records in use; index i is the job whose thread_number is i + 1. */
extern unsigned int thread_number;
extern unsigned int stat_number;
/* Warned-once bits (ZUB_WARN_*), a word of the first segment; null without one. */
extern volatile uint32_t *zub_warned;
/* True for the first caller of the run that asks with this bit: that one warns. */
bool zub_warn_once(unsigned int bit);

/*
 * The job with index i (0-based, creation order). A macro, so that this
 * header needs no job record: the user of a job has zub.h anyway.
 */
#define tnumber_to_td(i)	(&segments[(i) / JOBS_PER_SEG].threads[(i) % JOBS_PER_SEG])

#define for_each_td(td)							\
	for (unsigned int __td_index = 0; __td_index < thread_number &&	\
	     ((td) = tnumber_to_td(__td_index), true); __td_index++)

#endif
