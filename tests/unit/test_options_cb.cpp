/*
 * Tests the callbacks that turn an option's text or number into job fields, calling them directly
 * without the option parser. Each test makes a zeroed job, sets the field the parser would already
 * have stored, such as the distribution or the memory type, runs the callback with error output
 * captured, and compares the result, the message and the fields. Helpers pass the arguments in the
 * form the callbacks expect, and the job frees what they allocate. Some callbacks act on
 * process-wide state, namely the dry-run and read-only switches, the clock and the exit flag, so
 * the tests set these back. A final sweep feeds odd texts to the string callbacks to see that they
 * return at all.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <numa.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file.h"
#include "gettime.h"
#include "init.h"
#include "options-cb.h"
#include "os/os.h"
#include "smalloc.h"
#include "zub.h"

namespace {

/* A zeroed job as the option engine hands it to a callback. */
struct Job {
	struct thread_data *td;

	Job() : td((struct thread_data *) calloc(1, sizeof(struct thread_data))) {}
	// Releases the fields by name and does not use the option code. When a tested callback starts
	// to allocate into another field, that field has to be added here or the test leaks.
	~Job()
	{
		struct thread_options *o = &td->o;

		for (int d = 0; d < 3; d++) {
			free(o->bssplit[d]);
			free(o->zone_split[d]);
			free(o->ignore_error[d]);
		}
		// Fields that were never set are null, and free ignores those.
		for (char *s : { o->mmapfile, o->ioengine_so_path, o->buffer_pattern, o->verify_pattern,
				 o->bw_log_file, o->lat_log_file, o->iops_log_file, o->hist_log_file,
				 o->numa_cpunodes, o->numa_memnodes, o->dp_scheme_file, o->directory })
			free(s);
		// The file records go first, because the array that holds them is freed right after.
		for (unsigned int i = 0; i < td->files_index; i++)
			zub_file_free(td->files[i]);
		free(td->files);
		free(td->file_locks);
		free(td);
	}
};

/* Runs a string callback on the job's options as the engine does, returning its result and what it logged as an error. */
template <typename F>
int run(F fn, struct thread_data *td, const char *text, std::string *err = nullptr)
{
	// Googletest allows one stderr capture at a time, so a test that uses run must not have its
	// own capture open around the call.
	testing::internal::CaptureStderr();
	int ret = fn(&td->o, text);
	std::string e = testing::internal::GetCapturedStderr();
	// When the caller passes no string, the captured output is dropped, so an unexpected message
	// shows up only where a test asks for it.
	if (err)
		*err = e;
	return ret;
}

int run_ull(int (*fn)(void *, unsigned long long *), struct thread_data *td,
	    unsigned long long v, std::string *err = nullptr)
{
	testing::internal::CaptureStderr();
	// Numeric callbacks take a pointer to the value. They get the address of the local copy, so
	// the caller can pass constants.
	int ret = fn(&td->o, &v);
	std::string e = testing::internal::GetCapturedStderr();
	if (err)
		*err = e;
	return ret;
}

// Switches the process to parse-only mode for as long as the object lives. The destructor also
// runs when an ASSERT leaves the test early, so the mode does not leak into the next test.
struct DryRun {
	DryRun() { parse_only = true; }
	~DryRun() { parse_only = false; }
};

using Split = std::vector<std::pair<uint64_t, uint32_t>>;

// Turns the raw array and its count into a vector, so a whole list can be compared at once, order
// included. A count of 0 gives an empty vector and the pointer is not touched.
Split bssplit_of(const struct thread_options *o, int d)
{
	Split s;
	for (unsigned int i = 0; i < o->bssplit_nr[d]; i++)
		s.emplace_back(o->bssplit[d][i].bs, o->bssplit[d][i].perc);
	return s;
}

std::string tmpdir()
{
	// mkdtemp writes the final name into this buffer, so it must be a writable array. The string
	// returned is a copy. It is empty on failure, and the caller has to remove the directory.
	char tmpl[] = "/tmp/zub-optcb-XXXXXX";
	const char *d = mkdtemp(tmpl);
	return d ? d : "";
}

TEST(BssplitCb, SplitsPerDirectionWithShares)
{
	const uint64_t K = 1024;
	struct Case {
		const char *in;
		// An empty wr in a row means "same as read", and an empty tr means "same as write".
		Split rd, wr, tr;
	} cases[] = {
		/* missing share takes the rest; sorted by share */
		{ "4k/50:64k", { { 4 * K, 50 }, { 64 * K, 50 } }, {}, {} },
		/* "/0" counts as missing */
		{ "4k/0:8k/30", { { 8 * K, 30 }, { 4 * K, 70 } }, {}, {} },
		{ "4k/10:8k/20:16k", { { 4 * K, 10 }, { 8 * K, 20 }, { 16 * K, 70 } }, {}, {} },
		{ "4k", { { 4 * K, 0 } }, {}, {} },
		{ "4k/150", { { 4 * K, 100 } }, {}, {} },
		{ "  512/25:1k/25:2k:4k  ", { { 512, 25 }, { 1 * K, 25 }, { 2 * K, 25 }, { 4 * K, 25 } },
		  {}, {} },
		{ "4k/100,8k/100,16k/100", { { 4 * K, 100 } }, { { 8 * K, 100 } }, { { 16 * K, 100 } } },
		/* two parts: trim follows write */
		{ "4k,8k", { { 4 * K, 0 } }, { { 8 * K, 0 } }, { { 8 * K, 0 } } },
	};

	// In "512/25:1k/25:2k:4k" the given shares add up to 50, and the other 50 is divided between
	// two sizes, 25 each. A lone size without a share keeps 0, and a share of 150 is cut to 100.
	for (const auto &c : cases) {
		Job j;
		ASSERT_EQ(run(str_bssplit_cb, j.td, c.in), 0) << c.in;
		const Split &wr = c.wr.empty() ? c.rd : c.wr;
		const Split &tr = c.tr.empty() ? wr : c.tr;
		EXPECT_EQ(bssplit_of(&j.td->o, DDIR_READ), c.rd) << c.in;
		EXPECT_EQ(bssplit_of(&j.td->o, DDIR_WRITE), wr) << c.in;
		EXPECT_EQ(bssplit_of(&j.td->o, DDIR_TRIM), tr) << c.in;
	}

	Job j;
	ASSERT_EQ(run(str_bssplit_cb, j.td, "4k/50:64k"), 0);
	// The callback also derives the smallest and largest block size. They are read for write,
	// which has no list of its own here and takes the one for read.
	EXPECT_EQ(j.td->o.min_bs[DDIR_WRITE], 4 * K);
	EXPECT_EQ(j.td->o.max_bs[DDIR_WRITE], 64 * K);
}

TEST(BssplitCb, RefusesBadListsAndLeavesThemEmpty)
{
	// The third row fails in the write list, with 60 + 41 = 101, after a valid read list. The
	// second is over 100 before the sizes without a share are looked at, so there is nothing left
	// to give them.
	struct Case {
		const char *in, *msg;
	} cases[] = {
		{ "4k/60:8k/50", "zub: bssplit percentages add to more than 100%\n" },
		{ "4k/60:8k/50:16k:32k", "zub: bssplit percentages add to more than 100%\n" },
		{ "4k/100,4k/60:8k/41", "zub: bssplit percentages add to more than 100%\n" },
		{ "abc/10", "zub: split conversion failed\n" },
		{ "4k/1x", "zub: split conversion failed\n" },
		{ "4k/-5", "zub: split conversion failed\n" },
		{ "-4k/5", "zub: split conversion failed\n" },
	};

	for (const auto &c : cases) {
		Job j;
		std::string err;
		EXPECT_NE(run(str_bssplit_cb, j.td, c.in, &err), 0) << c.in;
		EXPECT_NE(err.find(c.msg), std::string::npos) << c.in << ": " << err;
		// All three directions are checked, because a list that parsed well must not stay behind
		// when a later one fails.
		for (int d = 0; d < 3; d++) {
			EXPECT_EQ(j.td->o.bssplit_nr[d], 0u) << c.in;
			EXPECT_EQ(j.td->o.bssplit[d], nullptr) << c.in;
		}
	}
}

TEST(BssplitCb, CapsEntriesAndKeepsNothingInADryRun)
{
	std::string in;
	// Seventy sizes at 1% each, so the total stays under 100 and the limit on the number of
	// entries is what gets hit.
	for (int i = 1; i <= 70; i++)
		in += std::to_string(i * 512) + "/1:";
	Job j;
	std::string err;
	// Too many entries is not a failure: the callback succeeds, prints a message and keeps the
	// first 64.
	ASSERT_EQ(run(str_bssplit_cb, j.td, in.c_str(), &err), 0);
	EXPECT_NE(err.find("zub: hit max of 64 split entries\n"), std::string::npos);
	EXPECT_EQ(j.td->o.bssplit_nr[DDIR_READ], 64u);

	Job k;
	DryRun dry;
	ASSERT_EQ(run(str_bssplit_cb, k.td, "4k/50:8k"), 0);
	for (int d = 0; d < 3; d++)
		EXPECT_EQ(k.td->o.bssplit[d], nullptr);
}

TEST(SplitPrio, EntriesPrioritiesAndLimits)
{
	Job j;
	// The fields of an entry are size, share, class, level and hint, and the last three may be
	// missing. The entry with share 0 is dropped, so five texts give four entries, which come back
	// ordered by size.
	std::string in = "64k/30:4k/50/1/3/5:8k/0:16k/20/0/2:32k/10/9/99/5000";
	struct split_prio *e = nullptr;
	int nr = 0;
	// The parser takes a writable string, hence in.data(). It allocates the array, and the caller
	// frees it.
	ASSERT_EQ(split_parse_prio_ddir(&j.td->o, &e, &nr, in.data()), 0);
	ASSERT_EQ(nr, 4);
	struct {
		// The expected priority packs the level in the low 3 bits, the hint from bit 3 and the
		// class from bit 13. So 1/3/5 becomes 3 + 40 + 8192 = 8235. Values past the end are cut
		// down: 9/99/5000 becomes class 3, level 7, hint 1023. An entry without a priority gets
		// -1.
		uint64_t bs;
		int32_t prio;
		uint32_t perc;
	} want[] = {
		{ 4096, 3 | 5 << 3 | 1 << 13, 50 },
		/* class 0 means best effort */
		{ 16384, 2 | 0x4000, 20 },
		{ 32768, 7 | 1023 << 3 | 3 << 13, 10 },
		{ 65536, -1, 30 },
	};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(e[i].bs, want[i].bs) << i;
		EXPECT_EQ(e[i].prio, want[i].prio) << i;
		EXPECT_EQ(e[i].perc, want[i].perc) << i;
	}
	free(e);

	std::string many;
	for (int i = 0; i < 65; i++)
		many += "4k/1:";
	// Removes the last colon, so the text holds exactly 65 entries. These are refused, unlike in
	// str_bssplit_cb, which shortens the list.
	many.pop_back();
	struct {
		std::string in;
		const char *msg;
	} bad[] = {
		{ "4k/50/1", "zub: invalid cmdprio_bssplit format\n" },
		{ "x/50", "zub: split conversion failed\n" },
		{ many, "zub: too many cmdprio_bssplit entries\n" },
	};
	for (auto &c : bad) {
		std::string err;
		// Captured by hand, because run only fits callbacks that take the options and a text.
		testing::internal::CaptureStderr();
		EXPECT_NE(split_parse_prio_ddir(&j.td->o, &e, &nr, c.in.data()), 0) << c.in;
		err = testing::internal::GetCapturedStderr();
		// Position 0 means the expected message comes first. More output after it is accepted.
		EXPECT_EQ(err.find(c.msg), 0u) << c.in << ": " << err;
	}
}

TEST(IgnoreErrorCb, NamesAndNumbersPerGroup)
{
	Job j;
	// Commas separate the read, write and verify groups, and colons the errors within a group.
	// Numbers may be hexadecimal, so 0x10 is 16, and a negative one loses its sign, so -5 is 5.
	ASSERT_EQ(run(str_ignore_error_cb, j.td, "EIO:0x10:-5,EAGAIN,EILSEQ:EWOULDBLOCK"), 0);
	const struct thread_options *o = &j.td->o;
	std::vector<int> rd(o->ignore_error[0], o->ignore_error[0] + o->ignore_error_nr[0]);
	std::vector<int> wr(o->ignore_error[1], o->ignore_error[1] + o->ignore_error_nr[1]);
	std::vector<int> vf(o->ignore_error[2], o->ignore_error[2] + o->ignore_error_nr[2]);
	EXPECT_EQ(rd, (std::vector<int>{ EIO, 16, 5 }));
	EXPECT_EQ(wr, (std::vector<int>{ EAGAIN }));
	EXPECT_EQ(vf, (std::vector<int>{ EILSEQ, EAGAIN }));
	// A group that lists errors also switches on continuing after errors of that kind, so three
	// filled groups give three bits.
	EXPECT_EQ(o->continue_on_error, ERROR_TYPE_READ | ERROR_TYPE_WRITE | ERROR_TYPE_VERIFY);

	/* only the write group: only its bit */
	Job w;
	// The empty part before the comma leaves the read group without entries. It still counts as a
	// group, so EAGAIN goes to write.
	ASSERT_EQ(run(str_ignore_error_cb, w.td, ",EAGAIN"), 0);
	EXPECT_EQ(w.td->o.ignore_error_nr[0], 0u);
	ASSERT_EQ(w.td->o.ignore_error_nr[1], 1u);
	EXPECT_EQ(w.td->o.ignore_error[1][0], 11);
	EXPECT_EQ(w.td->o.continue_on_error, ERROR_TYPE_WRITE);

	/* the list grows past its first room */
	Job g;
	ASSERT_EQ(run(str_ignore_error_cb, g.td, "1:2:3:4:5:6:7:8:9"), 0);
	ASSERT_EQ(g.td->o.ignore_error_nr[0], 9u);
	EXPECT_EQ(g.td->o.ignore_error[0][8], 9);
}

TEST(IgnoreErrorCb, RefusesUnknownErrorsAndAFourthGroup)
{
	// A name or number that cannot be used is quoted back in full. "12abc" fails because of what
	// follows the digits, and 99999999999 does not fit an int.
	struct Case {
		const char *in, *msg;
	} cases[] = {
		{ "EBOGUS", "Unknown error EBOGUS, please use number value\n" },
		{ "0", "Unknown error 0, please use number value\n" },
		{ "12abc", "Unknown error 12abc, please use number value\n" },
		{ "99999999999", "Unknown error 99999999999, please use number value\n" },
		{ "1,2,3,4", "Illegal error type\n" },
	};
	for (const auto &c : cases) {
		Job j;
		std::string err;
		EXPECT_NE(run(str_ignore_error_cb, j.td, c.in, &err), 0) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
	}
}

/* Every name against Python's errno module, an independent table. */
TEST(Str2Error, MatchesTheSystemTable)
{
	// Python prints one "value name" pair per line, limited to names that begin with E and to
	// values from 1 to 133.
	FILE *p = popen("python3 -c \"import errno\n"
			"for n in dir(errno):\n"
			"    v = getattr(errno, n)\n"
			"    print(v, n) if n[0] == 'E' and 0 < v < 134 else None\"",
			"r");
	// This only shows that a shell was started. If python3 is missing, the pipe is still valid but
	// yields no lines, and the count check after the loop is what fails.
	ASSERT_NE(p, nullptr);
	std::set<int> found;
	int v;
	char name[64];
	// The width of 63 leaves room for the terminating null in the 64-byte buffer.
	while (fscanf(p, "%d %63s", &v, name) == 2) {
		int got = str2error(name);
		/* a second name for a value (ENOTSUP) may be unknown, never another value */
		EXPECT_TRUE(got == v || got == 0) << name;
		if (got == v)
			found.insert(v);
	}
	pclose(p);
	// The set holds values, not names, so two names for one value count once. The minimum keeps
	// the test from passing on empty or short output.
	EXPECT_GT(found.size(), 120u);
	EXPECT_EQ(str2error("EWOULDBLOCK"), 11);
	EXPECT_EQ(str2error("EDEADLOCK"), 35);
	EXPECT_EQ(str2error("EHWPOISON"), 133);
	// Lookup is case-sensitive, and 0 is the answer for an unknown name.
	EXPECT_EQ(str2error("eio"), 0);
	EXPECT_EQ(str2error(""), 0);
}

TEST(CpusAllowedCb, ListsAndRanges)
{
	// The cases are built from the CPU count of the machine, so the test works with a single CPU
	// as well as with many.
	long n = cpus_configured();
	std::string last = std::to_string(n - 1);
	struct Case {
		std::string in;
		std::vector<int> cpus;
	} cases[] = {
		{ "0", { 0 } },
		{ " 0 , " + last, { 0, (int) n - 1 } },
		{ "0 - 0", { 0 } },
		{ "0-" + last, {} },
		{ "0-0-" + last, {} },	/* the last number ends the range */
		{ last + "-0", {} },	/* ends below its start: nothing */
	};
	// With one CPU the list becomes " 0 , 0", and a repeated CPU shows up once in the set.
	if (n == 1)
		cases[1].cpus = { 0 };
	// The full range depends on the machine, so its expected list is filled in here. The case with
	// two dashes then takes the same list.
	for (int i = 0; i < n; i++)
		cases[3].cpus.push_back(i);
	cases[4].cpus = cases[3].cpus;
	// With one CPU the reversed range turns into "0-0", which is a valid range of one.
	if (n == 1)
		cases[5].cpus = { 0 };

	for (const auto &c : cases) {
		Job j;
		ASSERT_EQ(run(str_cpus_allowed_cb, j.td, c.in.c_str()), 0) << c.in;
		std::vector<int> got;
		// Walks the whole set in rising order, so the result can be compared with the sorted lists
		// above and a stray CPU would be noticed.
		for (int i = 0; i < ZUB_MAX_CPUS; i++)
			if (CPU_ISSET(i, &j.td->o.cpumask))
				got.push_back(i);
		EXPECT_EQ(got, c.cpus) << c.in;
	}

	/* the same parser serves the other two sets */
	Job v;
	ASSERT_EQ(run(str_verify_cpus_allowed_cb, v.td, "0"), 0);
	EXPECT_TRUE(CPU_ISSET(0, &v.td->o.verify_cpumask));
	// Verify and log CPUs go to masks of their own, so both can be set on the same job.
	ASSERT_EQ(run(str_log_cpus_allowed_cb, v.td, "0"), 0);
	EXPECT_TRUE(CPU_ISSET(0, &v.td->o.log_gz_cpumask));
}

TEST(CpusAllowedCb, RefusesCpusBeyondTheMachine)
{
	long n = cpus_configured();
	char msg[128];
	// The message names the first CPU the machine lacks. With 8 CPUs that is "CPU 8 too large
	// (max=7)".
	snprintf(msg, sizeof(msg), "zub: CPU %ld too large (max=%ld)\n", n, n - 1);
	std::string err;

	// On a machine that fills the whole mask, the first bad number would meet the other limit,
	// whose message is checked further down.
	if (n < ZUB_MAX_CPUS) {
		Job j;
		// The range runs past the end by four CPUs. The callback stops at the first of them,
		// number n, after it has set 0 to n - 1.
		std::string in = "0-" + std::to_string(n + 3);
		EXPECT_NE(run(str_cpus_allowed_cb, j.td, in.c_str(), &err), 0);
		EXPECT_EQ(err, msg);
		/* the CPUs before the first bad one stay set */
		EXPECT_EQ(CPU_COUNT(&j.td->o.cpumask), n);
	}
	Job k;
	EXPECT_NE(run(str_cpus_allowed_cb, k.td, "5000", &err), 0);
	EXPECT_EQ(err, "zub: your OS only supports up to 1024 CPUs\n");
	for (const char *bad : { "-1", "abc", "1x", "99999999999999999999999" }) {
		Job b;
		EXPECT_NE(run(str_cpus_allowed_cb, b.td, bad, &err), 0) << bad;
		EXPECT_EQ(CPU_COUNT(&b.td->o.cpumask), 0) << bad;
	}
	Job d;
	EXPECT_NE(str_cpus_allowed_cb(&d.td->o, nullptr), 0);
	DryRun dry;
	// In a dry run the list is accepted but the mask stays empty.
	EXPECT_EQ(run(str_cpus_allowed_cb, d.td, "0"), 0);
	EXPECT_EQ(CPU_COUNT(&d.td->o.cpumask), 0);
}

TEST(CpumaskCb, BitsAreCpus)
{
	long n = cpus_configured();
	Job j;
	ASSERT_EQ(run_ull(str_cpumask_cb, j.td, 1), 0);
	EXPECT_TRUE(CPU_ISSET(0, &j.td->o.cpumask));
	EXPECT_EQ(CPU_COUNT(&j.td->o.cpumask), 1);
	std::string err;
	EXPECT_NE(run_ull(str_cpumask_cb, j.td, 1ULL << 40, &err), 0);
	// Bit n stands for the first CPU that does not exist. The check needs n below 32, so that this
	// bit lies in the low 32 bits of the mask.
	if (n < 32) {
		char msg[128];
		snprintf(msg, sizeof(msg), "zub: CPU %ld too large (max=%ld)\n", n, n - 1);
		EXPECT_NE(run_ull(str_cpumask_cb, j.td, 1ULL << n, &err), 0);
		EXPECT_EQ(err, msg);
	}
}

TEST(CpusSplit, KeepsTheIndexedCpu)
{
	if (cpus_configured() < 3)
		GTEST_SKIP() << "needs 3 CPUs";
	os_cpu_mask_t m;
	CPU_ZERO(&m);
	CPU_SET(0, &m);
	CPU_SET(2, &m);
	// The index may be larger than the set: with two CPUs, 3 % 2 = 1 picks the second, which is
	// CPU 2. The return value is the number of CPUs left in the mask.
	EXPECT_EQ(zub_cpus_split(&m, 3), 1);
	EXPECT_TRUE(CPU_ISSET(2, &m));
	CPU_ZERO(&m);
	// An empty mask has nothing to pick from and must give 0, not a division by zero.
	EXPECT_EQ(zub_cpus_split(&m, 3), 0);
}

TEST(RandomDistributionCb, ParametersAndCenters)
{
	struct Case {
		// The kind comes from this field, not from the word in the text. The parser stores the
		// choice before it runs the callback, so the test does the same.
		unsigned int dist;
		const char *in;
		int ret;
		// A center of -1.0 means that the text gave none. For rows that fail, both numbers are
		// placeholders and are not compared.
		double param, center;
		const char *msg;
	} cases[] = {
		{ ZUB_RAND_DIST_ZIPF, "zipf", 0, 1.1, -1.0, "" },
		{ ZUB_RAND_DIST_ZIPF, "zipf:1.2:0.5", 0, 1.2, 0.5, "" },
		{ ZUB_RAND_DIST_ZIPF, "zipf:1", 1, 0, 0, "zub: zipf theta must different than 1.0\n" },
		{ ZUB_RAND_DIST_ZIPF, "zipf:x", 1, 0, 0, "zub: random postfix parsing failed\n" },
		{ ZUB_RAND_DIST_PARETO, "pareto", 0, 0.2, -1.0, "" },
		{ ZUB_RAND_DIST_PARETO, "pareto:0.3", 0, 0.3, -1.0, "" },
		{ ZUB_RAND_DIST_PARETO, "pareto:1.5", 1, 0, 0,
		  "zub: pareto input out of range (0 < input < 1.0)\n" },
		{ ZUB_RAND_DIST_GAUSS, "normal:5:1", 0, 5, 1.0, "" },
		{ ZUB_RAND_DIST_GAUSS, "normal:100", 1, 0, 0,
		  "zub: normal deviation out of range (0 <= input < 100.0)\n" },
		{ ZUB_RAND_DIST_GAUSS, "normal:5:1.5", 1, 0, 0,
		  "zub: distribution center out of range (0 <= center <= 1.0)\n" },
		{ ZUB_RAND_DIST_GAUSS, "normal:5:nan", 1, 0, 0, "zub: random postfix parsing failed\n" },
	};
	for (const auto &c : cases) {
		Job j;
		std::string err;
		j.td->o.random_distribution = c.dist;
		ASSERT_EQ(run(str_random_distribution_cb, j.td, c.in, &err), c.ret) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
		if (c.ret)
			continue;
		const struct thread_options *o = &j.td->o;
		// Each kind keeps its parameter in a field of its own, so the one to compare depends on
		// the distribution.
		double got = c.dist == ZUB_RAND_DIST_ZIPF ? o->zipf_theta.f :
			     c.dist == ZUB_RAND_DIST_PARETO ? o->pareto_h.f : o->gauss_dev.f;
		EXPECT_DOUBLE_EQ(got, c.param) << c.in;
		EXPECT_DOUBLE_EQ(o->random_center.f, c.center) << c.in;
	}
}

TEST(RandomDistributionCb, ZonedSplits)
{
	Job j;
	j.td->o.random_distribution = ZUB_RAND_DIST_ZONED;
	// Each entry is access share / size share. The last one leaves out its size and gets what
	// remains, 100 - 10 - 20 = 70. One list without commas serves all three directions.
	ASSERT_EQ(run(str_random_distribution_cb, j.td, "zoned:60/10:30/20:10"), 0);
	for (int d = 0; d < 3; d++) {
		ASSERT_EQ(j.td->o.zone_split_nr[d], 3u);
		const struct zone_split *z = j.td->o.zone_split[d];
		EXPECT_EQ(z[0].access_perc, 60);
		EXPECT_EQ(z[0].size_perc, 10);
		EXPECT_EQ(z[1].size_perc, 20);
		EXPECT_EQ(z[2].access_perc, 10);
		EXPECT_EQ(z[2].size_perc, 70);
	}

	Job a;
	a.td->o.random_distribution = ZUB_RAND_DIST_ZONED_ABS;
	// In this form the second number is a size in bytes, not a share. The part after the comma is
	// for write, and trim takes it over, which gives trim two entries.
	ASSERT_EQ(run(str_random_distribution_cb, a.td, "zoned_abs:100/1m,40/2m:60/4k"), 0);
	ASSERT_EQ(a.td->o.zone_split_nr[DDIR_READ], 1u);
	EXPECT_EQ(a.td->o.zone_split[DDIR_READ][0].size, 1048576u);
	ASSERT_EQ(a.td->o.zone_split_nr[DDIR_TRIM], 2u);
	EXPECT_EQ(a.td->o.zone_split[DDIR_TRIM][1].size, 4096u);

	// Access shares must add up to exactly 100, so 60 + 30 = 90 is refused. Size shares may not go
	// over 100, as 50 + 60 does. The prefix must also fit the stored kind, so "zoned_abs" with the
	// plain kind is a mismatch.
	struct Case {
		unsigned int dist;
		const char *in, *msg;
	} bad[] = {
		{ ZUB_RAND_DIST_ZONED, "zoned:60/10:30/10",
		  "zub: access percentage don't add up to 100 for zoned random distribution (got=90)\n" },
		{ ZUB_RAND_DIST_ZONED, "zoned:60/50:40/60",
		  "zub: zone_split percentages add to more than 100%\n" },
		/* would wrap to 44 in its byte */
		{ ZUB_RAND_DIST_ZONED, "zoned:300/10",
		  "zub: zone_split percentages add to more than 100%\n" },
		{ ZUB_RAND_DIST_ZONED, "zoned_abs:100/1m", "zub: mismatch in zoned input <zoned_abs:100/1m>\n" },
		{ ZUB_RAND_DIST_ZONED_ABS, "zoned_abs:100/x", "zub: split conversion failed\n" },
	};
	for (const auto &c : bad) {
		Job b;
		std::string err;
		b.td->o.random_distribution = c.dist;
		EXPECT_NE(run(str_random_distribution_cb, b.td, c.in, &err), 0) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
		for (int d = 0; d < 3; d++)
			EXPECT_EQ(b.td->o.zone_split_nr[d], 0u) << c.in;
	}
}

TEST(PatternCbs, BufferAndVerifyPatterns)
{
	Job j;
	// A job that only writes keeps its buffers intact, so the pattern does not have to be written
	// again for each I/O.
	j.td->o.td_ddir = TD_DDIR_WRITE;
	// Switched on first, to show that the callback turns it off. Scrambling would change the
	// pattern bytes.
	j.td->o.scramble_buffers = 1;
	ASSERT_EQ(run(str_buffer_pattern_cb, j.td, "0xdeadbeef"), 0);
	ASSERT_EQ(j.td->o.buffer_pattern_bytes, 4u);
	EXPECT_EQ(memcmp(j.td->o.buffer_pattern, "\xde\xad\xbe\xef", 4), 0);
	EXPECT_EQ(j.td->o.refill_buffers, 0u);
	EXPECT_EQ(j.td->o.scramble_buffers, 0u);

	/* a reading job must refill, or reads would spoil the pattern */
	Job r;
	r.td->o.td_ddir = TD_DDIR_RW;
	ASSERT_EQ(run(str_buffer_pattern_cb, r.td, "\"ab\""), 0);
	EXPECT_EQ(r.td->o.refill_buffers, 1u);

	Job v;
	// The two letters are followed by 8 bytes reserved for the offset, 10 in all. These bytes are
	// zero here, and the format entry records that they start at position 2.
	ASSERT_EQ(run(str_verify_pattern_cb, v.td, "\"ab\"%o"), 0);
	ASSERT_EQ(v.td->o.verify_pattern_bytes, 10u);
	EXPECT_EQ(memcmp(v.td->o.verify_pattern, "ab\0\0\0\0\0\0\0\0", 10), 0);
	ASSERT_EQ(v.td->o.verify_fmt_sz, 1u);
	EXPECT_EQ(v.td->o.verify_fmt[0].off, 2u);
	EXPECT_STREQ(v.td->o.verify_fmt[0].desc->fmt, "%o");
	// Giving a pattern also selects pattern verification, so the user does not need a second
	// option for it.
	EXPECT_EQ(v.td->o.verify, (uint32_t) VERIFY_PATTERN);

	// An odd hex text, an open quote and an empty text: each must fail and leave the pointer null,
	// so that no length can refer to a missing buffer.
	for (const char *bad : { "0xzz", "\"open", "" }) {
		Job b;
		EXPECT_NE(run(str_verify_pattern_cb, b.td, bad), 0) << bad;
		EXPECT_EQ(b.td->o.verify_pattern, nullptr) << bad;
		EXPECT_NE(run(str_buffer_pattern_cb, b.td, bad), 0) << bad;
		EXPECT_EQ(b.td->o.buffer_pattern, nullptr) << bad;
	}
}

TEST(RwCb, PostfixSetsSequenceOrSkip)
{
	struct Case {
		enum td_ddir ddir;
		const char *in;
		int ret;
		// The number after the colon has two meanings. For random kinds it is a count and goes to
		// ddir_seq_nr; for sequential kinds it is a size and goes to ddir_seq_add. So "randrw:8"
		// gives 8 and 0, while "rw:4k" gives 1 and 4096.
		uint32_t seq_nr;
		int64_t seq_add;
		const char *msg;
	} cases[] = {
		{ TD_DDIR_RANDRW, "randrw", 0, 1, 0, "" },
		{ TD_DDIR_RANDRW, "randrw:8", 0, 8, 0, "" },
		{ TD_DDIR_RW, "rw:4k", 0, 1, 4096, "" },
		{ TD_DDIR_RANDREAD, "randread:0", 1, 1, 0, "zub: randrw postfix parsing out of range\n" },
		{ TD_DDIR_RANDREAD, "randread:8g", 1, 1, 0, "zub: randrw postfix parsing out of range\n" },
		{ TD_DDIR_RANDREAD, "randread:x", 1, 1, 0, "zub: randrw postfix parsing failed\n" },
		{ TD_DDIR_READ, "read:x", 1, 1, 0, "zub: rw postfix parsing failed\n" },
	};
	for (const auto &c : cases) {
		Job j;
		std::string err;
		j.td->o.td_ddir = c.ddir;
		// A leftover value, to show that the callback resets the field even when it then fails.
		// "8g" fails because it does not fit the 32-bit count.
		j.td->o.ddir_seq_add = 77;
		EXPECT_EQ(run(str_rw_cb, j.td, c.in, &err), c.ret) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
		EXPECT_EQ(j.td->o.ddir_seq_nr, c.seq_nr) << c.in;
		EXPECT_EQ(j.td->o.ddir_seq_add, c.seq_add) << c.in;
	}

	Job w;
	w.td->o.td_ddir = TD_DDIR_TRIMWRITE;
	EXPECT_EQ(rw_verify(nullptr, &w.td->o), 0);
	// Read-only mode is process-wide. Trim and write jobs are refused while it is on and plain
	// readers pass, and it must be off again before the test ends.
	read_only = true;
	std::string err;
	testing::internal::CaptureStderr();
	EXPECT_NE(rw_verify(nullptr, &w.td->o), 0);
	err = testing::internal::GetCapturedStderr();
	w.td->o.td_ddir = TD_DDIR_RANDREAD;
	EXPECT_EQ(rw_verify(nullptr, &w.td->o), 0);
	read_only = false;
	EXPECT_EQ(err, "zub: job <> has write or trim bit set, but zub is in read-only mode\n");
}

TEST(MemCb, MmapKindsTakeAFile)
{
	struct Case {
		// The type decides whether a file name is taken at all: for malloc the part after the
		// colon is ignored. Blanks around the name are cut off, and an empty name leaves the field
		// null.
		enum zub_memtype type;
		const char *in, *file;
	} cases[] = {
		{ MEM_MMAP, "mmap: /tmp/zub-map ", "/tmp/zub-map" },
		{ MEM_MMAPHUGE, "mmaphuge:/hugepages/f", "/hugepages/f" },
		{ MEM_MMAPSHARED, "mmapshared", nullptr },
		{ MEM_MMAP, "mmap:", nullptr },
		{ MEM_MALLOC, "malloc:/tmp/x", nullptr },
	};
	for (const auto &c : cases) {
		Job j;
		j.td->o.mem_type = c.type;
		ASSERT_EQ(run(str_mem_cb, j.td, c.in), 0);
		if (c.file)
			EXPECT_STREQ(j.td->o.mmapfile, c.file) << c.in;
		else
			EXPECT_EQ(j.td->o.mmapfile, nullptr) << c.in;
	}
}

TEST(FileServiceTypeCb, CountsAndDistributions)
{
	Job j;
	j.td->o.file_service_type = ZUB_FSERVICE_RANDOM;
	ASSERT_EQ(run(str_fst_cb, j.td, "random:4"), 0);
	EXPECT_EQ(j.td->file_service_nr, 4u);
	j.td->o.file_service_type = ZUB_FSERVICE_RR;
	ASSERT_EQ(run(str_fst_cb, j.td, "roundrobin"), 0);
	// The count was 4 from the call before, so this also shows that a text without a number sets
	// it back to 1.
	EXPECT_EQ(j.td->file_service_nr, 1u);

	j.td->o.file_service_type = ZUB_FSERVICE_ZIPF;
	ASSERT_EQ(run(str_fst_cb, j.td, "zipf:1.2:0.3"), 0);
	EXPECT_DOUBLE_EQ(j.td->zipf_theta, 1.2);
	EXPECT_DOUBLE_EQ(j.td->random_center, 0.3);
	j.td->o.file_service_type = ZUB_FSERVICE_GAUSS;
	ASSERT_EQ(run(str_fst_cb, j.td, "gauss"), 0);
	// The same job held a zipf center of 0.3. Leaving out the parameters must reset it to -1.0 and
	// not keep the old value.
	EXPECT_DOUBLE_EQ(j.td->gauss_dev, 0.0);
	EXPECT_DOUBLE_EQ(j.td->random_center, -1.0);

	// Failure can come from the number or from the type: 0 and trailing letters are refused for a
	// count, and 99 is no known type at all.
	struct Case {
		unsigned int type;
		const char *in, *msg;
	} bad[] = {
		{ ZUB_FSERVICE_SEQ, "sequential:0", "zub: file service type postfix parsing failed\n" },
		{ ZUB_FSERVICE_SEQ, "sequential:3x", "zub: file service type postfix parsing failed\n" },
		{ ZUB_FSERVICE_ZIPF, "zipf:1", "zub: zipf theta must be different than 1.0\n" },
		{ ZUB_FSERVICE_PARETO, "pareto:2", "zub: pareto input out of range (0 < input < 1.0)\n" },
		{ ZUB_FSERVICE_PARETO, "pareto:a",
		  "zub: file service type random postfix parsing failed\n" },
		{ 99, "what", "zub: bad file service type: 99\n" },
	};
	for (const auto &c : bad) {
		Job b;
		std::string err;
		b.td->o.file_service_type = c.type;
		EXPECT_NE(run(str_fst_cb, b.td, c.in, &err), 0) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
	}
}

TEST(SteadystateCb, Thresholds)
{
	struct Case {
		uint32_t crit;
		const char *in;
		// The state is the criterion plus a percent flag when the text ends in "%". The literals 5
		// and 260 are the IOPS and latency criteria, each with the slope bit added.
		uint32_t state;
		// A bare latency is in microseconds, so 500 becomes 500 * 1000 = 500000. For "2ms" the
		// expected value is 2000000.
		double limit;
	} cases[] = {
		{ ZUB_SS_IOPS, "iops:10%", ZUB_SS_IOPS | ZUB_SS_PCT, 10 },
		{ ZUB_SS_IOPS | ZUB_SS_SLOPE, "iops_slope:0.01%", 5 | ZUB_SS_PCT, 0.01 },
		{ ZUB_SS_IOPS, "iops:250.5", ZUB_SS_IOPS, 250.5 },
		{ ZUB_SS_BW, "bw:1m", ZUB_SS_BW, 1048576 },
		/* latencies are compared in nanoseconds */
		{ ZUB_SS_LAT, "lat:500", ZUB_SS_LAT, 500000 },
		{ ZUB_SS_LAT | ZUB_SS_SLOPE, "lat_slope:2ms", 260, 2000000000.0 / 1000 },
	};
	for (const auto &c : cases) {
		Job j;
		j.td->o.ss_state = c.crit;
		ASSERT_EQ(run(str_steadystate_cb, j.td, c.in), 0) << c.in;
		EXPECT_EQ(j.td->o.ss_state, c.state) << c.in;
		// The callback stores the state twice, in the options and in the running state of the job,
		// and the two have to agree.
		EXPECT_EQ(j.td->ss.state, c.state) << c.in;
		EXPECT_DOUBLE_EQ(j.td->o.ss_limit.f, c.limit) << c.in;
	}

	struct Bad {
		uint32_t crit;
		const char *in, *msg;
	} bad[] = {
		{ ZUB_SS_IOPS, "iops",
		  "zub: steadystate threshold must be specified in addition to criterion\n" },
		{ ZUB_SS_IOPS, "iops:abc", "zub: steadystate IOPS threshold postfix parsing failed\n" },
		{ ZUB_SS_IOPS, "iops:x%", "zub: could not parse steadystate threshold percentage\n" },
		{ ZUB_SS_BW, "bw:fast", "zub: steadystate BW threshold postfix parsing failed\n" },
		{ ZUB_SS_LAT, "lat:-5", "zub: steadystate latency threshold parsing failed\n" },
		{ ZUB_SS_ATTAINED, "x:1", "zub: unknown steady state criterion\n" },
	};
	for (const auto &c : bad) {
		Job b;
		std::string err;
		b.td->o.ss_state = c.crit;
		EXPECT_NE(run(str_steadystate_cb, b.td, c.in, &err), 0) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
		// After a refusal the running state must still be 0, so a bad threshold does not start the
		// detection.
		EXPECT_EQ(b.td->ss.state, 0u) << c.in;
	}
}

TEST(ClockSourceCb, BecomesTheProcessClock)
{
	// The clock belongs to the process and the later tests use it too, so both values are saved
	// before the callback replaces them.
	enum zub_cs saved = zub_clock_source;
	int saved_set = zub_clock_source_set;
	Job j;
	j.td->o.clocksource = CS_GTOD;
	ASSERT_EQ(run(zub_clock_source_cb, j.td, "gettimeofday"), 0);
	EXPECT_EQ(zub_clock_source, CS_GTOD);
	EXPECT_EQ(zub_clock_source_set, 1);
	struct timespec ts {};
	// Reads the clock once through the new source, to show that the choice works and is not merely
	// stored.
	__zub_gettime(&ts);
	EXPECT_GT(ts.tv_sec, 0);
	zub_clock_source = saved;
	zub_clock_source_set = saved_set;
	// Putting the variables back is not enough, as the clock has to be set up again for the
	// restored source.
	zub_clock_init();
}

TEST(SizeCbs, PercentagesZonesAndPlainValues)
{
	// One 64-bit number carries three kinds of value. A percentage p arrives as ~0 - p, a zone
	// count as the top bit plus the count, and anything else is a plain size. Percentages have the
	// top bit set as well, so they must be told apart before zones are.
	const unsigned long long zone = 1ULL << 63;
	Job j;
	struct thread_options *o = &j.td->o;

	ASSERT_EQ(run_ull(str_size_cb, j.td, ~0ULL - 50), 0);
	EXPECT_EQ(o->size, 0u);
	EXPECT_EQ(o->size_percent, 50u);
	// The same job is used again, so the percentage of 50 from before has to be cleared when a
	// plain size comes in.
	ASSERT_EQ(run_ull(str_size_cb, j.td, 1ULL << 30), 0);
	EXPECT_EQ(o->size, 1ULL << 30);
	EXPECT_EQ(o->size_percent, 0u);

	ASSERT_EQ(run_ull(str_offset_cb, j.td, zone + 4), 0);
	EXPECT_EQ(o->start_offset_nz, 4u);
	// A zone count excludes the other two forms, so the plain offset and the percentage must both
	// be 0.
	EXPECT_EQ(o->start_offset, 0u);
	EXPECT_EQ(o->start_offset_percent, 0u);

	ASSERT_EQ(run_ull(str_io_size_cb, j.td, zone + 7), 0);
	EXPECT_EQ(o->io_size_nz, 7u);
	ASSERT_EQ(run_ull(str_offset_increment_cb, j.td, ~0ULL - 25), 0);
	EXPECT_EQ(o->offset_increment_percent, 25u);
	EXPECT_EQ(o->offset_increment, 0u);
	ASSERT_EQ(run_ull(str_zoneskip_cb, j.td, zone + 3), 0);
	EXPECT_EQ(o->zone_skip_nz, 3u);
	ASSERT_EQ(run_ull(str_zoneskip_cb, j.td, 8192), 0);
	EXPECT_EQ(o->zone_skip, 8192u);
	EXPECT_EQ(o->zone_skip_nz, 0u);

	struct Bad {
		// The limit is 100, and ~0 - 101 is the first value past it. Zone skip has no percentage
		// form, so even 5% is refused there.
		int (*fn)(void *, unsigned long long *);
		unsigned long long v;
		const char *msg;
	} bad[] = {
		{ str_io_size_cb, ~0ULL - 150, "zub: io_size values greater than 100% aren't supported\n" },
		{ str_size_cb, ~0ULL - 101, "zub: size values greater than 100% aren't supported\n" },
		{ str_offset_cb, ~0ULL - 200, "zub: offset values greater than 100% aren't supported\n" },
		{ str_offset_increment_cb, ~0ULL - 1000,
		  "zub: offset_increment values greater than 100% aren't supported\n" },
		{ str_zoneskip_cb, ~0ULL - 5,
		  "zub: zoneskip takes a size or a zone count, not a percentage\n" },
	};
	for (const auto &c : bad) {
		Job b;
		std::string err;
		EXPECT_NE(run_ull(c.fn, b.td, c.v, &err), 0) << c.msg;
		EXPECT_EQ(err, c.msg);
	}
}

TEST(ValueCbs, MixesFlagsAndSwitches)
{
	Job j;
	struct thread_options *o = &j.td->o;
	// Setting one side of the mix sets the other to the rest of 100, so 30 for write gives 70 for
	// read.
	ASSERT_EQ(run_ull(str_rwmix_write_cb, j.td, 30), 0);
	EXPECT_EQ(o->rwmix[DDIR_READ], 70u);
	EXPECT_EQ(o->rwmix[DDIR_WRITE], 30u);
	ASSERT_EQ(run_ull(str_rwmix_read_cb, j.td, 90), 0);
	EXPECT_EQ(o->rwmix[DDIR_WRITE], 10u);
	EXPECT_NE(run_ull(str_rwmix_read_cb, j.td, 101), 0);
	// The refused 101 leaves the earlier 90 in place.
	EXPECT_EQ(o->rwmix[DDIR_READ], 90u);

	ASSERT_EQ(run_ull(str_buffer_compress_cb, j.td, 40), 0);
	EXPECT_EQ(o->compress_percentage, 40u);
	EXPECT_TRUE(j.td->flags & TD_F_COMPRESS);
	// A second job, because the first already has the compress flag and could not show that dedupe
	// sets it too.
	Job d;
	ASSERT_EQ(run_ull(str_dedupe_cb, d.td, 20), 0);
	EXPECT_EQ(d.td->o.dedupe_percentage, 20u);
	EXPECT_EQ(d.td->o.refill_buffers, 1u);
	EXPECT_TRUE(d.td->flags & TD_F_COMPRESS);

	// Both percentile switches start on, so the sum of 0 further down shows that the callback
	// turned them off.
	o->clat_percentiles = 1;
	o->lat_percentiles = 1;
	int off = 0, on = 1;
	// Given as off, the option must change nothing. Only the call with 1 disables the
	// measurements.
	ASSERT_EQ(str_gtod_reduce_cb(&j.td->o, &off), 0);
	EXPECT_EQ(o->disable_lat, 0u);
	ASSERT_EQ(str_gtod_reduce_cb(&j.td->o, &on), 0);
	EXPECT_EQ(o->disable_lat + o->disable_clat + o->disable_slat + o->disable_bw, 4u);
	EXPECT_EQ(o->clat_percentiles + o->lat_percentiles, 0u);
	EXPECT_EQ(j.td->ts_cache_mask, 63u);

	// Process-wide, so it is cleared before the check, to make it meaningful, and again after it
	// for the other tests.
	exitall_on_terminate = false;
	ASSERT_EQ(str_exitall_cb(&j.td->o, &on), 0);
	EXPECT_TRUE(exitall_on_terminate);
	exitall_on_terminate = false;

	ASSERT_EQ(run(str_replay_skip_cb, j.td, "read,sync"), 0);
	EXPECT_EQ(o->replay_skip, 9u);
	std::string err;
	EXPECT_NE(run(str_replay_skip_cb, j.td, "write,bogus", &err), 0);
	EXPECT_EQ(err, "Unknown skip type: bogus\n");

	ASSERT_EQ(run(str_write_bw_log_cb, j.td, "mylog"), 0);
	EXPECT_EQ(o->write_bw_log, 1u);
	EXPECT_STREQ(o->bw_log_file, "mylog");
	// Without a file name the log is still switched on, and the name stays null.
	ASSERT_EQ(run(str_write_hist_log_cb, j.td, ""), 0);
	EXPECT_EQ(o->write_hist_log, 1u);
	EXPECT_EQ(o->hist_log_file, nullptr);

	// The number after the colon says how many writes go by between syncs. Leaving it out gives 1,
	// even after an earlier 8, and 0 is refused.
	ASSERT_EQ(run(str_sfr_cb, j.td, "wait_before,write:8"), 0);
	EXPECT_EQ(j.td->sync_file_range_nr, 8u);
	ASSERT_EQ(run(str_sfr_cb, j.td, "write"), 0);
	EXPECT_EQ(j.td->sync_file_range_nr, 1u);
	EXPECT_NE(run(str_sfr_cb, j.td, "write:0"), 0);
}

TEST(FdpPliCb, IdsAndRanges)
{
	Job j;
	// Ranges are expanded and the result is sorted, so 5,1,3-4,0x10 becomes 1, 3, 4, 5, 16.
	ASSERT_EQ(run(str_fdp_pli_cb, j.td, "5,1,3-4,0x10"), 0);
	std::vector<int> ids(j.td->o.dp_ids, j.td->o.dp_ids + j.td->o.dp_nr_ids);
	EXPECT_EQ(ids, (std::vector<int>{ 1, 3, 4, 5, 16 }));

	// "0-128" covers 129 IDs, one more than the list can hold, and 0x10000 is one past the largest
	// ID.
	struct Case {
		const char *in, *msg;
	} bad[] = {
		{ "5-3", "zub: placement ID range ends below its start\n" },
		{ "0x10000", "Placement IDs cannot exceed 0xFFFF\n" },
		{ "0-128", "zub: only 128 IDs supported\n" },
		{ "1,x", "zub: invalid placement ID in <1,x>\n" },
	};
	for (const auto &c : bad) {
		Job b;
		std::string err;
		EXPECT_NE(run(str_fdp_pli_cb, b.td, c.in, &err), 0) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
		// Nothing is kept after a failure, not even the valid 1 that comes before the bad part of
		// "1,x".
		EXPECT_EQ(b.td->o.dp_nr_ids, 0u) << c.in;
	}
}

TEST(PathCbs, SchemeFileDirectoriesAndExternalEngine)
{
	std::string dir = tmpdir();
	ASSERT_FALSE(dir.empty());
	std::string file = dir + "/scheme";
	FILE *f = fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);

	Job s;
	// The path is already stored when the callback runs, so it reads this field and the text
	// passed to run is empty. The callback also cuts the blanks off the stored path.
	s.td->o.dp_scheme_file = strdup((" " + file + " ").c_str());
	ASSERT_EQ(run(str_dp_scheme_cb, s.td, ""), 0);
	EXPECT_EQ(s.td->o.dp_scheme_file, file);

	std::string err;
	Job n;
	n.td->o.dp_scheme_file = strdup(dir.c_str());
	EXPECT_NE(run(str_dp_scheme_cb, n.td, "", &err), 0);
	EXPECT_EQ(err, "zub: " + dir + " is not a file\n");
	EXPECT_EQ(n.td->error, EINVAL);
	// Compares the start of the text only, since the part after the file name would change with
	// each edit of the source.
	EXPECT_EQ(std::string(n.td->verror).rfind("file:options:", 0), 0u);
	EXPECT_NE(std::string(n.td->verror).find("func=S_ISREG"), std::string::npos);

	Job m;
	m.td->o.dp_scheme_file = strdup((dir + "/none").c_str());
	EXPECT_NE(run(str_dp_scheme_cb, m.td, "", &err), 0);
	EXPECT_EQ(err, "zub: lstat() error related to " + dir + "/none\n");
	EXPECT_EQ(m.td->error, ENOENT);

	Job d;
	d.td->o.directory = strdup((dir + ":/tmp").c_str());
	EXPECT_EQ(run(str_directory_cb, d.td, ""), 0);
	// The job owns the string, so the old one has to be freed before the field is replaced.
	free(d.td->o.directory);
	d.td->o.directory = strdup((dir + ":" + file).c_str());
	// Two kinds of failure give different results: a path that exists but is not a directory
	// returns 1, and a missing one returns the errno value.
	EXPECT_EQ(run(str_directory_cb, d.td, "", &err), 1);
	EXPECT_EQ(err, "zub: " + file + " is not a directory\n");
	free(d.td->o.directory);
	d.td->o.directory = strdup((dir + "/gone").c_str());
	EXPECT_EQ(run(str_directory_cb, d.td, "", &err), ENOENT);
	EXPECT_EQ(d.td->error, ENOENT);

	Job e;
	ASSERT_EQ(run(str_ioengine_external_cb, e.td, ("  " + file + "\t").c_str()), 0);
	EXPECT_EQ(e.td->o.ioengine_so_path, file);
	EXPECT_NE(run(str_ioengine_external_cb, e.td, " ", &err), 0);
	EXPECT_EQ(err, "zub: null external ioengine path\n");
	EXPECT_NE(run(str_ioengine_external_cb, e.td, dir.c_str(), &err), 0);
	EXPECT_EQ(err, "zub: invalid external ioengine path \"" + dir + "\"\n");
	// Both refused paths leave the earlier engine path as it was.
	EXPECT_EQ(e.td->o.ioengine_so_path, file);

	// The file has to go first, because rmdir removes only empty directories.
	unlink(file.c_str());
	rmdir(dir.c_str());
}

TEST(NameLists, EscapesSkipsAndIndexes)
{
	struct Case {
		const char *in;
		std::vector<std::string> names;
	} cases[] = {
		{ "a:b", { "a", "b" } },
		{ "a\\:b:c", { "a:b", "c" } },
		{ "::a::b:", { "a", "b" } },
		{ ":", {} },
		{ "", {} },
	};
	for (const auto &c : cases) {
		// get_next_str cuts the names out in place and moves the cursor, so it works on a copy.
		// The row's own text stays whole for get_max_str_idx.
		std::string s = c.in;
		char *cur = s.data(), *n;
		std::vector<std::string> got;
		while ((n = get_next_str(&cur)) != nullptr)
			got.push_back(n);
		EXPECT_EQ(got, c.names) << c.in;
		EXPECT_EQ(get_max_str_idx(c.in), (int) c.names.size()) << c.in;
	}

	// The index wraps around the number of names: 4 % 3 = 1 gives "y". The result is a copy that
	// the caller frees.
	char *n = get_name_by_idx("x:y:z", 4);
	EXPECT_STREQ(n, "y");
	free(n);
	EXPECT_EQ(get_name_by_idx(":", 3), nullptr);

	char buf[16];
	// Index 3 over two names picks the second, and a slash is added, so the length is 3. With a
	// buffer of 3 bytes the name is cut to "di" plus the null, and the length returned is what was
	// stored, 2.
	EXPECT_EQ(set_name_idx(buf, sizeof(buf), "d1:d2", 3, false), 3);
	EXPECT_STREQ(buf, "d2/");
	EXPECT_EQ(set_name_idx(buf, 3, "dir1", 0, false), 2);
	EXPECT_STREQ(buf, "di");
	EXPECT_EQ(set_name_idx(buf, sizeof(buf), "::", 1, false), 0);
	EXPECT_STREQ(buf, "");
}

TEST(NumaCbs, NodeStringsAndPolicies)
{
	std::string err;
	Job b;
	EXPECT_NE(run(str_numa_cpunodes_cb, b.td, "bogus", &err), 0);
	EXPECT_NE(err.find("zub: numa_parse_nodestring failed\n"), std::string::npos);
	EXPECT_EQ(b.td->error, 1);
	EXPECT_NE(std::string(b.td->verror).find("func=str_numa_cpunodes_cb"), std::string::npos);

	// These texts fail on their form alone, so they are checked before the test asks whether the
	// machine supports NUMA.
	struct Case {
		const char *in, *msg;
	} bad[] = {
		{ "prefer", "zub: one node is needed for 'prefer'\n" },
		{ "prefer:0,1", "zub: one node only for 'prefer'\n" },
		{ "bind", "zub: a nodelist is needed for 'bind'\n" },
		{ "local:0", "zub: NO nodelist for 'local'\n" },
		{ "default:1", "zub: NO nodelist for 'local'\n" },
		{ "fastest", "zub: memory policy should be: default, prefer, bind, interleave, local\n" },
	};
	for (const auto &c : bad) {
		Job j;
		EXPECT_NE(run(str_numa_mpol_cb, j.td, c.in, &err), 0) << c.in;
		EXPECT_EQ(err, c.msg) << c.in;
	}

	Job p;
	ASSERT_EQ(run(str_numa_mpol_cb, p.td, "prefer:0"), 0);
	EXPECT_EQ(p.td->o.numa_mem_mode, ZUB_MPOL_PREFERRED);
	EXPECT_EQ(p.td->o.numa_mem_prefer_node, 0u);
	ASSERT_EQ(run(str_numa_mpol_cb, p.td, "local"), 0);
	EXPECT_EQ(p.td->o.numa_mem_mode, ZUB_MPOL_LOCAL);

	// The lists below name real nodes, and libnuma functions may not be relied on when this
	// returns a negative value.
	if (numa_available() < 0)
		GTEST_SKIP() << "no NUMA support";
	Job i;
	ASSERT_EQ(run(str_numa_mpol_cb, i.td, "interleave"), 0);
	EXPECT_EQ(i.td->o.numa_mem_mode, ZUB_MPOL_INTERLEAVE);
	// Interleave without a list means all nodes, while bind requires one, as the table above
	// shows.
	EXPECT_STREQ(i.td->o.numa_memnodes, "all");
	ASSERT_EQ(run(str_numa_cpunodes_cb, i.td, "0"), 0);
	EXPECT_STREQ(i.td->o.numa_cpunodes, "0");
	ASSERT_EQ(run(str_numa_mpol_cb, i.td, "bind:0"), 0);
	// The list replaces the "all" that interleave stored on the same job.
	EXPECT_STREQ(i.td->o.numa_memnodes, "0");
}

/* Whatever the text, a callback answers with success or failure and nothing worse. */
TEST(StringCbs, SurviveAnyText)
{
	// The filename callback creates file records in the shared pools, so these have to exist
	// before the first call.
	ASSERT_EQ(sinit(), 0);
	int (*const cbs[])(void *, const char *) = {
		str_bssplit_cb, str_ignore_error_cb, str_cpus_allowed_cb, str_numa_cpunodes_cb,
		str_numa_mpol_cb, str_random_distribution_cb, str_fdp_pli_cb, str_buffer_pattern_cb,
		str_verify_pattern_cb, str_replay_skip_cb, str_filename_cb, str_directory_cb,
		str_opendir_cb, str_rw_cb, str_ioengine_external_cb, str_mem_cb, str_fst_cb,
		str_sfr_cb, str_steadystate_cb, str_dp_scheme_cb, str_write_lat_log_cb,
	};
	// Lone separators, numbers without an end or a start, values too large for 64 bits, bytes
	// outside ASCII, and very long or very divided texts.
	const std::string texts[] = {
		"", ":", ",", ",,,", "::::", "-", "/", "%", "\\", "\xff\xfe\x01", "1-", "-1-",
		"99999999999999999999999999", "0x", "4k/", "/50", "zoned:", "zoned:/", "zipf::",
		"iops:%", "prefer:", "1,2,3,4,5", std::string(5000, 'a'), std::string(300, ':'),
	};
	unsigned int rdist[] = { ZUB_RAND_DIST_ZIPF, ZUB_RAND_DIST_ZONED, ZUB_RAND_DIST_ZONED_ABS };
	for (auto cb : cbs) {
		for (const auto &t : texts) {
			for (unsigned int dist : rdist) {
				// A fresh job for each combination, so that no text runs on what an earlier one
				// left. The kinds set below lead the callbacks into the branches that parse
				// parameters.
				Job j;
				j.td->o.random_distribution = dist;
				j.td->o.file_service_type = ZUB_FSERVICE_ZIPF;
				j.td->o.ss_state = ZUB_SS_LAT;
				j.td->o.mem_type = MEM_MMAP;
				j.td->o.td_ddir = TD_DDIR_RANDRW;
				/* the sanitizer build tells the fault */
				run(cb, j.td, t.c_str());
			}
		}
		Job n;
		// An option may come without a value, so a null text must be handled too.
		run(cb, n.td, nullptr);
	}
	// Comes last, because the destructors of the jobs above still release file records that live
	// in the pools.
	scleanup();
}

}  // namespace
