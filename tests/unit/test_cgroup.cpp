/*
 * Looks up block I/O control group mounts in mount tables written by the tests, and writes
 * integers to control files. Each test gets its own temporary directory and a zeroed thread_data,
 * whose error and verror fields show what a failed call recorded. The shared pools are set up once
 * for the suite and outlive the tests in it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cgroup.h"
#include "smalloc.h"
#include "test_util.h"
#include "zub.h"

namespace {

class Cgroup : public testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }

	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so the template must be a writable array.
		char tmpl[] = "/tmp/zub-cgroup-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		td = (struct thread_data *)calloc(1, sizeof(*td));
	}

	void TearDown() override
	{
		free(td);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	std::string write(const std::string &name, const std::string &text)
	{
		std::string path = dir + "/" + name;
		FILE *f = fopen(path.c_str(), "w");
		EXPECT_NE(f, nullptr);
		fputs(text.c_str(), f);
		fclose(f);
		return path;
	}

	std::string read(const std::string &name)
	{
		FILE *f = fopen((dir + "/" + name).c_str(), "r");
		EXPECT_NE(f, nullptr);
		std::string s = f ? stream_contents(f) : "";
		if (f)
			fclose(f);
		return s;
	}

	std::string dir;
	struct thread_data *td;
};

TEST_F(Cgroup, FindsTheFirstListedHierarchy)
{
	static const struct {
		const char *table;
		const char *path;
		bool cgroup2;
	} cases[] = {
		{ "cgroup /sys/fs/cgroup/blkio cgroup rw,blkio 0 0\n"
		  "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n",
		  "/sys/fs/cgroup/blkio", false },
		{ "cgroup2 /u cgroup2 rw 0 0\ncgroup /b cgroup rw,blkio 0 0\n", "/u", true },
		/* Only the blkio controller counts, and only as a whole option. */
		{ "cgroup /c cgroup rw,cpu 0 0\ncgroup /n cgroup rw,name=blkio 0 0\n"
		  "cgroup /x cgroup rw,blkiox 0 0\ncgroup /b cgroup rw,cpu,blkio 0 0\n",
		  "/b", false },
		/* The type must match exactly. */
		{ "tmpfs /t tmpfs rw,blkio 0 0\ncgroupx /x cgroupx rw,blkio 0 0\n"
		  "cgroup2x /y cgroup2x rw 0 0\ncgroup2 /v2 cgroup2 rw 0 0\n", "/v2", true },
		{ "cgroup2 /with\\040space cgroup2 rw 0 0\n", "/with space", true },
	};

	// Every case rewrites the same "mounts" file and releases its result before the next one. In
	// the last table \040 is octal for 32, a space, escaped because blanks separate the fields of
	// a mount table.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.table);
		std::string table = write("mounts", c.table);
		struct cgroup_mnt *mnt = find_cgroup_mnt_in(td, table.c_str());
		ASSERT_NE(mnt, nullptr);
		EXPECT_STREQ(mnt->path, c.path);
		EXPECT_EQ(mnt->cgroup2, c.cgroup2);
		cgroup_shutdown(td, mnt);
	}
	EXPECT_EQ(td->error, 0);
}

TEST_F(Cgroup, NoHierarchy)
{
	std::string table = write("mounts", "cgroup /c cgroup rw,cpu 0 0\nproc /proc proc rw 0 0\n");

	// Capturing starts before the lookup, since the message is printed during that call.
	StderrCapture err;

	EXPECT_EQ(find_cgroup_mnt_in(td, table.c_str()), nullptr);
	EXPECT_EQ(err.text(), "zub: cgroup blkio does not appear to be mounted\n");

	// A table that can't be opened is a different failure from one without a match: it leaves
	// ENOENT in the thread's error.
	EXPECT_EQ(find_cgroup_mnt_in(td, (dir + "/none").c_str()), nullptr);
	EXPECT_EQ(td->error, ENOENT);
	EXPECT_NE(strstr(td->verror, "func=setmntent /proc/mounts"), nullptr);
}

TEST_F(Cgroup, WritesOnlyExistingFiles)
{
	write("tasks", "");
	// The largest 32-bit unsigned value; formatted as signed it would come out as -1.
	EXPECT_EQ(write_int_to_file(td, dir.c_str(), "tasks", 4294967295u, "cgroup write pid"), 0);
	EXPECT_EQ(read("tasks"), "4294967295");
	EXPECT_EQ(td->error, 0);

	/* A missing control file means the controller is absent: never made up. */
	EXPECT_EQ(write_int_to_file(td, dir.c_str(), "blkio.weight", 500, "cgroup open weight"), 1);
	EXPECT_EQ(access((dir + "/blkio.weight").c_str(), F_OK), -1);
	EXPECT_EQ(td->error, ENOENT);
	// The last argument of the call is the label that appears after "func=" in the error text.
	EXPECT_NE(strstr(td->verror, "func=cgroup open weight"), nullptr);
}

}
