/*
 * Checks a shift-register generator that hands out each number below nums once per pass, in
 * scrambled order. lfsr_init sets the register width and seed, lfsr_next steps the register and
 * skips values that are too large, and returns 1 once the pass is over, until lfsr_reset. Small
 * ranges are walked in full; exact order is compared with a step function and a Python model.
 */
#include <gtest/gtest.h>
#include <cinttypes>
#include <string>
#include <vector>
#include "lib/lfsr.h"
#include "rand_py.h"

/* Hands out a whole pass and checks every value below nums came exactly once. */
static void expect_full_pass(uint64_t nums, uint64_t seed, unsigned int spin)
{
	struct zub_lfsr fl;
	std::vector<bool> seen(nums);
	uint64_t v;

	ASSERT_EQ(lfsr_init(&fl, nums, seed, spin), 0);
	for (uint64_t i = 0; i < nums; i++) {
		ASSERT_EQ(lfsr_next(&fl, &v), 0) << "nums " << nums << " spin " << spin;
		ASSERT_LT(v, nums);
		ASSERT_FALSE(seen[v]) << "value " << v << " twice, nums " << nums << " spin " << spin;
		seen[v] = true;
	}
	// nums different values, all below nums, leave none out, so the pass must end here.
	EXPECT_EQ(lfsr_next(&fl, &v), 1) << "nums " << nums << " spin " << spin;
}

/* Every register value but all ones, for the widths that are cheap to walk. */
TEST(Lfsr, TapsGiveMaximalPeriod)
{
	// With nums = 2^w - 1 no value is skipped, so a shorter cycle would show as a repeat. For w =
	// 3 the values are 0 to 6, and 7 is the excluded all ones.
	for (unsigned int w = 3; w <= 20; w++)
		expect_full_pass((1ULL << w) - 1, 1, 0);
}

TEST(Lfsr, PartialRangesWithSpin)
{
	// Spin takes spin + 1 steps per value, which can share a factor with the period. For nums 8
	// the period is 15; with spin 2, plain steps of 3 would repeat after 5 values, so an extra
	// step is needed.
	const uint64_t sizes[] = {1, 2, 5, 7, 8, 100, 1000, 4096, 5000};

	for (uint64_t nums : sizes)
		for (unsigned int spin = 0; spin <= LFSR_MAX_SPIN; spin++)
			expect_full_pass(nums, nums / 3, spin);

	/* a reset starts a new pass */
	struct zub_lfsr fl;
	uint64_t v;
	ASSERT_EQ(lfsr_init(&fl, 10, 2, 3), 0);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(lfsr_next(&fl, &v), 0);
	EXPECT_EQ(lfsr_next(&fl, &v), 1);
	EXPECT_EQ(lfsr_reset(&fl, 2), 0);
	EXPECT_EQ(lfsr_next(&fl, &v), 0);
}

TEST(Lfsr, WidthAndRefusals)
{
	struct zub_lfsr fl;

	for (uint64_t nums = 1; nums <= 7; nums++) {
		ASSERT_EQ(lfsr_init(&fl, nums, 0, 0), 0);
		EXPECT_EQ(fl.cached_bit, 4u) << nums;
		EXPECT_EQ(fl.max_val, nums - 1);
	}
	// 8 needs width 4: its largest value, 7, is all ones in 3 bits, which the register never
	// reaches.
	ASSERT_EQ(lfsr_init(&fl, 8, 0, 0), 0);
	EXPECT_EQ(fl.cached_bit, 8u);
	ASSERT_EQ(lfsr_init(&fl, (1ULL << 62) + 5, 0, 0), 0);
	EXPECT_EQ(fl.cached_bit, 1ULL << 62);

	const struct { uint64_t nums, seed; unsigned int spin; } bad[] = {
		{0, 0, 0},			/* nothing to hand out */
		{1ULL << 63, 0, 0},		/* needs a 64-bit register */
		{UINT64_MAX, 0, 0},
		{100, 0, 16},			/* spin too large */
		{100, 127, 0},			/* all ones for width 7 */
		{100, 0xff, 0},			/* masked to 7 bits: all ones */
	};
	for (auto &b : bad)
		EXPECT_EQ(lfsr_init(&fl, b.nums, b.seed, b.spin), 1)
			<< b.nums << " " << b.seed << " " << b.spin;

	ASSERT_EQ(lfsr_init(&fl, 100, 5, 0), 0);
	// All ones steps to itself, so reset refuses it as init does. 126 is accepted although above
	// 99, since a seed is a register state and not an output.
	EXPECT_EQ(lfsr_reset(&fl, 127), 1);
	EXPECT_EQ(lfsr_reset(&fl, 126), 0);
	EXPECT_EQ(fl.last_val, 126u);
}

TEST(Lfsr, FirstOutputTakesTwoSteps)
{
	struct zub_lfsr fl;
	uint64_t v, x = 5;

	// Width 4 and nums 15 mean no value is skipped, so x stays in step with the generator. From 5
	// the steps give 10, then 1, so the first output is 1, followed by 8, 0, 4, 6 and 7.
	ASSERT_EQ(lfsr_init(&fl, 15, x, 0), 0);
	auto step = [&](uint64_t s) {
		return ((s >> 1) | fl.cached_bit) ^ ((s & 1) ? 0 : fl.xormask);
	};
	EXPECT_EQ(fl.xormask, (1ULL << 3) | (1ULL << 2));
	x = step(step(x));
	ASSERT_EQ(lfsr_next(&fl, &v), 0);
	EXPECT_EQ(v, x);
	for (int i = 0; i < 5; i++) {
		x = step(x);
		ASSERT_EQ(lfsr_next(&fl, &v), 0);
		EXPECT_EQ(v, x);
	}
}

/* Exact output order, spin and rejection included, against the Python model. */
TEST(Lfsr, MatchesIndependentModel)
{
	// These need widths 7, 20, 20 and 41 for the model's taps table; a case of another width needs
	// its own entry there.
	const struct { uint64_t nums, seed; unsigned int spin; } cases[] = {
		{100, 1, 0}, {100, 1, 3}, {1000000, 12345, 7}, {(1ULL << 40) + 3, 99, 15},
	};
	std::string mine, script = R"PY(
taps = {7: [7, 6], 20: [20, 17], 41: [41, 38]}
def lfsr(nums, seed, spin, k):
    w = 3
    while (1 << w) <= nums:
        w += 1
    xm = sum(1 << (t - 1) for t in taps[w])
    cb = 1 << (w - 1)
    period = (1 << w) - 1
    kk = 1
    if spin:
        d = spin + 1
        x, y = period // d, period % d
        for i in range(1, spin + 1):
            if (y * i) % d == 0:
                kk = x * i + (y * i) // d + 1
                break
    cl, ccl = kk, kk - 1
    v = seed & period
    out = []
    for _ in range(k):
        while True:
            steps = spin + 1
            if cl:
                cl -= 1
                if cl == 0:
                    steps = spin + 2
                    cl = ccl
            for _ in range(steps):
                v = ((v >> 1) | cb) ^ (0 if v & 1 else xm)
            if v <= nums - 1:
                break
        out.append(v)
    sys.stdout.write(' '.join(str(o) for o in out) + '\n')
)PY";

	for (auto &c : cases) {
		struct zub_lfsr fl;
		uint64_t v;
		char b[32];

		ASSERT_EQ(lfsr_init(&fl, c.nums, c.seed, c.spin), 0);
		for (int i = 0; i < 50; i++) {
			ASSERT_EQ(lfsr_next(&fl, &v), 0);
			snprintf(b, sizeof(b), i ? " %" PRIu64 : "%" PRIu64, v);
			mine += b;
		}
		mine += "\n";
		script += "lfsr(" + std::to_string(c.nums) + ", " + std::to_string(c.seed) + ", " +
			  std::to_string(c.spin) + ", 50)\n";
	}

	std::string ref = run_py(script);
	ASSERT_FALSE(ref.empty()) << "python3 model did not run";
	EXPECT_EQ(mine, ref);
}
