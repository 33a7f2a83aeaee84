#include <gtest/gtest.h>
#include <memory>
#include "rate.h"

namespace {

std::unique_ptr<thread_data> zeroed_job()
{
	auto td = std::make_unique<thread_data>();
	memset((void *)td.get(), 0, sizeof(thread_data));
	return td;
}

} // namespace

TEST(Rate, LinearByteRateCountsFromTheStart)
{
	auto td = zeroed_job();

	td->o.rate[DDIR_READ] = td->rate_bps[DDIR_READ] = 1048576;
	// (bytes, next issue in microseconds): whole seconds, remainders, and a count
	// whose product with a million would not fit 64 bits
	const struct { uint64_t bytes, usec; } cases[] = {
		{ 0, 0 },
		{ 1048576, 1000000 },
		{ 524288, 500000 },
		{ 4096, 3906 },
		{ 1048576ULL << 40, 1000000ULL << 40 },
	};
	for (const auto &c : cases) {
		td->rate_io_issue_bytes[DDIR_READ] = c.bytes;
		EXPECT_EQ(usec_for_io(td.get(), DDIR_READ), c.usec) << c.bytes;
	}
	EXPECT_EQ(usec_for_io(td.get(), DDIR_WRITE), 0u);
}

TEST(Rate, IopsRateOverASplitAdvancesPerUnit)
{
	auto td = zeroed_job();

	td->o.min_bs[DDIR_WRITE] = 4096;
	td->o.bssplit_nr[DDIR_WRITE] = 2;
	td->rate_bps[DDIR_WRITE] = 100 * 4096;
	EXPECT_EQ(usec_for_io(td.get(), DDIR_WRITE), 10000u);
	EXPECT_EQ(usec_for_io(td.get(), DDIR_WRITE), 20000u);
	// a rate below one unit per second is not paced
	td->rate_bps[DDIR_WRITE] = 100;
	EXPECT_EQ(usec_for_io(td.get(), DDIR_WRITE), 0u);
}
