#include "helper_thread.h"

/* No helper thread runs yet, so there is nobody to ask. */
void helper_do_stat(void)
{
}

void helper_reset(void)
{
}
