#ifndef ZUB_ETA_H
#define ZUB_ETA_H

#include <cstddef>
#include <cstdint>

struct thread_data;

/* Progress snapshot of all jobs; also sent over the wire, so fixed-width fields only. */
struct jobs_eta {
	uint32_t nr_running;
	uint32_t nr_ramp;
	uint32_t nr_pending;
	uint32_t nr_setting_up;

	uint64_t m_rate[3], t_rate[3];
	uint64_t rate[3];
	uint32_t m_iops[3], t_iops[3];
	uint32_t iops[3];
	uint32_t pad;
	uint64_t elapsed_sec;
	uint64_t eta_sec;
	uint32_t is_pow2;
	uint32_t unit_base;
	uint32_t sig_figs;

	uint32_t files_open;
	uint32_t nr_threads;
	uint32_t pad2;

	char run_str[];
};
static_assert(sizeof(struct jobs_eta) == 168, "fixed part of the progress record");
static_assert(offsetof(struct jobs_eta, elapsed_sec) == 128, "progress record layout");

/* Same fields without padding, for the network form. */
struct __attribute__((packed)) jobs_eta_packed {
	uint32_t nr_running;
	uint32_t nr_ramp;
	uint32_t nr_pending;
	uint32_t nr_setting_up;
	uint64_t m_rate[3], t_rate[3];
	uint64_t rate[3];
	uint32_t m_iops[3], t_iops[3];
	uint32_t iops[3];
	uint32_t pad;
	uint64_t elapsed_sec;
	uint64_t eta_sec;
	uint32_t is_pow2;
	uint32_t unit_base;
	uint32_t sig_figs;
	uint32_t files_open;
	uint32_t nr_threads;
	uint32_t pad2;
	char run_str[];
};
/* the record has no implicit padding, so both forms lay their fields out alike */
static_assert(sizeof(struct jobs_eta_packed) == sizeof(struct jobs_eta), "packed twin");

/* Jobs tracked in the run-state string. */
#define ZUB_ETA_MAX_JOBS	4096
/* Room allocated for a record of n jobs. */
#define ZUB_ETA_ALLOC_SIZE(n)	(176 + 5 * (size_t)(n))

/* Job ETA when a job shows no progress. */
#define ZUB_ETA_UNKNOWN		(~0ULL)

/* Fills je; true when there is something to display. */
bool calc_thread_status(struct jobs_eta *je, int force);
/* A new filled record (caller frees) and its used size, or null. */
struct jobs_eta *get_jobs_eta(bool force, size_t *size);
void display_thread_status(struct jobs_eta *je);
/* str needs room for 32 characters. */
void eta_to_str(char *str, uint64_t eta_sec);
bool eta_time_within_slack(unsigned int t);
/* Whether a progress line is shown at all (a terminal, or --eta=always). */
bool eta_line_wanted(void);
/* Estimated seconds left of one job. */
uint64_t thread_eta(struct thread_data *td);
/* Run-length codes src ("PPR" -> "P(2),R(1)") into dst of at least 5 * strlen(src) + 1 bytes. */
void eta_run_length(char *dst, const char *src);

#endif
