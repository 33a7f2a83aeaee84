/*
 * Builds lookup tables from short zone lists and checks which zone a drawn percentile finds. Job
 * owns the thread_data and the lists it points to; a list must be set before td_zone_gen_index
 * runs, and lookups come after that. A zone's expected range starts where the one before it ended,
 * in percent or in bytes. The remaining tests cover directions without zones, percentiles out of
 * range and access shares that do not reach 100.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include "test_util.h"
#include "zone-dist.h"

namespace {

// One zone as the options give it: its share of accesses and its size, either in percent or in
// bytes. No row here sets both sizes.
struct Zone {
	unsigned int access, size_perc;
	uint64_t size;
};

/* What a draw of access percentile v must find: the zone's range. */
struct Draw {
	unsigned int v;
	unsigned int perc_prev, perc;
	uint64_t size_prev, size;
};

struct Job {
	struct thread_data *td;
	// Three empty lists, indexed by direction. They are destroyed only after the destructor body,
	// so they still exist while the index is freed.
	std::vector<std::vector<struct zone_split>> splits{ 3 };

	Job() : td(static_cast<struct thread_data *>(calloc(1, sizeof(*td)))) {}
	~Job()
	{
		// Must come before free, since the index is reached through td.
		td_zone_free_index(td);
		free(td);
	}
	void set(int ddir, const std::vector<Zone> &zones)
	{
		for (const auto &z : zones) {
			struct zone_split zs = {};

			zs.access_perc = z.access;
			zs.size_perc = z.size_perc;
			zs.size = z.size;
			splits[ddir].push_back(zs);
		}
		// Taken after the last push_back, which may move the elements.
		td->o.zone_split[ddir] = splits[ddir].data();
		td->o.zone_split_nr[ddir] = splits[ddir].size();
	}
};

} // namespace

TEST(ZoneDist, DrawFindsTheZoneOfItsPercentile)
{
	static const uint64_t M = 1 << 20;
	static const struct {
		const char *name;
		std::vector<Zone> zones;
		std::vector<Draw> draws;
	} cases[] = {
		{ "three zones", { { 60, 10, 0 }, { 30, 20, 0 }, { 10, 70, 0 } },
		  { { 1, 0, 10, 0, 0 }, { 60, 0, 10, 0, 0 }, { 61, 10, 30, 0, 0 },
		    { 90, 10, 30, 0, 0 }, { 91, 30, 100, 0, 0 }, { 100, 30, 100, 0, 0 } } },
		{ "zero-access zone moves the sizes",
		  { { 50, 10, 0 }, { 0, 40, 0 }, { 50, 50, 0 } },
		  { { 50, 0, 10, 0, 0 }, { 51, 50, 100, 0, 0 } } },
		{ "one zone of no size", { { 100, 0, 0 } },
		  { { 1, 0, 0, 0, 0 }, { 100, 0, 0, 0, 0 } } },
		{ "absolute sizes", { { 25, 0, M }, { 75, 0, 3 * M } },
		  { { 25, 0, 0, 0, M }, { 26, 0, 0, M, 4 * M } } },
		/* Lists the option parser refuses, as a client may send them. */
		{ "access past 100 is clamped", { { 80, 60, 0 }, { 80, 60, 0 } },
		  { { 80, 0, 60, 0, 0 }, { 81, 60, 100, 0, 0 }, { 100, 60, 100, 0, 0 } } },
		{ "byte sums saturate", { { 50, 0, UINT64_MAX - 1 }, { 50, 0, 5 } },
		  { { 100, 0, 0, UINT64_MAX - 1, UINT64_MAX } } },
	};

	for (const auto &c : cases) {
		Job job;

		SCOPED_TRACE(c.name);
		job.set(DDIR_READ, c.zones);
		td_zone_gen_index(job.td);
		// With access shares 60, 30 and 10, draw 60 still finds the first zone, 0 to 10 percent of
		// the size, and draw 61 the second, 10 to 10 + 20 = 30.
		for (const auto &d : c.draws) {
			const struct zone_split_index *zsi =
				td_zone_index_lookup(job.td, DDIR_READ, d.v);

			ASSERT_NE(zsi, nullptr) << "v " << d.v;
			EXPECT_EQ(zsi->size_perc_prev, d.perc_prev) << "v " << d.v;
			EXPECT_EQ(zsi->size_perc, d.perc) << "v " << d.v;
			EXPECT_EQ(zsi->size_prev, d.size_prev) << "v " << d.v;
			// In the last row UINT64_MAX - 1 + 5 would wrap to 3, below the start of the zone; the
			// end stays at UINT64_MAX instead.
			EXPECT_EQ(zsi->size, d.size) << "v " << d.v;
		}
		/* Every slot holds an ordered range inside the file. */
		for (unsigned int v = 1; v <= ZONE_INDEX_SLOTS; v++) {
			const struct zone_split_index *zsi =
				td_zone_index_lookup(job.td, DDIR_READ, v);

			ASSERT_NE(zsi, nullptr);
			EXPECT_LE(zsi->size_perc_prev, zsi->size_perc);
			EXPECT_LE(zsi->size_perc, 100);
			EXPECT_LE(zsi->size_prev, zsi->size);
		}
	}
}

TEST(ZoneDist, DirectionsAreBuiltIndependently)
{
	Job job;

	job.set(DDIR_WRITE, { { 100, 100, 0 } });
	td_zone_gen_index(job.td);
	ASSERT_NE(job.td->zone_state_index, nullptr);
	// The index exists because of the write zones, yet a direction without zones still gives null.
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_READ, 1), nullptr);
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_TRIM, 1), nullptr);
	ASSERT_NE(td_zone_index_lookup(job.td, DDIR_WRITE, 1), nullptr);
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_WRITE, 100)->size_perc, 100);

	/* Percentiles are 1..100 and only data directions have tables. */
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_WRITE, 0), nullptr);
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_WRITE, 101), nullptr);
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_SYNC, 1), nullptr);
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_INVAL, 1), nullptr);

	td_zone_free_index(job.td);
	EXPECT_EQ(job.td->zone_state_index, nullptr);
	// The first call cleared the pointer, so this one and the one in Job's destructor find nothing
	// to free.
	td_zone_free_index(job.td);
}

TEST(ZoneDist, NoSplitsBuildNothing)
{
	Job job;

	td_zone_gen_index(job.td);
	EXPECT_EQ(job.td->zone_state_index, nullptr);
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_READ, 50), nullptr);
	td_zone_free_index(job.td);
}

TEST(ZoneDist, AccessShortOf100LeavesNoTable)
{
	Job job;
	StderrCapture err;

	// Percentiles 51 to 100 would have no zone, so the whole read table is dropped and even
	// percentile 1 finds nothing. The write table is kept.
	job.set(DDIR_READ, { { 50, 50, 0 } });
	job.set(DDIR_WRITE, { { 100, 100, 0 } });
	td_zone_gen_index(job.td);
	EXPECT_NE(err.text().find("zub: bug in zoned generation\n"), std::string::npos);
	EXPECT_EQ(td_zone_index_lookup(job.td, DDIR_READ, 1), nullptr);
	EXPECT_NE(td_zone_index_lookup(job.td, DDIR_WRITE, 1), nullptr);
}
