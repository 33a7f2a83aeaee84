#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_job.h"
#include "libzub.h"

using namespace enginetest;

namespace {

class Mmap : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		setup_once();
		if (!page_size)
			page_size = (unsigned long) sysconf(_SC_PAGESIZE);
	}
};

/* A job on the mmap engine whose one file is opened through the engine, as the core does. */
struct MmapJob {
	std::unique_ptr<Job> job;
	struct zub_file *f;

	MmapJob(std::vector<std::string> opts, size_t size, uint64_t region_off, uint64_t region_len)
	{
		opts.insert(opts.begin(), "ioengine=mmap");
		job = std::make_unique<Job>(opts);
		EXPECT_EQ(job->parse_ret, 0);
		EXPECT_EQ(td_io_init(job->td), 0);
		f = job->file("mapped", size);
		close(f->fd);
		f->fd = -1;
		zub_file_clear_flag(f, ZUB_FILE_open);
		EXPECT_EQ(td_io_open_file(job->td, f), 0);
		f->file_offset = region_off;
		f->io_size = region_len;
	}

	~MmapJob()
	{
		EXPECT_EQ(td_io_close_file(job->td, f), 0);
		EXPECT_EQ(f->engine_data, nullptr);
		EXPECT_FALSE(zub_file_flag(f, ZUB_FILE_partial_mmap));
	}
};

} /* namespace */

/* The job's region is mapped once: every unit's address lies in that one mapping. */
TEST_F(Mmap, WholeRegionMapsOnceAndUnitsLandAtTheirOffsets)
{
	MmapJob m({ "rw=write", "bs=4k" }, 65536, 0, 65536);
	Unit a(m.f, DDIR_WRITE, 8192, 4096, 'a'), b(m.f, DDIR_WRITE, 0, 4096, 'b'),
		c(m.f, DDIR_WRITE, 61440, 4096, 'c');

	run(m.job->td, { &a, &b, &c });
	EXPECT_EQ(m.job->td->error, 0);
	EXPECT_EQ((char *) a.io_u.mmap_data - (char *) b.io_u.mmap_data, 8192);
	EXPECT_EQ((char *) c.io_u.mmap_data - (char *) b.io_u.mmap_data, 61440);
	EXPECT_FALSE(zub_file_flag(m.f, ZUB_FILE_partial_mmap));

	const std::string data = contents(m.f);

	EXPECT_EQ(data.substr(0, 4096), std::string(4096, 'b'));
	EXPECT_EQ(data.substr(4096, 4096), std::string(4096, '\xee'));
	EXPECT_EQ(data.substr(8192, 4096), std::string(4096, 'a'));
	EXPECT_EQ(data.substr(61440), std::string(4096, 'c'));
}

/* A region and units that start inside a page are mapped from the page below. */
TEST_F(Mmap, OffsetsThatAreNoPageMultiple)
{
	MmapJob m({ "rw=rw", "bs=3000" }, 32768, 1000, 20000);
	Unit a(m.f, DDIR_WRITE, 1000, 3000, 'a'), b(m.f, DDIR_WRITE, 4000, 3000, 'b'),
		back(m.f, DDIR_READ, 4000, 3000);

	run(m.job->td, { &a, &b, &back });
	EXPECT_EQ(m.job->td->error, 0);

	const std::string data = contents(m.f);

	EXPECT_EQ(data.substr(0, 1000), std::string(1000, '\xee'));
	EXPECT_EQ(data.substr(1000, 3000), std::string(3000, 'a'));
	EXPECT_EQ(data.substr(4000, 3000), std::string(3000, 'b'));
	EXPECT_EQ(data.substr(7000, 1000), std::string(1000, '\xee'));
	EXPECT_EQ(back.buf, std::string(3000, 'b'));
}

/*
 * A region too large to map gives way to a window over each unit, without
 * leaving the failed mapping's error on the job; a unit beyond the window
 * size of the job's share fails with EIO.
 */
TEST_F(Mmap, UnitWindowsWhenTheRegionWillNotMap)
{
	MmapJob m({ "rw=write", "bs=4k" }, 65536, 0, 1ULL << 52);
	Unit a(m.f, DDIR_WRITE, 12288, 4096, 'w'), b(m.f, DDIR_WRITE, 4096, 4096, 'v');

	run(m.job->td, { &a, &b });
	EXPECT_EQ(m.job->td->error, 0);
	EXPECT_TRUE(zub_file_flag(m.f, ZUB_FILE_partial_mmap));
	EXPECT_EQ(contents(m.f).substr(12288, 4096), std::string(4096, 'w'));
	EXPECT_EQ(contents(m.f).substr(4096, 4096), std::string(4096, 'v'));

	/* 1 GiB shared by 2048 files: windows of 512 KiB at most */
	m.job->td->o.nr_files = 2048;
	Unit big(m.f, DDIR_WRITE, 0, 1 << 20);

	EXPECT_EQ(td_io_prep(m.job->td, &big.io_u), EIO);
}
