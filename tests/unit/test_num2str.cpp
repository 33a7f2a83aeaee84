/*
 * Checks the two number formatters against tables of expected text: num2str, which picks a prefix
 * to fit a width and returns a string the caller frees, and bytes2str_simple, which writes two
 * decimals into the caller's buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/num2str.h"

// The value shown is num times base, so 4 with base 1024 prints as 4KiB; bit units also multiply
// by eight, so 100 becomes 800bit.
struct n2s_case {
	uint64_t num;
	// Width of the number without its suffix, the decimal point included: 1234567 at 6 gives
	// 1234.6k.
	int maxlen;
	int base;
	bool pow2;
	enum n2s_unit units;
	const char *expect;
};

TEST(Num2str, Table)
{
	static const n2s_case cases[] = {
		{ 1500, 4, 1, false, N2S_NONE, "1500" },
		{ 15000, 4, 1, false, N2S_BYTE, "15.0kB" },
		/* the rounded-up remainder carries into the whole part */
		{ 999999, 3, 1, false, N2S_NONE, "1000k" },
		{ 1536, 4, 1, true, N2S_BYTE, "1536B" },
		{ 1536, 3, 1, true, N2S_BYTE, "1.5KiB" },
		{ 100, 4, 1, false, N2S_BIT, "800bit" },
		{ 1000, 4, 1, false, N2S_BITPERSEC, "8000bit/s" },
		{ 0, 4, 1, false, N2S_PERSEC, "0/s" },
		/* a fraction that rounds to 1.0 raises the whole part */
		{ 1999, 3, 1, false, N2S_NONE, "2.0k" },
		{ 1234567, 6, 1, false, N2S_NONE, "1234.6k" },
		/* the number is already in kilo units */
		{ 4, 4, 1024, true, N2S_BYTE, "4KiB" },
		{ 1000, 4, 1000, false, N2S_BYTEPERSEC, "1000kB/s" },
		{ 5000, 4, 1000, false, N2S_BYTEPERSEC, "5000kB/s" },
		{ 50000, 4, 1000, false, N2S_BYTE, "50.0MB" },
		{ UINT64_MAX, 4, 1, false, N2S_NONE, "18.4E" },
		{ UINT64_MAX, 4, 1, true, N2S_BYTE, "16.0EiB" },
		/* past the largest prefix the text grows instead of losing its scale */
		{ UINT64_MAX, 4, 1000000, false, N2S_NONE, "18446744E" },
	};

	for (const auto &c : cases) {
		char *s = num2str(c.num, c.maxlen, c.base, c.pow2, c.units);

		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, c.expect) << "num " << c.num << " maxlen " << c.maxlen
					  << " base " << c.base << " pow2 " << c.pow2;
		free(s);
	}
}

TEST(Num2str, BadUnitAsserts)
{
#ifdef NDEBUG
	// Returns from the test here, since without the assertion the bad unit would go on into the
	// formatter.
	GTEST_SKIP() << "assertions are compiled out";
#endif
	// Matches the text of the assertion itself, so rewording that condition in num2str breaks this
	// test.
	EXPECT_DEATH(num2str(1, 4, 1, false, static_cast<enum n2s_unit>(6)),
		     "units < ZUB_ARRAY_SIZE");
}

TEST(Num2str, Bytes2strSimple)
{
	// The unit is chosen before rounding: 1048575 is still below 1 MiB, so it prints as 1024.00
	// KiB.
	static const struct {
		uint64_t bytes;
		const char *expect;
	} cases[] = {
		{ 0, "0.00 B" },
		{ 1023, "1023.00 B" },
		{ 1024, "1.00 KiB" },
		{ 1536, "1.50 KiB" },
		{ 1048576, "1.00 MiB" },
		{ 1048575, "1024.00 KiB" },
		{ 5ULL << 40, "5.00 TiB" },
		{ UINT64_MAX, "16.00 EiB" },
	};
	char buf[32];

	for (const auto &c : cases)
		EXPECT_STREQ(bytes2str_simple(buf, sizeof(buf), c.bytes), c.expect) << c.bytes;

	// Room for four characters and the terminator, so "1.00 MiB" is cut to "1.00".
	char small[5];
	EXPECT_STREQ(bytes2str_simple(small, sizeof(small), 1048576), "1.00");
}
