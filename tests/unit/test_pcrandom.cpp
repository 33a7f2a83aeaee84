/* The preconditioning plan and the block order it hands out. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "file.h"
#include "lib/lfsr.h"
#include "lib/rand.h"
#include "pcrandom.h"
#include "smalloc.h"
#include "zub.h"

TEST(Pcrandom, ValidityCurve)
{
	// pcr_op=0.15: a write amplification of 0.5 / 0.15 + 0.7
	const double waf = 0.5 / 0.15 + 0.7;
	std::vector<double> v(100);

	ASSERT_EQ(pcrandom_validity(waf, 100, v.data()), 0);
	EXPECT_NEAR(v[0], 1.0 - 1.0 / waf, 1e-9);
	EXPECT_NEAR(v[0], 0.752, 0.001);
	EXPECT_DOUBLE_EQ(v[99], 1.0);
	for (int i = 1; i < 100; i++)
		EXPECT_GT(v[i], v[i - 1]) << i;

	// With a single region the first is also the last, and the end value of 1.0 wins.
	std::vector<double> one(1);
	ASSERT_EQ(pcrandom_validity(waf, 1, one.data()), 0);
	EXPECT_DOUBLE_EQ(one[0], 1.0);
	EXPECT_EQ(pcrandom_validity(waf, 0, one.data()), -ENOMEM);
}

/* A job with one file of `size` bytes in 4 KiB blocks, its LFSR ready. */
class Plan : public ::testing::Test {
protected:
	// Call this before pcrandom_init. calloc leaves the remaining fields zero, and td and f are
	// overwritten without being freed, so a second call needs the old pair released first.
	void make(uint64_t size, unsigned int regions, double op, uint64_t cache = 0)
	{
		td = (struct thread_data *) calloc(1, sizeof(*td));
		td->o.bs[DDIR_WRITE] = 4096;
		td->o.pcr_num_regions = regions;
		td->o.pcr_over_provisioning.f = op;
		td->o.pcr_cache_size = cache;
		init_rand_seed(&td->pcrandom_state, 0x1234, false);
		f = (struct zub_file *) calloc(1, sizeof(*f));
		// Points at a literal, so teardown must not free it.
		f->file_name = (char *) "plan";
		f->real_file_size = f->io_size = size;
		blocks = size / 4096;
		ASSERT_EQ(lfsr_init(&f->lfsr, blocks, 7, 0), 0);
	}

	void TearDown() override
	{
		// The plan hangs off f, so it has to go before f does. f is null after the refusal test,
		// which releases its own jobs.
		if (f)
			pcrandom_free(f->pcr_info);
		free(f);
		free(td);
	}

	/* Every block handed out until the order ends. */
	std::vector<uint64_t> order()
	{
		std::vector<uint64_t> out;
		uint64_t b;

		// Draining advances the plan's state, so each test collects the order once and works on
		// the copy.
		while (!pcrandom_get_next_offset(td, f, &b))
			out.push_back(b);
		return out;
	}

	struct thread_data *td = nullptr;
	struct zub_file *f = nullptr;
	uint64_t blocks = 0;
};

TEST_F(Plan, EveryBlockOnceWithRewritesOfTheOverProvisioning)
{
	make(64 << 20, 100, 0.15);
	ASSERT_EQ(pcrandom_init(td, f), 0);
	// 67108864 + 10066330 rounded down to whole blocks is 77172736 bytes, or 18841 blocks, against
	// 16384 logical ones. A region is then 771727 bytes and holds 188 whole blocks.
	const uint64_t physical = ((64ULL << 20) + (uint64_t) std::ceil(0.15 * (64 << 20))) &
				  ~4095ULL;
	EXPECT_EQ(td->o.io_size, physical);
	EXPECT_EQ(f->pcr_info->region_sz, physical / 100);
	EXPECT_EQ(f->pcr_info->region_write_count, physical / 100 / 4096);
	// Stored in ten-thousandths: 1 / 4.033 is 0.2479, giving 2479.
	EXPECT_EQ(f->pcr_info->invalid_pct[0], 2479u);	/* 1 - 0.752 */
	EXPECT_EQ(f->pcr_info->invalid_pct[99], 0u);

	const std::vector<uint64_t> blocks_out = order();
	std::vector<unsigned int> times(blocks);
	for (uint64_t b : blocks_out) {
		// Must stop the test before the value is used as an index into times.
		ASSERT_LT(b, blocks);
		times[b]++;
	}
	for (uint64_t b = 0; b < blocks; b++)
		ASSERT_GE(times[b], 1u) << "block " << b << " never written";
	// the re-writes make up about the over-provisioning, within the ring's slack
	const double rewrites = (double) (blocks_out.size() - blocks);
	EXPECT_NEAR(rewrites / (double) blocks, 0.15, 0.03);
	EXPECT_LE(blocks_out.size(), physical / 4096 + 100);
}

TEST_F(Plan, OneRegionWritesEachBlockOnce)
{
	// A lone region has validity 1.0, so nothing is staged for re-writing and the output is a
	// plain permutation of the 1024 blocks.
	make(4 << 20, 1, 0.15);
	ASSERT_EQ(pcrandom_init(td, f), 0);
	std::vector<uint64_t> out = order();
	std::sort(out.begin(), out.end());
	ASSERT_EQ(out.size(), blocks);
	for (uint64_t b = 0; b < blocks; b++)
		ASSERT_EQ(out[b], b);
}

TEST_F(Plan, CacheDefersRewrites)
{
	// The cache is 16 blocks. Holding re-writes back must neither lose a block nor suppress the
	// re-writes altogether.
	make(16 << 20, 10, 0.15, 64 << 10);
	ASSERT_EQ(pcrandom_init(td, f), 0);
	const std::vector<uint64_t> out = order();
	std::vector<bool> seen(blocks);
	for (uint64_t b : out)
		seen[b] = true;
	for (uint64_t b = 0; b < blocks; b++)
		ASSERT_TRUE(seen[b]) << b;
	EXPECT_GT(out.size(), blocks);
}

TEST_F(Plan, Refusals)
{
	// (size, regions, over-provisioning, cache)
	const struct {
		uint64_t size;
		unsigned int regions;
		double op;
		uint64_t cache;
	} cases[] = {
		{ 256 << 10, 100, 0.15, 0 },		/* regions smaller than a block */
		{ 8 << 20, 100, 0.15, 1 << 20 },	/* cache larger than a region */
		{ 8 << 20, 10, 2.0, 0 },		/* write amplification below 1 */
		{ 8 << 20, 10, 0.0, 0 },
		{ 8 << 20, 0, 0.15, 0 },
	};
	for (const auto &c : cases) {
		make(c.size, c.regions, c.op, c.cache);
		EXPECT_NE(pcrandom_init(td, f), 0) << c.size << " " << c.regions << " " << c.op;
		// A refused init leaves no plan behind, which is why freeing f and td directly is enough.
		EXPECT_EQ(f->pcr_info, nullptr);
		free(f);
		free(td);
		// Cleared so that TearDown does not free the last pair again.
		f = nullptr;
		td = nullptr;
	}
}

TEST_F(Plan, FullRingDropsTheRewrite)
{
	make(8 << 20, 10, 0.15);
	ASSERT_EQ(pcrandom_init(td, f), 0);
	struct pcrandom_info *info = f->pcr_info;
	const uint64_t cap = info->invalid_capacity;

	info->invalid_pct[0] = 10000;	/* stage every block */
	// At 10000 every draw succeeds, so the first cap calls fill the ring and the last ten must
	// leave its count unchanged.
	for (uint64_t b = 0; b < cap + 10; b++)
		pcrandom_add_with_probability(info, b, 1);
	EXPECT_EQ(info->invalid_count[1], cap);
}
