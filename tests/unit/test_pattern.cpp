/*
 * Exercises the pattern parser, the repeat-copy and compare helpers, and the filling in of
 * placeholders, mostly by rendering result bytes as spaced hex and comparing strings. Table-driven
 * tests go through a helper that parses each input twice, first into a buffer and then with no
 * buffer, and requires both lengths to agree. Parsing leaves zeroed room for a placeholder and
 * records its offset; pasting later calls the descriptor's callback to fill that room. A fixture
 * supplies temporary files for the tokens that read their bytes from disk.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/pattern.h"

/* The offset placeholder as verification uses it: 8 bytes, little-endian. */
static int paste_offset(char *buf, unsigned int len, void *priv)
{
	// priv is the last argument of paste_format or paste_format_inplace, handed through untyped,
	// so callers using this callback must pass a pointer to a uint64_t.
	uint64_t off = *static_cast<uint64_t *>(priv);

	// len can be below 8 when the output ends inside the placeholder: with 0x1122334455667788 and
	// len 3 the bytes are 88 77 66. The bound of 8 keeps the shift below 64, where it would be
	// undefined.
	for (unsigned int i = 0; i < len && i < 8; i++)
		buf[i] = static_cast<char>(off >> (8 * i));
	return 0;
}

// Stands in for a callback that cannot produce its value; its error code has to come back
// unchanged from the paste functions.
static int paste_fails(char *, unsigned int, void *)
{
	return -EIO;
}

// No element count is passed along with the table, so the entry with a null name marks its end.
// The 8 is the number of bytes a placeholder occupies in the pattern, not the length of its text.
static const struct pattern_fmt_desc offset_kinds[] = {
	{ "%o", 8, paste_offset },
	{ nullptr, 0, nullptr },
};

static std::string hex(const char *buf, int len)
{
	std::string s;
	char b[4];

	for (int i = 0; i < len; i++) {
		// Without the cast a negative char would be sign-extended, so f4 would print as fffffff4
		// and be cut by the buffer. Four bytes hold a space, two digits and the terminator.
		snprintf(b, sizeof(b), i ? " %02x" : "%02x", static_cast<unsigned char>(buf[i]));
		s += b;
	}
	return s;
}

struct parse_result {
	int ret;
	std::string bytes;
	std::vector<uint32_t> fmt_offs;
};

// room may not exceed 4, the size of the local fmt array. Passing null kinds also turns the fmt
// and nr arguments into null, which is the call form for patterns without placeholders.
static parse_result parse(const std::string &in, unsigned int out_len = 64,
			  const struct pattern_fmt_desc *kinds = offset_kinds, unsigned int room = 4)
{
	/* exactly sized buffers, so writing past out_len trips the sanitizer */
	std::unique_ptr<char[]> out(new char[out_len ? out_len : 1]);
	struct pattern_fmt fmt[4];
	// Goes in as the number of fmt slots available and comes back as the number used.
	unsigned int nr = room;
	parse_result r;

	r.ret = parse_and_fill_pattern(in.data(), static_cast<unsigned int>(in.size()), out.get(),
				       out_len, kinds, kinds ? fmt : nullptr, kinds ? &nr : nullptr);
	// A failed parse returns with bytes and fmt_offs empty and skips the measuring pass, so
	// failure tests check the code from the filling call.
	if (r.ret < 0)
		return r;
	r.bytes = hex(out.get(), r.ret);
	if (kinds) {
		for (unsigned int i = 0; i < nr; i++) {
			// Compares against the shared table, so a successful parse that records placeholders
			// from any other table would fail here.
			EXPECT_EQ(fmt[i].desc, &offset_kinds[0]);
			r.fmt_offs.push_back(fmt[i].off);
		}
	}

	/* measuring gives the same length */
	nr = room;
	// The first call replaced nr with the count used, hence the reset before this one. out_len
	// still applies as the limit although nothing is written.
	EXPECT_EQ(parse_and_fill_pattern(in.data(), static_cast<unsigned int>(in.size()), nullptr,
					 out_len, kinds, kinds ? fmt : nullptr,
					 kinds ? &nr : nullptr),
		  r.ret)
		<< in;
	return r;
}

TEST(Pattern, ParseTable)
{
	// Hex digits keep their written order, and an odd count gains a leading zero: 0x123 gives 01
	// 23. Decimals are little-endian in as few bytes as hold them, so 256 gives 00 01, while
	// negative ones take four: -12 gives f4 ff ff ff. In %o0x01%o the second placeholder starts at
	// 8 + 1 = 9.
	static const struct {
		const char *in;
		unsigned int out_len;
		int ret;
		const char *bytes;
		std::vector<uint32_t> fmt_offs;
	} cases[] = {
		{ "0x1234", 64, 2, "12 34", {} },
		{ "0x123", 64, 2, "01 23", {} },
		{ "0XaBcD", 64, 2, "ab cd", {} },
		{ "0xdeadbeef\"abc\"", 64, 7, "de ad be ef 61 62 63", {} },
		/* the second 0x is found inside the first digit run */
		{ "0x120x34", 64, 2, "12 34", {} },
		{ "0x100X2", 64, 2, "10 02", {} },
		{ "-12", 64, 4, "f4 ff ff ff", {} },
		{ "0", 64, 1, "00", {} },
		{ "255", 64, 1, "ff", {} },
		{ "256", 64, 2, "00 01", {} },
		{ "2147483647", 64, 4, "ff ff ff 7f", {} },
		{ "-2147483648", 64, 4, "00 00 00 80", {} },
		{ "120x34", 64, 2, "0c 34", {} },
		{ "12\"ab\"", 64, 3, "0c 61 62", {} },
		/* a long token after a number does not make the number unreadable */
		{ "1\"abcdefghijklmnopqrstuvwxyz\"", 64, 27,
		  "01 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 75 76 77 78 79 7a",
		  {} },
		{ "\"a'b%c\"", 64, 5, "61 27 62 25 63", {} },
		{ "%o", 64, 8, "00 00 00 00 00 00 00 00", { 0 } },
		{ "\"ab\"%o", 64, 10, "61 62 00 00 00 00 00 00 00 00", { 2 } },
		{ "%o0x01%o", 64, 17,
		  "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00", { 0, 9 } },
		/* a token exactly filling the room is fine */
		{ "0x1234", 2, 2, "12 34", {} },
		{ "%o", 8, 8, "00 00 00 00 00 00 00 00", { 0 } },
	};

	for (const auto &c : cases) {
		parse_result r = parse(c.in, c.out_len);

		EXPECT_EQ(r.ret, c.ret) << c.in;
		EXPECT_EQ(r.bytes, c.bytes) << c.in;
		EXPECT_EQ(r.fmt_offs, c.fmt_offs) << c.in;
	}
}

TEST(Pattern, MalformedOrTooLongIsInvalid)
{
	// The decimal cases sit just outside the signed 32-bit range: 2147483648 is one above the top
	// and -2147483649 one below the bottom. Among the short buffers, -12 needs 4 bytes and gets 3,
	// and %o needs 8 and gets 7.
	static const struct {
		const char *in;
		unsigned int out_len;
	} cases[] = {
		{ "0x", 64 },
		{ "0xzz", 64 },
		{ "0x0x12", 64 },
		{ "4294967296", 64 },
		{ "2147483648", 64 },
		{ "-2147483649", 64 },
		{ "99999999999999999999999999", 64 },
		{ "abc", 64 },
		{ "0x12 0x34", 64 },
		{ "\"\"", 64 },
		{ "\"abc", 64 },
		{ "%x", 64 },
		{ "''", 64 },
		{ "'unterminated", 64 },
		{ "'/nonexistent/zub-pattern-file'", 64 },
		/* room runs out: inside a token or before the next one */
		{ "0x123456", 2 },
		{ "\"abcd\"", 3 },
		{ "-12", 3 },
		{ "0x12\"a\"", 1 },
		{ "%o", 7 },
		{ "0x12", 0 },
	};

	for (const auto &c : cases)
		EXPECT_EQ(parse(c.in, c.out_len).ret, -EINVAL) << c.in << " in " << c.out_len;
}

TEST(Pattern, PlaceholdersNeedKindsAndRoom)
{
	EXPECT_EQ(parse("%o", 64, nullptr).ret, -EINVAL);
	// Two placeholders with one slot must fail outright instead of dropping the second.
	EXPECT_EQ(parse("%o%o", 64, offset_kinds, 1).ret, -EINVAL);
	EXPECT_EQ(parse("%o", 64, offset_kinds, 0).ret, -EINVAL);

	// A table holding just the terminator is valid but matches nothing, so %o is as unknown as
	// with no table.
	static const struct pattern_fmt_desc no_kinds[] = { { nullptr, 0, nullptr } };
	EXPECT_EQ(parse("%o", 64, no_kinds).ret, -EINVAL);
	/* without placeholders no kinds are needed */
	EXPECT_EQ(parse("0x01", 64, nullptr).ret, 1);
}

TEST(Pattern, InputLengthIsHonoured)
{
	const char text[] = "0x1234\"ab\"";
	char out[8];

	// Four characters cover 0x12, so one byte results even though more digits follow in memory.
	EXPECT_EQ(parse_and_fill_pattern(text, 4, out, sizeof(out), nullptr, nullptr, nullptr), 1);
	EXPECT_EQ(hex(out, 1), "12");
	/* the closing quote lies beyond in_len */
	EXPECT_EQ(parse_and_fill_pattern(text, 9, out, sizeof(out), nullptr, nullptr, nullptr),
		  -EINVAL);
	EXPECT_EQ(parse_and_fill_pattern(text, 0, out, sizeof(out), nullptr, nullptr, nullptr),
		  -EINVAL);
	EXPECT_EQ(parse_and_fill_pattern(nullptr, 4, out, sizeof(out), nullptr, nullptr, nullptr),
		  -EINVAL);
}

class PatternFile : public ::testing::Test {
protected:
	// mkstemp overwrites the X characters in place, so these must be writable arrays. As members
	// they start from a fresh template for each test.
	char path[64] = "/tmp/zub-pattern-XXXXXX";
	char empty[64] = "/tmp/zub-pattern-empty-XXXXXX";

	void SetUp() override
	{
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "hello", 5), 5);
		close(fd);
		fd = mkstemp(empty);
		ASSERT_GE(fd, 0);
		close(fd);
	}

	void TearDown() override
	{
		unlink(path);
		unlink(empty);
	}
};

TEST_F(PatternFile, ContentsCutToRoom)
{
	std::string tok = std::string("'") + path + "'";

	parse_result r = parse(tok + "0x01");
	EXPECT_EQ(r.ret, 6);
	EXPECT_EQ(r.bytes, "68 65 6c 6c 6f 01");

	// File contents are shortened to fit: ff takes one of the four bytes and hello supplies three.
	// A quoted string that does not fit is an error instead.
	r = parse("0xff" + tok, 4);
	EXPECT_EQ(r.ret, 4);
	EXPECT_EQ(r.bytes, "ff 68 65 6c");

	// An empty file contributes no bytes, which is refused just like an empty string token.
	EXPECT_EQ(parse(std::string("'") + empty + "'").ret, -EINVAL);
}

TEST_F(PatternFile, AllocSizesExactlyAndKeepsPlaceholderRoom)
{
	// The layout is 2 + 8 + 5 + 8 = 23 bytes, which puts the placeholders at offsets 2 and 15.
	std::string in = "\"ab\"%o'" + std::string(path) + "'%o";
	struct pattern_fmt fmt[2];
	unsigned int nr = 2;
	// A non-null start value shows that the function itself sets the pointer, most importantly the
	// null expected after the failing call below.
	char *out = reinterpret_cast<char *>(1);

	int ret = parse_and_fill_pattern_alloc(in.data(), static_cast<unsigned int>(in.size()), &out,
					       offset_kinds, fmt, &nr);
	ASSERT_EQ(ret, 23);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(hex(out, ret), "61 62 00 00 00 00 00 00 00 00 68 65 6c 6c 6f "
				 "00 00 00 00 00 00 00 00");
	ASSERT_EQ(nr, 2u);
	EXPECT_EQ(fmt[0].off, 2u);
	EXPECT_EQ(fmt[1].off, 15u);
	// The buffer belongs to the caller and is released with free.
	free(out);

	out = reinterpret_cast<char *>(1);
	nr = 2;
	EXPECT_EQ(parse_and_fill_pattern_alloc("0x12zz", 6, &out, offset_kinds, fmt, &nr), -EINVAL);
	EXPECT_EQ(out, nullptr);
}

TEST(Pattern, CpyPatternRepeats)
{
	// Ten is not a multiple of three, so the last copy of abc is cut after one character.
	char out[10];

	ASSERT_EQ(cpy_pattern("abc", 3, out, sizeof(out)), 0);
	EXPECT_EQ(std::string(out, sizeof(out)), "abcabcabca");
	ASSERT_EQ(cpy_pattern("abcdefgh", 8, out, 3), 0);
	EXPECT_EQ(std::string(out, 3), "abc");
	ASSERT_EQ(cpy_pattern("z", 1, out, sizeof(out)), 0);
	EXPECT_EQ(std::string(out, sizeof(out)), "zzzzzzzzzz");

	EXPECT_EQ(cpy_pattern(nullptr, 3, out, sizeof(out)), -EINVAL);
	EXPECT_EQ(cpy_pattern("abc", 0, out, sizeof(out)), -EINVAL);
	EXPECT_EQ(cpy_pattern("abc", 3, nullptr, sizeof(out)), -EINVAL);
	EXPECT_EQ(cpy_pattern("abc", 3, out, 0), -EINVAL);
}

TEST(Pattern, CmpPattern)
{
	// buf[i] is expected to equal pattern[(off + i) % 3]. With off 1 the sequence runs 2, 3, 1, 2,
	// and off 4 lands on the same place as off 1. An empty buffer matches.
	static const struct {
		unsigned int off;
		std::vector<char> buf;
		int ret;
	} cases[] = {
		{ 1, { 2, 3, 1, 2 }, 0 },
		{ 1, { 2, 3, 2 }, -EILSEQ },
		{ 0, { 1, 2, 3, 1, 2, 3, 1 }, 0 },
		{ 0, { 1, 2, 3, 1, 2, 4, 1 }, -EILSEQ },
		{ 0, { 1, 2 }, 0 },
		{ 2, { 3 }, 0 },
		{ 2, { 3, 1, 2, 3, 9 }, -EILSEQ },
		{ 2, { 3, 1, 2, 3, 1, 2, 3 }, 0 },
		{ 0, {}, 0 },
		/* a position past the end is the same place in the repetition */
		{ 4, { 2, 3, 1 }, 0 },
	};
	const char pattern[] = { 1, 2, 3 };

	for (const auto &c : cases)
		EXPECT_EQ(cmp_pattern(pattern, 3, c.off, c.buf.data(),
				      static_cast<unsigned int>(c.buf.size())),
			  c.ret)
			<< "off " << c.off << " len " << c.buf.size();
}

TEST(Pattern, PasteFormat)
{
	char pattern[16];
	struct pattern_fmt fmt[2];
	unsigned int nr = 2;
	uint64_t off = 0x1122334455667788ULL;

	int len = parse_and_fill_pattern("\"ab\"%o", 6, pattern, sizeof(pattern), offset_kinds, fmt,
					 &nr);
	ASSERT_EQ(len, 10);
	ASSERT_EQ(nr, 1u);

	// 25 bytes hold two whole 10-byte copies and half of a third, whose placeholder keeps 3 of its
	// 8 bytes.
	char out[25];
	ASSERT_EQ(paste_format(pattern, len, fmt, nr, out, sizeof(out), &off), 0);
	const std::string once = "61 62 88 77 66 55 44 33 22 11";
	EXPECT_EQ(hex(out, sizeof(out)), once + " " + once + " 61 62 88 77 66");
	/* the source pattern keeps its zeroed placeholder */
	EXPECT_EQ(hex(pattern, len), "61 62 00 00 00 00 00 00 00 00");

	/* a placeholder cut by the end of out gets only the bytes that fit */
	std::unique_ptr<char[]> small(new char[5]);
	ASSERT_EQ(paste_format(pattern, len, fmt, nr, small.get(), 5, &off), 0);
	EXPECT_EQ(hex(small.get(), 5), "61 62 88 77 66");

	// This overwrites the zeroed placeholder in pattern itself, so it has to follow the checks
	// that rely on the untouched source.
	ASSERT_EQ(paste_format_inplace(pattern, len, fmt, nr, &off), 0);
	EXPECT_EQ(hex(pattern, len), once);

	// A single descriptor without a terminator is enough here, because bad points straight at it
	// and no table is searched.
	static const struct pattern_fmt_desc failing = { "%o", 8, paste_fails };
	struct pattern_fmt bad = { 0, &failing };
	EXPECT_EQ(paste_format(pattern, len, &bad, 1, out, sizeof(out), &off), -EIO);
	EXPECT_EQ(paste_format_inplace(pattern, len, &bad, 1, &off), -EIO);

	EXPECT_EQ(paste_format(nullptr, len, fmt, nr, out, sizeof(out), &off), -EINVAL);
	EXPECT_EQ(paste_format(pattern, len, fmt, nr, out, 0, &off), -EINVAL);
	EXPECT_EQ(paste_format_inplace(pattern, 0, fmt, nr, &off), -EINVAL);
	EXPECT_EQ(paste_format_inplace(pattern, len, nullptr, 1, &off), -EINVAL);
}
