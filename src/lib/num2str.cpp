/*
 * Turns counts into short text with a scaling prefix. num2str starts at the prefix implied by
 * base, divides until the digits fit maxlen, then uses the last remainder for either decimals or
 * rounding. bytes2str_simple picks the prefix by magnitude instead and prints two decimals into
 * the caller's buffer.
 */
#include "lib/num2str.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler.h"

static const char *const sistr[] = { "", "k", "M", "G", "T", "P", "E" };
static const char *const iecstr[] = { "", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei" };
static const char *const unitstr[] = { "", "/s", "B", "bit", "B/s", "bit/s" };

/* Room for a 20-digit number, a two-letter prefix and the longest unit. */
#define N2S_BUF_LEN	64

char *num2str(uint64_t num, int maxlen, int base, bool pow2, enum n2s_unit units)
{
	const char *const *prefix = pow2 ? iecstr : sistr;
	const unsigned int nr_prefix = ZUB_ARRAY_SIZE(sistr);
	const uint64_t thousand = pow2 ? 1024 : 1000;
	const uint64_t half = thousand / 2;
	unsigned int post_index = 0, divisions = 0;
	uint64_t modulo = 0;
	bool carry = false;
	char tmp[32], frac[32];
	char *buf;

	assert(units < ZUB_ARRAY_SIZE(unitstr));

	buf = static_cast<char *>(malloc(N2S_BUF_LEN));
	if (!buf)
		return nullptr;

	// Without pow2, base 1 starts at no prefix, 1000 at k and 1000000 at M.
	for (uint64_t b = base; b > 1; b /= thousand)
		post_index++;

	if (units == N2S_BIT || units == N2S_BITPERSEC)
		num *= 8;

	if (post_index >= nr_prefix) {
		snprintf(buf, N2S_BUF_LEN, "%" PRIu64 "%s%s", num, "", unitstr[units]);
		return buf;
	}

	for (;;) {
		int len = snprintf(tmp, sizeof(tmp), "%" PRIu64, num);

		if (len <= maxlen)
			break;
		/*
		 * Past the largest prefix the text stays longer than asked:
		 * a shorter number without its prefix would be wrong.
		 */
		if (post_index + 1 >= nr_prefix)
			break;
		// Only the latest remainder is kept: 12345 with base 1 and maxlen 4 becomes 12 and 345,
		// printed as 12.3k.
		modulo = num % thousand;
		carry = modulo >= half;
		num /= thousand;
		post_index++;
		divisions++;
	}

	if (!divisions) {
		snprintf(buf, N2S_BUF_LEN, "%" PRIu64 "%s%s", num, prefix[post_index],
			 unitstr[units]);
		return buf;
	}

	int len = snprintf(tmp, sizeof(tmp), "%" PRIu64, num);
	// A point and one digit need two free characters; otherwise the remainder rounds the integer,
	// so 12789 with maxlen 3 gives 13k.
	if (maxlen - len <= 1) {
		if (carry)
			num++;
		snprintf(buf, N2S_BUF_LEN, "%" PRIu64 "%s%s", num, prefix[post_index],
			 unitstr[units]);
		return buf;
	}

	assert(maxlen - len - 1 > 0);
	assert(modulo < thousand);
	snprintf(frac, sizeof(frac), "%.*f", maxlen - len - 1,
		 static_cast<double>(modulo) / static_cast<double>(thousand));
	/* The fraction rounded up to a whole unit moves into the integer part. */
	if (frac[0] == '1')
		num++;
	// frac + 2 skips the leading digit and the point of text such as 0.3.
	snprintf(buf, N2S_BUF_LEN, "%" PRIu64 ".%s%s%s", num, frac + 2, prefix[post_index],
		 unitstr[units]);
	return buf;
}

char *bytes2str_simple(char *buf, size_t bufsize, uint64_t bytes)
{
	unsigned int i = ZUB_ARRAY_SIZE(iecstr) - 1;

	// Values under 1024 end at index 0, so zero prints as 0.00 B, while 1536 gives 1.50 KiB.
	while (i && bytes < (1ULL << (10 * i)))
		i--;
	snprintf(buf, bufsize, "%.2f %sB",
		 static_cast<double>(bytes) / static_cast<double>(1ULL << (10 * i)), iecstr[i]);
	return buf;
}
