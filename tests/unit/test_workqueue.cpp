/*
 * Runs the worker pool with real threads and checks order, flushing, shutdown and failed starts.
 * The fixture gives each test a zeroed pool and a log, and the pool's callbacks reach that log
 * through one global pointer, set before the test and cleared after it. Items are counted in
 * atomics, but a worker's private state is plain data, so a test reads it only after a flush. A
 * gate in the log can hold the workers back while a test queues several items.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <linux/capability.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "smalloc.h"
#include "test_util.h"
#include "workqueue.h"
#include "zub.h"

namespace {

using namespace std::chrono_literals;

// The queue sees only the embedded work member, and item_fn gets from it back to the Item. An item
// must therefore stay at its address until it has run.
struct Item {
	struct workqueue_work work;
	unsigned int id;
	std::atomic<int> runs{ 0 };
	// -1 until a worker has run the item.
	std::atomic<int> worker{ -1 };
};

/* Per-worker state a test's callbacks keep in priv. */
struct WorkerPriv {
	std::vector<unsigned int> done;	/* item ids in the order run */
	int dirty = 0;			/* items since the last pre-sleep flush */
	int flushes = 0;
};

/* What the callbacks of one pool saw; a test owns one. */
struct PoolLog {
	std::atomic<int> processed{ 0 };
	std::atomic<int> allocs{ 0 };
	std::atomic<int> frees{ 0 };
	std::atomic<int> exits{ 0 };
	// Filled without a lock, so the exit callbacks have to run one at a time.
	std::vector<unsigned int> exit_counters;
	std::mutex m;
	std::condition_variable cv;
	// Guarded by m. While it is false, item_fn blocks before it touches its item.
	bool gate_open = true;
	// Index of the worker whose start is made to fail; -1 matches none.
	int fail_init_index = -1;
	int fail_alloc_index = -1;
	std::chrono::microseconds work_time{ 0 };
	std::chrono::microseconds flush_time{ 0 };
};

PoolLog *plog;

int item_fn(struct submit_worker *sw, struct workqueue_work *work)
{
	Item *item = container_of(work, Item, work);
	auto *priv = static_cast<WorkerPriv *>(sw->priv);

	{
		// The lock is dropped at the end of this block, before the simulated work, so that workers
		// can run side by side.
		std::unique_lock<std::mutex> lk(plog->m);
		plog->cv.wait(lk, [] { return plog->gate_open; });
	}
	if (plog->work_time.count())
		std::this_thread::sleep_for(plog->work_time);
	item->worker = sw->index;
	item->runs++;
	priv->done.push_back(item->id);
	priv->dirty++;
	plog->processed++;
	{
		/* Wake a test that waits for an item to complete. */
		std::lock_guard<std::mutex> lk(plog->m);
		// processed went up without the lock. Taking m before the notify keeps it from falling
		// between a waiter's check of the count and its sleep, where it would be lost.
		plog->cv.notify_all();
	}
	return 0;
}

bool pre_sleep_flush_fn(struct submit_worker *sw)
{
	// True only if items ran since the last pre_sleep_fn, which clears dirty.
	return static_cast<WorkerPriv *>(sw->priv)->dirty != 0;
}

void pre_sleep_fn(struct submit_worker *sw)
{
	auto *priv = static_cast<WorkerPriv *>(sw->priv);

	if (plog->flush_time.count())
		std::this_thread::sleep_for(plog->flush_time);
	priv->dirty = 0;
	priv->flushes++;
}

int alloc_fn(struct submit_worker *sw)
{
	// Fails before allocating or counting, because TearDown expects allocs and frees to match.
	if ((int)sw->index == plog->fail_alloc_index)
		return 1;
	sw->priv = new WorkerPriv;
	plog->allocs++;
	return 0;
}

void free_fn(struct submit_worker *sw)
{
	delete static_cast<WorkerPriv *>(sw->priv);
	sw->priv = nullptr;
	plog->frees++;
}

int init_fn(struct submit_worker *sw)
{
	return (int)sw->index == plog->fail_init_index;
}

void exit_fn(struct submit_worker *, unsigned int *counter)
{
	// The counter is shared by the workers of a pool, so three of them log 0, 1, 2.
	plog->exit_counters.push_back((*counter)++);
	plog->exits++;
}

const struct workqueue_ops test_ops = {
	.fn = item_fn,
	.pre_sleep_flush_fn = pre_sleep_flush_fn,
	.pre_sleep_fn = pre_sleep_fn,
	.update_acct_fn = nullptr,
	.alloc_worker_fn = alloc_fn,
	.free_worker_fn = free_fn,
	.init_worker_fn = init_fn,
	.exit_worker_fn = exit_fn,
	.nice = 0,
};

// The pool's memory comes from scalloc, so sinit has to run before the first test and scleanup
// after the last.
class WorkQueue : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(sinit(), 0); }
	static void TearDownTestSuite() { scleanup(); }
	void SetUp() override
	{
		plog = &log_;
		td_ = static_cast<struct thread_data *>(calloc(1, sizeof(*td_)));
		wq_ = static_cast<struct workqueue *>(scalloc(1, sizeof(*wq_)));
		ASSERT_TRUE(td_ && wq_);
	}
	void TearDown() override
	{
		// Goes first because running workers still use the pool and the log. It also runs after
		// tests that already exited the pool or never started one in this process, so it must
		// accept a pool without workers.
		workqueue_exit(wq_);
		EXPECT_EQ(log_.allocs.load(), log_.frees.load());
		sfree(wq_);
		free(td_);
		plog = nullptr;
	}
	void start(unsigned int workers)
	{
		ASSERT_EQ(workqueue_init(td_, wq_, &test_ops, workers, nullptr), 0);
		ASSERT_EQ(wq_->max_workers, workers);
	}
	void set_gate(bool open)
	{
		std::lock_guard<std::mutex> lk(log_.m);
		log_.gate_open = open;
		log_.cv.notify_all();
	}
	/* Waits until n items ran; false after the time limit. */
	bool wait_processed(int n, std::chrono::milliseconds limit)
	{
		std::unique_lock<std::mutex> lk(log_.m);
		// The condition is tested under m before the first wait and after each wake-up, so items
		// that finished earlier and spurious wake-ups do no harm.
		return log_.cv.wait_for(lk, limit, [&] { return log_.processed >= n; });
	}
	void enqueue_all(std::vector<Item> &items)
	{
		for (unsigned int i = 0; i < items.size(); i++) {
			// Set before the enqueue, since a worker may read the id at once.
			items[i].id = i;
			workqueue_enqueue(wq_, &items[i].work);
		}
	}
	// Usable only while the pool exists, as workers is null after an exit.
	WorkerPriv *priv(unsigned int i) { return static_cast<WorkerPriv *>(wq_->workers[i].priv); }

	PoolLog log_;
	struct thread_data *td_ = nullptr;
	struct workqueue *wq_ = nullptr;
};

} // namespace

TEST_F(WorkQueue, ItemsRunExactlyOnceInTheOrderEachWorkerGotThem)
{
	const unsigned int nr = 4000;
	std::vector<Item> items(nr);

	start(4);
	enqueue_all(items);
	workqueue_flush(wq_);

	EXPECT_EQ(log_.processed.load(), (int)nr);
	for (const auto &item : items)
		ASSERT_EQ(item.runs.load(), 1) << "item " << item.id;
	for (unsigned int w = 0; w < 4; w++) {
		// Ids are queued in rising order, so each list must rise too; gaps are normal, as other
		// workers took the ids between.
		const auto &done = priv(w)->done;

		for (size_t i = 1; i < done.size(); i++)
			ASSERT_LT(done[i - 1], done[i]) << "worker " << w;
	}
}

TEST_F(WorkQueue, IdleWorkersTakeTurnsThenTheLeastRecentlyFed)
{
	std::vector<Item> items(7);

	start(4);
	// With the gate shut no worker can finish an item and turn idle again, so timing does not
	// affect who gets which item.
	set_gate(false);
	enqueue_all(items);
	set_gate(true);
	workqueue_flush(wq_);

	/* Four idle workers in turn from next_free_worker, then the oldest seq. */
	const int expect[] = { 0, 1, 2, 3, 0, 1, 2 };
	for (unsigned int i = 0; i < items.size(); i++)
		EXPECT_EQ(items[i].worker.load(), expect[i]) << "item " << i;
	// Item 0 came while worker 0 was idle, item 4 when it was the one fed longest ago.
	EXPECT_EQ(priv(0)->done, (std::vector<unsigned int>{ 0, 4 }));
}

TEST_F(WorkQueue, FlushWaitsForWorkAndPreSleepFlush)
{
	std::vector<Item> items(40);

	log_.work_time = 500us;
	// Long beside the work time, so a flush that waited for the items alone would return with
	// dirty still set.
	log_.flush_time = 20ms;
	start(3);
	enqueue_all(items);
	workqueue_flush(wq_);

	EXPECT_EQ(log_.processed.load(), (int)items.size());
	for (unsigned int w = 0; w < 3; w++) {
		EXPECT_EQ(priv(w)->dirty, 0) << "worker " << w << " went idle unflushed";
		if (!priv(w)->done.empty()) {
			EXPECT_GT(priv(w)->flushes, 0);
		}
	}
	/* A flush of an idle pool returns at once. */
	workqueue_flush(wq_);
}

TEST_F(WorkQueue, ItemsHandedToAWorkerGoingIdleAreNotLost)
{
	const int rounds = 3000;
	std::vector<Item> items(rounds);
	std::atomic<bool> stop{ false };

	start(2);
	/* A concurrent flush keeps wake_idle set while workers go to sleep. */
	std::thread flusher([&] {
		while (!stop)
			workqueue_flush(wq_);
	});
	for (int i = 0; i < rounds; i++) {
		items[i].id = i;
		workqueue_enqueue(wq_, &items[i].work);
		// Waiting for each item lets the workers run dry every round, so the next one may arrive
		// just as a worker goes to sleep. A lost wake-up shows as a timeout.
		if (!wait_processed(i + 1, 2000ms)) {
			ADD_FAILURE() << "item " << i << " not run";
			break;
		}
	}
	// Reached after a failure too, because the loop is left with break; otherwise the join would
	// never return.
	stop = true;
	flusher.join();
	EXPECT_EQ(log_.processed.load(), rounds);
}

TEST_F(WorkQueue, ExitRunsPendingWorkAndTearsDownEachWorkerOnce)
{
	std::vector<Item> items(60);

	log_.work_time = 200us;
	start(3);
	enqueue_all(items);
	// No flush before this: the exit itself must run what is still queued.
	workqueue_exit(wq_);

	EXPECT_EQ(wq_->workers, nullptr);
	for (const auto &item : items)
		ASSERT_EQ(item.runs.load(), 1) << "item " << item.id;
	EXPECT_EQ(log_.exits.load(), 3);
	EXPECT_EQ(log_.frees.load(), 3);
	EXPECT_EQ(log_.exit_counters, (std::vector<unsigned int>{ 0, 1, 2 }));
	workqueue_exit(wq_);
	EXPECT_EQ(log_.frees.load(), 3);
}

TEST_F(WorkQueue, FailedWorkerStartFailsThePool)
{
	StderrCapture err;

	log_.fail_init_index = 1;
	EXPECT_EQ(workqueue_init(td_, wq_, &test_ops, 3, nullptr), 1);
	EXPECT_NE(err.text().find("Can't create rate workqueue\n"), std::string::npos);
	EXPECT_EQ(td_->error, ESRCH);
	EXPECT_NE(std::string(td_->verror).find("func=workqueue_init, error="), std::string::npos);
	EXPECT_EQ(wq_->workers, nullptr);
	// Only worker 1 failed, but all three had been allocated and each must be freed.
	EXPECT_EQ(log_.frees.load(), 3);
}

TEST_F(WorkQueue, AllocFailureKeepsTheWorkersStartedBefore)
{
	std::vector<Item> items(10);

	log_.fail_alloc_index = 2;
	ASSERT_EQ(workqueue_init(td_, wq_, &test_ops, 4, nullptr), 0);
	// Workers 0 and 1 were up before index 2 failed, so the pool goes on with two.
	EXPECT_EQ(wq_->max_workers, 2u);
	enqueue_all(items);
	workqueue_flush(wq_);
	EXPECT_EQ(log_.processed.load(), 10);

	// If the very first worker fails, no pool is left to run with, and that is an error.
	log_.fail_alloc_index = 0;
	workqueue_exit(wq_);
	StderrCapture err;
	EXPECT_EQ(workqueue_init(td_, wq_, &test_ops, 1, nullptr), 1);
	EXPECT_EQ(wq_->workers, nullptr);
}

/* Lowering the nice value needs CAP_SYS_NICE; drop it so the kernel refuses. */
static bool drop_cap_sys_nice()
{
	struct __user_cap_header_struct hdr = { _LINUX_CAPABILITY_VERSION_3, 0 };
	struct __user_cap_data_struct data[2] = {};

	if (syscall(SYS_capget, &hdr, data))
		return false;
	// Capability n is bit n % 32 of word n / 32; this header version uses two such words.
	data[CAP_SYS_NICE / 32].effective &= ~(1U << (CAP_SYS_NICE % 32));
	data[CAP_SYS_NICE / 32].permitted &= ~(1U << (CAP_SYS_NICE % 32));
	return syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(WorkQueue, RefusedNiceFailsThePool)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Runs in a child process so that the test program keeps its capability. The exit code names
	// the failed step: 2 for dropping the capability, 3 for the result or error, 4 for the
	// messages.
	EXPECT_EXIT(
		{
			struct workqueue_ops ops = test_ops;

			ops.nice = (uint32_t)-5;
			if (!drop_cap_sys_nice())
				_exit(2);
			StderrCapture err;
			int ret = workqueue_init(td_, wq_, &ops, 2, nullptr);
			std::string text = err.text();
			if (ret != 1 || td_->error != ESRCH)
				_exit(3);
			if (text.find("workqueue: nice ") == std::string::npos ||
			    text.find("Can't create rate workqueue\n") == std::string::npos)
				_exit(4);
			_exit(0);
		},
		::testing::ExitedWithCode(0), "");
}
