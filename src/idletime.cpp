#include "idletime.h"

/* UNBUILT(idle prof): no profiling thread exists; --idle-prof is refused where it is parsed. */
void zub_idle_prof_init(void) {}
void zub_idle_prof_start(void) {}
void zub_idle_prof_stop(void) {}
void zub_idle_prof_cleanup(void) {}
