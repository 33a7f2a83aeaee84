#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"
#include "ioengines.h"
#include "options-cb.h"
#include "smalloc.h"
#include "zub.h"
#include "zub_sem.h"

namespace {

class Files : public testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }

	struct thread_data *new_job()
	{
		auto *td = (struct thread_data *) calloc(1, sizeof(struct thread_data));
		td->o.numjobs = 1;
		jobs.push_back(td);
		return td;
	}

	void TearDown() override
	{
		for (struct thread_data *td : jobs) {
			for (unsigned int i = 0; i < td->files_index; i++) {
				struct zub_file *f = td->files[i];
				/* a clone shares its original's lock */
				if (td->o.file_lock_mode == FILE_LOCK_EXCLUSIVE && !td->parent)
					zub_sem_remove(f->lock);
				zub_file_free(f);
			}
			free(td->files);
			free(td->file_locks);
			free(td->o.directory);
			free(td);
		}
		filesetup_mem_free();
		for (auto it = paths.rbegin(); it != paths.rend(); ++it)
			remove(it->c_str());
	}

	std::string make_tree()
	{
		char tmpl[] = "/tmp/zub-files-XXXXXX";
		std::string root = mkdtemp(tmpl);
		paths.push_back(root);
		auto mkfile = [&](const std::string &p) {
			FILE *f = fopen(p.c_str(), "w");
			fclose(f);
			paths.push_back(p);
		};
		auto mkd = [&](const std::string &p) {
			mkdir(p.c_str(), 0700);
			paths.push_back(p);
		};
		mkfile(root + "/x");
		mkd(root + "/sub");
		mkfile(root + "/sub/y");
		mkd(root + "/sub/deeper");
		mkfile(root + "/sub/deeper/z");
		symlink("x", (root + "/link").c_str());
		paths.push_back(root + "/link");
		mkfifo((root + "/fifo").c_str(), 0600);
		paths.push_back(root + "/fifo");
		return root;
	}

	std::vector<struct thread_data *> jobs;
	std::vector<std::string> paths;
};

TEST_F(Files, AddFindAndTypes)
{
	struct thread_data *td = new_job();
	std::string root = make_tree();
	std::string reg = root + "/x";

	EXPECT_EQ(add_file(td, reg.c_str(), 0, 1), 0);
	EXPECT_EQ(add_file(td, "-", 0, 1), 1);
	EXPECT_EQ(add_file(td, "/dev/null", 0, 1), 2);
	EXPECT_EQ(add_file(td, (root + "/fifo").c_str(), 0, 0), 3);
	EXPECT_EQ(td->files_index, 4u);
	EXPECT_EQ(td->o.nr_files, 3u);

	EXPECT_EQ(td->files[0]->filetype, ZUB_TYPE_FILE);
	EXPECT_EQ(td->files[1]->filetype, ZUB_TYPE_PIPE);
	EXPECT_EQ(td->files[2]->filetype, ZUB_TYPE_CHAR);
	EXPECT_EQ(td->files[3]->filetype, ZUB_TYPE_PIPE);
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];
		EXPECT_EQ(f->fileno, (int) i);
		EXPECT_EQ(f->fd, -1);
		EXPECT_EQ(f->shadow_fd, -1);
		EXPECT_EQ(f->last_start[DDIR_WRITE], ~0ULL);
		EXPECT_TRUE(zub_file_flag(f, ZUB_FILE_smalloc));
	}

	EXPECT_EQ(get_fileno(td, "/dev/null"), 2);
	EXPECT_EQ(get_fileno(td, "/dev/zero"), -1);
	EXPECT_EQ(add_file_exclusive(td, "-"), 1);
	EXPECT_EQ(add_file_exclusive(td, "/dev/zero"), 4);
	EXPECT_EQ(td->o.nr_files, 4u);

	/* a forced type wins over what the path is */
	struct thread_data *forced = new_job();
	forced->o.filetype = ZUB_TYPE_BLOCK;
	add_file(forced, reg.c_str(), 0, 1);
	EXPECT_EQ(forced->files[0]->filetype, ZUB_TYPE_BLOCK);

	EXPECT_TRUE(exists_and_not_regfile("/dev/null"));
	EXPECT_TRUE(exists_and_not_regfile(root.c_str()));
	EXPECT_FALSE(exists_and_not_regfile(reg.c_str()));
	EXPECT_FALSE(exists_and_not_regfile((root + "/none").c_str()));
}

TEST_F(Files, ArrayGrowsPastTheFileCountAndRecordsFollowTheEngine)
{
	struct thread_data *td = new_job();
	td->o.nr_files = 1;
	td->o.file_lock_mode = FILE_LOCK_EXCLUSIVE;
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(add_file(td, ("f" + std::to_string(i)).c_str(), 0, 0), i);
	EXPECT_EQ(td->files_index, 5u);
	EXPECT_GE(td->files_size, 5u);
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(td->file_locks[i], 0);
		EXPECT_NE(td->files[i]->lock, nullptr);
	}

	/* an engine without the file hash keeps records on the heap */
	struct thread_data *heap = new_job();
	heap->flags |= (uint64_t) ZUB_NOFILEHASH << TD_ENG_FLAG_SHIFT;
	heap->flags |= (uint64_t) ZUB_DISKLESSIO << TD_ENG_FLAG_SHIFT;
	add_file(heap, "h", 0, 1);
	EXPECT_FALSE(zub_file_flag(heap->files[0], ZUB_FILE_smalloc));
	EXPECT_EQ(heap->files[0]->real_file_size, ~0ULL);
}

TEST_F(Files, DirectoryPrefixAndClonesOfSharedNames)
{
	struct thread_data *td = new_job();
	td->o.directory = strdup("d1:d2");
	add_file(td, "f", 1, 1);
	EXPECT_STREQ(td->files[0]->file_name, "d2/f");

	std::string root = make_tree();
	std::string reg = root + "/x";
	struct thread_data *first = new_job();
	first->o.numjobs = 2;
	EXPECT_EQ(add_file(first, reg.c_str(), 0, 1), 0);
	EXPECT_EQ(add_file(first, "/dev/null", 0, 1), 1);

	/* a clone leaves a registered regular file to the first job, not a device */
	struct thread_data *clone = new_job();
	clone->o.numjobs = 2;
	EXPECT_EQ(add_file(clone, reg.c_str(), 1, 1), -1);
	EXPECT_EQ(clone->files_index, 0u);
	EXPECT_EQ(add_file(clone, "/dev/null", 1, 1), 0);
	EXPECT_EQ(clone->files_index, 1u);
	EXPECT_STREQ(clone->files[0]->file_name, "/dev/null");
}

TEST_F(Files, DupFilesGivesTheCloneItsOwnRecords)
{
	struct thread_data *org = new_job();
	org->o.file_lock_mode = FILE_LOCK_EXCLUSIVE;
	add_file(org, "a", 0, 1);
	add_file(org, "-", 0, 1);
	org->file_locks[1] = FILE_LOCK_EXCLUSIVE;

	struct thread_data *td = new_job();
	memcpy((void *) td, (void *) org, sizeof(*td));
	td->parent = org;
	dup_files(td, org);

	ASSERT_NE(td->files, org->files);
	ASSERT_EQ(td->files_index, 2u);
	for (int i = 0; i < 2; i++) {
		EXPECT_NE(td->files[i], org->files[i]);
		EXPECT_STREQ(td->files[i]->file_name, org->files[i]->file_name);
		EXPECT_NE(td->files[i]->file_name, org->files[i]->file_name);
		EXPECT_EQ(td->files[i]->filetype, org->files[i]->filetype);
		EXPECT_EQ(td->files[i]->lock, org->files[i]->lock);
		EXPECT_EQ(td->file_locks[i], 0);
	}
	/* the clone adds without touching the original's array */
	add_file(td, "b", 0, 1);
	EXPECT_EQ(org->files_index, 2u);
	EXPECT_EQ(get_fileno(org, "b"), -1);
	td->o.file_lock_mode = FILE_LOCK_NONE;
	zub_sem_remove(td->files[2]->lock);
}

TEST_F(Files, FilenameListsAndOpendir)
{
	struct thread_data *td = new_job();
	td->o.nr_files = 5;
	ASSERT_EQ(str_filename_cb(&td->o, " a:b\\:c::d "), 0);
	ASSERT_EQ(td->files_index, 3u);
	EXPECT_EQ(td->o.nr_files, 3u);
	EXPECT_STREQ(td->files[0]->file_name, "a");
	EXPECT_STREQ(td->files[1]->file_name, "b:c");
	EXPECT_STREQ(td->files[2]->file_name, "d");

	std::string root = make_tree();
	struct thread_data *od = new_job();
	od->o.nr_files = 1;
	testing::internal::CaptureStdout();
	ASSERT_EQ(str_opendir_cb(&od->o, root.c_str()), 0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "zub: opendir added 3 files\n");
	std::set<std::string> got;
	for (unsigned int i = 0; i < od->files_index; i++)
		got.insert(od->files[i]->file_name);
	EXPECT_EQ(got, (std::set<std::string>{ root + "/x", root + "/sub/y", root + "/sub/deeper/z" }));

	struct thread_data *bad = new_job();
	EXPECT_EQ(add_dir_files(bad, (root + "/none").c_str()), 1);
	EXPECT_EQ(bad->error, ENOENT);
	EXPECT_EQ(std::string(bad->verror).find("file:filesetup:"), 0u);
	EXPECT_NE(std::string(bad->verror).find("func=opendir(" + root + "/none)"), std::string::npos);
}

TEST_F(Files, CloseAndFreeUnlinksRegularFilesWhenAsked)
{
	std::string root = make_tree();
	struct thread_data *td = new_job();
	td->o.unlink = 1;
	td->o.filename = strdup("x");
	add_file(td, (root + "/x").c_str(), 0, 1);
	add_file(td, (root + "/fifo").c_str(), 0, 1);
	close_and_free_files(td);
	EXPECT_NE(access((root + "/x").c_str(), F_OK), 0);
	EXPECT_EQ(access((root + "/fifo").c_str(), F_OK), 0);
	EXPECT_EQ(td->files, nullptr);
	EXPECT_EQ(td->o.filename, nullptr);
	EXPECT_EQ(td->files_index, 0u);
	EXPECT_EQ(td->o.nr_files, 0u);
}

}  // namespace
