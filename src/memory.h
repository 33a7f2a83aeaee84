#ifndef ZUB_MEMORY_H
#define ZUB_MEMORY_H

/*
 * A job's I/O memory: the one block its units' buffers are carved from, in
 * the kind "mem" asks for, and the block "lockmem" keeps in RAM.
 */
struct thread_data;

/* 0, or non-zero with the job error set and orig_buffer null. */
int allocate_io_mem(struct thread_data *td);
void free_io_mem(struct thread_data *td);

/* 0, or 1 when the block could not be had or locked (reported on stderr). */
int zub_pin_memory(struct thread_data *td);
void zub_unpin_memory(struct thread_data *td);

#endif
