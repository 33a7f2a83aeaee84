/*
 * Checks the two containers of unit pointers, a first-in first-out ring and a last-in first-out
 * stack, and the functions that sort an I/O error into a class and decide whether a job may go on
 * after it. The container tests push made-up pointers and look at order, capacity and emptiness,
 * so no real unit is built. The error tests run on a zeroed thread_data with a few option fields
 * filled in.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include "io_u_error.h"
#include "io_u_queue.h"
#include "smalloc.h"

/* Distinct non-null unit pointers; the containers never dereference them. */
static struct io_u *unit(uintptr_t n)
{
	// Callers count from 1, because unit(0) would be null, which is what a pop from an empty
	// container returns.
	return reinterpret_cast<struct io_u *>(n * 16);
}

TEST(IoURing, CapacityIsPowerOfTwoAboveUnitsAndKeepsFifoAcrossWrap)
{
	// The capacity is the smallest power of two strictly above nr: 3 gives 4, but 4 gives 8, so a
	// full ring still has a free slot and differs from an empty one.
	static const struct {
		uint32_t nr;
		uint32_t max;
	} cases[] = { { 0, 1 }, { 1, 2 }, { 3, 4 }, { 4, 8 }, { 7, 8 }, { 8, 16 }, { 100, 128 } };

	for (const auto &c : cases) {
		struct io_u_ring ring;

		SCOPED_TRACE(c.nr);
		ASSERT_TRUE(io_u_rinit(&ring, c.nr));
		EXPECT_EQ(ring.max, c.max);
		EXPECT_TRUE(io_u_rempty(&ring));
		EXPECT_EQ(io_u_rpop(&ring), nullptr);

		/* Rounds of a full load start at every slot, so the wrap is crossed. */
		uintptr_t next = 1;
		for (uint32_t round = 0; round < c.max + 1; round++) {
			uintptr_t first = next;

			for (uint32_t i = 0; i < c.nr; i++)
				io_u_rpush(&ring, unit(next++));
			for (uint32_t i = 0; i < c.nr; i++)
				ASSERT_EQ(io_u_rpop(&ring), unit(first + i)) << "round " << round;
			ASSERT_TRUE(io_u_rempty(&ring));
			/* Shift the start by one slot for the next round. */
			if (!c.nr)
				break;
			// Not reached for nr 0, whose ring has a single slot and so no room for a unit. The
			// counter moves on only after the pop, so push and pop name the same unit.
			io_u_rpush(&ring, unit(next));
			ASSERT_EQ(io_u_rpop(&ring), unit(next++));
		}
		io_u_rexit(&ring);
		EXPECT_EQ(ring.ring, nullptr);
	}
}

TEST(IoURing, CountsBeyondThe32BitPowersFail)
{
	struct io_u_ring ring;

	// A capacity above 2^31 would have to be 2^32, which no uint32_t holds, so init must report
	// failure instead of wrapping to 0.
	EXPECT_FALSE(io_u_rinit(&ring, UINT32_C(1) << 31));
	EXPECT_FALSE(io_u_rinit(&ring, UINT32_MAX));
}

TEST(IoUQueue, StackPopsLastPushedAndClearsSlots)
{
	// Comes before the first queue, as one of the two passes asks for a shared one; scleanup
	// follows once both are released.
	ASSERT_EQ(sinit(), 0);
	for (bool shared : { false, true }) {
		struct io_u_queue q;

		SCOPED_TRACE(shared);
		ASSERT_TRUE(io_u_qinit(&q, 3, shared));
		EXPECT_EQ(q.max, 3u);
		EXPECT_TRUE(io_u_qempty(&q));
		EXPECT_EQ(io_u_qpop(&q), nullptr);

		for (uintptr_t i = 1; i <= 3; i++)
			io_u_qpush(&q, unit(i));
		EXPECT_FALSE(io_u_qempty(&q));
		EXPECT_EQ(io_u_qpop(&q), unit(3));
		// The third unit sat at index 2; its slot must be cleared, not just left above the top.
		EXPECT_EQ(q.io_us[2], nullptr);
		io_u_qpush(&q, unit(4));
		EXPECT_EQ(io_u_qpop(&q), unit(4));
		EXPECT_EQ(io_u_qpop(&q), unit(2));
		EXPECT_EQ(io_u_qpop(&q), unit(1));
		EXPECT_EQ(io_u_qpop(&q), nullptr);
		EXPECT_TRUE(io_u_qempty(&q));
		io_u_qexit(&q, shared);
	}
	scleanup();
}

using IoUQueueDeathTest = ::testing::Test;

TEST(IoUQueueDeathTest, OverfillingIsFatal)
{
	// This style starts the test program afresh for the child instead of only forking.
	GTEST_FLAG_SET(death_test_style, "threadsafe");

	/* A ring of 3 units has 4 slots; the fourth unit must not wrap it to empty. */
	EXPECT_DEATH(
		{
			struct io_u_ring ring;
			if (!io_u_rinit(&ring, 3))
				exit(2);
			for (uintptr_t i = 1; i <= 4; i++)
				io_u_rpush(&ring, unit(i));
		},
		"Assertion");
	// The stack has no spare slot: max equals the 2 units asked for, so the third push is already
	// too many. In both death tests a failed init exits without the word "Assertion", so it can't
	// pass for the expected death.
	EXPECT_DEATH(
		{
			struct io_u_queue q;
			if (!io_u_qinit(&q, 2, false))
				exit(2);
			for (uintptr_t i = 1; i <= 3; i++)
				io_u_qpush(&q, unit(i));
		},
		"Assertion");
}

// EILSEQ gives the verify class for reads and writes alike. With other errors a read gives the
// read class, while trims and syncs count as writes.
TEST(ErrorClass, DirectionAndErrorGiveClass)
{
	static const struct {
		enum zub_ddir ddir;
		int err;
		enum error_type_bit type;
	} cases[] = {
		{ DDIR_READ, EIO, ERROR_TYPE_READ_BIT },
		{ DDIR_READ, EILSEQ, ERROR_TYPE_VERIFY_BIT },
		{ DDIR_WRITE, EIO, ERROR_TYPE_WRITE_BIT },
		{ DDIR_WRITE, EILSEQ, ERROR_TYPE_VERIFY_BIT },
		{ DDIR_TRIM, ENOSPC, ERROR_TYPE_WRITE_BIT },
		{ DDIR_SYNC, EIO, ERROR_TYPE_WRITE_BIT },
		{ DDIR_SYNCFS, EIO, ERROR_TYPE_WRITE_BIT },
	};

	for (const auto &c : cases)
		EXPECT_EQ(td_error_type(c.ddir, c.err), c.type) << c.ddir << " " << c.err;
}

// The memory comes from calloc, so it must go back through free and not delete.
struct TdFree {
	void operator()(struct thread_data *td) const { free(td); }
};

static std::unique_ptr<struct thread_data, TdFree> zeroed_td()
{
	return std::unique_ptr<struct thread_data, TdFree>(
		static_cast<struct thread_data *>(calloc(1, sizeof(struct thread_data))));
}

TEST(ErrorClass, NonFatalFollowsContinueOnErrorAndIgnoreLists)
{
	static int write_list[] = { ENOSPC, EAGAIN };
	// An error is non-fatal when its class is in the mask and its number is in that class's list.
	// EILSEQ on a read stays fatal under READ | WRITE because its class is verify. With a count of
	// 1, write_list ends after ENOSPC, so EAGAIN is fatal.
	static const struct {
		unsigned int continue_on_error;
		int *write_ignore;	/* list for the write class, null = default */
		uint32_t write_ignore_nr;
		enum zub_ddir ddir;
		int err;
		bool non_fatal;
	} cases[] = {
		{ ERROR_TYPE_READ, nullptr, 0, DDIR_READ, EIO, true },
		{ ERROR_TYPE_READ, nullptr, 0, DDIR_READ, ENOSPC, false },
		{ ERROR_TYPE_READ, nullptr, 0, DDIR_WRITE, EIO, false },
		{ ERROR_TYPE_NONE, nullptr, 0, DDIR_READ, EIO, false },
		{ ERROR_TYPE_ANY, nullptr, 0, DDIR_READ, EILSEQ, true },
		{ ERROR_TYPE_ANY, nullptr, 0, DDIR_WRITE, EIO, true },
		{ ERROR_TYPE_READ | ERROR_TYPE_WRITE, nullptr, 0, DDIR_READ, EILSEQ, false },
		/* A list of the class's own replaces the default one. */
		{ ERROR_TYPE_WRITE, write_list, 2, DDIR_WRITE, EAGAIN, true },
		{ ERROR_TYPE_WRITE, write_list, 2, DDIR_WRITE, EIO, false },
		{ ERROR_TYPE_WRITE, write_list, 1, DDIR_WRITE, EAGAIN, false },
		{ ERROR_TYPE_WRITE, write_list, 0, DDIR_WRITE, ENOSPC, false },
		{ ERROR_TYPE_ANY, write_list, 2, DDIR_READ, EIO, true },
	};

	for (const auto &c : cases) {
		auto td = zeroed_td();

		td->o.continue_on_error = static_cast<enum error_type>(c.continue_on_error);
		// The read and verify lists stay null and fall back to the default, which is why EIO on a
		// read is still ignored in the last case.
		td->o.ignore_error[ERROR_TYPE_WRITE_BIT] = c.write_ignore;
		td->o.ignore_error_nr[ERROR_TYPE_WRITE_BIT] = c.write_ignore_nr;
		/* Asked twice: the answer must not depend on an earlier call. */
		for (int pass = 0; pass < 2; pass++)
			EXPECT_EQ(td_non_fatal_error(td.get(), td_error_type(c.ddir, c.err), c.err),
				  c.non_fatal)
				<< "mask " << c.continue_on_error << " ddir " << c.ddir << " err "
				<< c.err << " pass " << pass;
	}
}

// Each call adds to the total, but first_error is set just once: EIO stays although ENOSPC and
// EILSEQ follow.
TEST(ErrorClass, FirstIgnoredErrorIsKept)
{
	auto td = zeroed_td();

	update_error_count(td.get(), EIO);
	update_error_count(td.get(), ENOSPC);
	update_error_count(td.get(), EILSEQ);
	EXPECT_EQ(td->total_err_count, 3u);
	EXPECT_EQ(td->first_error, EIO);
}
