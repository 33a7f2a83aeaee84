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
 * Each of these options is parsed and checked like any other, so job files
 * written for the whole program stay valid; only a run that would need the
 * component is refused. The component that is built removes its lines.
 */
int unbuilt_job_options(const struct thread_data *td)
{
	const struct thread_options *o = &td->o;
	const char *job = o->name ? o->name : "";
	int refused = 0;

	/* UNBUILT(verify): no header is written and no read-back is checked */
	if (o->verify != VERIFY_NONE)
		refused |= unbuilt_refuse("%s: data verification (verify)", job);
	/* UNBUILT(iolog): the I/O a job issues is not recorded, and no log is replayed */
	if (o->write_iolog_file)
		refused |= unbuilt_refuse("%s: writing an I/O log (write_iolog)", job);
	if (o->read_iolog_file)
		refused |= unbuilt_refuse("%s: replaying an I/O log (read_iolog)", job);
	/* UNBUILT(zones): no zone table, so write pointers and zone limits are not kept */
	if (o->zone_mode == ZONE_MODE_ZBD)
		refused |= unbuilt_refuse("%s: zoned block device mode (zonemode=zbd)", job);
	/* UNBUILT(placement): no placement ID is chosen for any write */
	if (o->dp_type != ZUB_DP_NONE)
		refused |= unbuilt_refuse("%s: data placement (dataplacement, fdp)", job);
	/* UNBUILT(pcrandom): the preconditioning order hands out no offset */
	if (o->pcrandom)
		refused |= unbuilt_refuse("%s: flash preconditioning order (pcrandom)", job);
	/* UNBUILT(steady state): no detector ends the job early */
	if (o->ss_dur)
		refused |= unbuilt_refuse("%s: steady-state detection (steadystate_duration)", job);
	/* UNBUILT(disk util): no watched disk, so no scheduler to switch */
	if (o->ioscheduler)
		refused |= unbuilt_refuse("%s: the I/O scheduler switch (ioscheduler)", job);
	return refused ? 1 : 0;
}
