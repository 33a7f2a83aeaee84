#include "unbuilt.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include "log.h"
#include "zub.h"

int unbuilt_refuse(const char *fmt, ...)
{
	char what[256];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(what, sizeof(what), fmt, ap);
	va_end(ap);
	log_err("zub: %s is not available\n", what);
	return EINVAL;
}

/*
 * Options that ask for a component not built yet. Each is parsed and checked
 * like any other, so job files written for the whole program stay valid;
 * only a run that would need the component is refused. The work that builds
 * a component removes its row.
 */
static const struct unbuilt_option {
	bool (*asks)(const struct thread_options *o);
	const char *what;
} unbuilt_options[] = {
	/* UNBUILT(zones): no zone table, so write pointers and zone limits are not kept */
	{ [](const struct thread_options *o) { return o->zone_mode == ZONE_MODE_ZBD; },
	  "zoned block device mode (zonemode=zbd)" },
	/* UNBUILT(placement): no placement ID is chosen for any write */
	{ [](const struct thread_options *o) { return o->dp_type != ZUB_DP_NONE; },
	  "data placement (dataplacement, fdp)" },
	/* UNBUILT(pcrandom): the preconditioning order hands out no offset */
	{ [](const struct thread_options *o) { return o->pcrandom != 0; },
	  "flash preconditioning order (pcrandom)" },
};

int unbuilt_job_options(const struct thread_data *td)
{
	const char *job = td->o.name ? td->o.name : "";
	int refused = 0;

	for (const auto &u : unbuilt_options) {
		if (u.asks(&td->o)) {
			unbuilt_refuse("%s: %s", job, u.what);
			refused = 1;
		}
	}
	return refused;
}
