#include "helper_thread.h"

/* No helper thread runs yet, so there is nobody to ask. */
void helper_do_stat(void)
{
}

void helper_reset(void)
{
}

int helper_thread_create(struct zub_sem *, struct sk_out *)
{
	return 0;
}

void helper_thread_exit(void)
{
}

void helper_thread_destroy(void)
{
}
