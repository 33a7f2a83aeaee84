/*
 * Checks the zipf, pareto and gauss generators in three ways: draw for draw against a separate
 * Python model, by the shape of histograms and means, and at range limits. An init call comes
 * first, then the matching disable_hash call if plain order is wanted, and then the draws, since
 * the state struct carries the random stream from one draw to the next. Seeds are fixed, so the
 * statistical limits see the same draws on each run.
 */
#include <gtest/gtest.h>
#include <cinttypes>
#include <map>
#include <string>
#include "lib/gauss.h"
#include "lib/zipf.h"
#include "rand_py.h"

// Taus, G, M32 and M64 are not defined here, so run_py has to supply them. zipf and pareto draw
// the offset even when a center replaces it; skipping that draw would shift the whole random
// stream. In gauss a spread of 100 gives d from -50 to 49, and the M64 mask turns a negative sum
// into a huge one, so one comparison catches both ends of the range.
static const char dist_py_model[] = R"PY(
def finish(v, off, n, hashed):
    if hashed:
        v = (v * G) & M64
    return ((v + off) & M64) % n

def zipf(n, theta, center, seed, k, hashed):
    t = Taus(seed, 0)
    off = t.next()
    if center != -1:
        off = int(n * center)
    zeta2 = 1.0 + math.pow(2.0, -theta)
    zetan = 0.0
    for i in range(1, min(n, 10000000) + 1):
        zetan += math.pow(1.0 / i, theta)
    out = []
    for _ in range(k):
        u = t.next() / float(M32)
        if u * zetan < 1.0:
            v = 0
        elif u * zetan < zeta2:
            v = 1
        else:
            alpha = 1.0 / (1.0 - theta)
            eta = (1.0 - math.pow(2.0 / n, 1.0 - theta)) / (1.0 - zeta2 / zetan)
            v = int(n * math.pow(eta * u - eta + 1.0, alpha))
        out.append(finish(v, off, n, hashed))
    return out

def pareto(n, h, center, seed, k, hashed):
    t = Taus(seed, 0)
    off = t.next()
    if center != -1:
        off = int(n * center)
    p = math.log(h) / math.log(1.0 - h)
    return [finish(int((n - 1) * math.pow(t.next() / float(M32), p)), off, n, hashed)
            for _ in range(k)]

def gauss(n, dev, center, seed, k, hashed):
    t = Taus(seed, 0)
    sd = min(math.ceil(dev * 0.01 * n), n // 2) if dev != 0 else 0
    off = 0 if center == -1 else int((center - 0.5) * n) % n
    out = []
    for _ in range(k):
        s = sum(t.next() % (n + 1) for _ in range(12))
        s = (s + 11) // 12
        if sd:
            d = ((sd * t.next()) >> 32) - sd // 2
            while ((s + d) & M64) >= n:
                d = int(d / 2)
            s += d
        out.append(finish(s, off, n, hashed))
    return out

def show(name, vals):
    sys.stdout.write(name + ' ' + ' '.join(str(v) for v in vals) + '\n')
)PY";

// Has to print exactly as the model's show does, because the outputs are compared as whole
// strings. A 64-bit value needs at most 20 digits, so it fits with blank and terminator.
static void show(std::string &out, const char *name, const uint64_t *v, int k)
{
	char b[32];

	out += name;
	for (int i = 0; i < k; i++) {
		snprintf(b, sizeof(b), " %" PRIu64, v[i]);
		out += b;
	}
	out += "\n";
}

/* Exact draws against the Python model, with and without scrambling and center. */
TEST(Distributions, MatchIndependentModel)
{
	std::string mine;
	struct zipf_state zs;
	struct gauss_state gs;
	auto take = [&](const char *name, auto next) {
		uint64_t v[40];
		for (auto &x : v)
			x = next();
		show(mine, name, v, 40);
	};
	auto zipf = [&] { return zipf_next(&zs); };
	auto pareto = [&] { return pareto_next(&zs); };
	auto gauss = [&] { return gauss_next(&gs); };

	zipf_init(&zs, 1000, 1.2, -1, 77);
	take("zipf", zipf);
	zipf_init(&zs, 5000, 0.8, 0.3, 78);
	zipf_disable_hash(&zs);
	take("zipf", zipf);

	pareto_init(&zs, 1000, 0.2, -1, 79);
	take("pareto", pareto);
	pareto_init(&zs, 777, 0.4, 0.5, 80);
	zipf_disable_hash(&zs);
	take("pareto", pareto);

	gauss_init(&gs, 1000, 10, -1, 81);
	take("gauss", gauss);
	gauss_init(&gs, 1000, 3, 0.8, 82);
	gauss_disable_hash(&gs);
	take("gauss", gauss);
	gauss_init(&gs, 4096, 0, -1, 83);
	take("gauss", gauss);

	// Same setups, seeds and order as above. True stands for the default scrambling, False for a
	// disable_hash call; center -1 means a random offset in zipf and pareto but no shift in gauss.
	std::string ref = run_py(std::string(dist_py_model) + R"PY(
show('zipf', zipf(1000, 1.2, -1, 77, 40, True))
show('zipf', zipf(5000, 0.8, 0.3, 78, 40, False))
show('pareto', pareto(1000, 0.2, -1, 79, 40, True))
show('pareto', pareto(777, 0.4, 0.5, 80, 40, False))
show('gauss', gauss(1000, 10, -1, 81, 40, True))
show('gauss', gauss(1000, 3, 0.8, 82, 40, False))
show('gauss', gauss(4096, 0, -1, 83, 40, True))
)PY");
	ASSERT_FALSE(ref.empty()) << "python3 model did not run";
	EXPECT_EQ(mine, ref);
}

TEST(Distributions, SingleRangeAlwaysZero)
{
	struct zipf_state zs;
	struct gauss_state gs;

	zipf_init(&zs, 1, 1.2, -1, 5);
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(zipf_next(&zs), 0u);
	pareto_init(&zs, 1, 0.3, -1, 5);
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(pareto_next(&zs), 0u);
	gauss_init(&gs, 1, 50, -1, 5);
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(gauss_next(&gs), 0u);
}

template <typename Next>
static std::map<uint64_t, int> histogram(Next next, uint64_t nranges, int draws)
{
	std::map<uint64_t, int> h;

	for (int i = 0; i < draws; i++) {
		uint64_t v = next();
		// EXPECT rather than ASSERT, as a fatal gtest assertion cannot be used in a function that
		// returns a value.
		EXPECT_LT(v, nranges);
		h[v]++;
	}
	return h;
}

static uint64_t most_frequent(const std::map<uint64_t, int> &h)
{
	uint64_t best = 0;
	int n = -1;

	// Keys come in ascending order and only a larger count replaces the best, so a tie goes to the
	// smallest value; an empty map gives 0.
	for (auto &e : h)
		if (e.second > n)
			best = e.first, n = e.second;
	return best;
}

TEST(Distributions, SkewedShapes)
{
	const uint64_t n = 1000;
	struct zipf_state zs;

	/* unscrambled zipf: the shifted index 0 is the hot spot */
	zipf_init(&zs, n, 1.2, -1, 11);
	zipf_disable_hash(&zs);
	auto hz = histogram([&] { return zipf_next(&zs); }, n, 20000);
	EXPECT_EQ(most_frequent(hz), zs.rand_off % n);
	// The sum of 1/i^1.2 up to 1000 is about 4.3, so index 0 should take near 23% of the draws.
	EXPECT_GT(hz[zs.rand_off % n], 20000 / 10);

	/* scrambled: still in range and still dominated by one block */
	zipf_init(&zs, n, 1.2, -1, 11);
	auto hzs = histogram([&] { return zipf_next(&zs); }, n, 20000);
	EXPECT_GT(hzs[most_frequent(hzs)], 20000 / 10);

	pareto_init(&zs, n, 0.2, 0, 12);
	zipf_disable_hash(&zs);
	auto hp = histogram([&] { return pareto_next(&zs); }, n, 20000);
	EXPECT_EQ(most_frequent(hp), 0u);
	// Center 0 removes the shift, so values are the indexes themselves. The exponent
	// log(0.2)/log(0.8) is about 7.2, and u^7.2 stays under a tenth up to u = 0.73, so some 73% of
	// draws should count here.
	int low = 0;
	for (auto &e : hp)
		if (e.first < n / 10)
			low += e.second;
	EXPECT_GT(low, 20000 / 2);
}

TEST(Distributions, ZipfSumIsCappedButScaledByFullRange)
{
	struct zipf_state big, cap;

	zipf_init(&big, 20000000, 0.9, -1, 3);
	zipf_init(&cap, ZIPF_MAX_GEN, 0.9, -1, 3);
	EXPECT_EQ(big.zetan, cap.zetan);

	// Without hash and offset the draw is the bare index, so a value at or past ZIPF_MAX_GEN shows
	// that n, not the cap, scales it.
	zipf_disable_hash(&big);
	big.rand_off = 0;
	bool beyond = false;
	for (int i = 0; i < 2000 && !beyond; i++) {
		uint64_t v = zipf_next(&big);
		ASSERT_LT(v, 20000000u);
		beyond = v >= ZIPF_MAX_GEN;
	}
	EXPECT_TRUE(beyond);
}

static double mean_of(struct gauss_state *gs, int draws)
{
	double sum = 0;

	for (int i = 0; i < draws; i++)
		sum += (double)gauss_next(gs);
	return sum / draws;
}

TEST(Distributions, GaussCenterAndDeviation)
{
	struct gauss_state gs;

	gauss_init(&gs, 1000, 100, -1, 1);
	// A deviation of 100% would be 1000, but it is capped at half the range.
	EXPECT_EQ(gs.stddev, 500u);
	gauss_init(&gs, 1000, 0, -1, 1);
	EXPECT_EQ(gs.stddev, 0u);

	// The shift is (center - 0.5) * n modulo n: 0.25 gives -250, which wraps to 750, and 500 + 750
	// modulo 1000 is 250.
	const struct { double center, want; } cases[] = {
		{-1, 500}, {0.25, 250}, {0.5, 500}, {0.8, 800},
	};
	for (auto &c : cases) {
		gauss_init(&gs, 1000, 5, c.center, 9);
		gauss_disable_hash(&gs);
		EXPECT_NEAR(mean_of(&gs, 5000), c.want, 10) << "center " << c.center;
	}
	gauss_init(&gs, 1000, 0, -1, 9);
	gauss_disable_hash(&gs);
	EXPECT_NEAR(mean_of(&gs, 5000), 500, 10);
}

/* A mean at the very top of a tiny range must not make the draw spin forever. */
TEST(Distributions, GaussTinyRangesTerminate)
{
	const double devs[] = {1, 10, 50, 99};

	for (uint64_t n = 2; n <= 4; n++) {
		for (double dev : devs) {
			for (int hashed = 0; hashed <= 1; hashed++) {
				struct gauss_state gs;

				// By the model's formula the spread is rounded up, then capped at n // 2: for n =
				// 4, 1% gives 1 and 99% gives 4, cut to 2.
				gauss_init(&gs, n, dev, -1, 1234 + (unsigned)n);
				if (!hashed)
					gauss_disable_hash(&gs);
				for (int i = 0; i < 5000; i++)
					ASSERT_LT(gauss_next(&gs), n) << "dev " << dev;
			}
		}
	}
}
