/*
 * Checks where log text ends up: the normal output stream, standard error, an error file or
 * syslog, and which debug lines pass the filter. The fixture points the logger's globals at
 * temporary files and swaps descriptor 2, so each test logs something and then compares the
 * captured streams. Because those globals outlive a test, begin() and end() must run in pairs;
 * table loops call them between rows to get empty streams and default settings.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include "lib/output_buffer.h"
#include "log.h"
#include "test_util.h"


/* Routing state and standard error captured per test, restored afterwards. */
class Log : public ::testing::Test {
protected:
	// out stands behind f_out from the start and stderr_cap behind descriptor 2; err_copy is used
	// only once a test assigns it to f_err.
	FILE *out = nullptr, *err_copy = nullptr, *stderr_cap = nullptr;
	int saved_fd2 = -1;

	void SetUp() override { begin(); }
	void TearDown() override { end(); }

	/* A table case starts from fresh streams: end(); begin(); */
	void begin()
	{
		out = tmpfile();
		err_copy = tmpfile();
		stderr_cap = tmpfile();
		ASSERT_TRUE(out && err_copy && stderr_cap);
		// Text still buffered from before must leave through the real descriptor, or it would land
		// in the capture.
		fflush(stderr);
		saved_fd2 = dup(2);
		// Swapping the descriptor, not just the FILE pointer, also catches text written to stderr
		// while f_err points elsewhere.
		dup2(fileno(stderr_cap), 2);
		f_out = out;
		f_err = stderr;
		log_syslog = false;
		is_backend = false;
		zub_debug = 0;
		// UINT32_MAX stands for no job chosen; set_debug leaves it in place when the job number is
		// missing or malformed.
		zub_debug_jobno = UINT32_MAX;
		zub_debug_jobp = nullptr;
	}

	void end()
	{
		fflush(stderr);
		dup2(saved_fd2, 2);
		close(saved_fd2);
		// The globals must let go of the temporary streams before these are closed below.
		f_out = stdout;
		f_err = stderr;
		log_syslog = false;
		is_backend = false;
		zub_debug_jobp = nullptr;
		fclose(out);
		fclose(err_copy);
		fclose(stderr_cap);
	}

	std::string on_stderr() { return stream_contents(stderr_cap); }
};

TEST_F(Log, RoutesNormalTextAndErrors)
{
	// Errors always reach standard error, and a copy goes to f_err when that is another stream.
	// With f_err equal to stderr the line must appear once, not twice.
	struct {
		bool backend;		/* no client yet: the text is printed locally */
		bool output_file;	/* f_err is a second stream */
		const char *err_stderr, *err_file;
	} cases[] = {
		{ false, false, "zub: bad\n", "" },
		{ false, true, "zub: bad\n", "zub: bad\n" },
		{ true, true, "zub: bad\n", "zub: bad\n" },
	};

	for (auto &c : cases) {
		is_backend = c.backend;
		if (c.output_file)
			f_err = err_copy;
		// Both calls give 1 here, not the text length, which is 7 for "note 7" with its newline.
		// Under syslog the length is returned instead.
		EXPECT_EQ(log_info("note %d\n", 7), 1u);
		EXPECT_EQ(log_err("zub: %s\n", "bad"), 1);
		EXPECT_EQ(stream_contents(out), "note 7\n");
		EXPECT_EQ(on_stderr(), c.err_stderr);
		EXPECT_EQ(stream_contents(err_copy), c.err_file);
		end();
		begin();
	}
}

TEST_F(Log, SyslogTakesAllTextAndFlushIsANoop)
{
	// The flag overrides both streams: even with a separate f_err all three captures stay empty,
	// while the calls still report 5, 9 and 3 bytes.
	log_syslog = true;
	f_err = err_copy;
	EXPECT_EQ(log_info("%s", "note\n"), 5u);
	EXPECT_EQ(log_err("zub: %s\n", "bad"), 9);
	EXPECT_EQ(log_info_buf("abc", 3), 3u);
	EXPECT_EQ(log_info_flush(), 0);
	EXPECT_EQ(stream_contents(out), "");
	EXPECT_EQ(stream_contents(err_copy), "");
	EXPECT_EQ(on_stderr(), "");
}

TEST_F(Log, BlockOutputIsWrittenByLength)
{
	/* Not zero-terminated where it ends, as a full report buffer is. */
	const char text[6] = { 'a', '%', 's', 'b', 'c', 'd' };

	// The bytes are copied as they are, so "%s" inside them is not taken as a format. A null block
	// writes nothing and gives 0.
	EXPECT_EQ(log_info_buf(text, 3), 1u);
	EXPECT_EQ(log_info_buf(nullptr, 3), 0u);
	EXPECT_EQ(stream_contents(out), "a%s");
}

TEST_F(Log, LogBufAppendsOrPrintsWithoutBuffer)
{
	struct buf_output buf;

	buf_output_init(&buf);
	EXPECT_EQ(__log_buf(&buf, "%s=%d;", "a", 1), 4u);
	EXPECT_EQ(__log_buf(&buf, "%s", "b"), 1u);
	// Built from buflen, so the check does not rely on a terminating zero in the buffer.
	EXPECT_EQ(std::string(buf.buf, buf.buflen), "a=1;b");
	buf_output_free(&buf);

	__log_buf(nullptr, "%s\n", "direct");
	EXPECT_EQ(stream_contents(out), "direct\n");
}

// Rebuilds the expected line start: name padded to 8, a space, thread id padded to 5, a space.
// "mem" gains five spaces, while "helperthread", with 12 characters, pushes the rest to the right.
static std::string debug_prefix(const char *name, pid_t tid)
{
	std::string n(name), t = std::to_string(tid);
	/* Padded to the column width, never cut. */
	if (n.size() < 8)
		n.resize(8, ' ');
	if (t.size() < 5)
		t.resize(5, ' ');
	return n + " " + t + " ";
}

TEST_F(Log, DebugLineLayout)
{
	__dprint(FD_MEM, "freed %d bytes\n", 4096);
	__dprint(FD_HELPERTHREAD, "%s", "tick\n");
	EXPECT_EQ(stream_contents(out), debug_prefix("mem", gettid()) + "freed 4096 bytes\n" +
				 debug_prefix("helperthread", gettid()) + "tick\n");
}

TEST_F(Log, DebugJobFilterKeepsOnlyTheNamedThread)
{
	const int32_t self = gettid();
	// A null pointer means no filter, and -1 in the word lets all threads print. Another value
	// must equal the id of the calling thread; sharing the process is not enough.
	struct {
		bool set;
		int32_t word;
		bool from_other_thread;
		bool printed;
	} cases[] = {
		{ false, 0, false, true },
		{ true, -1, false, true },
		{ true, -1, true, true },
		{ true, self, false, true },
		{ true, self, true, false },	/* same process, another thread */
		{ true, self + 1, false, false },
	};

	for (auto &c : cases) {
		volatile int32_t word = c.word;
		// The logger gets a pointer to a loop variable; end() clears it before the variable goes
		// away.
		zub_debug_jobp = c.set ? &word : nullptr;
		if (c.from_other_thread)
			std::thread([] { __dprint(FD_IO, "line\n"); }).join();
		else
			__dprint(FD_IO, "line\n");
		EXPECT_EQ(stream_contents(out).empty(), !c.printed)
			<< "set=" << c.set << " word=" << c.word << " other=" << c.from_other_thread;
		end();
		begin();
	}
}

// Too large and negative categories must stop at the same assertion, before they can index the
// category names.
TEST(LogDeathTest, DebugCategoryOutOfRangeAborts)
{
	EXPECT_DEATH(__dprint(FD_DEBUG_MAX, "x\n"), "type < FD_DEBUG_MAX");
	EXPECT_DEATH(__dprint(-1, "x\n"), "type < FD_DEBUG_MAX");
}

TEST_F(Log, SetDebugValues)
{
	const uint64_t all = ~0ULL;
	// Items are handled one by one: an unknown "bogus" is reported and "mem" is still set. "iox"
	// sets the io bit, and the note repeats the word as typed. A job number must be all digits and
	// fit 32 bits, so "x1", "-1" and 99999999999 count as missing. Only a request for the list
	// returns 1.
	struct {
		const char *arg;
		int ret;
		uint64_t mask;
		uint32_t jobno;
		const char *notes;
	} cases[] = {
		{ "io,file", 0, 1 << FD_IO | 1 << FD_FILE, UINT32_MAX,
		  "zub: set debug option io\nzub: set debug option file\n" },
		{ "iox", 0, 1 << FD_IO, UINT32_MAX, "zub: set debug option iox\n" },
		{ "bogus,mem", 0, 1 << FD_MEM, UINT32_MAX,
		  "zub: debug mask bogus not found\nzub: set debug option mem\n" },
		{ "job:2", 0, 0, 2, "zub: set debug jobno 2\n" },
		{ "all,job:2", 0, all, 2, "zub: set all debug options\nzub: set debug jobno 2\n" },
		{ "job", 0, 0, UINT32_MAX, "zub: missing job number\n" },
		{ "job:", 0, 0, UINT32_MAX, "zub: missing job number\n" },
		{ "job:x1", 0, 0, UINT32_MAX, "zub: missing job number\n" },
		{ "job:-1", 0, 0, UINT32_MAX, "zub: missing job number\n" },
		{ "job:99999999999", 0, 0, UINT32_MAX, "zub: missing job number\n" },
		{ "pcrandom", 0, 1 << FD_PCRANDOM, UINT32_MAX, "zub: set debug option pcrandom\n" },
		{ "?", 1, 0, UINT32_MAX,
		  "zub: dumping debug options:process,file,io,mem,blktrace,verify,random,parse,"
		  "diskutil,job,mutex,profile,time,net,rate,compress,steadystate,helperthread,"
		  "zbd,pcrandom,all\n" },
	};

	for (auto &c : cases) {
		EXPECT_EQ(set_debug(c.arg), c.ret) << c.arg;
		EXPECT_EQ(zub_debug, c.mask) << c.arg;
		EXPECT_EQ(zub_debug_jobno, c.jobno) << c.arg;
		EXPECT_EQ(stream_contents(out), c.notes) << c.arg;
		end();
		begin();
	}

	EXPECT_EQ(set_debug("help"), 1);
}
