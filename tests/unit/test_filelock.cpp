/*
 * Exercises named file locks that processes share, using forked children as the competing lockers.
 * Tests look straight into the lock table behind fld: one helper finds an entry by the hash of its
 * name, another counts a list. After each test the in-use list must be empty and the free list
 * back at MAX_FILELOCKS, so a test has to unlock whatever it locked.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>
#include "crc/jhash.h"
#include "filelock.h"
#include "smalloc.h"
#include "test_util.h"

class Filelock : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(sinit(), 0);
		ASSERT_EQ(zub_filelock_init(), 0);
	}
	static void TearDownTestSuite()
	{
		zub_filelock_exit();
		scleanup();
	}
	/* Every test leaves all entries free again. */
	void TearDown() override
	{
		EXPECT_EQ(count(&fld->list), 0U);
		EXPECT_EQ(count(&fld->free_list), (unsigned int)MAX_FILELOCKS);
	}

	static unsigned int count(struct flist_head *head)
	{
		unsigned int n = 0;
		struct flist_head *e;
		flist_for_each(e, head)
			n++;
		return n;
	}

	static struct zub_filelock *entry(const char *name)
	{
		// The seed 0 has to equal the one used for the stored hashes, or a held name would not be
		// found.
		uint32_t hash = jhash(name, strlen(name), 0);
		struct flist_head *e;
		flist_for_each(e, &fld->list) {
			auto *ff = flist_entry(e, struct zub_filelock, list);
			if (ff->hash == hash)
				return ff;
		}
		return nullptr;
	}
};

static int *shared_flag()
{
	// Pool memory stays shared across fork, so the parent sees the child's store; an ordinary int
	// would be copied.
	return static_cast<int *>(smalloc(sizeof(int)));
}

static uint32_t references(struct zub_filelock *ff)
{
	return __atomic_load_n(&ff->references, __ATOMIC_ACQUIRE);
}

TEST_F(Filelock, SecondProcessWaitsForTheHolder)
{
	const char *name = "/data/shared.file";
	int *done = shared_flag();
	ASSERT_TRUE(done);

	ASSERT_EQ(zub_lock_file(name), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (!pid) {
		// The parent holds the name, so a try that succeeds is an error, reported as status 2.
		if (!zub_trylock_file(name))
			_exit(2);
		zub_lock_file(name);
		__atomic_store_n(done, 1, __ATOMIC_RELEASE);
		zub_unlock_file(name);
		_exit(0);
	}

	struct zub_filelock *ff = entry(name);
	ASSERT_TRUE(ff);
	// One reference is the holder's and one the waiter's. The child runs at its own pace, so both
	// states are awaited before done is checked.
	EXPECT_TRUE(wait_until([&] { return references(ff) == 2; }));
	EXPECT_TRUE(wait_until([&] { return blocked_on_lock(pid, pid); }));
	EXPECT_EQ(__atomic_load_n(done, __ATOMIC_ACQUIRE), 0);

	/* The waiter's reference keeps the entry in use after the holder let go. */
	zub_unlock_file(name);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(*done, 1);
	sfree(done);
}

TEST_F(Filelock, TrylockOnHeldNameIsBusyAndKeepsReferences)
{
	ASSERT_EQ(zub_lock_file("a"), 0);
	EXPECT_TRUE(zub_trylock_file("a"));
	// Had the refused try kept a reference, the single unlock below would not free the entry.
	EXPECT_EQ(entry("a")->references, 1U);
	EXPECT_FALSE(zub_trylock_file("b"));
	zub_unlock_file("a");
	zub_unlock_file("b");

	EXPECT_FALSE(zub_trylock_file("a"));
	zub_unlock_file("a");
}

TEST_F(Filelock, NamesWithEqualHashShareOneLock)
{
	/*
	 * Among 400000 names a 32-bit hash has about 18 collisions; mixing the
	 * names keeps that true of a hash that is weak on similar texts too.
	 */
	const unsigned int nr = 400000;
	auto name_of = [](unsigned int i) {
		char buf[32];
		snprintf(buf, sizeof(buf), "%08x.%u", i * 2654435761U, i);
		return std::string(buf);
	};
	std::vector<uint64_t> keyed;
	keyed.reserve(nr);
	for (unsigned int i = 0; i < nr; i++) {
		std::string name = name_of(i);
		// The hash sits in the upper 32 bits and the index in the lower, so sorting puts equal
		// hashes side by side and a cast to 32 bits gives the index back.
		keyed.push_back((uint64_t)jhash(name.data(), name.size(), 0) << 32 | i);
	}
	std::sort(keyed.begin(), keyed.end());
	std::string a, b;
	for (unsigned int i = 1; i < nr && a.empty(); i++)
		if (keyed[i] >> 32 == keyed[i - 1] >> 32) {
			a = name_of((uint32_t)keyed[i - 1]);
			b = name_of((uint32_t)keyed[i]);
		}
	ASSERT_FALSE(a.empty());

	ASSERT_EQ(zub_lock_file(a.c_str()), 0);
	EXPECT_TRUE(zub_trylock_file(b.c_str()));
	// Unlocking b releases what was locked as a, since both names lead to the same entry.
	zub_unlock_file(b.c_str());
	EXPECT_FALSE(zub_trylock_file(b.c_str()));
	zub_unlock_file(a.c_str());
}

TEST_F(Filelock, UnlockOfUnknownNameIsLoggedOnly)
{
	ASSERT_EQ(zub_lock_file("held"), 0);
	testing::internal::CaptureStderr();
	zub_unlock_file("never locked");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "zub: file not found for unlocking\n");
	EXPECT_EQ(count(&fld->list), 1U);
	EXPECT_EQ(entry("held")->references, 1U);
	zub_unlock_file("held");
}

TEST_F(Filelock, FullPoolMakesTryBusyAndLockWait)
{
	std::vector<std::string> names;
	for (int i = 0; i < MAX_FILELOCKS; i++) {
		names.push_back("/f/" + std::to_string(i));
		ASSERT_EQ(zub_lock_file(names.back().c_str()), 0);
	}
	ASSERT_EQ(count(&fld->list), (unsigned int)MAX_FILELOCKS);
	// Nobody holds this name; it is busy because no entry is left for it.
	EXPECT_TRUE(zub_trylock_file("one more"));

	int *done = shared_flag();
	ASSERT_TRUE(done);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (!pid) {
		zub_lock_file("one more");
		__atomic_store_n(done, 1, __ATOMIC_RELEASE);
		zub_unlock_file("one more");
		_exit(0);
	}
	/* it waits for a free entry by polling */
	EXPECT_TRUE(wait_until([&] {
		const long nr = blocked_in(pid, pid);
		return nr == SYS_nanosleep || nr == SYS_clock_nanosleep;
	}));
	EXPECT_EQ(__atomic_load_n(done, __ATOMIC_ACQUIRE), 0);
	// This frees the one entry the child needs, which is why the last loop starts at 1.
	zub_unlock_file(names[0].c_str());
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(*done, 1);
	sfree(done);

	for (size_t i = 1; i < names.size(); i++)
		zub_unlock_file(names[i].c_str());
}
