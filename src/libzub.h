#ifndef ZUB_LIBZUB_H
#define ZUB_LIBZUB_H

/* What the whole process needs before the first job exists and after the last. */

extern unsigned long page_size;
extern unsigned long page_mask;

/* 0, or 1 when the process cannot go on (message logged). */
int initialize_zub(char *envp[]);
void deinitialize_zub(void);

#endif
