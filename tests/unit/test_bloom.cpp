#include <gtest/gtest.h>
#include <string>
#include "lib/bloom.h"
#include "smalloc.h"

namespace {

/* The filter lives in the shared pools. */
struct SharedPools : ::testing::Environment {
	void SetUp() override { ASSERT_EQ(sinit(), 0); }
};
const auto *pools_env = ::testing::AddGlobalTestEnvironment(new SharedPools);

struct BloomPtr {
	struct bloom *b;
	explicit BloomPtr(uint64_t bits) : b(bloom_new(bits)) {}
	~BloomPtr() { bloom_free(b); }
};

bool test_str(struct bloom *b, const std::string &s, bool set)
{
	return bloom_string(b, s.data(), (uint32_t)s.size(), set);
}

TEST(Bloom, SetThenFound)
{
	BloomPtr f(16777216);
	ASSERT_NE(f.b, nullptr);

	EXPECT_FALSE(test_str(f.b, "a", false));
	EXPECT_FALSE(test_str(f.b, "", false));
	EXPECT_FALSE(test_str(f.b, "a", true));
	EXPECT_TRUE(test_str(f.b, "a", true));
	EXPECT_TRUE(test_str(f.b, "a", false));
	EXPECT_FALSE(test_str(f.b, "b", false));
}

/*
 * Every added name is found, and names never added are rarely reported:
 * 5000 names in 65536 bits with five independent hashes should give about
 * 0.3% false positives; hashes that agreed with each other would give ~7%.
 */
TEST(Bloom, NoFalseNegativesAndSaneFalsePositiveRate)
{
	const int added = 5000, probes = 100000;
	BloomPtr f(65536);
	ASSERT_NE(f.b, nullptr);

	for (int i = 0; i < added; i++)
		test_str(f.b, "/dev/file." + std::to_string(i), true);
	for (int i = 0; i < added; i++)
		ASSERT_TRUE(test_str(f.b, "/dev/file." + std::to_string(i), false)) << i;

	int fp = 0;
	for (int i = 0; i < probes; i++)
		fp += test_str(f.b, "/other/name-" + std::to_string(i), false);
	EXPECT_LT(fp, probes * 6 / 1000) << fp << " false positives";
}

TEST(Bloom, TinyAndEmptyFilters)
{
	BloomPtr one(1);
	ASSERT_NE(one.b, nullptr);
	EXPECT_FALSE(test_str(one.b, "x", false));
	EXPECT_FALSE(test_str(one.b, "x", true));
	EXPECT_TRUE(test_str(one.b, "anything else", false));
	EXPECT_TRUE(test_str(one.b, "y", true));

	/* A size that is not a multiple of the word size still addresses its last bits. */
	BloomPtr odd(33);
	ASSERT_NE(odd.b, nullptr);
	for (int i = 0; i < 200; i++)
		test_str(odd.b, std::to_string(i), true);
	EXPECT_TRUE(test_str(odd.b, "0", false));

	EXPECT_EQ(bloom_new(0), nullptr);
	bloom_free(nullptr);
}

}
