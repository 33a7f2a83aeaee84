/*
 * Each test starts from a cleared def_thread, gets its jobs through get_new_job with that record
 * as the parent, and afterwards hands them back from the highest slot down.
 */
#ifndef ZUB_TEST_JOB_TABLE_H
#define ZUB_TEST_JOB_TABLE_H

/* Bare job records in the shared job segments, for tests that walk the job table. */
#include <cstring>
#include <gtest/gtest.h>
#include "init.h"
#include "smalloc.h"
#include "zub.h"

class JobTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		static const int pools = sinit();

		ASSERT_EQ(pools, 0);
		memset(static_cast<void *>(&def_thread), 0, sizeof(def_thread));
		/* A zeroed list head is not an empty list, so it is set up again after the memset. */
		INIT_FLIST_HEAD(&def_thread.opt_list);
	}
	void TearDown() override
	{
		while (thread_number) {
			struct thread_data *td = tnumber_to_td(thread_number - 1);

			td->io_ops = nullptr;
			td->error = 0;
			put_job(td);
		}
	}
	struct thread_data *job(unsigned int group = 0)
	{
		struct thread_data *td = get_new_job(false, &def_thread, false, "job");

		EXPECT_NE(td, nullptr);
		td->groupid = group;
		return td;
	}
};

#endif
