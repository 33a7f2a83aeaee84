/* Sample logs on their own: windowed sampling, averaging windows, chunk growth, lines, compression. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine_job.h"
#include "init.h"
#include "iolog.h"
#include "replay_job.h"
#include "test_util.h"
#include "zub.h"
#include "zub_time.h"

using enginetest::Job;

namespace {

// Drives log sampling, averaging, storage, printing, compression, replay and recording from job
// records built in the tests. The sampling tests feed hand-made times or shift the job's epoch and
// check the returned wait and the stored values. The compression tests fill a chunk, keep its
// printed form, pass it to gz_work and compare what inflates back. The replay and record tests
// turn log text into entries, or log calls into a file that is read back. The comma expression in
// the constructor below runs setup_once before the base class receives its options.
struct LJob : Job {
	LJob() : Job((enginetest::setup_once(), std::vector<std::string>{
				"name=l", "ioengine=null", "bs=4k", "size=64k" })) {}
};

/* A point in time ms after base. */
struct timespec after(const struct timespec &base, unsigned long ms)
{
	struct timespec t = base;

	// Whole seconds and the rest are added separately: 1200 ms adds 1 s and 200,000,000 ns.
	t.tv_sec += (time_t) (ms / 1000);
	t.tv_nsec += (long) (ms % 1000) * 1000000L;
	// One carry is enough, because a normalised base and the added remainder are both below a
	// second, so their sum stays below two.
	if (t.tv_nsec >= 1000000000L) {
		t.tv_sec++;
		t.tv_nsec -= 1000000000L;
	}
	return t;
}

/* Puts the job's epoch ms in the past. */
void epoch_ago(struct thread_data *td, unsigned long ms)
{
	struct timespec now;

	zub_gettime(&now, nullptr);
	// One signed nanosecond count makes the borrow between the fields automatic: 10 s less 999 ms
	// is 9,001,000,000 ns, which splits into 9 s and 1,000,000 ns. The current time must be later
	// than ms, or the remainder would be negative.
	long long ns = (long long) now.tv_sec * 1000000000LL + now.tv_nsec - (long long) ms * 1000000LL;
	td->epoch.tv_sec = (time_t) (ns / 1000000000LL);
	td->epoch.tv_nsec = (long) (ns % 1000000000LL);
}

} // namespace

TEST(WindowedSampling, DueTimesAndSkippedDirections)
{
	LJob j;
	struct thread_data *td = j.td;
	struct io_stat stat[ZUB_STAT_DDIRS] = {};
	// The byte counters live across the cases: a taken sample moves `last` forward, and the next
	// case builds on that value.
	uint64_t bytes[ZUB_STAT_DDIRS] = {}, last[ZUB_STAT_DDIRS] = {};
	struct timespec base = {}, parent, t;

	/* windows of 500 ms from the job's start; the last sample taken at `from` */
	base.tv_sec = 100;
	td->epoch = base;
	// `want` is the number of milliseconds from `at` until the next call is due. At 700 that is
	// 1000 - 700 = 300. When a window closed 1 ms early at 499, the next may close at 999, so the
	// wait is 999 - 499 = 500.
	struct { unsigned long from, at; unsigned long want; bool sampled; } cases[] = {
		{ 0, 498, 2, false },	/* too early: nothing taken */
		/* one millisecond early is accepted; the next may close 1 ms early too */
		{ 0, 499, 500, true },
		{ 0, 700, 300, true },	/* overran: the next window still ends at 1000 */
		{ 0, 1200, 300, true },	/* overran by more than a window: ends at 1500 */
		/* the last window closed late, at 530: the next one still ends at 1000 */
		{ 530, 998, 2, false },
		{ 530, 999, 500, true },
		/* it closed 1 ms early, at 499: the window after it is not due at once */
		{ 499, 500, 500, false },
	};
	for (auto &c : cases) {
		const unsigned long spent = c.at - c.from;

		SCOPED_TRACE(c.at);
		memset(stat, 0, sizeof(stat));
		parent = after(base, c.from);
		t = after(base, c.at);
		bytes[0] = last[0] + 1024 * 1000;
		// The old value is kept because the call overwrites last[0] when it takes a sample, and a
		// call that comes too early must leave it alone.
		uint64_t before = last[0];
		EXPECT_EQ(__add_samples(td, &parent, &t, 500, bytes, last, stat, nullptr, true),
			  c.want);
		EXPECT_EQ(stat[0].samples, c.sampled ? 1U : 0U);
		/* the write direction did not move: no sample for it */
		EXPECT_EQ(stat[1].samples, 0U);
		if (c.sampled) {
			EXPECT_EQ(last[0], bytes[0]);
			// Bytes times 1000 over milliseconds is bytes per second, and the shift, which binds
			// looser than the division, makes that KiB/s. For 700 ms: 1,024,000,000 / 700 =
			// 1,462,857, shifted down to 1428.
			EXPECT_EQ(stat[0].max_val, 1024 * 1000 * 1000 / spent >> 10);
			// A taken sample moves `parent` to the sample's own time, not to the window's nominal
			// end; in the 1200 ms case that is second 101.
			EXPECT_EQ(parent.tv_sec, t.tv_sec);
		} else {
			EXPECT_EQ(last[0], before);
			bytes[0] = before;
		}
	}
}

TEST(AveragedLog, LatencyWindowsAreNeverDueEarly)
{
	LJob j;
	struct thread_data *td = j.td;
	struct log_params p = {};

	p.td = td;
	p.avg_msec = 1000;
	// Both types get a sample at 999 ms of a 1000 ms window. Bandwidth accepts a window that is 1
	// ms short and stores at once, while completion latency has to wait for the full second.
	for (int type : { IO_LOG_TYPE_CLAT, IO_LOG_TYPE_BW }) {
		SCOPED_TRACE(type);
		struct io_log *log;
		struct log_sample s = {};

		p.log_type = type;
		setup_log(&log, &p, "/nonexistent/never-written");
		/* the window opens with the first stored sample's time */
		log->avg_last[0] = 0;
		epoch_ago(td, 999);
		s.data.val.val0 = 10;
		unsigned long r = add_log_sample(td, log, &s);
		if (type == IO_LOG_TYPE_BW) {
			EXPECT_EQ(r, 1000U);
			ASSERT_EQ(iolog_nr_samples(log), 1U);
		} else {
			// At 999 ms one millisecond of the window is left, and nothing is stored yet; the
			// value 10 stays in the running average.
			EXPECT_GE(r, 1U);
			EXPECT_EQ(iolog_nr_samples(log), 0U);
			epoch_ago(td, 1000);
			s.data.val.val0 = 30;
			EXPECT_EQ(add_log_sample(td, log, &s), 1000U);
			ASSERT_EQ(iolog_nr_samples(log), 1U);
			struct io_sample *smp = get_sample(log, iolog_cur_log(log), 0);
			// The mean of 10 and 30. It proves that the value from the early call was kept and not
			// dropped.
			EXPECT_EQ(smp->data.val.val0, 20U);
			EXPECT_GE(smp->time, 1000U);
			// The window start is rounded down to a multiple of 1000, so a sample stored at 1003
			// leaves 1000 here and a late close does not shift the windows after it.
			EXPECT_EQ(log->avg_last[0], smp->time - smp->time % 1000);
		}
		free_log(log);
	}
}

TEST(LogChunks, DoubleUpToTheCap)
{
	struct log_params p = {};
	struct io_log *log;

	// No job is built in this test, so the one-time setup that a job's constructor would trigger
	// is called directly.
	enginetest::setup_once();
	p.log_type = IO_LOG_TYPE_BW;
	setup_log(&log, &p, "unused");
	uint64_t want = 1024;
	for (int i = 0; i < 12; i++) {
		struct io_logs *c = get_new_log(log);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->max_samples, want);
		// Starting at 1024, the expectation doubles until it reaches the cap and then stays there.
		// Without a cap the twelfth chunk would hold 2,097,152 samples, so twelve rounds leave
		// room to see the growth stop.
		want = want * 2 > LOG_MAX_ENTRIES ? LOG_MAX_ENTRIES : want * 2;
	}
	// The test frees none of the chunks it asked for; it releases only the log that holds them.
	free_log(log);
}

TEST(LogLines, FieldsFollowTheSampleBits)
{
	// The low bits carry the direction (1 and 2 are printed as such) and the flag bits select
	// fields: the maximum follows the value, the offset follows the block size, and the issue time
	// comes last. Without LOG_PRIO_SAMPLE_BIT the priority shrinks to a single digit, 1 for 1 <<
	// 13 but 0 for 3 << 13; with it the raw value is printed in hex.
	struct {
		uint32_t bits;
		uint16_t prio;
		const char *want;
	} cases[] = {
		{ 1, 0, "7, 42, 1, 4096, 0\n" },
		{ 1, 1 << 13, "7, 42, 1, 4096, 1\n" },
		{ 2 | LOG_PRIO_SAMPLE_BIT, 0x2004, "7, 42, 2, 4096, 0x2004\n" },
		{ LOG_AVG_MAX_SAMPLE_BIT, 0, "7, 42, 99, 0, 4096, 0\n" },
		{ LOG_OFFSET_SAMPLE_BIT | LOG_ISSUE_TIME_SAMPLE_BIT, 3 << 13,
		  "7, 42, 0, 4096, 8192, 0, 123\n" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.want);
		// An array of 64-bit words gives the sample suitable alignment and room for the two
		// trailing aux values behind the fixed part.
		uint64_t buf[8] = {};
		struct io_sample *s = (struct io_sample *) buf;

		s->time = 7;
		s->data.val.val0 = 42;
		s->data.val.val1 = 99;
		s->__ddir = c.bits;
		s->priority = c.prio;
		s->bs = 4096;
		// Both aux values and val1 are filled in for every case, so a line without them shows that
		// the bits, not the contents, decide what is printed.
		s->aux[0] = 8192;
		s->aux[1] = 123;
		FILE *f = tmpfile();
		ASSERT_NE(f, nullptr);
		// The length passed is that of a single entry and depends on the same bits, so exactly one
		// line is expected.
		EXPECT_EQ(flush_samples(f, s, __log_entry_sz(c.bits)), 0);
		EXPECT_EQ(stream_contents(f), c.want);
		fclose(f);
	}
}

namespace {

/* A compressed log of the job with one chunk of nr samples; values from seed. */
struct io_log *compressed_log(struct thread_data *td, unsigned int nr, uint64_t seed,
			      struct iolog_flush_data *data)
{
	// Nothing is compressed yet when this returns. `data` describes the raw chunk, and gz_work
	// does the compression later, so a caller that wants the plain samples must copy or print them
	// first.
	struct log_params p = {};
	struct io_log *log;

	p.td = td;
	p.log_type = IO_LOG_TYPE_LAT;
	p.log_gz = 1024;
	// Logging offsets adds a trailing value to each sample, which is why the entry size is asked
	// from the log below and not taken from sizeof.
	p.log_offset = 1;
	setup_log(&log, &p, "unused");

	size_t sz = log_entry_sz(log);
	// Zeroed memory gives the fields that the loop does not set, such as the priority, a fixed
	// value, so raw comparisons are repeatable.
	char *samples = (char *) calloc(nr, sz);
	uint64_t x = seed;

	for (unsigned int i = 0; i < nr; i++) {
		// Entries are packed at `sz` bytes, so the address is computed in bytes; indexing an
		// io_sample array would land in the wrong place.
		struct io_sample *s = (struct io_sample *) (samples + i * sz);

		/* a weak generator is enough to defeat deflate */
		x = x * 6364136223846793005ULL + 1442695040888963407ULL;
		s->time = i;
		// With seed 0 the values cycle through 100 to 106 (sample 9 gives 102) and compress well.
		// Any other seed gives nearly random bits, shifted so that the top bit stays clear.
		s->data.val.val0 = seed ? x >> 1 : 100 + i % 7;
		// Directions alternate between 0 and 1. The log's mask supplies the remaining bits, which
		// tell the printing code which optional fields an entry has.
		s->__ddir = (i & 1) | log->log_ddir_mask;
		s->bs = 4096;
		s->aux[0] = seed ? x : (uint64_t) i * 4096;
	}
	*data = {};
	data->log = log;
	data->samples = samples;
	data->nr_samples = nr;
	return log;
}

/* What the samples print as, before they are handed to compression. */
std::string plain_text(const struct iolog_flush_data &d)
{
	FILE *f = tmpfile();

	// The cast makes the byte count a 64-bit product: 8192 entries of 48 bytes are 393,216 bytes.
	flush_samples(f, d.samples, (uint64_t) d.nr_samples * log_entry_sz(d.log));
	std::string s = stream_contents(f);
	fclose(f);
	return s;
}

// Collects pointers in list order without unlinking anything. They point at entries the log still
// holds, so they must not be used after free_log.
std::vector<struct iolog_compress *> pieces_of(struct io_log *log)
{
	std::vector<struct iolog_compress *> v;
	struct flist_head *e;

	flist_for_each(e, &log->chunk_list)
		v.push_back(flist_entry(e, struct iolog_compress, list));
	return v;
}

} // namespace

TEST(LogCompression, ChunksBecomeWholeZlibStreamsThatInflateBack)
{
	LJob j;
	struct {
		unsigned int nr;
		uint64_t seed;
		size_t min_pieces;
	} cases[] = {
		/* 1024 samples of 48 bytes compress into one piece, trailer included */
		{ 1024, 0, 1 },
		/* incompressible samples run over several 128 KiB pieces */
		{ 8192, 12345, 2 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.nr);
		struct iolog_flush_data d;
		struct io_log *log = compressed_log(j.td, c.nr, c.seed, &d);
		std::string want = plain_text(d);
		// The raw bytes are copied now because the samples buffer is not to be read once gz_work
		// has had it. For 8192 samples they are 393,216 bytes, three times 128 KiB.
		std::string raw((const char *) d.samples, (size_t) c.nr * log_entry_sz(log));

		ASSERT_EQ(gz_work(&d), 0);
		auto pieces = pieces_of(log);
		ASSERT_GE(pieces.size(), c.min_pieces);
		if (c.min_pieces == 1) {
			EXPECT_EQ(pieces.size(), 1u);
		}

		/* an independent one-shot inflate of the concatenated pieces */
		std::string z;
		for (auto *p : pieces) {
			// Pieces cut from the same chunk share its sequence number, and this log has had one
			// chunk, so even a chunk spread over several pieces shows 1 throughout.
			EXPECT_EQ(p->seq, 1u);
			EXPECT_LE(p->len, GZ_CHUNK);
			z.append((const char *) p->buf, p->len);
		}
		// The 16 spare bytes let a stream that inflates slightly too long show up as a mismatch
		// below instead of ending in a buffer error from zlib.
		std::string out(raw.size() + 16, '\0');
		uLongf out_len = out.size();
		ASSERT_EQ(uncompress((Bytef *) out.data(), &out_len, (const Bytef *) z.data(),
				     z.size()), Z_OK);
		EXPECT_EQ(std::string(out.data(), out_len), raw);

		/* the printing inflater, with an output buffer far smaller than the chunk */
		for (size_t buf_sz : { (size_t) 4096, (size_t) 1 << 20 }) {
			struct inflate_chunk_iter ic;
			FILE *f = tmpfile();

			ASSERT_EQ(inflate_chunk_init(&ic, buf_sz), 0);
			// The pieces go in list order through one iterator, since the zlib stream runs on
			// across them, and each must be consumed completely.
			for (auto *p : pieces)
				EXPECT_EQ(inflate_chunk(&ic, false, f, p), p->len);
			EXPECT_EQ(inflate_chunk_finish(&ic, f), 0);
			EXPECT_EQ(ic.err, 0);
			EXPECT_EQ(stream_contents(f), want) << buf_sz;
			fclose(f);
		}
		free_log(log);
	}
}

TEST(LogCompression, InflaterStopsAtBadOrShortStreams)
{
	LJob j;
	struct iolog_flush_data d;
	struct io_log *log = compressed_log(j.td, 1024, 0, &d);
	std::string want = plain_text(d);

	ASSERT_EQ(gz_work(&d), 0);
	auto pieces = pieces_of(log);
	ASSERT_EQ(pieces.size(), 1u);
	// This copies the descriptor only: `buf` still points into the log's piece, so the log has to
	// live until the last block below is done.
	struct iolog_compress whole = *pieces[0];

	{
		/* two streams in one piece, as a stored file holds them */
		std::string two((const char *) whole.buf, whole.len);
		// Doubling the bytes puts a second zlib header right behind the first trailer. The
		// inflater has to start afresh there, and the whole length must be reported as consumed.
		two += two;
		struct iolog_compress p = whole;
		struct inflate_chunk_iter ic;
		FILE *f = tmpfile();

		p.buf = two.data();
		p.len = two.size();
		ASSERT_EQ(inflate_chunk_init(&ic, 1 << 16), 0);
		EXPECT_EQ(inflate_chunk(&ic, true, f, &p), two.size());
		EXPECT_EQ(inflate_chunk_finish(&ic, f), 0);
		EXPECT_EQ(stream_contents(f), want + want);
		fclose(f);
	}
	{
		/* cut short: whole samples only, and the end is reported */
		struct iolog_compress p = whole;
		struct inflate_chunk_iter ic;
		FILE *f = tmpfile();
		StderrCapture cap;

		// A zlib stream ends with a 4-byte checksum, so dropping 6 bytes removes that and the last
		// 2 bytes of deflate data. The loss can only be noticed at the end, hence the check on
		// inflate_chunk_finish.
		p.len = whole.len - 6;
		ASSERT_EQ(inflate_chunk_init(&ic, 1 << 16), 0);
		inflate_chunk(&ic, false, f, &p);
		EXPECT_NE(inflate_chunk_finish(&ic, f), 0);
		std::string got = stream_contents(f);
		// Whatever was printed must be a prefix of the full text; printing nothing also passes.
		EXPECT_EQ(want.compare(0, got.size(), got), 0);
		EXPECT_TRUE(got.empty() || got.back() == '\n');
		EXPECT_NE(cap.text().find("failed to end log inflation"), std::string::npos);
		fclose(f);
	}
	{
		/* a corrupted byte in the deflate data is a zlib error, not a crash */
		std::string bad((const char *) whole.buf, whole.len);
		// Xor with a nonzero mask changes a byte whatever it held, and the middle of the stream
		// lies well away from header and trailer.
		bad[bad.size() / 2] ^= 0x55;
		bad[bad.size() / 2 + 1] ^= 0xaa;
		struct iolog_compress p = whole;
		struct inflate_chunk_iter ic;
		FILE *f = tmpfile();
		StderrCapture cap;

		p.buf = bad.data();
		p.len = bad.size();
		ASSERT_EQ(inflate_chunk_init(&ic, 1 << 16), 0);
		inflate_chunk(&ic, false, f, &p);
		// The iterator is finished even after an error, and the verdict comes from `err`, not from
		// this result.
		inflate_chunk_finish(&ic, f);
		EXPECT_LT(ic.err, 0);
		fclose(f);
	}
	free_log(log);
}

/* ---- Text I/O logs: recording and replay ---- */

namespace {

using namespace replaytest;

struct LogJob : ReplayJob {
	explicit LogJob(std::vector<std::string> opts = {}) : ReplayJob(with_name(opts)) {}
	// Static, because it runs to build the base class argument before the object exists. The two
	// defaults go in front, so options given by a test follow them.
	static std::vector<std::string> with_name(std::vector<std::string> opts)
	{
		opts.insert(opts.begin(), { "name=r", "bs=4k" });
		return opts;
	}
};

} // namespace

TEST(IologReplay, LineFormsOfBothVersions)
{
	{
		LogJob j;
		Capture cap;

		// %D stands for the job's directory. A delay is the distance to the previous line's time:
		// the write at 1020 follows 20 and waits 1000, the close at 1050 follows 1045 and waits 5.
		ASSERT_TRUE(j.replay("zub version 3 iolog trailing text is ignored\n"
				     "0 %D/a add\n"
				     "10 %D/a open\n"
				     "20 %D/a read 8192 4096\n"
				     "1020 %D/a write 0 65536\n"
				     "1030 %D/a\ttrim   4096 512\n"
				     "1040 %D/a sync 0 0\n"
				     "1045 %D/a datasync 0 0\n"
				     "1050 %D/a close\n"));
		EXPECT_EQ(j.entries(), (std::vector<Entry>{
			act(ZUB_LOG_ADD_FILE, 0), act(ZUB_LOG_OPEN_FILE, 0, 0),
			io(DDIR_READ, 0, 8192, 4096, 10), io(DDIR_WRITE, 0, 0, 65536, 1000),
			io(DDIR_TRIM, 0, 4096, 512, 10), io(DDIR_SYNC, 0, 0, 0, 10),
			io(DDIR_DATASYNC, 0, 0, 0, 5), act(ZUB_LOG_CLOSE_FILE, 0, 5) }));
		EXPECT_EQ(j.td->files_index, 1u);
		EXPECT_EQ(j.td->o.nr_files, 1u);
		EXPECT_EQ(std::string(j.td->files[0]->file_name), j.path("a"));
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ | TD_DDIR_WRITE | TD_DDIR_TRIM);
		EXPECT_EQ(j.td->o.max_bs[DDIR_WRITE], 65536u);
		EXPECT_EQ(j.td->o.max_bs[DDIR_READ], 4096u);
		// Syncs move no data, so only the read, the write and the trim count: 70,144 bytes. Nor do
		// syncs appear in the job's directions; they set a flag of their own.
		EXPECT_EQ(j.td->total_io_size, 4096u + 65536 + 512);
		EXPECT_TRUE(j.td->flags & TD_F_SYNCS);
		EXPECT_EQ(cap.streams(), "");
	}
	{
		/* version 2: no times; waits are absolute milliseconds since the run began */
		LogJob j;

		// The wait names a file but belongs to none, so its entry has file number -1, and it adds
		// no direction to the job.
		ASSERT_TRUE(j.replay("zub version 2 iolog\n%D/a add\n%D/b add\n%D/b open\n"
				     "%D/b read 0 4096\n%D/a wait 5000 0\n%D/b close\n"));
		EXPECT_EQ(j.entries(), (std::vector<Entry>{
			act(ZUB_LOG_ADD_FILE, 0), act(ZUB_LOG_ADD_FILE, 1), act(ZUB_LOG_OPEN_FILE, 1),
			io(DDIR_READ, 1, 0, 4096), io(DDIR_WAIT, -1, 0, 0, 5000),
			act(ZUB_LOG_CLOSE_FILE, 1) }));
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ);
	}
}

TEST(IologReplay, TimingAndOffsetOptions)
{
	const std::string log = "zub version 3 iolog\n0 %D/a add\n0 %D/a open\n"
				"1000 %D/a read 1000000 4096\n2000 %D/a read 0 4096\n"
				"1500 %D/a read 0 4096\n3000 %D/a read 0 4096\n";
	// The third read's time, 1500, lies before its predecessor's 2000 and gives no delay, but it
	// becomes the new reference: 3000 - 1500 = 1500. A scale of 50 doubles the delays and 200
	// halves them.
	struct Case {
		std::vector<std::string> opts;
		std::vector<unsigned long long> delays;	/* of the four reads */
		unsigned long long first_offset;
	} cases[] = {
		/* the first timed line has no predecessor (time 0 counts as none) */
		{ {}, { 0, 1000, 0, 1500 }, 1000000 },
		{ { "replay_time_scale=50" }, { 0, 2000, 0, 3000 }, 1000000 },
		{ { "replay_time_scale=200" }, { 0, 500, 0, 750 }, 1000000 },
		{ { "replay_no_stall=1" }, { 0, 0, 0, 0 }, 1000000 },
		/* 250,000 rounded down to a multiple of 4096 */
		{ { "replay_scale=4", "replay_align=4096" }, { 0, 1000, 0, 1500 }, 249856 },
	};

	for (const auto &c : cases) {
		LogJob j(c.opts);

		ASSERT_TRUE(j.replay(log)) << c.opts.size();
		auto e = j.entries();
		ASSERT_EQ(e.size(), 6u);
		// Entries 0 and 1 are the add and the open, so the four reads start at 2.
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(e[2 + i].delay, c.delays[i]) << i;
		EXPECT_EQ(e[2].offset, c.first_offset);
	}
}

TEST(IologReplay, SkipsReadOnlyRedirectAndBadLines)
{
	const std::string log = "zub version 3 iolog\n0 %D/a add\n0 %D/b add\n1 %D/a open\n"
				"2 %D/b open\n3 %D/a read 0 4096\n4 %D/b write 0 4096\n"
				"5 %D/a trim 0 4096\n6 %D/b sync 0 0\n7 %D/a close\n"
				"8 %D/b read 4096 4096\n9 %D/b close\n";
	{
		LogJob j({ "replay_skip=read,sync" });

		ASSERT_TRUE(j.replay(log));
		auto e = j.entries();
		// Of the eleven lines, two reads and one sync are dropped; the six file actions, the write
		// and the trim stay.
		ASSERT_EQ(e.size(), 8u);
		/* a dropped line's time still counts as the previous one */
		EXPECT_EQ(e[4], io(DDIR_WRITE, 1, 0, 4096, 1));
		EXPECT_EQ(e[5], io(DDIR_TRIM, 0, 0, 4096, 1));
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_WRITE | TD_DDIR_TRIM);
	}
	{
		LogJob j;
		Capture cap;

		read_only = true;
		ASSERT_TRUE(j.replay(log));
		// The flag is global, so it is cleared again before the next block replays the same log.
		read_only = false;
		EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ);
		// The write and the trim are both gone, 11 - 2 = 9, but the message counts the write
		// alone.
		EXPECT_EQ(j.entries().size(), 9u);
		EXPECT_EQ(cap.streams(), "zub: <r> skips replay of 1 writes due to read-only\n");
	}
	{
		/* redirected, two logged files are one: opened at the first open, closed at the last close */
		LogJob j;

		// The path lies in the job's own directory, which is known only once the job exists, so
		// the field is set here and not through an option text.
		j.td->o.replay_redirect = strdup(j.path("x").c_str());
		ASSERT_TRUE(j.replay(log));
		// The open of b at time 2 and the close of a at 7 leave no entry, yet their times count:
		// the reads at 3 and 8 both wait 1.
		EXPECT_EQ(j.entries(), (std::vector<Entry>{
			act(ZUB_LOG_ADD_FILE, 0), act(ZUB_LOG_OPEN_FILE, 0, 0),
			io(DDIR_READ, 0, 0, 4096, 1), io(DDIR_WRITE, 0, 0, 4096, 1),
			io(DDIR_TRIM, 0, 0, 4096, 1), io(DDIR_SYNC, 0, 0, 0, 1),
			io(DDIR_READ, 0, 4096, 4096, 1), act(ZUB_LOG_CLOSE_FILE, 0, 1) }));
		EXPECT_EQ(j.td->files_index, 1u);
		EXPECT_EQ(std::string(j.td->files[0]->file_name), j.path("x"));
	}
	{
		LogJob j;
		Capture cap;

		ASSERT_TRUE(j.replay("zub version 3 iolog\n0 %D/a add\n1 %D/a open\n"
				     "2 %D/a read 0\n"
				     "3 %D/a wait 0 0\n"
				     "4 %D/a fly 0 4096\n"
				     "5 %D/a read 0 0\n"
				     "6 %D/a read -1 4096\n"
				     "7 %D/a read 0 4096\n"));
		const std::string err = cap.all();
		EXPECT_NE(err.find("bad iolog3: 2 " + j.path("a") + " read 0\n"), std::string::npos);
		EXPECT_NE(err.find("iolog: ignoring wait command with version 3 for file " +
				   j.path("a")), std::string::npos);
		EXPECT_NE(err.find("zub: bad iolog file action: fly\n"), std::string::npos);
		EXPECT_NE(err.find("line 7: read of no bytes dropped"), std::string::npos);
		/* a negative offset is no number: the line reads as a file action */
		EXPECT_NE(err.find("zub: bad iolog file action: read\n"), std::string::npos);
		/* the time of a rejected line still counts: the last read waits 1 us */
		EXPECT_EQ(j.entries().back(), io(DDIR_READ, 0, 0, 4096, 1));
	}
}

TEST(IologReplay, LogsThatCannotBeReplayed)
{
	// An empty message is found in any output, so that case rests on the error code and function
	// name alone. The last case would wrap: offset 2^64 - 1 plus 4096 comes out as 4095.
	struct Case {
		std::string log;
		std::string message;
		const char *func = "failed initializing iolog";
	} cases[] = {
		{ "", "zub: unable to read iolog\n", "iolog read" },
		{ "zub version 1 iolog\n", "zub: iolog version 1 is no longer supported\n" },
		{ "\x7f" "ELF\x02\x01\x01\n", "zub: iolog version 1 is no longer supported\n" },
		/* file actions alone are no I/O */
		{ "zub version 3 iolog\n0 %D/a add\n1 %D/a open\n", "" },
		{ "zub version 3 iolog\n0 %D/a add\n1 %D/a read 0 4096\n",
		  "zub: r: iolog line 3: read of file %D/a, which is not open\n" },
		{ "zub version 3 iolog\n0 %D/a add\n1 %D/a open\n2 %D/a close\n3 %D/a write 0 4096\n",
		  "zub: r: iolog line 5: write of file %D/a, which is not open\n" },
		{ "zub version 3 iolog\n0 %D/a add\n1 %D/a close\n",
		  "zub: r: iolog line 3: close of file %D/a, which is not open\n" },
		{ "zub version 2 iolog\n%D/b open\n",
		  "zub: r: iolog line 2: open of file %D/b, which the log did not add\n" },
		{ "zub version 3 iolog\n0 %D/a add\n1 %D/a open\n2 %D/b read 0 4096\n",
		  "zub: r: iolog line 4: read of file %D/b, which the log did not add\n" },
		{ "zub version 3 iolog\n0 %D/a add\n1 %D/a open\n2 %D/a read 0 4294967295\n",
		  "zub: r: iolog line 4: length 4294967295 is above the largest replayed unit" },
		{ "zub version 3 iolog\n0 %D/a add\n1 %D/a open\n"
		  "2 %D/a read 18446744073709551615 4096\n",
		  "zub: r: iolog line 4: offset 18446744073709551615 and length 4096 pass" },
	};

	for (auto &c : cases) {
		LogJob j;
		Capture cap;

		// The messages name files in the directory of this round's job, so the placeholder can be
		// filled in only after the job is built.
		for (size_t p; (p = c.message.find("%D")) != std::string::npos;)
			c.message.replace(p, 2, j.dir);
		EXPECT_FALSE(j.replay(c.log)) << c.log;
		EXPECT_NE(cap.all().find(c.message), std::string::npos) << c.log << cap.all();
		EXPECT_EQ(j.td->error, EINVAL) << c.log;
		EXPECT_NE(std::string(j.td->verror).find(c.func), std::string::npos) << j.td->verror;
	}
}

TEST(IologReplay, ChunkedReadingStartsWithTenEntries)
{
	LogJob j({ "read_iolog_chunked=1" });
	std::string log = "zub version 3 iolog\n0 %D/a add\n1 %D/a open\n";

	for (int i = 0; i < 23; i++)
		log += std::to_string(2 + i) + " %D/a read " + std::to_string(i * 4096) + " 4096\n";
	ASSERT_TRUE(j.replay(log));
	// Of 25 entries, two file actions and 23 reads, the first fill takes ten.
	EXPECT_EQ(j.entries().size(), 10u);
	EXPECT_EQ(j.td->io_log_current, 10u);
	EXPECT_EQ(j.td->io_log_checkmark, 5u);
	/* what a chunk may meet later: reads, writes and trims */
	EXPECT_EQ((int) j.td->o.td_ddir, TD_DDIR_READ | TD_DDIR_WRITE | TD_DDIR_TRIM);
}

TEST(IologRecord, HeaderFileActionsAndUnits)
{
	LogJob j({ "rw=randrw" });
	const std::string log = j.log_path();
	// Both files must exist before init_iolog, which writes an add line for each file of the job
	// after the header.
	struct zub_file *a = j.file("a", 4096), *b = j.file("b", 4096);
	struct io_u u = {};

	j.td->o.write_iolog_file = strdup(log.c_str());
	ASSERT_TRUE(init_iolog(j.td));
	log_file(j.td, a, ZUB_LOG_OPEN_FILE);
	u.file = b;
	u.ddir = DDIR_SYNC_FILE_RANGE;
	u.offset = 8192;
	u.buflen = 512;
	log_io_u(j.td, &u);
	u.ddir = DDIR_SYNCFS;
	log_io_u(j.td, &u);
	// This value names no operation and is written as "invalid".
	u.ddir = DDIR_LAST;
	log_io_u(j.td, &u);
	log_file(j.td, a, ZUB_LOG_CLOSE_FILE);
	// Closing pushes out buffered lines, so it has to come before the file is read back.
	write_iolog_close(j.td);
	/* a second run appends its own header and lines */
	ASSERT_TRUE(init_iolog(j.td));
	write_iolog_close(j.td);
	free(j.td->o.write_iolog_file);
	// The string was allocated here and is freed here; clearing the pointer keeps the job's
	// options from holding a stale one.
	j.td->o.write_iolog_file = nullptr;

	FILE *f = fopen(log.c_str(), "r");
	std::string text = stream_contents(f);
	fclose(f);
	std::vector<std::string> lines;
	for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
		std::string l = text.substr(s, e - s);
		size_t sp = l.find(' ');

		/* the time field is all digits; the rest is compared as written */
		if (l != iolog_ver3) {
			EXPECT_EQ(l.find_first_not_of("0123456789"), sp) << l;
			l = l.substr(sp + 1);
		}
		lines.push_back(l);
	}
	const std::string pa = a->file_name, pb = b->file_name;
	EXPECT_EQ(lines, (std::vector<std::string>{
		"zub version 3 iolog", pa + " add", pb + " add", pa + " open",
		pb + " sync_file_range 8192 512", pb + " syncfs 8192 512", pb + " invalid 8192 512",
		pa + " close", "zub version 3 iolog", pa + " add", pb + " add" }));
}

TEST(IologRecord, UnwritablePathFailsTheJob)
{
	LogJob j({ "rw=write" });
	Capture cap;

	// /proc/version is a regular file, so a path below it cannot be opened, not even by root.
	j.td->o.write_iolog_file = strdup("/proc/version/io.log");
	EXPECT_FALSE(init_iolog(j.td));
	EXPECT_NE(cap.all().find("fopen write iolog: "), std::string::npos);
	EXPECT_NE(std::string(j.td->verror).find("failed initializing iolog"), std::string::npos);
	free(j.td->o.write_iolog_file);
	j.td->o.write_iolog_file = nullptr;
}

/* Jobs appending to one log, each through its own stream, never tear a line. */
TEST(IologRecord, JobsSharingALogWriteWholeLines)
{
	constexpr int jobs = 4, units = 3000;
	LogJob owner;
	const std::string log = owner.log_path();
	std::vector<std::unique_ptr<LogJob>> js;
	std::vector<std::thread> threads;
	/* names long enough that a buffer holds a few dozen lines only */
	const std::string name(240, 'n');

	for (int k = 0; k < jobs; k++) {
		js.push_back(std::make_unique<LogJob>(std::vector<std::string>{ "rw=write" }));
		struct zub_file *f = js.back()->file((name + std::to_string(k)).c_str(), 512);

		(void) f;
		js.back()->td->o.write_iolog_file = strdup(log.c_str());
		// Every job is initialised before the first thread starts, so a failing assertion can
		// return without leaving a running thread behind.
		ASSERT_TRUE(init_iolog(js.back()->td));
	}
	for (int k = 0; k < jobs; k++)
		threads.emplace_back([&, k] {
			struct thread_data *td = js[k]->td;
			struct io_u u = {};

			u.file = td->files[0];
			u.ddir = DDIR_WRITE;
			u.buflen = 4096;
			for (int i = 0; i < units; i++) {
				u.offset = (unsigned long long) i * 4096;
				log_io_u(td, &u);
			}
			// Each thread closes its own stream, so the file is complete once all threads are
			// joined.
			write_iolog_close(td);
		});
	for (auto &t : threads)
		t.join();

	FILE *f = fopen(log.c_str(), "r");
	std::string text = stream_contents(f);
	fclose(f);
	std::vector<int> seen(jobs, 0);
	size_t nlines = 0;
	for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1, nlines++) {
		const std::string l = text.substr(s, e - s);
		unsigned long long t, off, len;
		char file[1024], what[16];

		if (l == iolog_ver3)
			continue;
		// Unit lines have five fields. Those that do not match must be the three-field add lines,
		// and the widths leave room for the terminating null.
		if (sscanf(l.c_str(), "%llu %1023s %15s %llu %llu", &t, file, what, &off, &len) != 5) {
			ASSERT_EQ(sscanf(l.c_str(), "%llu %1023s %15s", &t, file, what), 3) << l;
			EXPECT_STREQ(what, "add");
			continue;
		}
		const std::string fn = file;
		// The last character of the file name is the job's number, which works for at most ten
		// jobs.
		const int k = fn.back() - '0';
		ASSERT_EQ(fn.size(), owner.dir.size() + 1 + name.size() + 1) << l;
		// Lines of different jobs may interleave, but within one job the offsets must rise by 4096
		// without a gap or a repeat.
		EXPECT_EQ(off, (unsigned long long) seen[k]++ * 4096) << l;
	}
	// One header, one add line and 3000 units per job make 4 * 3002 = 12,008 lines.
	EXPECT_EQ(nlines, (size_t) jobs * (units + 2));
	for (int k = 0; k < jobs; k++) {
		free(js[k]->td->o.write_iolog_file);
		js[k]->td->o.write_iolog_file = nullptr;
	}
}
