#include "stat.h"

/* No progress line is drawn yet, so there is no job character to set. */
void print_status_init(int)
{
}

void print_thread_status(void)
{
}
