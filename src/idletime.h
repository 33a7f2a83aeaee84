#ifndef ZUB_IDLETIME_H
#define ZUB_IDLETIME_H
/* Idle-CPU profiling around a run (--idle-prof). */
void zub_idle_prof_init(void);
void zub_idle_prof_start(void);
void zub_idle_prof_stop(void);
void zub_idle_prof_cleanup(void);
#endif
