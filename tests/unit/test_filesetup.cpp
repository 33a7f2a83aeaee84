/*
 * Checks how a job's file list is built, sized, laid out on disk, opened, locked and closed. One
 * fixture fills bare job structures by hand and calls the list functions directly; the other
 * parses option texts, attaches a small engine and runs setup_files and the generic open and close
 * over real files. Both keep the jobs they hand out and free them in TearDown, so a test does not
 * free its own. The shared pool, the output streams and the read-only switch are process-wide, so
 * code that changes them has to put them back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file.h"
#include "filehash.h"
#include "init.h"
#include "ioengines.h"
#include "job.h"
#include "log.h"
#include "options-cb.h"
#include "options.h"
#include "smalloc.h"
#include "zub.h"
#include "rwlock.h"
#include "test_util.h"
#include "zub_sem.h"
#include <functional>

namespace {

// Jobs here are zeroed structures with no parsed options and no engine, so a test sets the fields
// its case depends on.
class Files : public testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }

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
				// The lock pointer is read from the record, so the lock has to go before the
				// record is freed.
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
		// Directories were listed before their contents, so going backwards empties each one
		// before it is removed: sub/deeper/z, then sub/deeper, then sub. A path the test already
		// unlinked just makes remove fail.
		for (auto it = paths.rbegin(); it != paths.rend(); ++it)
			remove(it->c_str());
	}

	std::string make_tree()
	{
		char tmpl[] = "/tmp/zub-files-XXXXXX";
		// mkdtemp writes the final name into its argument, which is why the template is a local
		// array and not a literal.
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
		// The target is relative to the link's own directory, so the link leads to the regular
		// file x. The directory scan is still expected to leave it out.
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

	// The return value is the new record's index in td->files.
	EXPECT_EQ(add_file(td, reg.c_str(), 0, 1), 0);
	EXPECT_EQ(add_file(td, "-", 0, 1), 1);
	EXPECT_EQ(add_file(td, "/dev/null", 0, 1), 2);
	EXPECT_EQ(add_file(td, (root + "/fifo").c_str(), 0, 0), 3);
	// The last argument of add_file decides whether nr_files goes up. Four records were added but
	// the fifo passed 0, so the array holds 4 while nr_files is 3.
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
	// The name is already at index 1, so that index comes back and nothing is added. /dev/zero is
	// new: it is appended at index 4 and raises nr_files from 3 to 4.
	EXPECT_EQ(add_file_exclusive(td, "-"), 1);
	EXPECT_EQ(add_file_exclusive(td, "/dev/zero"), 4);
	EXPECT_EQ(td->o.nr_files, 4u);

	/* a forced type wins over what the path is */
	struct thread_data *forced = new_job();
	forced->o.filetype = ZUB_TYPE_BLOCK;
	add_file(forced, reg.c_str(), 0, 1);
	EXPECT_EQ(forced->files[0]->filetype, ZUB_TYPE_BLOCK);

	// True needs a path that exists and is something other than a regular file, so a directory
	// counts, while a missing path gives false.
	EXPECT_TRUE(exists_and_not_regfile("/dev/null"));
	EXPECT_TRUE(exists_and_not_regfile(root.c_str()));
	EXPECT_FALSE(exists_and_not_regfile(reg.c_str()));
	EXPECT_FALSE(exists_and_not_regfile((root + "/none").c_str()));
}

TEST_F(Files, ArrayGrowsPastTheFileCountAndRecordsFollowTheEngine)
{
	struct thread_data *td = new_job();
	// The count stays at 1 because the adds below pass 0 as last argument. Five records must still
	// fit, so the array has to grow by files_index and not by nr_files.
	td->o.nr_files = 1;
	td->o.file_lock_mode = FILE_LOCK_EXCLUSIVE;
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(add_file(td, ("f" + std::to_string(i)).c_str(), 0, 0), i);
	EXPECT_EQ(td->files_index, 5u);
	EXPECT_GE(td->files_size, 5u);
	for (int i = 0; i < 5; i++) {
		// file_locks grows in step with files. A new slot must read 0, the value it also has after
		// unlock_file.
		EXPECT_EQ(td->file_locks[i], 0);
		EXPECT_NE(td->files[i]->lock, nullptr);
	}

	/* an engine without the file hash keeps records on the heap */
	struct thread_data *heap = new_job();
	// Engine flags share td->flags with the job's own, moved up by TD_ENG_FLAG_SHIFT. The cast to
	// 64 bits comes before the shift so that no high bits are lost.
	heap->flags |= (uint64_t) ZUB_NOFILEHASH << TD_ENG_FLAG_SHIFT;
	heap->flags |= (uint64_t) ZUB_DISKLESSIO << TD_ENG_FLAG_SHIFT;
	add_file(heap, "h", 0, 1);
	EXPECT_FALSE(zub_file_flag(heap->files[0], ZUB_FILE_smalloc));
	EXPECT_EQ(heap->files[0]->real_file_size, ~0ULL);
}

TEST_F(Files, DirectoryPrefixAndClonesOfSharedNames)
{
	struct thread_data *td = new_job();
	// The directory option is a list split at colons, and the job number passed to add_file picks
	// the entry counting from 0, so 1 gives d2. It is a heap copy because TearDown frees it.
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
	// A result of -1 means that no record was added, so it must not be used as an index. The name
	// was registered by the other job, although the two structures are not linked.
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
	// Marks a lock as held by the original, so that the zero expected in the clone below shows
	// that held locks are not inherited.
	org->file_locks[1] = FILE_LOCK_EXCLUSIVE;

	struct thread_data *td = new_job();
	// After the copy both jobs point at the same arrays until dup_files replaces the clone's.
	// Without that step TearDown would free each record twice.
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
		// Names are copied but the lock pointer is not: original and clone have to exclude each
		// other on the same file.
		EXPECT_EQ(td->files[i]->lock, org->files[i]->lock);
		EXPECT_EQ(td->file_locks[i], 0);
	}
	/* the clone adds without touching the original's array */
	add_file(td, "b", 0, 1);
	EXPECT_EQ(org->files_index, 2u);
	EXPECT_EQ(get_fileno(org, "b"), -1);
	td->o.file_lock_mode = FILE_LOCK_NONE;
	// The clone created this lock itself, and TearDown skips the locks of jobs that have a parent,
	// so it is removed here.
	zub_sem_remove(td->files[2]->lock);
}

TEST_F(Files, FilenameListsAndOpendir)
{
	struct thread_data *td = new_job();
	td->o.nr_files = 5;
	// Outer blanks are trimmed, an escaped colon belongs to the name and the empty item between
	// two colons is dropped, which leaves a, b:c and d. The earlier count of 5 is replaced by 3,
	// not added to.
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
	// The order in which a directory is read is not defined, so the names are compared as a set.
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
	// A heap copy, since close_and_free_files disposes of the option and leaves the pointer null.
	td->o.filename = strdup("x");
	add_file(td, (root + "/x").c_str(), 0, 1);
	add_file(td, (root + "/fifo").c_str(), 0, 1);
	close_and_free_files(td);
	EXPECT_NE(access((root + "/x").c_str(), F_OK), 0);
	EXPECT_EQ(access((root + "/fifo").c_str(), F_OK), 0);
	EXPECT_EQ(td->files, nullptr);
	EXPECT_EQ(td->o.filename, nullptr);
	// With the count back at 0, TearDown finds no records left to free for this job.
	EXPECT_EQ(td->files_index, 0u);
	EXPECT_EQ(td->o.nr_files, 0u);
}


/*
 * Jobs built from option texts over real files in a fresh directory. The
 * engine stands in for the dispatch layer: it sizes files with the generic
 * operation and lets a missing file through, as the dispatch layer does.
 */
static int test_setup_sizes(struct thread_data *td)
{
	for (unsigned int i = 0; i < td->files_index; i++) {
		if (generic_get_file_size(td, td->files[i]) && td->error != ENOENT)
			return 1;
		// Both fields are cleared so that a missing file, which layout may still create, does not
		// look like a failure later on.
		td->error = 0;
		td->verror[0] = '\0';
	}
	return 0;
}

// One instance serves every job made by Setup::job. Fields are assigned by name, so their order in
// the struct does not matter.
static struct ioengine_ops test_engine = [] {
	struct ioengine_ops ops;
	ops.name = "filetest";
	ops.setup = test_setup_sizes;
	ops.open_file = generic_open_file;
	ops.close_file = generic_close_file;
	ops.get_file_size = generic_get_file_size;
	return ops;
}();

// Jobs here come from the option parser and carry test_engine. Each test gets its own directory,
// and what the program prints goes to a temporary stream that errors() can search.
class Setup : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Static, because the table has to outlive this call. A suite can be set up more than once
		// in a process, for example when tests are repeated, hence the flag beside it.
		static struct option l_opts[ZUB_NR_OPTIONS];
		static bool options_made;

		ASSERT_EQ(sinit(), 0);
		/* the option table is made once a process, as in the program */
		if (!options_made)
			zub_options_dup_and_init(l_opts);
		options_made = true;
		file_hash_init();
	}
	static void TearDownTestSuite()
	{
		file_hash_exit();
		scleanup();
	}

	void SetUp() override
	{
		char tmpl[] = "/tmp/zub-setup-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		saved_out = f_out;
		saved_err = f_err;
		f_out = f_err = quiet = tmpfile();
	}

	void TearDown() override
	{
		/* jobs on one name share one lock: remove each lock once */
		std::set<struct zub_sem *> sems;
		std::set<struct zub_rwlock *> rwlocks;

		for (struct thread_data *td : jobs) {
			for (unsigned int i = 0; i < td->files_index; i++) {
				// Order matters: the descriptor is closed, the record leaves the file hash, its
				// lock is noted, and only then is the record freed. A freed record still in the
				// hash would be found by later lookups.
				struct zub_file *f = td->files[i];
				if (f->fd != -1)
					generic_close_file(td, f);
				remove_file_hash(f);
				if (td->o.file_lock_mode == FILE_LOCK_EXCLUSIVE)
					sems.insert(f->lock);
				else if (td->o.file_lock_mode == FILE_LOCK_READWRITE)
					rwlocks.insert(f->rwlock);
				zub_file_free(f);
			}
			free(td->files);
			free(td->file_locks);
			zub_options_free(td);
			zub_dump_options_free(td);
			free(td);
		}
		for (auto *l : sems)
			zub_sem_remove(l);
		for (auto *l : rwlocks)
			zub_rwlock_remove(l);
		// The globals are restored before the temporary stream is closed, or they would point at a
		// closed FILE.
		f_out = saved_out;
		f_err = saved_err;
		fclose(quiet);
		std::string cmd = "rm -rf '" + root + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	struct thread_data *job(std::vector<std::string> opts)
	{
		auto *td = (struct thread_data *) calloc(1, sizeof(struct thread_data));
		INIT_FLIST_HEAD(&td->opt_list);
		zub_fill_default_options(td);
		// Gives every job the name t, which shows up in expected texts such as "t: you need to
		// specify size=".
		opts.insert(opts.begin(), "name=t");
		std::vector<char *> v;
		for (auto &o : opts)
			v.push_back(strdup(o.c_str()));
		EXPECT_EQ(zub_options_parse(td, v.data(), (int) v.size()), 0);
		for (char *t : v)
			free(t);
		td->io_ops = &test_engine;
		td->o.numjobs = 1;
		/* files come from add_file below; the fix-ups of option completion are done by hand */
		td->o.nr_files = 0;
		// A limit that was not given takes the block size of its direction, so bs=4k alone yields
		// a minimum and maximum of 4096. Limits set by an option are kept.
		for (int d = 0; d < 3; d++) {
			if (!td->o.min_bs[d])
				td->o.min_bs[d] = td->o.bs[d];
			if (!td->o.max_bs[d])
				td->o.max_bs[d] = td->o.bs[d];
		}
		td->o.rw_min_bs = std::min(td->o.min_bs[DDIR_READ], td->o.min_bs[DDIR_WRITE]);
		// Fixed seeds make the random file sizes the same in every run.
		init_rand_seed(&td->file_size_state, 1234, false);
		init_rand_seed(&td->buf_state, 99, false);
		jobs.push_back(td);
		return td;
	}

	std::string path(const std::string &name) { return root + "/" + name; }

	static off_t size_of(const std::string &p)
	{
		// -1 tells a missing file from an empty one, which gives 0.
		struct stat sb;
		return stat(p.c_str(), &sb) ? -1 : sb.st_size;
	}

	// Returns void because the ASSERT macros need that. Opening with "w" cuts an existing file, so
	// the result is exactly len bytes long.
	static void write_file(const std::string &p, size_t len, char c)
	{
		std::string data(len, c);
		FILE *f = fopen(p.c_str(), "w");
		ASSERT_NE(f, nullptr);
		ASSERT_EQ(fwrite(data.data(), 1, len, f), len);
		fclose(f);
	}

	std::string errors()
	{
		// Text piles up from SetUp on, so callers look for a piece of it and do not compare the
		// whole.
		fflush(quiet);
		return stream_contents(quiet);
	}

	std::string root;
	std::vector<struct thread_data *> jobs;
	FILE *quiet, *saved_out, *saved_err;
};

TEST_F(Setup, SizesOfTheFilesLaidOut)
{
	// size= is shared out among the files and filesize= holds for each one. So 10000 over 3 files
	// gives 3333 each with the remainder dropped, and 1056768 over 2 gives 528384, while 12k stays
	// 12288 per file. The range case allows multiples of 4096 from 8192 up to, but not including,
	// 64k.
	struct Case {
		std::vector<std::string> opts;
		unsigned int nfiles;
		uint64_t lo, hi;	/* every file's size in [lo, hi] */
		uint64_t mult;
	} cases[] = {
		{ { "rw=read", "size=10000", "bs=4k" }, 3, 3333, 3333, 1 },
		{ { "rw=read", "size=1056768", "bs=4k" }, 2, 528384, 528384, 1 },
		{ { "rw=read", "filesize=12k", "bs=4k" }, 2, 12288, 12288, 1 },
		{ { "rw=read", "filesize=8k-64k", "bs=4k" }, 6, 8192, 65535, 4096 },
	};
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts[1]);
		struct thread_data *td = job(c.opts);
		// The case number keeps the names apart; otherwise a case would find files already laid
		// out by the one before.
		for (unsigned int i = 0; i < c.nfiles; i++)
			add_file(td, path("c" + std::to_string(n) + "." + std::to_string(i)).c_str(), 0, 1);
		ASSERT_EQ(setup_files(td), 0) << td->verror;
		uint64_t total = 0;
		for (unsigned int i = 0; i < c.nfiles; i++) {
			struct zub_file *f = td->files[i];
			off_t sz = size_of(f->file_name);
			EXPECT_GE((uint64_t) sz, c.lo);
			EXPECT_LE((uint64_t) sz, c.hi);
			EXPECT_EQ(sz % c.mult, 0);
			EXPECT_EQ((uint64_t) sz, f->io_size);
			EXPECT_EQ(f->real_file_size, f->io_size);
			EXPECT_FALSE(zub_file_flag(f, ZUB_FILE_extend));
			total += f->io_size;
		}
		// The total is what the files really got: in the first case 3 times 3333, so 9999 and not
		// 10000.
		EXPECT_EQ(td->total_io_size, total);
		EXPECT_EQ(td->runstate, 0);
		n++;
	}
}

TEST_F(Setup, DirectoriesAndGeneratedNamesAreCreated)
{
	std::string dir = path("a/b/c");
	struct thread_data *td = job({ "rw=read", "size=8k", "directory=" + root });
	char name[256];
	for (int i = 0; i < 2; i++) {
		// $jobname becomes t and $filenum the loop index, giving a/b/c/t.f0 and a/b/c/t.f1. The
		// directory option adds the root in front, and 8k over two files makes 4096 each.
		make_filename(name, sizeof(name), "a/b/c/$jobname.f$filenum", "t", 0, i);
		add_file(td, name, 0, 1);
	}
	ASSERT_EQ(setup_files(td), 0) << td->verror;
	EXPECT_EQ(size_of(dir + "/t.f0"), 4096);
	EXPECT_EQ(size_of(dir + "/t.f1"), 4096);
	struct stat sb;
	ASSERT_EQ(stat(path("a").c_str(), &sb), 0);
	// Parent directories made on the way are open to their owner only.
	EXPECT_EQ(sb.st_mode & 0777, 0700u);
	EXPECT_TRUE(td->flags & TD_F_DIRS_CREATED);

	/* a component that is a file cannot become a directory */
	write_file(path("plain"), 1, 'x');
	struct thread_data *bad = job({ "rw=read", "size=8k" });
	add_file(bad, path("plain/sub/f").c_str(), 0, 1);
	EXPECT_EQ(setup_files(bad), 1);
	EXPECT_NE(errors().find("zub: failed to create dir (" + path("plain/sub")), std::string::npos);
}

TEST_F(Setup, ShortFilesGrowAndOthersAreLeftAlone)
{
	/* a read job rewrites a short file to its full size */
	write_file(path("short"), 4096, 'a');
	struct thread_data *rd = job({ "rw=read", "size=16k" });
	add_file(rd, path("short").c_str(), 0, 1);
	ASSERT_EQ(setup_files(rd), 0) << rd->verror;
	EXPECT_EQ(size_of(path("short")), 16384);

	/* a file already large enough is not touched */
	write_file(path("big"), 65536, 'b');
	struct stat before, after;
	ASSERT_EQ(stat(path("big").c_str(), &before), 0);
	struct thread_data *rd2 = job({ "rw=read", "size=16k" });
	add_file(rd2, path("big").c_str(), 0, 1);
	ASSERT_EQ(setup_files(rd2), 0) << rd2->verror;
	ASSERT_EQ(stat(path("big").c_str(), &after), 0);
	EXPECT_EQ(after.st_size, 65536);
	// Nanoseconds are compared as well, since a rewrite within the same second would leave tv_sec
	// unchanged.
	EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
	EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
	// The job's region is bounded by size=, not by the 65536 bytes the file has.
	EXPECT_EQ(rd2->files[0]->io_size, 16384u);

	/* size_percent of an existing file without size */
	struct thread_data *pc = job({ "rw=read", "size=50%", "bs=4k" });
	add_file(pc, path("big").c_str(), 0, 1);
	// Zeroed by hand so that only the percentage is left to work from. Half of 65536 is 32768,
	// already a multiple of 4k, and setup_files stores that back into o.size.
	pc->o.size = 0;
	ASSERT_EQ(setup_files(pc), 0) << pc->verror;
	EXPECT_EQ(pc->files[0]->io_size, 32768u);
	EXPECT_EQ(pc->o.size, 32768u);

	/* a read job on a missing file needs a size */
	struct thread_data *nosize = job({ "rw=read" });
	add_file(nosize, path("missing").c_str(), 0, 1);
	EXPECT_EQ(setup_files(nosize), 1);
	EXPECT_EQ(nosize->error, EINVAL);
	EXPECT_NE(errors().find("t: you need to specify size=\n"), std::string::npos);
	// The job is refused before anything is created, so the path must still be missing.
	EXPECT_EQ(size_of(path("missing")), -1);
}

static bool fs_supports_fallocate(const std::string &dir, int mode)
{
	// Support depends on the file system, so the call is tried on a scratch file. The unlink also
	// runs after a failed open, where it has nothing to remove.
	std::string p = dir + "/probe";
	int fd = open(p.c_str(), O_RDWR | O_CREAT, 0600);
	bool ok = fd >= 0 && fallocate(fd, mode, 0, 4096) == 0;
	if (fd >= 0)
		close(fd);
	unlink(p.c_str());
	return ok;
}

TEST_F(Setup, PreallocationModesOfAWriteJob)
{
	/* a write job without overwrite gets only what pre-allocation gives */
	struct Case {
		// The modes differ in whether they change the length, the allocated blocks or both: keep
		// reserves blocks but leaves the length at 0, while truncate sets the length and leaves
		// the file sparse. posix needs no probe because the C library falls back to writing when
		// the file system lacks the call.
		const char *mode;
		int probe;	/* fallocate mode the case needs, -1 none */
		off_t size;
		bool blocks;
	} cases[] = {
		{ "none", -1, 0, false },
		{ "posix", -1, 65536, true },
		{ "keep", FALLOC_FL_KEEP_SIZE, 0, true },
		{ "native", 0, 65536, true },
		{ "truncate", -1, 65536, false },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.mode);
		if (c.probe >= 0 && !fs_supports_fallocate(root, c.probe)) {
			printf("skipping fallocate=%s: not supported under %s\n", c.mode, root.c_str());
			continue;
		}
		struct thread_data *td = job({ "rw=write", "size=64k", std::string("fallocate=") + c.mode });
		std::string p = path(std::string("fa.") + c.mode);
		add_file(td, p.c_str(), 0, 1);
		ASSERT_EQ(setup_files(td), 0) << td->verror;
		EXPECT_EQ(td->error, 0) << td->verror;
		struct stat sb;
		ASSERT_EQ(stat(p.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_size, c.size);
		// st_blocks counts units of 512 bytes whatever the file system's block size is, so 64k
		// fully allocated means at least 128 of them.
		if (c.blocks)
			EXPECT_GE(sb.st_blocks * 512, 65536);
		else
			EXPECT_LT(sb.st_blocks * 512, 65536);
	}
}

TEST_F(Setup, StartOffsetsAndRandomSizes)
{
	struct thread_data *td = job({ "rw=read", "offset=1000", "offset_increment=100" });
	add_file(td, path("o").c_str(), 0, 1);
	struct zub_file *f = td->files[0];
	td->subjob_number = 2;
	// 1000 plus 2 times the increment of 100.
	EXPECT_EQ(get_start_offset(td, f), 1200u);

	struct thread_data *pc = job({ "rw=read", "offset=10%", "bs=4k" });
	add_file(pc, path("p").c_str(), 0, 1);
	pc->files[0]->real_file_size = 1 << 20;
	// Ten percent of 1048576 is 104857, which is rounded up to the next multiple of 4096: 26
	// blocks, or 106496. Rounding down would give 102400.
	EXPECT_EQ(get_start_offset(pc, pc->files[0]), 106496u);

	struct thread_data *ap = job({ "rw=write", "file_append=1" });
	add_file(ap, path("a").c_str(), 0, 1);
	ap->files[0]->real_file_size = 10000;
	// Appending starts at the end of a regular file. A block device has no end to append to, so
	// the same job starts at 0 there.
	EXPECT_EQ(get_start_offset(ap, ap->files[0]), 10000u);
	ap->files[0]->filetype = ZUB_TYPE_BLOCK;
	EXPECT_EQ(get_start_offset(ap, ap->files[0]), 0u);

	// The upper end is exclusive: 2m is itself a multiple of 4096, yet no draw may return it.
	struct thread_data *rs = job({ "rw=read", "filesize=1m-2m", "bs=4k" });
	for (int i = 0; i < 200; i++) {
		uint64_t sz = get_rand_file_size(rs);
		EXPECT_EQ(sz % 4096, 0u);
		EXPECT_GE(sz, 1u << 20);
		EXPECT_LT(sz, 2u << 20);
	}
}

static int open_flags(struct zub_file *f)
{
	// Asks the kernel for the flags in force on the descriptor, so the tests see what open really
	// got and not what the job asked for.
	return fcntl(f->fd, F_GETFL);
}

TEST_F(Setup, OpenFlagsFollowTheJob)
{
	write_file(path("f"), 8192, 'x');
	// A write job opens for reading and writing, and so does a read job whose engine needs it. The
	// read-only switch wins over both, and verify_only also reduces a write job to O_RDONLY.
	struct Case {
		std::vector<std::string> opts;
		bool ro_switch;
		unsigned int engine_flags;
		int accmode;
	} cases[] = {
		{ { "rw=read" }, false, 0, O_RDONLY },
		{ { "rw=write" }, false, 0, O_RDWR },
		{ { "rw=write" }, true, 0, O_RDONLY },
		{ { "rw=write", "verify_only=1" }, false, 0, O_RDONLY },
		{ { "rw=trim" }, false, 0, O_RDWR },
		{ { "rw=read" }, false, ZUB_RO_NEEDS_RW_OPEN, O_RDWR },
		{ { "rw=read" }, true, ZUB_RO_NEEDS_RW_OPEN, O_RDONLY },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts[0] + (c.ro_switch ? " readonly" : ""));
		struct thread_data *td = job(c.opts);
		add_file(td, path("f").c_str(), 0, 1);
		td->flags |= (uint64_t) c.engine_flags << TD_ENG_FLAG_SHIFT;
		// The switch is global, so it is set just for this open and cleared before the next job is
		// made.
		read_only = c.ro_switch;
		ASSERT_EQ(generic_open_file(td, td->files[0]), 0) << td->verror;
		read_only = false;
		// The access mode is a small number and not a set of bits, O_RDONLY being 0, so it has to
		// be masked out and compared.
		EXPECT_EQ(open_flags(td->files[0]) & O_ACCMODE, c.accmode);
		EXPECT_TRUE(zub_file_flag(td->files[0], ZUB_FILE_hashed));
		EXPECT_EQ(generic_close_file(td, td->files[0]), 0);
		EXPECT_EQ(td->files[0]->fd, -1);
		EXPECT_FALSE(zub_file_flag(td->files[0], ZUB_FILE_hashed));
	}

	/* a job that both reads and writes cannot use stdin/stdout */
	struct thread_data *std_rw = job({ "rw=rw" });
	// The name "-" can stand for one standard stream, chosen by direction, and a mixed job has no
	// single direction.
	add_file(std_rw, "-", 0, 1);
	EXPECT_EQ(generic_open_file(std_rw, std_rw->files[0]), 1);
	EXPECT_NE(errors().find("zub: can't read/write to stdin/out\n"), std::string::npos);

	struct thread_data *missing = job({ "rw=read" });
	add_file(missing, path("none").c_str(), 0, 1);
	EXPECT_EQ(generic_open_file(missing, missing->files[0]), 1);
	EXPECT_EQ(missing->error, ENOENT);
	EXPECT_NE(std::string(missing->verror).find("func=open(" + path("none") + ")"),
		  std::string::npos);
}

TEST_F(Setup, DirectOpen)
{
	write_file(path("d"), 8192, 'x');
	// Whether O_DIRECT works depends on the file system, so a plain open decides which outcome to
	// expect from the job: a refusal with EINVAL, or a descriptor that carries the flag.
	int probe = open(path("d").c_str(), O_RDONLY | O_DIRECT);
	struct thread_data *td = job({ "rw=read", "direct=1" });
	add_file(td, path("d").c_str(), 0, 1);
	if (probe < 0) {
		ASSERT_EQ(errno, EINVAL);
		EXPECT_EQ(generic_open_file(td, td->files[0]), 1);
		EXPECT_EQ(td->error, EINVAL);
		EXPECT_NE(errors().find("does not support direct=1"), std::string::npos);
		GTEST_SKIP() << "O_DIRECT not supported under " << root << "; checked the refusal only";
	}
	close(probe);
	ASSERT_EQ(generic_open_file(td, td->files[0]), 0) << td->verror;
	EXPECT_TRUE(open_flags(td->files[0]) & O_DIRECT);
}

TEST_F(Setup, ReferencesCloseOnTheLastPut)
{
	write_file(path("r"), 4096, 'x');
	struct thread_data *td = job({ "rw=read" });
	add_file(td, path("r").c_str(), 0, 1);
	struct zub_file *f = td->files[0];
	ASSERT_EQ(generic_open_file(td, f), 0);
	// The flag, the open count and the references are set by hand here, as generic_open_file is
	// called directly.
	zub_file_set_flag(f, ZUB_FILE_open);
	td->nr_open_files = 1;
	get_file(f);
	get_file(f);
	// Two references were taken, so the first put leaves one and the descriptor stays open. The
	// second reaches zero, which closes it, clears the flag and lowers the open count.
	EXPECT_EQ(put_file(td, f), 0);
	EXPECT_NE(f->fd, -1);
	EXPECT_EQ(put_file(td, f), 0);
	EXPECT_EQ(f->fd, -1);
	EXPECT_FALSE(zub_file_flag(f, ZUB_FILE_open));
	EXPECT_EQ(td->nr_open_files, 0u);
	// A put on a file that is not marked open does nothing and still returns 0.
	EXPECT_EQ(put_file(td, f), 0);

	/* an open given up after the mark leaves room for another file */
	zub_file_set_flag(f, ZUB_FILE_open);
	td->nr_open_files = 1;
	get_file(f);
	// The descriptor is already -1 here, so only the reference, the flag and the count have to be
	// taken back.
	zub_file_undo_open(td, f);
	EXPECT_EQ(f->references, 0);
	EXPECT_FALSE(zub_file_flag(f, ZUB_FILE_open));
	EXPECT_EQ(td->nr_open_files, 0u);
}

/*
 * Takes and drops a lock on another thread (a lock is released by the
 * thread that took it); true when taking it had to wait for `release`.
 */
static bool waits_for(std::function<void()> take, std::function<void()> drop,
		      std::function<void()> release)
{
	std::atomic<bool> got{ false };
	std::atomic<pid_t> tid{ 0 };
	std::thread t([&] {
		// The kernel's thread id is needed to watch this one thread; the process id would name the
		// main thread.
		tid = (pid_t) syscall(SYS_gettid);
		take();
		got = true;
		drop();
	});
	/* the lock is taken, or the thread is seen waiting for it */
	EXPECT_TRUE(wait_until([&] { return got || (tid && blocked_on_lock(getpid(), tid)); }));
	// Read before the release, because afterwards got becomes true whether or not the thread had
	// to wait.
	bool waited = !got;
	release();
	t.join();
	return waited && got;
}

TEST_F(Setup, LockfileAcrossTwoJobs)
{
	write_file(path("l"), 4096, 'x');
	for (const char *mode : { "exclusive", "readwrite" }) {
		SCOPED_TRACE(mode);
		struct thread_data *a = job({ "rw=randrw", std::string("lockfile=") + mode });
		struct thread_data *b = job({ "rw=randrw", std::string("lockfile=") + mode });
		/* the second job on the name takes the first one's lock */
		a->o.td_ddir = TD_DDIR_WRITE;
		b->o.td_ddir = TD_DDIR_WRITE;
		add_file(a, path("l").c_str(), 0, 1);
		add_file(b, path("l").c_str(), 0, 1);
		struct zub_file *fa = a->files[0], *fb = b->files[0];
		ASSERT_EQ(generic_open_file(a, fa), 0);
		// Opening replaces b's lock with a's, so the pointer is saved first or b's own lock could
		// no longer be removed. It is a void pointer because the mode decides which kind of lock
		// it is.
		void *own = fb->lock;
		ASSERT_EQ(generic_open_file(b, fb), 0);
		EXPECT_EQ(fb->lock, fa->lock);
		if (!strcmp(mode, "exclusive"))
			zub_sem_remove((struct zub_sem *) own);
		else
			zub_rwlock_remove((struct zub_rwlock *) own);

		lock_file(a, fa, DDIR_READ);
		// file_locks records per job which kind of lock it holds on a file, with 0 for none.
		EXPECT_EQ(a->file_locks[0], !strcmp(mode, "exclusive") ? FILE_LOCK_EXCLUSIVE
								     : FILE_LOCK_READWRITE);
		if (!strcmp(mode, "exclusive")) {
			/* even two reads serialise */
			EXPECT_TRUE(waits_for([&] { lock_file(b, fb, DDIR_READ); },
					      [&] { unlock_file(b, fb); }, [&] { unlock_file(a, fa); }));
		} else {
			/* readers share; a writer waits for them */
			lock_file(b, fb, DDIR_READ);
			// b gives up its read lock again so that only a's stands in the way of the writer.
			unlock_file(b, fb);
			EXPECT_TRUE(waits_for([&] { lock_file(b, fb, DDIR_WRITE); },
					      [&] { unlock_file(b, fb); }, [&] { unlock_file(a, fa); }));
		}
		EXPECT_EQ(a->file_locks[0], 0);
		EXPECT_EQ(b->file_locks[0], 0);

		/* the last put releases a lock still held */
		zub_file_set_flag(fa, ZUB_FILE_open);
		a->nr_open_files = 1;
		get_file(fa);
		lock_file(a, fa, DDIR_WRITE);
		// Reaching zero references also closes the file and takes a's record out of the file hash,
		// so the next round does not pick up this round's lock.
		EXPECT_EQ(put_file(a, fa), 0);
		EXPECT_EQ(a->file_locks[0], 0);
		// This would block for good if the put had left a's lock held.
		lock_file(b, fb, DDIR_WRITE);
		unlock_file(b, fb);
		generic_close_file(b, fb);
	}
}

TEST_F(Setup, PreReadReadsTheRegion)
{
	write_file(path("pr"), 10000, 'x');
	// 10000 bytes are two blocks of 4096 and a rest of 1808, so a tail shorter than a block has to
	// be read without an error.
	struct thread_data *td = job({ "rw=read", "bs=4k", "size=10000" });
	add_file(td, path("pr").c_str(), 0, 1);
	ASSERT_EQ(setup_files(td), 0) << td->verror;
	EXPECT_TRUE(pre_read_files(td));
	EXPECT_EQ(td->error, 0) << td->verror;
	EXPECT_EQ(td->files[0]->fd, -1);

	/* a short read is an error of this file only */
	td->files[0]->io_size = 20000;
	// The file ends at 10000 of the 20000 bytes asked for. The call still returns true, so a
	// caller has to look at td->error as well.
	EXPECT_TRUE(pre_read_files(td));
	EXPECT_EQ(td->error, EIO);
	EXPECT_NE(std::string(td->verror).find("func=pre_read"), std::string::npos);
}

TEST_F(Setup, RandomMapsFollowTheGenerator)
{
	struct thread_data *td = job({ "rw=randread", "bs=4k", "size=1m" });
	add_file(td, path("m").c_str(), 0, 1);
	// Sizes are settled first: 1m in blocks of 4k gives 256 blocks for the random order to cover.
	ASSERT_EQ(setup_files(td), 0) << td->verror;
	ASSERT_TRUE(init_random_map(td));
	EXPECT_TRUE(zub_file_flag(td->files[0], ZUB_FILE_axmap));

	struct thread_data *lf = job({ "rw=randread", "bs=4k", "size=1m", "random_generator=lfsr" });
	add_file(lf, path("m").c_str(), 0, 1);
	ASSERT_EQ(setup_files(lf), 0) << lf->verror;
	ASSERT_TRUE(init_random_map(lf));
	// An LFSR sequence visits each value once per period by itself, so no map of blocks already
	// used is needed.
	EXPECT_TRUE(zub_file_flag(lf->files[0], ZUB_FILE_lfsr));
	EXPECT_FALSE(zub_file_flag(lf->files[0], ZUB_FILE_axmap));
}

}  // namespace
