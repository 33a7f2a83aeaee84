/*
 * Tests evaluate_arithmetic_expression, which turns a text such as (1+2)*3 into an integer and a
 * double. The tables go row by row through check_table to check, which compares the return code
 * and both outputs. They cover operator order, literals and units, overflow and malformed text,
 * while the last test builds its strings in code to probe the limits on depth and length.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "exp/expression-parser.h"

namespace {

// implied is the factor for numbers without a unit suffix, and is_time picks time units in
// microseconds: 1m is 1048576 without it and 60000000 with it.
struct expr_case {
	const char *text;
	double implied;
	int is_time;
	bool ok;
	long long ival;
	double dval;
};

constexpr bool OK = true, FAIL = false;

void check(const std::string &text, double implied, int is_time, bool ok, long long ival,
	   double dval)
{
	SCOPED_TRACE(text);
	// Preset to 123 so that a failing row, which expects 0, shows that the outputs were really
	// cleared.
	long long i = 123;
	double d = 123;

	int ret = evaluate_arithmetic_expression(text.c_str(), &i, &d, implied, is_time);
	ASSERT_EQ(ret, ok ? 0 : 1);
	EXPECT_EQ(i, ival);
	EXPECT_DOUBLE_EQ(d, dval);
}

template <size_t N> void check_table(const expr_case (&cases)[N])
{
	for (const expr_case &c : cases)
		check(c.text, c.implied, c.is_time, c.ok, c.ival, c.dval);
}

} // namespace

TEST(Expression, PrecedenceAndAssociativity)
{
	// Unary minus and % both bind tighter than ^: -2^2 is 4, and 2^3%2 is 2^1. A suffix scales the
	// power before it, so 2^3k is 8 * 1024.
	static const expr_case cases[] = {
		{ "(1+2)*3", 1, 0, OK, 9, 9 },
		{ "(2^3^2)", 1, 0, OK, 512, 512 },
		{ "(-2^2)", 1, 0, OK, 4, 4 },
		{ "(2^-1)", 1, 0, OK, 0, 0.5 },
		{ "(2*3k)", 1, 0, OK, 6144, 6144 },
		{ "(1+2k)", 1, 0, OK, 2049, 2049 },
		{ "(2^3k)", 1, 0, OK, 8192, 8192 },
		{ "(2^3%2)", 1, 0, OK, 2, 2 },
		{ "(2%3^2)", 1, 0, OK, 4, 4 },
		{ "(7-2-1)", 1, 0, OK, 4, 4 },
		{ "(16/4/2)", 1, 0, OK, 2, 2 },
		{ "(10/4)", 1, 0, OK, 2, 2.5 },
		{ "(10.0/4)", 1, 0, OK, 2, 2.5 },
		{ "(-7/2)", 1, 0, OK, -3, -3.5 },
		{ "(2--3)", 1, 0, OK, 5, 5 },
		{ " (1 +\t2) ", 1, 0, OK, 3, 3 },
		{ "(1+2)\nignored", 1, 0, OK, 3, 3 },
	};
	check_table(cases);
}

TEST(Expression, LiteralsAndUnits)
{
	// Whole-number literals are limited to 32 bits: 0xffffffff comes out as -1, and 0x100000000
	// fails. k is 1024 while kib is 1000.
	static const expr_case cases[] = {
		{ "(0x10)", 1, 0, OK, 16, 16 },
		{ "(0xffffffff)", 1, 0, OK, -1, -1 },
		{ "(2147483647)", 1, 0, OK, 2147483647, 2147483647 },
		{ "(1.5e3)", 1, 0, OK, 1500, 1500 },
		{ "(.5*4)", 1, 0, OK, 2, 2 },
		/* A unit suffix replaces the caller's implied unit. */
		{ "(4)", 1e6, 0, OK, 4000000, 4000000 },
		{ "(1.5)", 1e6, 1, OK, 1500000, 1500000 },
		{ "(4k)", 1e6, 0, OK, 4096, 4096 },
		{ "(4kib)", 1, 0, OK, 4000, 4000 },
		{ "(2MB+1Gb)", 1, 0, OK, 1075838976, 1075838976 },
		{ "(1tib)", 1, 0, OK, 1000000000000LL, 1e12 },
		{ "(1pib)", 1, 0, OK, 1000000000000000LL, 1e15 },
		{ "(1P)", 1, 0, OK, 1125899906842624LL, 1125899906842624.0 },
		{ "(1m)", 1, 0, OK, 1048576, 1048576 },
		{ "(1m+30s)", 1e6, 1, OK, 90000000, 90000000 },
		{ "(10ms+5us)", 1e6, 1, OK, 10005, 10005 },
		{ "(2h+1d)", 1e6, 1, OK, 93600000000LL, 93600000000.0 },
		/* Fractions are scaled before truncation. */
		{ "(1.5k)", 1, 0, OK, 1536, 1536 },
		{ "(0.5m)", 1, 1, OK, 30000000, 30000000 },
		{ "(3*0.5*2)", 1, 0, OK, 3, 3 },
		{ "(2147483648)", 1, 0, FAIL, 0, 0 },
		{ "(0x100000000)", 1, 0, FAIL, 0, 0 },
		{ "(0X10)", 1, 0, FAIL, 0, 0 },
	};
	check_table(cases);
}

TEST(Expression, ZeroDivisorsAndRangeLimits)
{
	// (-2)^63 is the lowest 64-bit value, so dividing it by -1 or negating it overflows by one.
	// Without inner parentheses % goes first: 63 % -1 is 0 and the power is 1.
	static const expr_case cases[] = {
		/* A zero divisor leaves the dividend. */
		{ "(1/0)", 1, 0, OK, 1, 1 },
		{ "(5/0.0)", 1, 0, OK, 5, 5 },
		{ "(7%0)", 1, 0, OK, 7, 7 },
		{ "(-2^63)", 1, 0, OK, LLONG_MIN, -9223372036854775808.0 },
		{ "((-2^63)%-1)", 1, 0, OK, 0, 0 },
		{ "(-2^63%-1)", 1, 0, OK, 1, 1 },
		{ "(1^2000000000)", 1, 0, OK, 1, 1 },
		{ "(-2^63/-1)", 1, 0, FAIL, 0, 0 },
		{ "(-(-2^63))", 1, 0, FAIL, 0, 0 },
		{ "(-2^63-1)", 1, 0, FAIL, 0, 0 },
		{ "(2^62+2^62)", 1, 0, FAIL, 0, 0 },
		{ "(2^62*2)", 1, 0, FAIL, 0, 0 },
		{ "(2^63)", 1, 0, FAIL, 0, 0 },
		{ "(2^2000000000)", 1, 0, FAIL, 0, 0 },
		{ "(8p*2k)", 1, 0, FAIL, 0, 0 },
		{ "(2^62)", 1e6, 0, FAIL, 0, 0 },
		{ "(1e300)", 1, 0, FAIL, 0, 0 },
		{ "(1e400)", 1, 0, FAIL, 0, 0 },
		{ "(10.0^400)", 1, 0, FAIL, 0, 0 },
		{ "(9e18k)", 1, 0, FAIL, 0, 0 },
		{ "(0^-1)", 1, 0, FAIL, 0, 0 },
		{ "((-8)^0.5)", 1, 0, FAIL, 0, 0 },
	};
	check_table(cases);
}

TEST(Expression, MalformedInputFails)
{
	static const expr_case cases[] = {
		{ "", 1, 0, FAIL, 0, 0 },
		{ "()", 1, 0, FAIL, 0, 0 },
		{ "(1+2", 1, 0, FAIL, 0, 0 },
		{ "(1+2))", 1, 0, FAIL, 0, 0 },
		{ "(1 2)", 1, 0, FAIL, 0, 0 },
		{ "(1)(2)", 1, 0, FAIL, 0, 0 },
		{ "(1+2)x", 1, 0, FAIL, 0, 0 },
		{ "(4kx)", 1, 0, FAIL, 0, 0 },
		{ "(1,5)", 1, 0, FAIL, 0, 0 },
		{ "(1.2.3)", 1, 0, FAIL, 0, 0 },
		{ "(.)", 1, 0, FAIL, 0, 0 },
		{ "(1e)", 1, 0, FAIL, 0, 0 },
		{ "(+1)", 1, 0, FAIL, 0, 0 },
		{ "(1*)", 1, 0, FAIL, 0, 0 },
	};
	check_table(cases);
}

TEST(Expression, NestingAndLengthAreBounded)
{
	auto nest = [](const std::string &open, int n, const std::string &inner,
		       const std::string &close) {
		std::string s;
		for (int i = 0; i < n; i++)
			s += open;
		s += inner;
		for (int i = 0; i < n; i++)
			s += close;
		return s;
	};

	check(nest("(", 100, "1", ")"), 1, 0, OK, 1, 1);
	// This string and the next two have at most 901 characters, under the 997 accepted below, so
	// they fail by depth and not by length.
	check(nest("(", 400, "1", ")"), 1, 0, FAIL, 0, 0);
	check(nest("-", 900, "1", ""), 1, 0, FAIL, 0, 0);
	check(nest("1^", 450, "1", ""), 1, 0, FAIL, 0, 0);

	std::string sum = "1";
	for (int i = 0; i < 498; i++)
		sum += "+1";
	// 1 + 498 * 2 = 997 characters add up to 499; one leading blank, which is otherwise skipped,
	// goes over the limit.
	ASSERT_EQ(sum.size(), 997u);
	check(sum, 1, 0, OK, 499, 499);
	check(" " + sum, 1, 0, FAIL, 0, 0);
	check(std::string(100000, '('), 1, 0, FAIL, 0, 0);
}
