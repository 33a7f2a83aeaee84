/*
 * Tests how job records are handed out, copied, counted and given back in segments of eight, and
 * how job files turn into such records. The fixture wipes def_thread and points f_err at a
 * temporary file before a test; afterwards it releases what is left, last record first, so the
 * counters start from zero again. Tests get records from get_new_job() or, in the last one, from
 * parse_options(), then compare them with thread_number, stat_number and the segment table.
 */
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include "init.h"
#include "ioengines.h"
#include "log.h"
#include "options.h"
#include "parse.h"
#include "smalloc.h"
#include "test_util.h"

namespace {

/* Every test starts and ends with no job segments and empty global defaults. */
class JobSegments : public ::testing::Test {
protected:
	FILE *capture = nullptr;
	FILE *saved_err = nullptr;

	/* as in the program, the shared pools exist before the first job segment */
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }

	void SetUp() override
	{
		memset(static_cast<void *>(&def_thread), 0, sizeof(def_thread));
		// A zeroed head has no valid links, so it is made an empty list before anything walks it.
		INIT_FLIST_HEAD(&def_thread.opt_list);
		capture = tmpfile();
		ASSERT_NE(capture, nullptr);
		saved_err = f_err;
		f_err = capture;
	}

	void TearDown() override
	{
		free_pairs(&def_thread);
		zub_options_free(&def_thread);
		// Works from the last record down: with three jobs it releases indexes 2, 1 and 0, and
		// ends because put_job() lowers thread_number. The pairs are freed while the record is
		// still in use.
		while (thread_number) {
			free_pairs(tnumber_to_td(thread_number - 1));
			put_job(tnumber_to_td(thread_number - 1));
		}
		free_threads_shm();
		stat_number = 0;
		// Restored before the fclose(), so f_err never points at a closed stream.
		f_err = saved_err;
		fclose(capture);
	}

	static void add_pair(struct thread_data *td, const char *name, const char *value)
	{
		auto *p = static_cast<struct print_option *>(calloc(1, sizeof(struct print_option)));
		p->name = strdup(name);
		p->value = value ? strdup(value) : nullptr;
		flist_add_tail(&p->list, &td->opt_list);
	}

	static void free_pairs(struct thread_data *td)
	{
		while (!flist_empty(&td->opt_list)) {
			auto *p = flist_first_entry(&td->opt_list, struct print_option, list);
			flist_del(&p->list);
			free(p->name);
			free(p->value);
			free(p);
		}
	}

	static std::string pairs(struct thread_data *td)
	{
		std::string s;
		struct flist_head *e;

		flist_for_each(e, &td->opt_list) {
			auto *p = flist_entry(e, struct print_option, list);
			s += p->name;
			s += p->value ? std::string("=") + p->value : std::string();
			s += ";";
		}
		return s;
	}
};

TEST_F(JobSegments, NinthJobOpensSecondSegment)
{
	struct thread_data *jobs[9];

	// thread_number counts from 1 but tnumber_to_td() from 0. Indexes 0 to 7 fill the first
	// segment, so index 8 lands in slot 0 of the second.
	for (int i = 0; i < 9; i++) {
		jobs[i] = get_new_job(false, &def_thread, false, "j");
		ASSERT_NE(jobs[i], nullptr);
		EXPECT_EQ(jobs[i]->thread_number, (unsigned) i + 1);
		EXPECT_EQ(tnumber_to_td(i), jobs[i]);
	}
	EXPECT_EQ(nr_segments, 2u);
	EXPECT_EQ(cur_segment, 1u);
	EXPECT_EQ(jobs[8], &segments[1].threads[0]);
	EXPECT_EQ(jobs[7], &segments[0].threads[7]);
	EXPECT_EQ(segments[0].nr_threads, 8);
	EXPECT_EQ(segments[1].nr_threads, 1);
	EXPECT_EQ(thread_number, 9u);
	EXPECT_EQ(stat_number, 9u);

	/* The shared words sit right behind the first segment's eight records. */
	EXPECT_EQ((const void *) zub_debug_jobp, (const void *) (segments[0].threads + 8));
	EXPECT_EQ(*zub_debug_jobp, -1);
	EXPECT_EQ((const void *) zub_warned, (const void *) (zub_debug_jobp + 1));
	EXPECT_EQ(*zub_warned, 0u);
}

TEST_F(JobSegments, PutJobGivesBackTheLastRecord)
{
	struct thread_data *a = get_new_job(false, &def_thread, false, "a");
	struct thread_data *b = get_new_job(false, &def_thread, false, "b");
	ASSERT_TRUE(a && b);
	EXPECT_STREQ(b->o.name, "b");

	put_job(b);
	EXPECT_EQ(thread_number, 1u);
	EXPECT_EQ(segments[0].nr_threads, 1);
	EXPECT_EQ(b->o.name, nullptr);

	/* The slot is reused, and the numbers follow the count again. */
	struct thread_data *c = get_new_job(false, &def_thread, false, "c");
	EXPECT_EQ(c, b);
	EXPECT_EQ(c->thread_number, 2u);

	// The defaults are not a counted job: giving them back leaves the count at 2, and asking for
	// the global record returns def_thread without taking a slot.
	put_job(&def_thread);
	EXPECT_EQ(thread_number, 2u);
	EXPECT_EQ(get_new_job(true, nullptr, false, nullptr), &def_thread);
	EXPECT_EQ(thread_number, 2u);
}

TEST_F(JobSegments, ErrorOfAGivenBackJobIsShown)
{
	struct thread_data *td = get_new_job(false, &def_thread, false, "a");
	ASSERT_NE(td, nullptr);
	td->error = 5;
	snprintf(td->verror, sizeof(td->verror), "file:x:1, func=open, error=boom");
	put_job(td);
	EXPECT_EQ(stream_contents(capture), "zub: file:x:1, func=open, error=boom\n");
}

TEST_F(JobSegments, CopiesAndTheirOptionLists)
{
	static int engine_opts = 42;

	add_pair(&def_thread, "bs", "4k");
	def_thread.o.numjobs = 3;
	def_thread.eo = &engine_opts;
	def_thread.o.uid = 7;

	/* A new section starts from the defaults but not from their recorded pairs. */
	struct thread_data *job = get_new_job(false, &def_thread, false, nullptr);
	ASSERT_NE(job, nullptr);
	EXPECT_EQ(pairs(job), "");
	EXPECT_EQ(job->o.numjobs, 3u);
	EXPECT_EQ(job->eo, nullptr);
	EXPECT_EQ(job->o.uid, -1U);
	EXPECT_EQ(job->o.gid, -1U);

	add_pair(job, "rw", "read");
	add_pair(job, "thread", nullptr);
	job->eo = &engine_opts;

	/* A copy of a job keeps its pairs (own strings) and, when asked, its engine options. */
	struct thread_data *copy = get_new_job(false, job, true, nullptr);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(pairs(copy), "rw=read;thread;");
	EXPECT_EQ(copy->eo, &engine_opts);
	EXPECT_EQ(copy->thread_number, 2u);
	EXPECT_EQ(copy->subjob_number, 0u);

	auto *first = flist_first_entry(&copy->opt_list, struct print_option, list);
	auto *orig = flist_first_entry(&job->opt_list, struct print_option, list);
	// Compares pointers, not text: with shared strings, free_pairs() on both records would free
	// the same memory twice.
	EXPECT_NE(first->name, orig->name);

	// The pointers refer to a static int, not heap memory, so they are cleared before TearDown()
	// releases the records.
	def_thread.eo = nullptr;
	job->eo = copy->eo = nullptr;
}

TEST_F(JobSegments, GroupReportingParentCountsOnce)
{
	struct thread_data *job = get_new_job(false, &def_thread, false, nullptr);
	ASSERT_NE(job, nullptr);
	// Set after the job was counted: stat_number stays 1 because the copy joins its parent's
	// group, though it takes a record of its own.
	job->o.group_reporting = 1;
	EXPECT_EQ(stat_number, 1u);
	ASSERT_NE(get_new_job(false, job, true, nullptr), nullptr);
	EXPECT_EQ(stat_number, 1u);

	/* The defaults never fold a new section into an earlier group. */
	def_thread.o.group_reporting = 1;
	ASSERT_NE(get_new_job(false, &def_thread, false, "h"), nullptr);
	EXPECT_EQ(stat_number, 2u);
}

TEST_F(JobSegments, JobLimitGivesBothMessages)
{
	// Fills every slot, so the next request must return null, leave thread_number alone and print
	// both lines in this order.
	for (unsigned int i = 0; i < ZUB_MAX_SEGS * JOBS_PER_SEG; i++)
		ASSERT_NE(get_new_job(false, &def_thread, false, nullptr), nullptr) << i;
	EXPECT_EQ(nr_segments, (unsigned) ZUB_MAX_SEGS);
	EXPECT_EQ(get_new_job(false, &def_thread, false, nullptr), nullptr);
	EXPECT_EQ(thread_number, (unsigned) ZUB_MAX_SEGS * JOBS_PER_SEG);
	EXPECT_EQ(stream_contents(capture),
		  "error: maximum number of jobs reached.\n"
		  "error: failed to setup shm segment\n");
}

TEST_F(JobSegments, FreeThreadsShmResets)
{
	// Ten jobs take eight slots in the first segment and two in the second, so both entries have
	// something to reset.
	for (int i = 0; i < 10; i++)
		ASSERT_NE(get_new_job(false, &def_thread, false, nullptr), nullptr);
	// Zeroed by hand, so that TearDown() does not look up records in segments already released.
	thread_number = 0;
	free_threads_shm();
	EXPECT_EQ(nr_segments, 0u);
	EXPECT_EQ(cur_segment, 0u);
	EXPECT_EQ(segments[0].threads, nullptr);
	EXPECT_EQ(segments[1].shm_id, -1);
}

/* The whole configuration path: command line, then each job file from fresh defaults. */
TEST_F(JobSegments, SecondJobFileStartsFromBuiltinDefaults)
{
	zub_register_builtin_engines();

	char one[] = "/tmp/zub-test-init-XXXXXX";
	char two[] = "/tmp/zub-test-init-XXXXXX";
	int fd1 = mkstemp(one), fd2 = mkstemp(two);
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd2, 0);
	const char t1[] = "[global]\nbs=8k\n[a]\nsize=1m\n[b]\nsize=1m\n";
	const char t2[] = "[c]\nsize=1m\n";
	ASSERT_EQ(write(fd1, t1, sizeof(t1) - 1), (ssize_t) sizeof(t1) - 1);
	ASSERT_EQ(write(fd2, t2, sizeof(t2) - 1), (ssize_t) sizeof(t2) - 1);
	close(fd1);
	close(fd2);

	/* the process-wide set-up runs once; the fixture wiped the defaults it made */
	ASSERT_EQ(zub_init_options(), 0);
	// Pointed at the capture again after the set-up, so that the text of a parse error can be
	// shown by the assertion on ret.
	f_err = capture;
	zub_fill_default_options(&def_thread);

	char prog[] = "zub";
	char *argv[] = { prog, one, two, nullptr };
	int ret = parse_options(3, argv);
	// Removed before the assertions that follow, since a failing ASSERT returns from the test at
	// once and would leave the files behind.
	unlink(one);
	unlink(two);
	ASSERT_EQ(ret, 0) << stream_contents(capture);
	ASSERT_EQ(thread_number, 3u);

	struct thread_data *a = tnumber_to_td(0), *b = tnumber_to_td(1), *c = tnumber_to_td(2);
	// The 8k from the first file's [global] is 8 * 1024 = 8192 for a and b; c has 4096, so that
	// section does not reach the second file.
	EXPECT_EQ(a->o.bs[DDIR_READ], 8192u);
	EXPECT_EQ(b->o.bs[DDIR_READ], 8192u);
	EXPECT_EQ(c->o.bs[DDIR_READ], 4096u);
	/* Only the first job of a later file waits for the jobs before it. */
	EXPECT_EQ(a->o.stonewall, 0u);
	EXPECT_EQ(b->o.stonewall, 0u);
	EXPECT_EQ(c->o.stonewall, 1u);
	zub_unregister_builtin_engines();
}

} // namespace
