#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "file.h"
#include "filehash.h"
#include "log.h"
#include "smalloc.h"
#include "test_util.h"

namespace {

class FileHash : public testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }
	void SetUp() override { file_hash_init(); }
	void TearDown() override
	{
		for (struct zub_file *f : files) {
			remove_file_hash(f);
			sfree(f->file_name);
			sfree(f);
		}
		file_hash_exit();
	}

	/* records in the shared pool, as jobs in forked processes need them */
	struct zub_file *record(const char *name)
	{
		auto *f = (struct zub_file *) scalloc(1, sizeof(struct zub_file));
		f->file_name = smalloc_strdup(name);
		f->flags = ZUB_FILE_smalloc;
		INIT_FLIST_HEAD(&f->hash_list);
		files.push_back(f);
		return f;
	}

	/* Runs `body` in a child process and returns its exit status. */
	template <typename F> static int in_child(F body)
	{
		pid_t pid = fork();
		if (!pid)
			_exit(body());
		int st = 0;
		waitpid(pid, &st, 0);
		return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
	}

	std::vector<struct zub_file *> files;
};

TEST_F(FileHash, OneRecordPerNameAcrossProcesses)
{
	struct zub_file *a = record("/dev/shared0");
	struct zub_file *b = record("/dev/shared0");
	struct zub_file *c = record("/dev/other");

	/* a job process registers its record; the parent sees it */
	EXPECT_EQ(in_child([&] { return add_file_hash(a) == nullptr ? 0 : 1; }), 0);
	EXPECT_EQ(lookup_file_hash("/dev/shared0"), a);
	EXPECT_TRUE(zub_file_flag(a, ZUB_FILE_hashed));

	/* a second record of the name is refused and told the first */
	EXPECT_EQ(add_file_hash(b), a);
	EXPECT_FALSE(zub_file_flag(b, ZUB_FILE_hashed));
	EXPECT_EQ(add_file_hash(a), nullptr);
	EXPECT_EQ(add_file_hash(c), nullptr);
	EXPECT_EQ(lookup_file_hash("/dev/other"), c);
	EXPECT_EQ(lookup_file_hash("/dev/shared"), nullptr);

	/* the child closes its file; another record of the name may take its place */
	EXPECT_EQ(in_child([&] {
		remove_file_hash(a);
		return lookup_file_hash("/dev/shared0") == nullptr ? 0 : 1;
	}), 0);
	EXPECT_EQ(lookup_file_hash("/dev/shared0"), nullptr);
	EXPECT_FALSE(zub_file_flag(a, ZUB_FILE_hashed));
	EXPECT_TRUE(flist_empty(&a->hash_list));
	EXPECT_EQ(add_file_hash(b), nullptr);
	EXPECT_EQ(lookup_file_hash("/dev/shared0"), b);
	remove_file_hash(a);	/* not hashed: nothing happens */
	EXPECT_EQ(lookup_file_hash("/dev/shared0"), b);
}

TEST_F(FileHash, BloomRemembersNamesForEver)
{
	EXPECT_FALSE(file_bloom_exists("job.0.0", false));
	EXPECT_FALSE(file_bloom_exists("job.0.0", true));
	EXPECT_EQ(in_child([] { return file_bloom_exists("job.0.0", false) ? 0 : 1; }), 0);
	EXPECT_EQ(in_child([] { return file_bloom_exists("job.1.0", true) ? 1 : 0; }), 0);
	EXPECT_TRUE(file_bloom_exists("job.1.0", false));
	EXPECT_FALSE(file_bloom_exists("job.2.0", false));
}

TEST_F(FileHash, ExitWithAFileStillOpenSaysSo)
{
	FILE *saved = f_err, *cap = tmpfile();
	add_file_hash(record("/tmp/left-open"));
	f_err = cap;
	file_hash_exit();
	f_err = saved;
	EXPECT_NE(stream_contents(cap).find("zub: file hash not empty on exit\n"), std::string::npos);
	fclose(cap);
	/* the records are freed below against a fresh, empty index */
	file_hash_init();
	for (struct zub_file *f : files)
		INIT_FLIST_HEAD(&f->hash_list), zub_file_clear_flag(f, ZUB_FILE_hashed);
}

}  // namespace
