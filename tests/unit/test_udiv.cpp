#include <gtest/gtest.h>
#include <cstdint>
#include <vector>
#include "lib/udiv.h"

/* The shortcut must give the plain quotient for every divisor, power of two or not. */
TEST(Udiv, EqualsPlainDivision)
{
	std::vector<uint64_t> divisors, values = {0, 1, 2, 3, 511, 512, 513, 4095, 4096, 4097,
						 UINT32_MAX, 1ULL << 32, UINT64_MAX, UINT64_MAX - 1};
	uint64_t x = 0x9e3779b97f4a7c15ULL;

	for (int s = 0; s < 64; s++) {
		divisors.push_back(1ULL << s);
		divisors.push_back((1ULL << s) + 1);
		if (s > 1)
			divisors.push_back((1ULL << s) - 1);
	}
	divisors.insert(divisors.end(), {3, 5, 1000, 1536, 3072, 65535, UINT64_MAX});
	for (int i = 0; i < 2000; i++) {
		/* xorshift: values of every magnitude */
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		values.push_back(x >> (i % 64));
	}
	for (uint64_t d : divisors)
		for (uint64_t n : values)
			ASSERT_EQ(udiv_fast(n, d), n / d) << n << " / " << d;
}
