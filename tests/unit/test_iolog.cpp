/* Sample logs on their own: windowed sampling, averaging windows, chunk growth, lines, compression. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "engine_job.h"
#include "iolog.h"
#include "test_util.h"
#include "zub.h"
#include "zub_time.h"

using enginetest::Job;

namespace {

struct LJob : Job {
	LJob() : Job((enginetest::setup_once(), std::vector<std::string>{
				"name=l", "ioengine=null", "bs=4k", "size=64k" })) {}
};

/* A point in time ms after base. */
struct timespec after(const struct timespec &base, unsigned long ms)
{
	struct timespec t = base;

	t.tv_sec += (time_t) (ms / 1000);
	t.tv_nsec += (long) (ms % 1000) * 1000000L;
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
	uint64_t bytes[ZUB_STAT_DDIRS] = {}, last[ZUB_STAT_DDIRS] = {};
	struct timespec base = {}, parent, t;

	/* windows of 500 ms from the job's start; the last sample taken at `from` */
	base.tv_sec = 100;
	td->epoch = base;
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
		uint64_t before = last[0];
		EXPECT_EQ(__add_samples(td, &parent, &t, 500, bytes, last, stat, nullptr, true),
			  c.want);
		EXPECT_EQ(stat[0].samples, c.sampled ? 1U : 0U);
		/* the write direction did not move: no sample for it */
		EXPECT_EQ(stat[1].samples, 0U);
		if (c.sampled) {
			EXPECT_EQ(last[0], bytes[0]);
			EXPECT_EQ(stat[0].max_val, 1024 * 1000 * 1000 / spent >> 10);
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
			EXPECT_GE(r, 1U);
			EXPECT_EQ(iolog_nr_samples(log), 0U);
			epoch_ago(td, 1000);
			s.data.val.val0 = 30;
			EXPECT_EQ(add_log_sample(td, log, &s), 1000U);
			ASSERT_EQ(iolog_nr_samples(log), 1U);
			struct io_sample *smp = get_sample(log, iolog_cur_log(log), 0);
			EXPECT_EQ(smp->data.val.val0, 20U);
			EXPECT_GE(smp->time, 1000U);
			EXPECT_EQ(log->avg_last[0], smp->time - smp->time % 1000);
		}
		free_log(log);
	}
}

TEST(LogChunks, DoubleUpToTheCap)
{
	struct log_params p = {};
	struct io_log *log;

	enginetest::setup_once();
	p.log_type = IO_LOG_TYPE_BW;
	setup_log(&log, &p, "unused");
	uint64_t want = 1024;
	for (int i = 0; i < 12; i++) {
		struct io_logs *c = get_new_log(log);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->max_samples, want);
		want = want * 2 > LOG_MAX_ENTRIES ? LOG_MAX_ENTRIES : want * 2;
	}
	free_log(log);
}

TEST(LogLines, FieldsFollowTheSampleBits)
{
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
		uint64_t buf[8] = {};
		struct io_sample *s = (struct io_sample *) buf;

		s->time = 7;
		s->data.val.val0 = 42;
		s->data.val.val1 = 99;
		s->__ddir = c.bits;
		s->priority = c.prio;
		s->bs = 4096;
		s->aux[0] = 8192;
		s->aux[1] = 123;
		FILE *f = tmpfile();
		ASSERT_NE(f, nullptr);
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
	struct log_params p = {};
	struct io_log *log;

	p.td = td;
	p.log_type = IO_LOG_TYPE_LAT;
	p.log_gz = 1024;
	p.log_offset = 1;
	setup_log(&log, &p, "unused");

	size_t sz = log_entry_sz(log);
	char *samples = (char *) calloc(nr, sz);
	uint64_t x = seed;

	for (unsigned int i = 0; i < nr; i++) {
		struct io_sample *s = (struct io_sample *) (samples + i * sz);

		/* a weak generator is enough to defeat deflate */
		x = x * 6364136223846793005ULL + 1442695040888963407ULL;
		s->time = i;
		s->data.val.val0 = seed ? x >> 1 : 100 + i % 7;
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

	flush_samples(f, d.samples, (uint64_t) d.nr_samples * log_entry_sz(d.log));
	std::string s = stream_contents(f);
	fclose(f);
	return s;
}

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
			EXPECT_EQ(p->seq, 1u);
			EXPECT_LE(p->len, GZ_CHUNK);
			z.append((const char *) p->buf, p->len);
		}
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
	struct iolog_compress whole = *pieces[0];

	{
		/* two streams in one piece, as a stored file holds them */
		std::string two((const char *) whole.buf, whole.len);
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

		p.len = whole.len - 6;
		ASSERT_EQ(inflate_chunk_init(&ic, 1 << 16), 0);
		inflate_chunk(&ic, false, f, &p);
		EXPECT_NE(inflate_chunk_finish(&ic, f), 0);
		std::string got = stream_contents(f);
		EXPECT_EQ(want.compare(0, got.size(), got), 0);
		EXPECT_TRUE(got.empty() || got.back() == '\n');
		EXPECT_NE(cap.text().find("failed to end log inflation"), std::string::npos);
		fclose(f);
	}
	{
		/* a corrupted byte in the deflate data is a zlib error, not a crash */
		std::string bad((const char *) whole.buf, whole.len);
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
		inflate_chunk_finish(&ic, f);
		EXPECT_LT(ic.err, 0);
		fclose(f);
	}
	free_log(log);
}
