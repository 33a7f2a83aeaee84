#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include "smalloc.h"

/*
 * Every test frees what it allocates, so each starts on empty pools whatever
 * ran before it in the same process; consecutive allocations are then
 * contiguous, which exposes how many blocks a span takes.
 */
class Smalloc : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }
};

TEST_F(Smalloc, SpanCoversHeaderAndRedZoneInWholeBlocks)
{
	static const struct {
		size_t size;
		ptrdiff_t blocks;
	} cases[] = {
		{0, 1}, {1, 1}, {12, 1}, {13, 2}, {44, 2}, {45, 3}, {100, 4}, {1004, 32}, {1005, 33},
	};
	for (const auto &c : cases) {
		char *a = static_cast<char *>(smalloc(c.size));
		char *b = static_cast<char *>(smalloc(1));
		ASSERT_TRUE(a && b);
		EXPECT_EQ(b - a, c.blocks * 32) << "size " << c.size;
		sfree(b);
		sfree(a);
	}
}

TEST_F(Smalloc, ReusedMemoryIsZeroed)
{
	unsigned char *p = static_cast<unsigned char *>(smalloc(200));
	ASSERT_TRUE(p);
	memset(p, 0xa5, 200);
	sfree(p);

	unsigned char *q = static_cast<unsigned char *>(scalloc(20, 10));
	ASSERT_EQ(q, p);
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(q[i], 0) << "byte " << i;
	sfree(q);

	char *s = smalloc_strdup("job/file.0");
	ASSERT_TRUE(s);
	EXPECT_STREQ(s, "job/file.0");
	sfree(s);
}

TEST_F(Smalloc, RequestOf4GiBOrMoreFailsSilently)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(smalloc(1ULL << 32), nullptr);
	EXPECT_EQ(smalloc(SIZE_MAX), nullptr);
	EXPECT_EQ(scalloc(1U << 16, 1U << 16), nullptr);
	EXPECT_EQ(scalloc(SIZE_MAX, 2), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Smalloc, SearchRestartsAtAnEarlierFreedWord)
{
	/* 1004 bytes make a 1024-byte span: exactly one bitmap word each. */
	void *w[4];
	for (auto &p : w)
		ASSERT_TRUE(p = smalloc(1004));
	sfree(w[1]);

	void *p = smalloc(1);
	EXPECT_EQ(p, w[1]);
	sfree(p);
	sfree(w[0]);
	sfree(w[2]);
	sfree(w[3]);
}

TEST_F(Smalloc, ForkedChildSharesAllocationsBothWays)
{
	struct shared {
		int from_parent;
		int *from_child;
	};
	shared *s = static_cast<shared *>(smalloc(sizeof(*s)));
	ASSERT_TRUE(s);
	s->from_parent = 41;

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (!pid) {
		int *v = static_cast<int *>(smalloc(sizeof(int)));
		if (!v || s->from_parent != 41)
			_exit(1);
		*v = 42;
		s->from_child = v;
		s->from_parent++;
		_exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(s->from_parent, 42);
	ASSERT_TRUE(s->from_child);
	EXPECT_EQ(*s->from_child, 42);

	/* The child's allocation is accounted in the shared bitmap: no reuse. */
	void *next = smalloc(sizeof(int));
	EXPECT_NE(next, s->from_child);
	sfree(next);
	sfree(s->from_child);
	sfree(s);
}

TEST_F(Smalloc, ForeignPointerIsLoggedAndIgnored)
{
	int local;
	testing::internal::CaptureStderr();
	sfree(&local);
	sfree(nullptr);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("not from smalloc pool"),
		  std::string::npos);
}

/*
 * The pools and their locks are shared with a forked death-test child, so
 * the child runs in a fresh process of its own: one that aborts holding a
 * pool lock must not leave it taken here.
 */
TEST_F(Smalloc, CorruptionAndDoubleFreeStopTheProgram)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");

	char *p = static_cast<char *>(smalloc(100));
	ASSERT_TRUE(p);
	EXPECT_DEATH(
		{
			memset(p + 100, 0, 4);
			sfree(p);
		},
		"post redzone destroyed");
	EXPECT_DEATH(
		{
			memset(p - 8, 0, 4);
			sfree(p);
		},
		"pre redzone destroyed");
	EXPECT_DEATH(
		{
			sfree(p);
			sfree(p);
		},
		"\\(\\*map & mask\\) == mask");
	sfree(p);
}

TEST_F(Smalloc, AllocSizeAddsLargerPools)
{
	const size_t big = 20 << 20;

	testing::internal::CaptureStderr();
	EXPECT_EQ(smalloc(big), nullptr);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Consider using --alloc-size"), std::string::npos) << err;

	testing::internal::CaptureStderr();
	EXPECT_EQ(smalloc_set_alloc_size(1ULL << 22), EINVAL);
	EXPECT_EQ(smalloc_set_alloc_size(1ULL << 54), EINVAL);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.rfind("zub: ", 0), 0U) << err;
	EXPECT_EQ(smalloc_pool_size, 16U << 20);

	ASSERT_EQ(smalloc_set_alloc_size(65536), 0);
	EXPECT_EQ(smalloc_pool_size, 64U << 20);
	ASSERT_EQ(sinit(), 0);
	void *p = smalloc(big);
	ASSERT_TRUE(p);
	sfree(p);

	/* 8 + 8 pools fill the table: a third call adds none and says so. */
	testing::internal::CaptureStderr();
	EXPECT_EQ(sinit(), ENOSPC);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.rfind("zub: ", 0), 0U) << err;

	/* Back to the default pools for whatever runs next. */
	scleanup();
	smalloc_pool_size = 16U << 20;
	ASSERT_EQ(sinit(), 0);
}
