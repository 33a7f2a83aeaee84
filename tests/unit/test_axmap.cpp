#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include "lib/axmap.h"

using map_ptr = std::unique_ptr<struct axmap, decltype(&axmap_free)>;

static map_ptr make_map(uint64_t nr_bits)
{
	return map_ptr(axmap_new(nr_bits), axmap_free);
}

static const uint64_t NONE = (uint64_t)-1;

TEST(Axmap, LevelSizes)
{
	const struct { uint64_t bits; std::vector<unsigned long> words; } cases[] = {
		{1, {1}},
		{64, {1}},
		{65, {2, 1}},
		{4096, {64, 1}},
		{4097, {65, 2, 1}},
		{262145, {4097, 65, 2, 1}},
	};
	for (auto &c : cases) {
		auto m = make_map(c.bits);
		ASSERT_TRUE(m);
		ASSERT_EQ(m->nr_levels, c.words.size()) << c.bits;
		for (size_t i = 0; i < c.words.size(); i++) {
			EXPECT_EQ(m->levels[i].level, (int)i);
			EXPECT_EQ(m->levels[i].map_size, c.words[i]) << c.bits << " level " << i;
		}
	}
	EXPECT_EQ(axmap_new(0), nullptr);
	axmap_free(nullptr);
}

TEST(Axmap, SetRunsAcrossWordsAndLevels)
{
	auto m = make_map(200);

	/* a run over a word boundary */
	EXPECT_EQ(axmap_set_nr(m.get(), 60, 10), 10u);
	EXPECT_FALSE(axmap_isset(m.get(), 59));
	for (uint64_t b = 60; b < 70; b++)
		EXPECT_TRUE(axmap_isset(m.get(), b)) << b;
	EXPECT_FALSE(axmap_isset(m.get(), 70));

	/* stops at the first block already marked */
	EXPECT_EQ(axmap_set_nr(m.get(), 100, 1), 1u);
	EXPECT_EQ(axmap_set_nr(m.get(), 98, 10), 2u);
	EXPECT_FALSE(axmap_isset(m.get(), 101));
	EXPECT_EQ(axmap_set_nr(m.get(), 100, 5), 0u);
	EXPECT_EQ(axmap_set_nr(m.get(), 56, 20), 4u);

	/* a full word is recorded one level up and answered there */
	EXPECT_EQ(axmap_set_nr(m.get(), 0, 56), 56u);
	EXPECT_EQ(m->levels[0].map[0], ~0ULL);
	EXPECT_EQ(m->levels[1].map[0], 1ULL);
	m->levels[0].map[0] = 0;
	EXPECT_TRUE(axmap_isset(m.get(), 5));
	m->levels[0].map[0] = ~0ULL;

	/* the end of the map */
	EXPECT_EQ(axmap_set_nr(m.get(), 200, 4), 0u);
	EXPECT_FALSE(axmap_isset(m.get(), 200));
	EXPECT_FALSE(axmap_isset(m.get(), NONE));
	EXPECT_EQ(axmap_set_nr(m.get(), 195, 64), 5u);
	EXPECT_TRUE(axmap_isset(m.get(), 199));

	axmap_reset(m.get());
	for (uint64_t b = 0; b < 200; b++)
		ASSERT_FALSE(axmap_isset(m.get(), b));
	EXPECT_EQ(m->levels[1].map[0], 0u);
}

TEST(Axmap, NextFreeWrapsAndEnds)
{
	auto m = make_map(130);

	EXPECT_EQ(axmap_next_free(m.get(), 129), 0u);
	EXPECT_EQ(axmap_next_free(m.get(), 130), NONE);
	EXPECT_EQ(axmap_next_free(m.get(), 5), 6u);

	/* free block found past full words, then by wrapping */
	axmap_set_nr(m.get(), 0, 64);
	axmap_set_nr(m.get(), 64, 64);
	EXPECT_EQ(axmap_next_free(m.get(), 3), 128u);
	axmap_set_nr(m.get(), 128, 1);
	EXPECT_EQ(axmap_next_free(m.get(), 3), 129u);
	axmap_set_nr(m.get(), 129, 1);
	EXPECT_EQ(axmap_next_free(m.get(), 3), NONE);
	EXPECT_EQ(axmap_next_free(m.get(), 129), NONE);

	auto one = make_map(1);
	EXPECT_EQ(axmap_next_free(one.get(), 0), 0u);
	axmap_set_nr(one.get(), 0, 1);
	EXPECT_EQ(axmap_next_free(one.get(), 0), NONE);
}

/* A plain model: one flag per block plus the ordered set of free blocks. */
struct model_map {
	std::vector<bool> bits;
	std::set<uint64_t> free;

	explicit model_map(uint64_t nr) : bits(nr)
	{
		for (uint64_t i = 0; i < nr; i++)
			free.insert(free.end(), i);
	}
	void set(uint64_t b)
	{
		bits[b] = true;
		free.erase(b);
	}
	uint64_t next_free(uint64_t b) const
	{
		if (b >= bits.size() || free.empty())
			return NONE;
		auto it = free.upper_bound(b);
		return it != free.end() ? *it : *free.begin();
	}
};

/*
 * Random runs on a three-level map against a plain bit vector, ending in a
 * walk that marks every block exactly once, the way the offset generator
 * uses the map.
 */
TEST(Axmap, MatchesPlainBitmapModel)
{
	const uint64_t sizes[] = {4096 * 3 + 37, 64 * 64 * 64 + 64};
	std::mt19937_64 rng(7);

	for (uint64_t nr : sizes) {
		auto m = make_map(nr);
		model_map model(nr);

		for (int op = 0; op < 3000; op++) {
			uint64_t b = rng() % (nr + 2);
			unsigned int len = 1 + rng() % 150;
			unsigned int want = 0;

			for (uint64_t i = b; i < nr && want < len && !model.bits[i]; i++, want++)
				model.set(i);
			ASSERT_EQ(axmap_set_nr(m.get(), b, len), want) << b << "+" << len;

			uint64_t q = rng() % (nr + 1);
			ASSERT_EQ(axmap_next_free(m.get(), q), model.next_free(q)) << q;
			ASSERT_EQ(axmap_isset(m.get(), q), q < nr && model.bits[q]) << q;
		}

		uint64_t b = rng() % nr;
		while (!model.free.empty()) {
			if (axmap_isset(m.get(), b)) {
				uint64_t want = model.next_free(b);
				b = axmap_next_free(m.get(), b);
				ASSERT_EQ(b, want);
				ASSERT_NE(b, NONE);
			}
			ASSERT_EQ(axmap_set_nr(m.get(), b, 1), 1u);
			model.set(b);
			b = rng() % nr;
		}
		EXPECT_EQ(axmap_next_free(m.get(), 0), NONE);
		for (unsigned int l = 0; l + 1 < m->nr_levels; l++) {
			const struct axmap_level *al = &m->levels[l];
			/* every word but a partial last one is full and shows above */
			for (unsigned long w = 0; w + 1 < al->map_size; w++)
				ASSERT_EQ(al->map[w], ~0ULL);
		}
	}
}
