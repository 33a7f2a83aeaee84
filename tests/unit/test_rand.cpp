/*
 * Checks the random generator of lib/rand.h and the buffer fills built on it. The broadest test
 * prints draws and filled buffers as text and compares them with a Python model given the same
 * seeds, so both sides must draw in the same order. Other tests use small vectors worked out by
 * hand, or set the state directly to reach a rounding edge. The layout tests rely on a fill being
 * determined by its seed and length, which lets rand_bytes rebuild the expected random parts.
 */
#include <gtest/gtest.h>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>
#include "lib/rand.h"
#include "rand_py.h"

// Two digits per byte with a leading zero, the form that Python's bytes.hex() gives in the model's
// output.
static std::string hex(const unsigned char *p, size_t len)
{
	std::string s;
	char b[3];

	for (size_t i = 0; i < len; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

// Fixed state words catch a change in the seeding that a comparison of two equally seeded states
// would miss.
TEST(Rand, DefaultSeedGivesKnownState)
{
	struct frand_state st;

	init_rand(&st, false);
	EXPECT_EQ(st.use64, 0u);
	EXPECT_EQ(st.state32.s1, 0xb451732bu);
	EXPECT_EQ(st.state32.s2, 0xb53b9653u);
	EXPECT_EQ(st.state32.s3, 0x407eecc4u);
}

/* Seeding, stepping, rand_between and the buffer fill against the Python model. */
TEST(Rand, MatchesIndependentModel)
{
	const uint64_t seeds[] = {0, 1, 0x37db71, 0xdeadbeefcafef00dULL};
	std::string mine;

	for (int use64 = 0; use64 <= 1; use64++) {
		for (uint64_t seed : seeds) {
			struct frand_state st;
			char line[64];

			init_rand_seed(&st, seed, use64);
			for (int i = 0; i < 5; i++) {
				snprintf(line, sizeof(line), "%" PRIu64 " ", __rand(&st));
				mine += line;
			}
			// Both ends count, so the range holds 1000006 - 7 + 1 = 1000000 values, the n of the
			// model.
			for (int i = 0; i < 5; i++) {
				snprintf(line, sizeof(line), "%" PRIu64 " ",
					 rand_between(&st, 7, 1000006));
				mine += line;
			}
			// 203 bytes are 25 words of 8 and a tail of 3, so the cut last word is compared as
			// well.
			std::vector<unsigned char> buf(203);
			// The fill takes its seed from the state; the model forms it as the product of two
			// draws modulo 2^64. Printing it shows whether a mismatch lies in the seed or in the
			// bytes.
			uint64_t s = fill_random_buf(&st, buf.data(), buf.size());
			snprintf(line, sizeof(line), "%" PRIu64 " ", s);
			mine += line + hex(buf.data(), buf.size()) + "\n";
		}
	}

	std::string ref = run_py(R"PY(
out = []
for use64 in (0, 1):
    for seed in (0, 1, 0x37db71, 0xdeadbeefcafef00d):
        t = Taus(seed, use64)
        line = ''.join('%d ' % t.next() for _ in range(5))
        n = 1000006 - 7 + 1
        for _ in range(5):
            r = t.next()
            if use64:
                x = int(float(n) * float(r) / 2.0**64)
            else:
                x = int(float(r) / 2.0**32 * float(n))
            line += '%d ' % (7 + x)
        s = (t.next() * t.next()) & M64
        line += '%d ' % s + fill(203, s).hex() + '\n'
        out.append(line)
sys.stdout.write(''.join(out))
)PY");
	ASSERT_FALSE(ref.empty()) << "python3 model did not run";
	EXPECT_EQ(mine, ref);
}

TEST(Rand, FillSmallSeedVector)
{
	const uint64_t g = ZUB_GOLDEN_RATIO_64;
	unsigned char buf[48], want[44];

	memset(buf, 0xee, sizeof(buf));
	__fill_random_buf(buf, 44, 1);

	// With seed 1 the stream starts 1, 2, 3, 5, g, stored low byte first. These five words cover
	// 40 of the 44 bytes; the last 4 are the low half of g * g.
	const uint64_t words[5] = {1, 2, 3, 5, g};
	for (int i = 0; i < 5; i++)
		for (int b = 0; b < 8; b++)
			want[i * 8 + b] = (unsigned char)(words[i] >> (8 * b));
	for (int b = 0; b < 4; b++)
		want[40 + b] = (unsigned char)((g * g) >> (8 * b));
	EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
	/* nothing past len is written */
	for (int i = 44; i < 48; i++)
		EXPECT_EQ(buf[i], 0xee);
}

TEST(Rand, SameSeedSameStream)
{
	struct frand_state a, b;
	unsigned char ba[100], bb[100];

	init_rand_seed(&a, 0x1234, true);
	init_rand_seed(&b, 0x1234, true);
	EXPECT_EQ(fill_random_buf(&a, ba, sizeof(ba)), fill_random_buf(&b, bb, sizeof(bb)));
	EXPECT_EQ(memcmp(ba, bb, sizeof(ba)), 0);
	// Equal draws after the fills show that both fills advanced their states by the same amount.
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(__rand(&a), __rand(&b));
}

TEST(Rand, DrawsStayInRange)
{
	struct frand_state st;

	/* the 32-bit form across more than 2^31 values */
	init_rand_seed(&st, 99, false);
	// The end lies above 2^31, so a result forced through a signed 32-bit value would go wrong;
	// high proves that the upper part is reached.
	const uint64_t end = 3000000000ULL;
	bool high = false;
	for (int i = 0; i < 10000; i++) {
		uint64_t v = rand_between(&st, 0, end);
		ASSERT_LE(v, end);
		high |= v > (1ULL << 31);
	}
	EXPECT_TRUE(high);

	for (int use64 = 0; use64 <= 1; use64++) {
		init_rand_seed(&st, 5, use64);
		for (int i = 0; i < 10000; i++) {
			uint64_t v = rand_between(&st, 10, 12);
			ASSERT_GE(v, 10u);
			ASSERT_LE(v, 12u);
			double d = __rand_0_1(&st);
			ASSERT_GT(d, 0.0);
			ASSERT_LE(d, 1.0);
		}
	}

	/*
	 * A 64-bit state whose next draw has bits 10-63 set: the draw rounds to
	 * 2^64 in double, and the result must still be at most end.
	 */
	memset(&st, 0, sizeof(st));
	st.use64 = 1;
	st.state64.s1 = ((1ULL << 54) - 2) | (1ULL << 62);
	// A draw changes the state, so each check below starts from a new copy of st.
	struct frand_state copy = st;
	// Doubles just below 2^64 are 2048 apart, so a draw of at least 2^64 - 1024 rounds up to 2^64.
	// Scaled to the 100 values of 0 to 99 that gives 100, one past the end, and the result has to
	// be held at 99.
	ASSERT_GE(__rand(&copy), UINT64_MAX - 1023);
	copy = st;
	EXPECT_EQ(rand_between(&copy, 0, 99), 99u);
	copy = st;
	EXPECT_EQ(__rand_0_1(&copy), 1.0);
}

static std::vector<unsigned char> rand_bytes(unsigned int len, uint64_t seed)
{
	std::vector<unsigned char> v(len);
	__fill_random_buf(v.data(), len, seed);
	return v;
}

TEST(Rand, PartlyRandomFillLayout)
{
	const uint64_t seed = 0xabcdef;
	const char pat[] = "xyz";
	std::vector<unsigned char> buf(10000, 0xee);

	// Half of each 4096 byte segment is random and half is pattern. The third segment starts at
	// 8192 and has 1808 bytes left, less than its 2048 random bytes, so it gets no pattern.
	__fill_random_buf_percentage(seed, buf.data(), 50, 4096, 10000, pat, 3);
	/* the short last random part is a fill of its own length */
	auto r = rand_bytes(2048, seed), tail = rand_bytes(1808, seed);
	struct { unsigned int off, len; const unsigned char *random; } parts[] = {
		{0, 2048, r.data()}, {2048, 2048, nullptr}, {4096, 2048, r.data()},
		{6144, 2048, nullptr}, {8192, 1808, tail.data()},
	};
	for (auto &p : parts) {
		for (unsigned int i = 0; i < p.len; i++) {
			// The pattern starts again with its first byte in each filler part, so the index
			// counts from the part's start and not from the buffer's.
			unsigned char want = p.random ? p.random[i] : (unsigned char)pat[i % 3];
			ASSERT_EQ(buf[p.off + i], want) << "offset " << p.off + i;
		}
	}

	/* percentage 0: the same random segment over and over */
	__fill_random_buf_percentage(seed, buf.data(), 0, 1000, 3000, nullptr, 0);
	auto r1000 = rand_bytes(1000, seed);
	for (unsigned int i = 0; i < 3000; i++)
		ASSERT_EQ(buf[i], r1000[i % 1000]);

	/* percentage 100: only the pattern, or zeros without one */
	__fill_random_buf_percentage(seed, buf.data(), 100, 64, 10, pat, 3);
	EXPECT_EQ(memcmp(buf.data(), "xyzxyzxyzx", 10), 0);
	__fill_random_buf_percentage(seed, buf.data(), 100, 64, 10, nullptr, 0);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(buf[i], 0);

	/* a tail of 8 bytes or less after a segment joins the filler */
	buf.assign(120, 0xee);
	// One segment of 100 leaves a tail of 8 bytes, so the zeros run from 50 to 107 instead of
	// random data starting again at 100.
	__fill_random_buf_percentage(seed, buf.data(), 50, 100, 108, nullptr, 0);
	auto r50 = rand_bytes(50, seed);
	EXPECT_EQ(memcmp(buf.data(), r50.data(), 50), 0);
	for (int i = 50; i < 108; i++)
		ASSERT_EQ(buf[i], 0) << i;
	EXPECT_EQ(buf[108], 0xee);

	/* a zero segment means one segment over the whole buffer and must end */
	buf.assign(100, 0xee);
	__fill_random_buf_percentage(seed, buf.data(), 50, 0, 100, nullptr, 0);
	EXPECT_EQ(memcmp(buf.data(), r50.data(), 50), 0);
	for (int i = 50; i < 100; i++)
		ASSERT_EQ(buf[i], 0);

	struct frand_state a, b;
	init_rand_seed(&a, 3, false);
	init_rand_seed(&b, 3, false);
	std::vector<unsigned char> x(500), y(500);
	// 30 percent of 500 bytes is pattern, which leaves 350 random bytes. Equal starting states
	// give both calls the same seed.
	uint64_t sa = fill_random_buf_percentage(&a, x.data(), 30, 500, 500, pat, 3);
	uint64_t sb = fill_random_buf(&b, y.data(), 350);
	EXPECT_EQ(sa, sb);
	EXPECT_EQ(memcmp(x.data(), y.data(), 350), 0);
}

/* The scale must give exactly what dividing by (max + 1.0) gives, for any draw. */
TEST(Rand, UnitScaleEqualsDivisionByRange)
{
	for (bool use64 : {false, true}) {
		struct frand_state st;
		const double range = use64 ? (double)FRAND64_MAX + 1.0 : (double)FRAND32_MAX + 1.0;
		const uint64_t max = use64 ? FRAND64_MAX : FRAND32_MAX;
		std::vector<uint64_t> draws = {0, 1, 2, 3, max, max - 1, max >> 1, (max >> 1) + 1};

		// Powers of two and their neighbours are where the conversion to double starts to round.
		for (int s = 1; s < 64 && (1ULL << s) <= max; s++) {
			draws.push_back((1ULL << s) - 1);
			draws.push_back(1ULL << s);
			draws.push_back((1ULL << s) + 1);
		}
		init_rand_seed(&st, 0x5eed, use64);
		for (int i = 0; i < 200000; i++)
			draws.push_back(__rand(&st));

		const double scale = rand_unit_scale(&st);
		for (uint64_t r : draws) {
			const double want = (double)r / range;
			const double got = (double)r * scale;

			// The bits are compared, so a difference in the last place fails too. A power-of-two
			// range has an exact reciprocal, which is why multiplying can match the division.
			ASSERT_EQ(memcmp(&want, &got, sizeof(want)), 0) << use64 << " r=" << r;
			for (uint64_t lastb : {1ULL, 7ULL, 262144ULL, 1000003ULL, 1ULL << 40})
				ASSERT_EQ((uint64_t)((double)lastb * want), (uint64_t)((double)lastb * got))
					<< use64 << " r=" << r << " lastb=" << lastb;
		}
	}
}
