#ifndef ZUB_UNBUILT_H
#define ZUB_UNBUILT_H

/*
 * Components that are not built yet. Every stub of one is marked with the
 * tag UNBUILT(<component>) in its comment, so the work that builds a
 * component finds each of its stubs with one search:
 *
 *	grep -rn 'UNBUILT(verify)' src		(or just UNBUILT for all of them)
 *
 * A stub either does nothing, where doing nothing is what a run would do
 * anyway (no zone table, no watched disk, no client to send to), or refuses
 * the option or switch that asks for the component with unbuilt_refuse():
 * a run never reports success for work it did not do.
 */
struct thread_data;

/* Logs "zub: <what> is not available" (what: a printf format); answers EINVAL. */
int unbuilt_refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * Refuses each option of job td that asks for a component not built yet;
 * non-zero when any was refused. The runner asks before any file is set up.
 */
int unbuilt_job_options(const struct thread_data *td);

#endif
