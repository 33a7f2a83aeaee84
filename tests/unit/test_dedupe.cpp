/*
 * Checks the table of generator states that working-set deduplication builds for a job. Each test
 * sets up jobs through the fixture, runs the per-job or the global init, then looks at the return
 * value, the page count and the table. A state is judged by the bytes it produces: filling a
 * buffer from entry i must match the chunk the job's own generator reaches at that point. The
 * failing cases also read the message written to f_err.
 */
#include <gtest/gtest.h>
#include "test_util.h"

#include <cstdio>
#include <string>
#include <vector>
#include "dedupe.h"
#include "job_table.h"
#include "log.h"

namespace {

constexpr unsigned long long MiB = 1024 * 1024;

class Dedupe : public JobTable {
protected:
	struct thread_data *ws_job(unsigned long long size, unsigned int ws_pct, uint64_t seed)
	{
		struct thread_data *td = job();

		td->o.dedupe_percentage = 10;
		td->o.dedupe_mode = DEDUPE_MODE_WORKING_SET;
		td->o.dedupe_working_set_percentage = ws_pct;
		td->o.size = size;
		// This is the page size of the table: 100 MiB at 5% is 5 MiB, which makes 1280 pages of
		// 4096 bytes.
		td->o.min_bs[DDIR_WRITE] = 4096;
		init_rand_seed(&td->buf_state, seed, true);
		return td;
	}
};

/* The data a state puts into one chunk: what a repeat of that page writes. */
std::vector<unsigned char> chunk_of(struct frand_state s, unsigned int len = 64)
{
	std::vector<unsigned char> buf(len);

	// The state came in by value, so this fill advances a copy and the table entry can be read
	// again.
	fill_random_buf(&s, buf.data(), len);
	return buf;
}

/* The first n chunks a job writes from its generator, as the buffer fill takes them. */
std::vector<std::vector<unsigned char>> unique_chunks(struct frand_state s, size_t n)
{
	std::vector<std::vector<unsigned char>> out;

	for (size_t i = 0; i < n; i++) {
		std::vector<unsigned char> buf(64);

		// The same state carries over from one round to the next, so chunk i is what the generator
		// gives after i earlier fills.
		fill_random_buf(&s, buf.data(), 64);
		out.push_back(buf);
	}
	return out;
}

TEST_F(Dedupe, EntriesAreTheJobsFirstUniquePages)
{
	struct thread_data *td = ws_job(100 * MiB, 5, 7);

	ASSERT_EQ(init_dedupe_working_set_seeds(td, false), 0);
	ASSERT_EQ(td->num_unique_pages, 1280u);
	ASSERT_NE(td->dedupe_working_set_states, nullptr);

	// Read after the init, so the match also requires that building the table left the job's own
	// generator where it was.
	auto expect = unique_chunks(td->buf_state, 1280);
	for (size_t i = 0; i < 1280; i++)
		ASSERT_EQ(chunk_of(td->dedupe_working_set_states[i]), expect[i]) << "entry " << i;
}

TEST_F(Dedupe, CompressionChunksAdvanceOncePerChunk)
{
	struct thread_data *td = ws_job(4 * MiB, 10, 3);

	td->o.compress_chunk = 1024;
	ASSERT_EQ(init_dedupe_working_set_seeds(td, false), 0);
	ASSERT_EQ(td->num_unique_pages, 102u);

	// A 4096-byte page holds four chunks of 1024, so entry i starts at chunk 4 * i. The count is
	// 10% of 4 MiB, 419430 bytes, cut down to 102 whole pages.
	auto expect = unique_chunks(td->buf_state, 4 * 102);
	for (size_t i = 0; i < 102; i++)
		ASSERT_EQ(chunk_of(td->dedupe_working_set_states[i]), expect[4 * i]) << "entry " << i;
}

TEST_F(Dedupe, GlobalSetWalksEveryJobsGenerator)
{
	struct thread_data *jobs[4];

	for (int j = 0; j < 4; j++) {
		// Different seeds let a part taken from the wrong job show up as different data.
		jobs[j] = ws_job(100 * MiB, 5, 100 + j);
		jobs[j]->o.dedupe_global = 1;
	}
	/* the last job keeps its own set, but its generator still takes part in the walk */
	jobs[3]->o.dedupe_global = 0;

	ASSERT_EQ(init_global_dedupe_working_set_seeds(), 0);
	EXPECT_EQ(jobs[3]->dedupe_working_set_states, nullptr);

	for (int j = 0; j < 3; j++) {
		struct thread_data *td = jobs[j];

		ASSERT_EQ(td->num_unique_pages, 1280u);
		for (int part = 0; part < 4; part++) {
			// Each quarter of 1280 entries comes from one job, starting with the owner and
			// wrapping round: job 2 takes its parts from jobs 2, 3, 0 and 1.
			auto expect = unique_chunks(jobs[(j + part) % 4]->buf_state, 320);

			for (size_t k = 0; k < 320; k++)
				ASSERT_EQ(chunk_of(td->dedupe_working_set_states[320 * part + k]),
					  expect[k])
					<< "job " << j << " entry " << 320 * part + k;
		}
	}
}

TEST_F(Dedupe, NoTableWithoutWorkingSetMode)
{
	const struct {
		unsigned int pct, mode;
	} cases[] = { { 10, DEDUPE_MODE_REPEAT }, { 0, DEDUPE_MODE_WORKING_SET } };

	for (const auto &c : cases) {
		SCOPED_TRACE(c.pct);
		struct thread_data *td = ws_job(4 * MiB, 5, 1);

		td->o.dedupe_percentage = c.pct;
		td->o.dedupe_mode = c.mode;
		EXPECT_EQ(init_dedupe_working_set_seeds(td, false), 0);
		EXPECT_EQ(td->dedupe_working_set_states, nullptr);
		EXPECT_EQ(td->num_unique_pages, 0u);
	}
}

TEST_F(Dedupe, EmptyWorkingSetIsRefused)
{
	const struct {
		unsigned long long size;
		unsigned int pct;
		unsigned long long bs;
	} cases[] = {
		{ 64 * 1024, 5, 4096 },	/* 3276 bytes: less than one page */
		{ 4 * MiB, 0, 4096 },
		{ 4 * MiB, 5, 0 },	/* no write size */
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		struct thread_data *td = ws_job(c.size, c.pct, 1);
		FILE *err = tmpfile();
		FILE *saved = f_err;

		// Set after ws_job(), which would put 4096 back.
		td->o.min_bs[DDIR_WRITE] = c.bs;
		f_err = err;
		int ret = init_dedupe_working_set_seeds(td, false);
		// Restored before the checks, so later messages do not land in the temporary file.
		f_err = saved;
		EXPECT_EQ(ret, 1);
		EXPECT_NE(stream_contents(err).find("zub: dedupe working set"), std::string::npos);
		fclose(err);
		EXPECT_EQ(td->dedupe_working_set_states, nullptr);
		EXPECT_EQ(td->num_unique_pages, 0u);
	}
}

TEST_F(Dedupe, HugeSizeDoesNotWrapThePageCount)
{
	/* 100% of 2^62 one-byte pages: the product overflows 64 bits, the table cannot be had */
	struct thread_data *td = ws_job(1ULL << 62, 100, 1);
	td->o.min_bs[DDIR_WRITE] = 1;
	FILE *err = tmpfile();
	FILE *saved = f_err;

	f_err = err;
	int ret = init_dedupe_working_set_seeds(td, false);
	f_err = saved;
	EXPECT_EQ(ret, 1);
	// The return value is 1 for an empty set too, so the text tells them apart: 2^62 * 100 wraps
	// to exactly 0 in 64 bits, which would look like an empty set.
	EXPECT_NE(stream_contents(err).find("zub: could not allocate dedupe working set"),
		  std::string::npos);
	fclose(err);
}

} /* namespace */
