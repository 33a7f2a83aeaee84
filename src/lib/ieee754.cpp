/*
 * Converts between long double and IEEE 754 bit patterns by arithmetic on exponent and
 * significand. pack754 sorts a value into NaN, infinity, zero, subnormal or normal and assembles
 * the three fields; unpack754 splits the same layout and reverses the scaling, so both need the
 * same widths. Binary64 NaNs are copied directly because the arithmetic path would lose their
 * payload.
 */
#include "lib/ieee754.h"

#include <cmath>
#include <cstring>

/* The host double is binary64, so its NaN payload can be carried bit for bit. */
static bool is_binary64(unsigned int bits, unsigned int expbits)
{
	return bits == 64 && expbits == 11;
}

uint64_t pack754(long double f, unsigned int bits, unsigned int expbits)
{
	const unsigned int significandbits = bits - expbits - 1;
	// With 11 exponent bits the bias is 1023 and expmax is 2047, the field reserved for infinity
	// and NaN.
	const int64_t bias = (1LL << (expbits - 1)) - 1;
	const uint64_t expmax = (1ULL << expbits) - 1;
	uint64_t sign = std::signbit(f) ? 1 : 0;
	uint64_t exp = 0, significand = 0;

	if (std::isnan(f)) {
		if (is_binary64(bits, expbits)) {
			double d = static_cast<double>(f);
			uint64_t pattern;

			memcpy(&pattern, &d, sizeof(pattern));
			return pattern;
		}
		exp = expmax;
		// The top significand bit marks a quiet NaN; a zero significand would read back as
		// infinity.
		significand = 1ULL << (significandbits - 1);
	} else if (std::isinf(f)) {
		exp = expmax;
	} else if (f != 0) {
		int e;
		/* frexpl gives [0.5, 1); the format wants 1.x times 2^shift. */
		long double fnorm = frexpl(fabsl(f), &e) * 2;
		// For 1.0, frexpl yields 0.5 with e = 1, so the field is 0 + 1023.
		int64_t field = static_cast<int64_t>(e) - 1 + bias;

		if (field >= static_cast<int64_t>(expmax)) {
			/* Too large for the format: what a conversion gives, infinity. */
			exp = expmax;
		} else if (field <= 0) {
			/* Below the normal range: a subnormal with exponent field 0. */
			significand = static_cast<uint64_t>(
				ldexpl(fabsl(f), static_cast<int>(bias - 1 + significandbits)));
		} else {
			exp = static_cast<uint64_t>(field);
			significand = static_cast<uint64_t>(
				ldexpl(fnorm - 1.0L, static_cast<int>(significandbits)));
		}
	}

	return (sign << (bits - 1)) | (exp << significandbits) | significand;
}

long double unpack754(uint64_t i, unsigned int bits, unsigned int expbits)
{
	const unsigned int significandbits = bits - expbits - 1;
	const int64_t bias = (1LL << (expbits - 1)) - 1;
	const uint64_t expmax = (1ULL << expbits) - 1;
	bool negative = (i >> (bits - 1)) & 1;
	uint64_t exp = (i >> significandbits) & expmax;
	uint64_t significand = i & ((1ULL << significandbits) - 1);
	long double r;

	if (exp == expmax) {
		if (significand && is_binary64(bits, expbits)) {
			double d;

			memcpy(&d, &i, sizeof(d));
			return d;
		}
		r = significand ? NAN : INFINITY;
	} else if (!exp) {
		// Subnormals have no implicit leading 1 and use the exponent of field 1, hence 1 - bias.
		r = ldexpl(static_cast<long double>(significand),
			   static_cast<int>(1 - bias - static_cast<int64_t>(significandbits)));
	} else {
		r = ldexpl(1.0L + ldexpl(static_cast<long double>(significand),
					 -static_cast<int>(significandbits)),
			   static_cast<int>(static_cast<int64_t>(exp) - bias));
	}

	return negative ? -r : r;
}
