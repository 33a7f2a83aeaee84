#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "engine_job.h"

using namespace enginetest;

namespace {

class Splice : public testing::Test {
protected:
	static void SetUpTestSuite() { setup_once(); }
};

std::string pattern(size_t len)
{
	std::string s(len, '\0');

	for (size_t i = 0; i < len; i++)
		s[i] = (char) (i * 7 + i / 251);
	return s;
}

} /* namespace */

/*
 * Reads come back with the file's bytes, whichever way the kernel lets the
 * pipe's pages into the buffer; the first read settles that way for the job.
 */
TEST_F(Splice, ReadsReturnTheFileBytes)
{
	Job j({ "ioengine=splice", "rw=rw" });

	ASSERT_EQ(j.parse_ret, 0);
	ASSERT_EQ(td_io_init(j.td), 0);
	struct zub_file *f = j.file("data", 1 << 20);
	const std::string data = pattern(1 << 20);

	ASSERT_EQ(pwrite(f->fd, data.data(), data.size(), 0), (ssize_t) data.size());
	for (const auto &[off, len] : { std::pair<size_t, size_t>{ 1000, 200000 }, { 0, 65536 },
					{ 300001, 65537 } }) {
		SCOPED_TRACE(off);
		Unit u(f, DDIR_READ, off, len);

		run(j.td, { &u });
		EXPECT_EQ(u.io_u.error, 0u);
		EXPECT_EQ(u.io_u.resid, 0u);
		EXPECT_TRUE(u.buf == data.substr(off, len));
	}
}

/* A read that runs into the end of the file completes with the bytes it moved. */
TEST_F(Splice, ReadAtTheEndOfTheFileIsShort)
{
	Job j({ "ioengine=splice", "rw=read" });

	ASSERT_EQ(j.parse_ret, 0);
	ASSERT_EQ(td_io_init(j.td), 0);
	struct zub_file *f = j.file("short", 100000);
	Unit u(f, DDIR_READ, 90000, 65536);

	run(j.td, { &u });
	EXPECT_EQ(u.io_u.error, 0u);
	EXPECT_EQ(u.io_u.resid, 65536u - 10000u);
	EXPECT_EQ(u.buf.substr(0, 10000), std::string(10000, '\xee'));
}

TEST_F(Splice, WritesLandAtTheirOffsets)
{
	Job j({ "ioengine=splice", "rw=write" });

	ASSERT_EQ(j.parse_ret, 0);
	ASSERT_EQ(td_io_init(j.td), 0);
	struct zub_file *f = j.file("out", 300000);
	Unit a(f, DDIR_WRITE, 4096, 150000, 'a'), b(f, DDIR_WRITE, 200000, 4096, 'b');

	run(j.td, { &a, &b });
	EXPECT_EQ(a.io_u.error, 0u);
	EXPECT_EQ(b.io_u.error, 0u);

	const std::string got = contents(f);

	EXPECT_EQ(got.substr(0, 4096), std::string(4096, '\xee'));
	EXPECT_EQ(got.substr(4096, 150000), std::string(150000, 'a'));
	EXPECT_EQ(got.substr(200000, 4096), std::string(4096, 'b'));
}
