#ifndef ZUB_ZUB_H
#define ZUB_ZUB_H

/*
 * The job record. Only the fields that components built so far need are
 * present; the job configuration component gives the record its full form.
 */
#include <cstdint>
#include <ctime>

struct thread_data {
	volatile int terminate;
	struct timespec epoch;
	uint64_t alternate_epoch;
	uint64_t job_start;
};

/* Shared-memory segments of job records in use. */
extern unsigned int nr_segments;

#endif
