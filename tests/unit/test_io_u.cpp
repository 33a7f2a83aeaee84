/*
 * These tests check how a job gets its next I/O unit: direction, offset, length, file and buffer
 * contents. No unit is queued to an engine. A Job builds the thread data from option texts; the
 * test then adds random maps if it needs them, calls reset_files() and draws units. run() goes
 * through issue(), which wraps get_io_u(), notes what each unit holds and hands it back with
 * put_io_u() before taking the next. Seeds are fixed, so the drawn sequences and the measured
 * shares repeat from run to run.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "job.h"
#include "lib/axmap.h"
#include "lib/lfsr.h"
#include "log.h"
#include "options.h"
#include "smalloc.h"
#include "zone-dist.h"
#include "zub.h"

namespace {

// Filled once by Env before the first test; no test reads it.
struct option l_opts[ZUB_NR_OPTIONS];

// Process-wide state that option parsing needs. gtest runs SetUp before the first test and
// TearDown after the last, so each Job finds the keyword tables ready.
class Env : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_EQ(sinit(), 0);
		// Output goes to a temporary file while the option tables are built, and the sink is
		// closed only after the streams point elsewhere again.
		FILE *saved = f_out, *sink = tmpfile();
		f_out = f_err = sink;
		zub_options_dup_and_init(l_opts);
		zub_keywords_init();
		f_out = f_err = saved;
		fclose(sink);
	}
	void TearDown() override { zub_keywords_exit(); }
};

// gtest takes ownership of the Env, so nothing here deletes it. The initialiser of this variable
// does the registering, ahead of the tests.
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

// The descriptor becomes -1 even when close() fails, which tells ~Job not to close it a second
// time. The result is 0 or a positive errno.
int test_close_file(struct thread_data *, struct zub_file *f)
{
	int ret = close(f->fd) < 0 ? errno : 0;

	f->fd = -1;
	return ret;
}

/* Units are prepared, never queued: an engine that only closes files will do. */
struct ioengine_ops test_engine = {
	.name = "io_u-test",
	.flags = ZUB_SYNCIO,
	.close_file = test_close_file,
};

// Tests rely on this count: with four units out, the free list is empty and the queue counts as
// full.
constexpr unsigned int DEPTH = 4;
// Must hold the largest unit a test draws, which is 64 KiB.
constexpr size_t BUFSZ = 128 * 1024;

/*
 * A job built by hand as the job runner will build it: options parsed and
 * fixed up, seeds drawn from fixed values, real files that count as open,
 * and a small pool of units with their own buffers.
 */
struct Job {
	struct thread_data *td;
	std::string dir;
	// Holds each unit from creation to the end, whether it is on the free list or out with a test,
	// so the destructor can free them.
	std::vector<struct io_u *> units;

	// Each text is one option as in a job file. The files come out marked open but with no random
	// map, and their positions are not final until reset_files() has run.
	Job(const std::vector<const char *> &texts, unsigned int nfiles, uint64_t fsize)
	{
		// Zeroed memory, so fields not set below start at 0 or null.
		td = (struct thread_data *)calloc(1, sizeof(*td));
		INIT_FLIST_HEAD(&td->opt_list);
		INIT_FLIST_HEAD(&td->io_hist_list);
		zub_fill_default_options(td);

		// The parser takes writable strings while the texts are literals, so it gets copies. They
		// live until the fix-ups are done.
		std::vector<char *> v;
		for (const char *t : texts)
			v.push_back(strdup(t));
		FILE *saved_out = f_out, *saved_err = f_err, *sink = tmpfile();
		f_out = f_err = sink;
		int ret = v.empty() ? 0 : zub_options_parse(td, v.data(), (int)v.size());
		if (!ret)
			ret = fixup_options(td);
		f_out = saved_out;
		f_err = saved_err;
		fclose(sink);
		for (char *t : v)
			free(t);
		// A fatal ASSERT needs a function returning void and cannot be used in a constructor, so a
		// bad option is recorded as a failure and the building goes on.
		EXPECT_EQ(ret, 0);

		// Each stream gets its own seed: stream 0 starts from 7 times the constant, stream 1 from
		// 8 times, wrapping at 64 bits. They must be in place before td_fill_rand_seeds() reads
		// them.
		for (int i = 0; i < ZUB_RAND_NR_OFFS; i++)
			td->rand_seeds[i] = 0x9e3779b97f4a7c15ULL * (i + 7);
		td_fill_rand_seeds(td);
		/* the buffer flags that job completion derives from the options */
		if (td->o.refill_buffers)
			td->flags |= TD_F_REFILL_BUFFERS;
		if (td->o.scramble_buffers && !td->o.zero_buffers)
			td->flags |= TD_F_SCRAMBLE_BUFFERS;
		td->ddir_seq_nr = 1;
		if (!td->file_service_nr)
			td->file_service_nr = 1;
		td->io_ops = &test_engine;
		td_set_ioengine_flags(td);
		// Nothing has been issued yet, so no real direction may stand as the previous one.
		td->last_ddir_issued = DDIR_INVAL;
		td->rwmix_ddir = DDIR_READ;
		if (td->o.zone_split_nr[0] || td->o.zone_split_nr[1])
			td_zone_gen_index(td);

		// mkdtemp() writes the final name over the X characters, so the template has to be a
		// writable array. Each Job gets a directory of its own.
		char tmpl[] = "/tmp/zub-io_u-XXXXXX";
		dir = mkdtemp(tmpl);
		// An option such as nrfiles=2 may already have set a count. It is cleared while the files
		// are added one by one and set to nfiles afterwards.
		td->o.nr_files = 0;
		for (unsigned int i = 0; i < nfiles; i++) {
			std::string p = dir + "/f" + std::to_string(i);
			int n = add_file(td, p.c_str(), 0, 0);
			struct zub_file *f = td->files[n];
			f->fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
			// The size exists only in these fields; the file on disk stays empty. That is enough
			// when no data moves, and a 1 GiB file costs no space.
			f->real_file_size = fsize;
			f->io_size = fsize;
			f->file_offset = 0;
			/* as an open does: the file is open and holds one reference */
			zub_file_set_flag(f, ZUB_FILE_open);
			f->references = 1;
			td->nr_open_files++;
		}
		td->o.nr_files = nfiles;

		EXPECT_TRUE(io_u_qinit(&td->io_u_freelist, DEPTH, false));
		EXPECT_TRUE(io_u_rinit(&td->io_u_requeues, DEPTH));
		for (unsigned int i = 0; i < DEPTH; i++) {
			auto *io_u = (struct io_u *)calloc(1, sizeof(struct io_u));
			io_u->buf = calloc(1, BUFSZ);
			io_u->index = i;
			// A unit on the free list carries the free flag, so it is set before the push.
			io_u->flags = IO_U_F_FREE;
			units.push_back(io_u);
			io_u_qpush(&td->io_u_freelist, io_u);
		}
	}

	// Takes down what the constructor built, including units a failed assertion left outside the
	// free list.
	~Job()
	{
		for (unsigned int i = 0; i < td->files_index; i++) {
			struct zub_file *f = td->files[i];

			// A file that was ended during the test may already have been closed through
			// test_close_file(), which leaves -1 here.
			if (f->fd != -1)
				close(f->fd);
			// The name belongs to the file structure, so the unlink comes before zub_file_free().
			// The directory must be empty for rmdir() below.
			unlink(f->file_name);
			if (zub_file_flag(f, ZUB_FILE_axmap))
				axmap_free(f->io_axmap);
			zub_file_clear_flag(f, ZUB_FILE_axmap);
			zub_file_free(f);
		}
		rmdir(dir.c_str());
		free(td->files);
		free(td->file_locks);
		for (struct io_u *io_u : units) {
			free(io_u->buf);
			free(io_u);
		}
		io_u_qexit(&td->io_u_freelist, false);
		io_u_rexit(&td->io_u_requeues);
		td_zone_free_index(td);
		zub_options_free(td);
		zub_dump_options_free(td);
		// The thread data goes last, since the calls above still work on its fields.
		free(td);
	}

	struct zub_file *file(unsigned int i = 0) { return td->files[i]; }

	/* Every file keeps a random map of min_bs blocks, as random jobs set up. */
	void add_random_maps()
	{
		for (unsigned int i = 0; i < td->files_index; i++) {
			struct zub_file *f = file(i);

			// One bit for each whole block: 16 * 4096 bytes with 4k blocks give 16. The flag set
			// next also tells ~Job that there is a map to free.
			f->io_axmap = axmap_new(f->real_file_size / td->o.min_bs[DDIR_READ]);
			zub_file_set_flag(f, ZUB_FILE_axmap);
		}
	}

	// Puts each file in the state before its first unit: no last start, and the next position at
	// the beginning of the region. Call it before drawing units.
	void reset_files()
	{
		for (unsigned int i = 0; i < td->files_index; i++) {
			struct zub_file *f = file(i);

			for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
				f->last_start[d] = -1ULL;
				f->last_pos[d] = f->file_offset;
			}
		}
	}

	/* The next unit, accounted as issued and returned at once. */
	struct io_u *issue()
	{
		// Null and error pointers go straight back to the caller, uncounted. An error pointer must
		// not be dereferenced, so this check precedes any use of the unit.
		struct io_u *io_u = get_io_u(td);

		if (!io_u || io_u_is_err(io_u))
			return io_u;
		// Sync units are left out of this count, which is why the cadence test finds 8 writes
		// among 10 units. The last direction below is noted for them too.
		if (io_u->ddir >= DDIR_READ && io_u->ddir <= DDIR_TRIM)
			td->io_issues[io_u->ddir]++;
		td->last_ddir_issued = io_u->ddir;
		return io_u;
	}

	// A copy of the fields, because the unit itself may be handed out again after put_io_u().
	struct Seen {
		enum zub_ddir ddir;
		uint64_t offset, len;
		unsigned int fileno;
	};

	/* Up to n units; stops at the first null. */
	std::vector<Seen> run(unsigned int n)
	{
		std::vector<Seen> out;

		for (unsigned int i = 0; i < n; i++) {
			struct io_u *io_u = issue();

			if (!io_u)
				break;
			EXPECT_FALSE(io_u_is_err(io_u));
			// The expectation above records the failure but does not leave the function, as this
			// one returns a value. The break keeps an error pointer from being read.
			if (io_u_is_err(io_u))
				break;
			out.push_back({ io_u->ddir, io_u->offset, io_u->buflen,
					(unsigned int)io_u->file->fileno });
			// Returning the unit before the next draw keeps at most one out, so n may be far
			// larger than DEPTH.
			put_io_u(td, io_u);
		}
		return out;
	}
};

TEST(IoU, SequentialWalksTheRegionThenEnds)
{
	Job j({ "rw=read", "bs=4k" }, 1, 64 * 1024);
	j.reset_files();

	// More units are asked for than the 64 KiB region holds, so the run must stop by itself after
	// 64 / 4 = 16.
	auto seen = j.run(100);
	ASSERT_EQ(seen.size(), 16u);
	for (unsigned int i = 0; i < seen.size(); i++) {
		EXPECT_EQ(seen[i].offset, i * 4096ULL);
		EXPECT_EQ(seen[i].len, 4096u);
		EXPECT_EQ(seen[i].ddir, DDIR_READ);
	}
	EXPECT_TRUE(zub_file_flag(j.file(), ZUB_FILE_done));
	EXPECT_EQ(j.td->nr_done_files, 1u);
	/* every unit went back to the free list */
	EXPECT_EQ(j.td->cur_depth, 0u);
	EXPECT_EQ(j.td->io_u_freelist.nr, DEPTH);
}

TEST(IoU, TimeBasedSingleFileWrapsToTheStart)
{
	Job j({ "rw=read", "bs=4k", "time_based", "runtime=10" }, 1, 16 * 1024);
	j.reset_files();

	auto seen = j.run(10);
	ASSERT_EQ(seen.size(), 10u);
	// The region holds four blocks, so unit 4 is back at 0 and unit 9 lands on 4096.
	for (unsigned int i = 0; i < seen.size(); i++)
		EXPECT_EQ(seen[i].offset, (i % 4) * 4096ULL) << i;
}

TEST(IoU, SequentialHoles)
{
	// With a 4k hole each step is 4096 + 4096 bytes. With -8k the second unit would start at 4096
	// - 8192, before the region, so it moves to 65536 - 8192 = 57344; the next is 57344 + 4096 -
	// 8192 = 53248.
	struct {
		const char *rw;
		std::vector<uint64_t> want;
	} cases[] = {
		{ "rw=write:4k", { 0, 8192, 16384, 24576 } },
		/* a negative hole walks backwards from the end of the region */
		{ "rw=read:-8k", { 0, 57344, 53248, 49152 } },
	};
	for (const auto &c : cases) {
		Job j({ c.rw, "bs=4k" }, 1, 64 * 1024);
		j.reset_files();
		auto seen = j.run(4);
		ASSERT_EQ(seen.size(), c.want.size()) << c.rw;
		for (unsigned int i = 0; i < seen.size(); i++)
			EXPECT_EQ(seen[i].offset, c.want[i]) << c.rw << " unit " << i;
	}
}

TEST(IoU, RandomMapCoversEveryBlockOnceThenEnds)
{
	Job j({ "rw=randread", "bs=4k" }, 1, 16 * 4096);
	j.add_random_maps();
	j.reset_files();

	auto seen = j.run(100);
	ASSERT_EQ(seen.size(), 16u);
	std::set<uint64_t> offsets;
	for (const auto &s : seen) {
		EXPECT_EQ(s.offset % 4096, 0u);
		offsets.insert(s.offset);
	}
	// Sixteen units with sixteen distinct aligned offsets, the largest in the last block, leave no
	// block out and none repeated.
	EXPECT_EQ(offsets.size(), 16u);
	EXPECT_EQ(*offsets.rbegin(), 15 * 4096ULL);
	EXPECT_TRUE(zub_file_flag(j.file(), ZUB_FILE_done));
}

TEST(IoU, RandomMapTimeBasedStartsTheFileOver)
{
	Job j({ "rw=randread", "bs=4k", "time_based", "runtime=10" }, 1, 4 * 4096);
	j.add_random_maps();
	j.reset_files();

	auto seen = j.run(8);
	ASSERT_EQ(seen.size(), 8u);
	std::set<uint64_t> first, second;
	// Each group of four must cover the four blocks again, which needs the map emptied between the
	// rounds.
	for (unsigned int i = 0; i < 4; i++) {
		first.insert(seen[i].offset);
		second.insert(seen[i + 4].offset);
	}
	EXPECT_EQ(first.size(), 4u);
	EXPECT_EQ(second.size(), 4u);
}

TEST(IoU, LfsrVisitsEveryBlockOnceWithoutMap)
{
	Job j({ "rw=randwrite", "bs=4k", "random_generator=lfsr", "norandommap" }, 1, 37 * 4096);
	// The generator is set up by hand because Job does not do it. 37 is not of the form 2^n - 1,
	// the usual period of such a register, so values past the last block have to be passed over.
	ASSERT_EQ(lfsr_init(&j.file()->lfsr, 37, j.td->rand_seeds[ZUB_RAND_BLOCK_OFF], 0), 0);
	zub_file_set_flag(j.file(), ZUB_FILE_lfsr);
	j.reset_files();

	auto seen = j.run(200);
	ASSERT_EQ(seen.size(), 37u);
	std::set<uint64_t> offsets;
	for (const auto &s : seen)
		offsets.insert(s.offset);
	EXPECT_EQ(offsets.size(), 37u);
	EXPECT_EQ(*offsets.rbegin(), 36 * 4096ULL);
}

TEST(IoU, BlockSizes)
{
	// The bounds lo and hi are read only when the allowed set is empty; multiple must divide each
	// length drawn.
	struct {
		std::vector<const char *> opts;
		std::set<uint64_t> allowed; /* empty: any value in [lo, hi] */
		uint64_t lo, hi, multiple;
	} cases[] = {
		{ { "bs=4k" }, { 4096 }, 0, 0, 4096 },
		{ { "bsrange=4k-16k" }, { 4096, 8192, 12288, 16384 }, 0, 0, 4096 },
		{ { "bssplit=4k/50:64k/50" }, { 4096, 65536 }, 0, 0, 4096 },
		/* a block size that is not a power of two rounds by remainder */
		{ { "bsrange=3k-9k" }, { 3072, 6144, 9216 }, 0, 0, 3072 },
		{ { "bsrange=1k-4k", "bs_unaligned" }, {}, 1024, 4096, 1 },
	};
	for (const auto &c : cases) {
		std::vector<const char *> opts = { "rw=randread", "norandommap" };
		opts.insert(opts.end(), c.opts.begin(), c.opts.end());
		Job j(opts, 1, 64ULL << 20);
		j.reset_files();

		std::map<uint64_t, unsigned int> sizes;
		auto seen = j.run(2000);
		ASSERT_EQ(seen.size(), 2000u) << c.opts[0];
		for (const auto &s : seen) {
			sizes[s.len]++;
			EXPECT_EQ(s.len % c.multiple, 0u) << c.opts[0];
			/* offsets stay aligned to the smallest block */
			EXPECT_EQ(s.offset % j.td->o.ba[DDIR_READ], 0u) << c.opts[0];
		}
		// Each size drawn must be allowed, and the equal counts below then mean that each allowed
		// size was drawn at least once.
		for (const auto &[len, n] : sizes) {
			if (c.allowed.empty()) {
				EXPECT_GE(len, c.lo) << c.opts[0];
				EXPECT_LE(len, c.hi) << c.opts[0];
			} else {
				EXPECT_TRUE(c.allowed.count(len)) << c.opts[0] << " len " << len;
			}
		}
		if (!c.allowed.empty()) {
			EXPECT_EQ(sizes.size(), c.allowed.size()) << c.opts[0];
		}
		// A search from position 0 that returns 0 means the text starts with this word. The
		// tolerance accepts 900 to 1100 units of 4k out of 2000.
		if (std::string(c.opts[0]).rfind("bssplit", 0) == 0) {
			EXPECT_NEAR(sizes[4096] / 2000.0, 0.5, 0.05);
		}
		// There are 3073 byte sizes from 1024 to 4096; rounding to blocks would leave just a few.
		if (std::string(c.opts[0]) == "bsrange=1k-4k") {
			EXPECT_GT(sizes.size(), 100u) << "unaligned sizes take many values";
		}
	}
}

TEST(IoU, BlockAlignmentOfRandomOffsets)
{
	Job j({ "rw=randread", "bs=4k", "blockalign=16k", "norandommap" }, 1, 1ULL << 20);
	j.reset_files();

	for (const auto &s : j.run(500))
		EXPECT_EQ(s.offset % 16384, 0u);
}

TEST(IoU, BlockSizeLargerThanWhatIsLeftEndsTheFile)
{
	/* 10k file, 4k blocks: two whole blocks, the third would pass the end */
	Job j({ "rw=read", "bs=4k" }, 1, 10 * 1024);
	j.reset_files();

	auto seen = j.run(10);
	ASSERT_EQ(seen.size(), 2u);
}

TEST(IoU, SplitWhoseDrawableSizesNoLongerFitEndsTheFile)
{
	/* 4k is the smallest size but is never drawn; 4k are left after one 64k unit */
	Job j({ "rw=read", "bssplit=4k/0:64k/100" }, 1, 68 * 1024);
	j.reset_files();

	auto seen = j.run(10);
	// After the 64k unit, 68 - 64 = 4 KiB remain. The smallest size would still fit, but each draw
	// gives 64k, so the file has to end instead of drawing again without end.
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, 65536u);
	EXPECT_TRUE(zub_file_flag(j.file(), ZUB_FILE_done));
}

TEST(IoU, ReadWriteMixFollowsRwmixread)
{
	Job j({ "rw=randrw", "rwmixread=70", "bs=4k", "norandommap" }, 1, 1ULL << 30);
	j.reset_files();

	auto seen = j.run(20000);
	ASSERT_EQ(seen.size(), 20000u);
	unsigned int reads = 0, switches = 0;
	for (unsigned int i = 0; i < seen.size(); i++) {
		reads += seen[i].ddir == DDIR_READ;
		// Testing i first keeps unit 0 from looking at a unit before it. Many switches show that
		// the directions are mixed, not one long run of each.
		switches += i && seen[i].ddir != seen[i - 1].ddir;
	}
	EXPECT_NEAR(reads / 20000.0, 0.70, 0.03);
	EXPECT_GT(switches, 100u);
}

TEST(IoU, PercentageRandom)
{
	{
		Job j({ "rw=randread", "bs=4k", "percentage_random=0" }, 1, 64 * 4096);
		j.add_random_maps();
		j.reset_files();
		auto seen = j.run(64);
		ASSERT_EQ(seen.size(), 64u);
		// With nothing left to chance the offsets run in order, even though the job is a random
		// one with a map.
		for (unsigned int i = 0; i < seen.size(); i++)
			EXPECT_EQ(seen[i].offset, i * 4096ULL);
	}
	{
		Job j({ "rw=randread", "bs=4k", "percentage_random=30", "norandommap" }, 1, 1ULL << 30);
		j.reset_files();
		auto seen = j.run(10000);
		ASSERT_EQ(seen.size(), 10000u);
		unsigned int seq = 0;
		// Units following directly on the one before count as sequential. A random draw does so by
		// chance about once in 262144, the number of blocks, so it hardly moves the 70 % share.
		for (unsigned int i = 1; i < seen.size(); i++)
			seq += seen[i].offset == seen[i - 1].offset + 4096;
		EXPECT_NEAR(seq / 10000.0, 0.70, 0.03);
	}
}

TEST(IoU, IdenticalSequencerRepeatsEachOffset)
{
	Job j({ "rw=randread:4", "rw_sequencer=identical", "bs=4k", "norandommap" }, 1,
	      1ULL << 30);
	j.reset_files();

	auto seen = j.run(40);
	ASSERT_EQ(seen.size(), 40u);
	std::set<uint64_t> distinct;
	for (unsigned int i = 0; i < seen.size(); i++) {
		distinct.insert(seen[i].offset);
		// The first unit of each group of four draws a new offset, so it is not compared. Forty
		// units make ten groups, and more than 8 distinct offsets leaves room for one repeat.
		if (i % 4) {
			EXPECT_EQ(seen[i].offset, seen[i - 1].offset) << i;
		}
	}
	EXPECT_GT(distinct.size(), 8u);
}

TEST(IoU, ZonedDistributionPicksZonesBySplit)
{
	/* 80 % of accesses go to the first 10 % of the file */
	Job j({ "rw=randread", "bs=4k", "norandommap", "random_distribution=zoned:80/10:20/90" },
	      1, 4096ULL * 1000);
	ASSERT_TRUE(j.td->zone_state_index);
	j.reset_files();

	auto seen = j.run(10000);
	ASSERT_EQ(seen.size(), 10000u);
	// The file has 1000 blocks, so the first zone is blocks 0 to 99, below 409600 bytes.
	unsigned int hot = 0;
	for (const auto &s : seen)
		hot += s.offset < 4096ULL * 100;
	EXPECT_NEAR(hot / 10000.0, 0.80, 0.03);
}

TEST(IoU, ZonedAbsBeyondTheFileGivesUp)
{
	Job j({ "rw=randread", "bs=4k", "norandommap",
		"random_distribution=zoned_abs:50/1m:50/100m" },
	      1, 4ULL << 20);
	j.reset_files();

	FILE *saved = f_err, *sink = tmpfile();
	// Messages from the failed draws go to a temporary file. The stream is put back before the
	// checks, so their output is not lost.
	f_err = sink;
	auto seen = j.run(200);
	f_err = saved;
	fclose(sink);
	/* only the draws into the zone past the end fail, and the first one ends the file */
	EXPECT_LT(seen.size(), 200u);
	for (const auto &s : seen)
		EXPECT_LT(s.offset, 1ULL << 20);
}

TEST(IoU, BufferContents)
{
	{
		Job j({ "rw=write", "bs=4k", "zero_buffers", "refill_buffers" }, 1, 1 << 20);
		j.reset_files();
		// The buffers start out zeroed, so without this fill the comparison would pass even if
		// nothing had cleared them.
		for (struct io_u *u : j.units)
			memset(u->buf, 0xaa, BUFSZ);
		struct io_u *io_u = j.issue();
		ASSERT_TRUE(io_u);
		std::vector<char> zero(4096, 0);
		EXPECT_EQ(memcmp(io_u->buf, zero.data(), 4096), 0);
		put_io_u(j.td, io_u);
	}
	{
		Job j({ "rw=write", "bs=4k", "buffer_pattern=0xdeadbeef", "refill_buffers" }, 1,
		      1 << 20);
		j.reset_files();
		struct io_u *io_u = j.issue();
		ASSERT_TRUE(io_u);
		// The pattern lands in the order its digits are written, not as an integer in the
		// machine's byte order.
		const unsigned char want[4] = { 0xde, 0xad, 0xbe, 0xef };
		const auto *p = (const unsigned char *)io_u->buf;
		for (unsigned int i = 0; i < 4096; i++)
			ASSERT_EQ(p[i], want[i % 4]) << i;
		put_io_u(j.td, io_u);
	}
	{
		/* random refills differ unit by unit */
		Job j({ "rw=write", "bs=4k", "refill_buffers" }, 1, 1 << 20);
		j.reset_files();
		std::set<std::string> bufs;
		for (int i = 0; i < 8; i++) {
			struct io_u *io_u = j.issue();
			ASSERT_TRUE(io_u);
			// The length is given because random contents may hold zero bytes, and the copy is
			// taken before the unit goes back.
			bufs.insert(std::string((const char *)io_u->buf, 4096));
			put_io_u(j.td, io_u);
		}
		EXPECT_EQ(bufs.size(), 8u);
	}
	{
		/* every buffer repeats the same contents */
		Job j({ "rw=write", "bs=4k", "refill_buffers", "dedupe_percentage=100" }, 1, 1 << 20);
		j.reset_files();
		std::set<std::string> bufs;
		for (int i = 0; i < 8; i++) {
			struct io_u *io_u = j.issue();
			ASSERT_TRUE(io_u);
			bufs.insert(std::string((const char *)io_u->buf, 4096));
			put_io_u(j.td, io_u);
		}
		// A set of size one means the eight copies are identical.
		EXPECT_EQ(bufs.size(), 1u);
	}
}

TEST(IoU, ScrambleMarksOnlyTwentyFourBytesPerBlock)
{
	Job j({ "rw=write", "bs=4k", "scramble_buffers=1" }, 1, 1 << 20);
	j.reset_files();
	ASSERT_TRUE(j.td->flags & TD_F_SCRAMBLE_BUFFERS);
	// A known fill makes the marks countable. This job does not refill its buffers, so the fill
	// stays around them.
	for (struct io_u *io_u : j.units)
		memset(io_u->buf, 0x5a, BUFSZ);

	/* each unit once: a reused buffer keeps the marks of its last use */
	std::vector<struct io_u *> taken;
	for (unsigned int n = 0; n < DEPTH; n++) {
		struct io_u *io_u = j.issue();
		ASSERT_TRUE(io_u);
		taken.push_back(io_u);
		const auto *p = (const unsigned char *)io_u->buf;
		for (unsigned int blk = 0; blk < 8; blk++) {
			const unsigned char *b = p + blk * 512;
			uint64_t off = 0;
			unsigned int changed = 0;
			for (unsigned int i = 0; i < 512; i++)
				changed += b[i] != 0x5a;
			// An upper bound, not an equality: a mark byte that happens to be 0x5a does not count
			// as changed.
			EXPECT_LE(changed, 24u);
			bool found = false;
			// The mark may sit at the start of any of the eight 64-byte lines, so each is tried.
			// It holds the block's own place in the file: block 3 of a unit at 4096 carries 4096 +
			// 1536 = 5632.
			for (unsigned int k = 0; k < 8; k++) {
				memcpy(&off, b + 64 * k, 8);
				found |= off == io_u->offset + blk * 512;
			}
			EXPECT_TRUE(found) << "block " << blk;
			uint64_t sec;
			// The seconds of the unit's start time are at byte 48 of the block. memcpy() avoids
			// reading the bytes through a pointer of another type.
			memcpy(&sec, b + 48, 8);
			EXPECT_EQ(sec, (uint64_t)io_u->start_time.tv_sec);
		}
	}
	for (struct io_u *io_u : taken)
		put_io_u(j.td, io_u);
}

TEST(IoU, SyncCadenceOnlyWhenSet)
{
	struct {
		const char *opt;
		enum zub_ddir want;
	} cases[] = {
		{ "fsync=4", DDIR_SYNC },
		{ "fdatasync=4", DDIR_DATASYNC },
		{ "fsync=0", DDIR_WRITE },
	};
	for (const auto &c : cases) {
		Job j({ "rw=write", "bs=4k", c.opt }, 1, 1 << 20);
		j.reset_files();
		auto seen = j.run(10);
		ASSERT_EQ(seen.size(), 10u);
		std::vector<enum zub_ddir> dirs;
		for (const auto &s : seen)
			dirs.push_back(s.ddir);
		// Here DDIR_WRITE stands for no sync at all: an interval of 0 turns the cadence off.
		if (c.want == DDIR_WRITE) {
			for (auto d : dirs)
				EXPECT_EQ(d, DDIR_WRITE) << c.opt;
			continue;
		}
		/* after the 4th and 8th write, one sync unit that is not a write */
		for (unsigned int i = 0; i < dirs.size(); i++)
			EXPECT_EQ(dirs[i], (i == 4 || i == 9) ? c.want : DDIR_WRITE) << c.opt << " " << i;
		EXPECT_EQ(j.td->io_issues[DDIR_WRITE], 8u);
	}
}

TEST(IoU, TrimWriteAlternatesOverTheSameBlock)
{
	for (const char *rw : { "rw=trimwrite", "rw=randtrimwrite" }) {
		Job j({ rw, "bs=4k" }, 1, 64 * 4096);
		j.add_random_maps();
		j.reset_files();
		auto seen = j.run(16);
		ASSERT_EQ(seen.size(), 16u) << rw;
		// The units are read in pairs: a trim at an even index, then the write that fills the same
		// block.
		for (unsigned int i = 0; i < seen.size(); i += 2) {
			EXPECT_EQ(seen[i].ddir, DDIR_TRIM) << rw << " " << i;
			EXPECT_EQ(seen[i + 1].ddir, DDIR_WRITE) << rw << " " << i;
			EXPECT_EQ(seen[i + 1].offset, seen[i].offset) << rw << " " << i;
			EXPECT_EQ(seen[i + 1].len, seen[i].len) << rw << " " << i;
		}
	}
}

TEST(IoU, RandTrimWriteAlternatesWhenATrimRepeatsItsOffset)
{
	/* one block: every trim lands where the last one did */
	Job j({ "rw=randtrimwrite", "bs=4k", "norandommap" }, 1, 4096);
	j.reset_files();

	auto seen = j.run(8);
	ASSERT_EQ(seen.size(), 8u);
	// The offset is 0 throughout, so the direction alone tells a new trim from the write that
	// follows it.
	for (unsigned int i = 0; i < seen.size(); i++) {
		EXPECT_EQ(seen[i].ddir, i % 2 ? DDIR_WRITE : DDIR_TRIM) << i;
		EXPECT_EQ(seen[i].offset, 0u);
	}
}

TEST(IoU, MultiRangeTrimListsItsRanges)
{
	Job j({ "rw=randtrim", "bs=4k" }, 1, 64 * 4096);
	/* set past the fix-ups, which want an engine that takes range lists */
	j.td->o.num_range = 4;
	j.add_random_maps();
	j.reset_files();

	struct io_u *io_u = j.issue();
	ASSERT_TRUE(io_u);
	EXPECT_EQ(io_u->ddir, DDIR_TRIM);
	EXPECT_EQ(io_u->number_trim, 4u);
	// The length is the sum trimmed, 16384 bytes, while the buffer holds the list of ranges and
	// not data.
	EXPECT_EQ(io_u->buflen, 4 * 4096u);
	const auto *r = (const struct trim_range *)io_u->buf;
	std::set<uint64_t> starts;
	for (unsigned int i = 0; i < io_u->number_trim; i++) {
		EXPECT_EQ(r[i].len, 4096u);
		EXPECT_LT(r[i].start, 64 * 4096u);
		starts.insert(r[i].start);
	}
	/* the random map keeps the ranges apart */
	EXPECT_EQ(starts.size(), 4u);
	put_io_u(j.td, io_u);
}

TEST(IoU, RoundRobinServesEachFileItsShare)
{
	Job j({ "rw=read", "bs=4k", "nrfiles=2", "file_service_type=roundrobin:4" }, 2, 1 << 20);
	j.reset_files();

	auto seen = j.run(16);
	ASSERT_EQ(seen.size(), 16u);
	// Units 0 to 3 come from file 0, 4 to 7 from file 1, and unit 8 is back at file 0.
	for (unsigned int i = 0; i < seen.size(); i++)
		EXPECT_EQ(seen[i].fileno, (i / 4) % 2) << i;
}

TEST(IoU, OpenFilesLimitAsksTheCallerToReap)
{
	Job j({ "rw=read", "bs=4k", "nrfiles=2", "openfiles=1", "file_service_type=roundrobin" },
	      2, 1 << 20);
	j.reset_files();
	/* the second file is closed and the one open file is the limit */
	zub_file_clear_flag(j.file(1), ZUB_FILE_open);
	// The constructor counted both files as open, so the count has to follow the cleared flag.
	// Starting at file 1 makes the closed one the next choice.
	j.td->nr_open_files = 1;
	j.td->next_file = 1;

	struct io_u *io_u = get_io_u(j.td);
	ASSERT_TRUE(io_u_is_err(io_u));
	// An error pointer, not null: run() takes null as the end of the units, while this asks for
	// another attempt later. The unit is back on the free list, as the checks below show.
	EXPECT_EQ(io_u_ptr_err(io_u), -EBUSY);
	EXPECT_EQ(j.td->cur_depth, 0u);
	EXPECT_EQ(j.td->io_u_freelist.nr, DEPTH);
}

TEST(IoU, StridedZonesSkipAhead)
{
	Job j({ "rw=read", "bs=64k", "zonemode=strided", "zonerange=1m", "zonesize=256k",
		"zoneskip=1m" },
	      1, 16ULL << 20);
	j.reset_files();

	auto seen = j.run(8);
	ASSERT_EQ(seen.size(), 8u);
	// A zone of 256 KiB takes 256 / 64 = 4 units before the job moves on.
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(seen[i].offset, i * 65536ULL);
	/* after 256 KiB in a zone the job moves zonerange + zoneskip further */
	for (unsigned int i = 4; i < 8; i++)
		EXPECT_EQ(seen[i].offset, (2ULL << 20) + (i - 4) * 65536ULL);
	// Just the zoneskip part counts as skipped, once, as the eighth unit has not yet led into a
	// third zone.
	EXPECT_EQ(j.td->io_skip_bytes, 1ULL << 20);
}

TEST(IoU, RequeuedUnitComesBackAsItWas)
{
	Job j({ "rw=read", "bs=4k" }, 1, 1 << 20);
	j.reset_files();

	struct io_u *a = j.issue();
	ASSERT_TRUE(a);
	// Marked by hand as in flight, since no engine has queued it.
	a->flags |= IO_U_F_FLIGHT;
	// requeue_io_u() sets the caller's pointer to null, so the address is kept for the comparison
	// below.
	struct io_u *keep = a;
	const uint64_t off = a->offset;
	requeue_io_u(j.td, &a);
	EXPECT_EQ(a, nullptr);
	// The requeue takes back the count that issue() added, so a later issue of the same unit is
	// not counted twice.
	EXPECT_EQ(j.td->io_issues[DDIR_READ], 0u);
	EXPECT_EQ(j.td->cur_depth, 0u);

	struct io_u *b = get_io_u(j.td);
	// The requeued unit is served ahead of the three on the free list, with its offset and length
	// unchanged.
	ASSERT_EQ(b, keep);
	EXPECT_EQ(b->offset, off);
	EXPECT_EQ(b->buflen, 4096u);
	EXPECT_EQ(j.td->cur_depth, 1u);
	put_io_u(j.td, b);
}

TEST(IoU, StopIoAndEmptyFreeListGiveNoUnit)
{
	Job j({ "rw=read", "bs=4k" }, 1, 1 << 20);
	j.reset_files();

	j.td->stop_io = 1;
	EXPECT_EQ(get_io_u(j.td), nullptr);
	// Cleared again so that the second half meets nothing but the empty free list.
	j.td->stop_io = 0;

	std::vector<struct io_u *> taken;
	for (unsigned int i = 0; i < DEPTH; i++) {
		taken.push_back(j.issue());
		ASSERT_TRUE(taken.back());
	}
	EXPECT_TRUE(queue_full(j.td));
	EXPECT_EQ(get_io_u(j.td), nullptr);
	for (struct io_u *io_u : taken)
		put_io_u(j.td, io_u);
	EXPECT_EQ(j.td->cur_depth, 0u);
}

TEST(IoU, SyncUnitRunsOnTheFile)
{
	Job j({ "rw=write", "bs=4k" }, 1, 1 << 20);
	// A zeroed unit on the stack is enough here: it never enters the pool, and the test sets the
	// file and direction itself.
	struct io_u io_u = {};
	io_u.file = j.file();

	io_u.ddir = DDIR_SYNC;
	EXPECT_EQ(do_io_u_sync(j.td, &io_u), 0);
	io_u.ddir = DDIR_DATASYNC;
	EXPECT_EQ(do_io_u_sync(j.td, &io_u), 0);
	/* nothing written yet: the range sync has nothing to do */
	io_u.ddir = DDIR_SYNC_FILE_RANGE;
	EXPECT_EQ(do_io_u_sync(j.td, &io_u), 0);
	io_u.ddir = DDIR_READ;
	do_io_u_sync(j.td, &io_u);
	// A read is no sync operation; the refusal is looked for in the unit's error field, not in the
	// return value.
	EXPECT_EQ(io_u.error, (unsigned int)EINVAL);

	/* a regular file has no discard */
	io_u.error = 0;
	io_u.ddir = DDIR_TRIM;
	io_u.xfer_buflen = 4096;
	// The call returns 0 even though the trim fails; the failure is found in the unit's error
	// field.
	EXPECT_EQ(do_io_u_trim(j.td, &io_u), 0);
	EXPECT_NE(io_u.error, 0u);
}

} // namespace
