/*
 * Checks small library helpers: bounded number parsing and string appending, bit counting, packing
 * of floating-point values and aligned allocation. Table rows carry an input with its exact
 * result, and a loop runs each row and prints the input on failure. The floating-point tests take
 * the host's own bit pattern of a value as the expected answer. The allocation test hands in its
 * own malloc and free, which leave the raw pointer and size in file statics, so a check has to
 * read them before the next allocation overwrites them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <bitset>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "lib/hweight.h"
#include "lib/ieee754.h"
#include "lib/memalign.h"
#include "lib/strntol.h"
#include "oslib/strlcat.h"

TEST(Strntol, Table)
{
	static const struct {
		const char *text;
		size_t sz;
		int base;
		long value;
		// Offset of the end pointer from the start of text. For "  42xyz" it is 4: two blanks and
		// two digits.
		size_t end;
	} cases[] = {
		{ "  42xyz", 4, 10, 42, 4 },
		{ "  42xyz", 7, 10, 42, 4 },
		/* the length limit cuts the digits */
		{ "123456", 3, 10, 123, 3 },
		{ "-17", 3, 10, -17, 3 },
		{ "ff", 2, 16, 255, 2 },
		{ "0x1f", 4, 0, 31, 4 },
		{ "   ", 3, 10, 0, 0 },
		{ "", 0, 10, 0, 0 },
		/* nothing parsed: end stays at the start, as with strtol */
		{ " xyz", 4, 10, 0, 0 },
		/* 23 characters are still read, overflow or not */
		{ "12345678901234567890123", 23, 10, LONG_MAX, 23 },
		{ "  12345678901234567890123", 25, 10, LONG_MAX, 25 },
		{ "00000000000000000000042", 23, 10, 42, 23 },
		/* 24 or more are not a number */
		{ "000000000000000000000042", 24, 10, 0, 0 },
		{ "111111111111111111111111111111", 30, 10, 0, 0 },
	};

	for (const auto &c : cases) {
		char *end = nullptr;
		long v = strntol(c.text, c.sz, &end, c.base);

		EXPECT_EQ(v, c.value) << '"' << c.text << "\" sz " << c.sz;
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << '"' << c.text << "\" sz " << c.sz;
	}
}

TEST(Strntol, ReadsNoFurtherThanSz)
{
	/* exactly sized heap block, no terminator: an over-read trips the sanitizer */
	char *digits = static_cast<char *>(malloc(3));
	memcpy(digits, "987", 3);
	char *end;

	EXPECT_EQ(strntol(digits, 3, &end, 10), 987);
	EXPECT_EQ(end, digits + 3);
	// A null end pointer is accepted, and a limit of 2 stops before the 7.
	EXPECT_EQ(strntol(digits, 2, nullptr, 10), 98);
	free(digits);
}

TEST(Strlcat, BsdSemantics)
{
	static const struct {
		const char *dst;
		size_t dsize;
		const char *src;
		size_t ret;
		const char *result;
	} cases[] = {
		{ "ab", 8, "cd", 4, "abcd" },
		{ "ab", 5, "cd", 4, "abcd" },
		/* truncated, still terminated; the return shows the wanted length */
		{ "ab", 4, "cdef", 6, "abc" },
		{ "ab", 3, "cd", 4, "ab" },
		{ "", 1, "xyz", 3, "" },
		{ "", 8, "", 0, "" },
	};

	for (const auto &c : cases) {
		char buf[16];

		// The filler makes a write past dsize visible. Each row's dst fits into dsize with its
		// terminator, so the setup itself leaves the checked bytes alone.
		memset(buf, '#', sizeof(buf));
		memcpy(buf, c.dst, strlen(c.dst) + 1);
		EXPECT_EQ(strlcat(buf, c.src, c.dsize), c.ret) << c.dst << " + " << c.src;
		EXPECT_STREQ(buf, c.result);
		for (size_t i = c.dsize; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#') << "wrote past dsize at " << i;
	}
}

TEST(Strlcat, UnterminatedOrEmptyDestinationIsLeftAlone)
{
	char buf[4] = { 'a', 'b', 'c', '#' };

	/* no terminator within dsize: dst counts as dsize long and is not touched */
	EXPECT_EQ(strlcat(buf, "xy", 3), 5u);
	// Compared with memcmp because buf has no terminator at which a string compare would stop.
	EXPECT_EQ(memcmp(buf, "abc#", 4), 0);
	EXPECT_EQ(strlcat(buf, "xyz", 0), 3u);
	EXPECT_EQ(memcmp(buf, "abc#", 4), 0);
}

TEST(Hweight, AllBytes)
{
	// The counter is wider than a byte so that it can reach 256; a uint8_t would wrap to 0 and
	// loop forever.
	for (unsigned int i = 0; i < 256; i++)
		EXPECT_EQ(hweight8(static_cast<uint8_t>(i)), std::bitset<8>(i).count()) << i;
}

TEST(Ieee754, Binary64MatchesHostLayout)
{
	const double values[] = {
		0.0, -0.0, 1.0, -2.5, 0.1, -1.0 / 3, M_PI, 123456789.123, 1e300, -1e-300,
		DBL_MAX, -DBL_MAX, DBL_MIN, 1.5 * DBL_MIN,
		/* subnormals */
		std::numeric_limits<double>::denorm_min(), -3 * std::numeric_limits<double>::denorm_min(),
		DBL_MIN / 2, DBL_MIN - std::numeric_limits<double>::denorm_min(),
		INFINITY, -INFINITY,
		std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
		std::bit_cast<double>(0x7ff8000000000123ULL), std::bit_cast<double>(0xfffc0000deadbeefULL),
	};

	for (double d : values) {
		// Bits are compared instead of doubles, so the sign of zero and the payload of a NaN count
		// too.
		uint64_t want = std::bit_cast<uint64_t>(d);
		uint64_t got = pack754(d, 64, 11);

		EXPECT_EQ(got, want) << std::hexfloat << d;
		EXPECT_EQ(std::bit_cast<uint64_t>(static_cast<double>(unpack754(want, 64, 11))), want)
			<< std::hex << want;
	}

	EXPECT_EQ(pack754(1.0, 64, 11), 0x3ff0000000000000ULL);
	// -2.5 is -1.25 * 2^1: sign 1, exponent 1 + 1023 = 0x400, fraction 0.25, which makes the top
	// bits 0xc004.
	EXPECT_EQ(pack754(-2.5, 64, 11), 0xc004000000000000ULL);
	EXPECT_EQ(unpack754(0xc004000000000000ULL, 64, 11), -2.5L);
}

TEST(Ieee754, ExtendedValuesBeyondBinary64)
{
	/* extra precision is cut toward zero, not rounded */
	EXPECT_EQ(pack754(1.0L + 0x1p-60L, 64, 11), 0x3ff0000000000000ULL);
	// Rounding to nearest would give 1.0 here; cutting gives the largest binary64 value below 1.
	EXPECT_EQ(pack754(1.0L - 0x1p-64L, 64, 11), 0x3fefffffffffffffULL);
	/* too large for binary64: infinity rather than a wrapped exponent */
	EXPECT_EQ(pack754(1e400L, 64, 11), 0x7ff0000000000000ULL);
	EXPECT_EQ(pack754(-1e400L, 64, 11), 0xfff0000000000000ULL);
	// Far below the smallest subnormal, about 4.9e-324, so nothing but zero is left.
	EXPECT_EQ(pack754(1e-400L, 64, 11), 0ULL);
}

TEST(Ieee754, Binary32MatchesHostLayout)
{
	const float values[] = {
		0.0f, -0.0f, 1.5f, -0.1f, FLT_MAX, FLT_MIN,
		std::numeric_limits<float>::denorm_min(), INFINITY, -INFINITY,
		std::numeric_limits<float>::quiet_NaN(),
	};

	for (float f : values) {
		uint32_t want = std::bit_cast<uint32_t>(f);

		EXPECT_EQ(pack754(f, 32, 8), want) << f;
		long double back = unpack754(want, 32, 8);
		EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(back)), want) << std::hex << want;
	}
}

/* An allocator that remembers the raw block it handed out. */
static void *last_raw;
static size_t last_raw_size;
static void *last_freed;

static void *recording_malloc(size_t size)
{
	last_raw_size = size;
	last_raw = malloc(size);
	return last_raw;
}

static void recording_free(void *ptr)
{
	last_freed = ptr;
	free(ptr);
}

TEST(Memalign, AlignmentFooterAndFree)
{
	const size_t alignments[] = { 1, 8, 64, 512, 4096 };
	const size_t sizes[] = { 0, 1, 100, 4097 };

	for (size_t a : alignments) {
		for (size_t size : sizes) {
			char *p = static_cast<char *>(__zub_memalign(a, size, recording_malloc));
			uintptr_t raw = reinterpret_cast<uintptr_t>(last_raw);
			uintptr_t aligned = reinterpret_cast<uintptr_t>(p);
			uint32_t footer;

			ASSERT_NE(p, nullptr);
			EXPECT_EQ(aligned % a, 0u) << a << "/" << size;
			// Up to a - 1 bytes to reach an aligned address plus 4 for the footer: 100 bytes
			// aligned to 64 need 100 + 64 + 3 = 167.
			EXPECT_EQ(last_raw_size, size + a + 3);
			ASSERT_GE(aligned, raw);
			/* the caller's bytes and the footer stay inside the raw block */
			EXPECT_LE(aligned + size + 4, raw + last_raw_size);
			// Filling all of the caller's bytes first shows that the footer lies outside them.
			memset(p, 0xa5, size);
			// The footer follows the data directly, so its address need not suit a uint32_t;
			// memcpy reads it at any alignment.
			memcpy(&footer, p + size, sizeof(footer));
			EXPECT_EQ(footer, aligned - raw);

			// The footer sits at p + size, so the size must be the one allocated with. What gets
			// freed must be the raw block, which differs from p whenever alignment moved it.
			__zub_memfree(p, size, recording_free);
			EXPECT_EQ(last_freed, last_raw);
		}
	}
}

TEST(Memalign, PowerOfTwoAsserted)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	// 48 & 47 is 32, not 0, so 48 is refused. The expected text is a regular expression, hence the
	// escaped brackets.
	EXPECT_DEATH(__zub_memalign(48, 16, malloc), "alignment & \\(alignment - 1\\)");
}

TEST(Memalign, HugeSizeFailsCleanly)
{
	// SIZE_MAX - 100 + 4096 + 3 wraps to 3998, a size malloc would normally grant, so null shows
	// that the wrapped sum was not used.
	EXPECT_EQ(__zub_memalign(4096, SIZE_MAX - 100, malloc), nullptr);
}
