#include "idletime.h"

/* No idle profiling threads exist yet; a run without --idle-prof needs none. */
void zub_idle_prof_init(void) {}
void zub_idle_prof_start(void) {}
void zub_idle_prof_stop(void) {}
void zub_idle_prof_cleanup(void) {}
