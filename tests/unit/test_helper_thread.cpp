#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include "helper_thread.h"
#include "smalloc.h"
#include "zub_sem.h"

TEST(HelperThread, StartsAndStopsAtOnce)
{
	ASSERT_EQ(sinit(), 0);
	struct zub_sem *startup = zub_sem_init(ZUB_SEM_LOCKED);
	ASSERT_TRUE(startup);

	EXPECT_TRUE(helper_should_exit());
	ASSERT_EQ(helper_thread_create(startup, nullptr), 0);
	EXPECT_FALSE(helper_should_exit());
	// the start-up raise was taken by the creator: nothing is left for the runner
	EXPECT_TRUE(zub_sem_down_trylock(startup));

	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	const auto t0 = std::chrono::steady_clock::now();
	helper_thread_exit();
	const auto waited = std::chrono::steady_clock::now() - t0;
	// it sleeps up to 250 ms between rounds; the stop must not wait for that
	EXPECT_LT(waited, std::chrono::milliseconds(150));

	helper_thread_destroy();
	EXPECT_TRUE(helper_should_exit());
	// with no helper, requests are dropped rather than written anywhere
	helper_do_stat();
	helper_reset();
	zub_sem_remove(startup);
	scleanup();
}
