/*
 * Checks how a job's I/O buffer is obtained and released for each memory kind, for mmap backing
 * files, for engines that bring their own memory, and for pinned memory. job() builds a record
 * from option strings, allocate_io_mem fills in its buffer, and free_io_mem must undo that. The
 * tests then look at the outcome through the kernel (shmctl, stat, access), the job's error fields
 * and the captured error stream. Each test has its own scratch directory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "memory.h"
#include "options.h"
#include "smalloc.h"
#include "test_util.h"
#include "zub.h"

namespace {

class Memory : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static struct option l_opts[ZUB_NR_OPTIONS];
		static bool options_made;

		// The shared-memory pool has to exist before jobs are made and is taken down once by
		// scleanup after the last test.
		ASSERT_EQ(sinit(), 0);
		/* the option table is made once a process, as in the program */
		if (!options_made)
			zub_options_dup_and_init(l_opts);
		options_made = true;
		page_size = (unsigned long) sysconf(_SC_PAGESIZE);
		// The mask works because page sizes are powers of two: 4096 gives 4095, the low bits of an
		// address.
		page_mask = page_size - 1;
	}
	static void TearDownTestSuite() { scleanup(); }

	void SetUp() override
	{
		// A writable array, since mkdtemp puts the chosen name in place of the X characters.
		char tmpl[] = "/tmp/zub-mem-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		saved_err = f_err;
		f_err = cap = tmpfile();
	}

	void TearDown() override
	{
		// Frees the records and their options but not the I/O buffers, so a test whose allocation
		// succeeded calls free_io_mem itself.
		for (struct thread_data *td : jobs) {
			zub_options_free(td);
			zub_dump_options_free(td);
			free(td);
		}
		f_err = saved_err;
		fclose(cap);
		std::string cmd = "rm -rf '" + root + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	struct thread_data *job(std::vector<std::string> opts, size_t need)
	{
		auto *td = (struct thread_data *) calloc(1, sizeof(struct thread_data));
		// The list head must be valid before options are parsed, as zeroed memory is not an empty
		// list.
		INIT_FLIST_HEAD(&td->opt_list);
		zub_fill_default_options(td);
		std::vector<char *> v;
		// The parser wants writable strings, so it gets copies. They are freed right after, and
		// the job's options must not point into them.
		for (auto &o : opts)
			v.push_back(strdup(o.c_str()));
		if (!v.empty()) {
			EXPECT_EQ(zub_options_parse(td, v.data(), (int) v.size()), 0);
		}
		for (char *t : v)
			free(t);
		td->orig_buffer_size = need;
		// Zero from calloc would be a valid descriptor and a valid segment id, so "none" has to be
		// written as -1.
		td->mmapfd = -1;
		td->shm_id = -1;
		jobs.push_back(td);
		return td;
	}

	/* every byte of the block can be written and read back */
	static void use_block(struct thread_data *td, size_t len)
	{
		// A failed ASSERT leaves only this helper; the calling test goes on.
		ASSERT_NE(td->orig_buffer, nullptr);
		memset(td->orig_buffer, 0x5a, len);
		EXPECT_EQ((unsigned char) td->orig_buffer[len - 1], 0x5a);
	}

	std::string root;
	std::vector<struct thread_data *> jobs;
	FILE *cap, *saved_err;
};

TEST_F(Memory, EveryKindGivesAUsableBlock)
{
	const size_t need = 1 << 20;
	for (const char *kind : { "malloc", "shm", "mmap", "mmapshared" }) {
		SCOPED_TRACE(kind);
		struct thread_data *td = job({ std::string("mem=") + kind }, need);
		ASSERT_EQ(allocate_io_mem(td), 0) << td->verror;
		use_block(td, need);
		// Without direct I/O no room for alignment is added, so the segment is exactly 1 MiB.
		if (!strcmp(kind, "shm")) {
			struct shmid_ds ds;
			ASSERT_EQ(shmctl(td->shm_id, IPC_STAT, &ds), 0);
			EXPECT_EQ(ds.shm_segsz, need);
		}
		free_io_mem(td);
		EXPECT_EQ(td->orig_buffer, nullptr);
		EXPECT_EQ(td->orig_buffer_size, 0u);
	}
}

TEST_F(Memory, AlignmentWidensTheBlock)
{
	const size_t need = 1 << 20;
	// Direct I/O needs an aligned start, so there must be room to move it up. With 4096-byte
	// pages, 1048576 grows by 4095 to 1052671, and an alignment of 65536 adds another 61440,
	// giving 1114111. Shared memory is used because the kernel reports the size of the segment.
	struct Case {
		std::vector<std::string> opts;
		size_t want;
	} cases[] = {
		{ { "mem=shm" }, need },
		{ { "mem=shm", "direct=1" }, need + page_mask },
		{ { "mem=shm", "direct=1", "iomem_align=65536" }, need + page_mask + 65536 - page_size },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts.back());
		struct thread_data *td = job(c.opts, need);
		ASSERT_EQ(allocate_io_mem(td), 0) << td->verror;
		struct shmid_ds ds;
		ASSERT_EQ(shmctl(td->shm_id, IPC_STAT, &ds), 0);
		EXPECT_EQ(ds.shm_segsz, c.want);
		free_io_mem(td);
	}
}

TEST_F(Memory, MmapBackingFile)
{
	const size_t need = 65536;
	std::string made = root + "/made";
	struct thread_data *td = job({ "mem=mmap:" + made }, need);
	ASSERT_EQ(allocate_io_mem(td), 0) << td->verror;
	use_block(td, need);
	struct stat sb;
	ASSERT_EQ(stat(made.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_size, (off_t) need);
	free_io_mem(td);
	/* created for the job, removed with it */
	EXPECT_NE(access(made.c_str(), F_OK), 0);

	std::string kept = root + "/kept";
	// Made beforehand and empty. The allocation must still grow it to 65536 bytes, but
	// TD_F_MMAP_KEEP records that the job did not create it, so freeing leaves it in place.
	int fd = open(kept.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	close(fd);
	struct thread_data *td2 = job({ "mem=mmap:" + kept }, need);
	ASSERT_EQ(allocate_io_mem(td2), 0) << td2->verror;
	EXPECT_TRUE(td2->flags & TD_F_MMAP_KEEP);
	ASSERT_EQ(stat(kept.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_size, (off_t) need);
	free_io_mem(td2);
	EXPECT_EQ(access(kept.c_str(), F_OK), 0);
}

TEST_F(Memory, MmapFileMustBeAPlainFile)
{
	/* a link must not redirect the truncation to its target */
	std::string target = root + "/target", link = root + "/link";
	int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "keep", 4), 4);
	close(fd);
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

	// Each path is turned down for its own reason: the link is not followed (ELOOP), a directory
	// cannot be opened for writing (EISDIR), and the device opens but is no regular file (EINVAL).
	struct Case {
		std::string path;
		int err;
	} cases[] = { { link, ELOOP }, { root, EISDIR }, { "/dev/null", EINVAL } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		struct thread_data *td = job({ "mem=mmap:" + c.path }, 65536);
		EXPECT_NE(allocate_io_mem(td), 0);
		EXPECT_EQ(td->orig_buffer, nullptr);
		EXPECT_EQ(td->error, c.err) << td->verror;
		EXPECT_NE(std::string(td->verror).find("func=open mmap file"), std::string::npos);
		free(td->o.mmapfile);
		// Cleared after the free, so that the teardown meets no dangling pointer.
		td->o.mmapfile = nullptr;
	}
	struct stat sb;
	// lstat looks at the link itself, while stat follows it: the link must still be one, and its
	// target must still hold its 4 bytes.
	ASSERT_EQ(lstat(link.c_str(), &sb), 0);
	EXPECT_TRUE(S_ISLNK(sb.st_mode));
	ASSERT_EQ(stat(target.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_size, 4);
}

// Hands out a static block, so nothing has to free it. It is far smaller than the 4096 bytes asked
// for, so the test checks only the pointer.
static int fake_iomem_alloc(struct thread_data *td, size_t)
{
	static char block[64];
	td->orig_buffer = block;
	return 0;
}

TEST_F(Memory, EngineMemoryAndTheMemOption)
{
	struct ioengine_ops eng;
	eng.name = "ownmem";
	eng.iomem_alloc = fake_iomem_alloc;

	struct thread_data *td = job({}, 4096);
	td->io_ops = &eng;
	ASSERT_EQ(allocate_io_mem(td), 0);
	EXPECT_NE(td->orig_buffer, nullptr);
	free_io_mem(td);

	// An explicit mem option clashes with an engine that supplies its own memory. The call fails
	// before any buffer exists, so there is nothing to free.
	struct thread_data *conflict = job({ "mem=malloc" }, 4096);
	conflict->io_ops = &eng;
	EXPECT_NE(allocate_io_mem(conflict), 0);
	EXPECT_EQ(conflict->error, ENOMEM);
	EXPECT_NE(stream_contents(cap).find("zub: option 'mem/iomem' conflicts with specified IO engine\n"),
		  std::string::npos);

	/* an engine that allows it leaves the block to the chosen kind */
	eng.flags = ZUB_SKIPPABLE_IOMEM_ALLOC;
	struct thread_data *skip = job({ "mem=malloc" }, 4096);
	skip->io_ops = &eng;
	ASSERT_EQ(allocate_io_mem(skip), 0);
	// Writing all 4096 bytes fits only a block from malloc, not the engine's 64 bytes.
	use_block(skip, 4096);
	free_io_mem(skip);
}

TEST_F(Memory, PinnedMemory)
{
	// A lockmem of zero is a success that pins nothing.
	struct thread_data *td = job({}, 0);
	EXPECT_EQ(zub_pin_memory(td), 0);
	EXPECT_EQ(td->pinned_mem, nullptr);

	td->o.lockmem = 64 * 1024;
	// Locking may be refused by the user's limit, which says nothing about the code, so the test
	// then checks the message and skips.
	int ret = zub_pin_memory(td);
	if (ret) {
		/* a locked-memory limit below 64 KiB */
		EXPECT_NE(stream_contents(cap).find("mlock"), std::string::npos);
		GTEST_SKIP() << "mlock of 64 KiB refused by this system's limits";
	}
	EXPECT_NE(td->pinned_mem, nullptr);
	zub_unpin_memory(td);
	EXPECT_EQ(td->pinned_mem, nullptr);
}

}  // namespace
