/*
 * Checks the option table and the parser around it by feeding option texts to a job record and
 * reading back the stored fields, the printed messages and the bits that mark a user setting. A
 * global environment builds the long-option array and the keyword values once before the tests
 * run, and the tests share both along with the option table. Most tests make a fresh zeroed job,
 * parse texts into it and compare, with output captured where messages matter. Two tests change
 * shared tables, one adding engine options to the long-option array and one adding profile options
 * to the option table, and both undo the change before they end. The rest covers how records that
 * own heap data are copied and freed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <algorithm>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "log.h"
#include "options.h"
#include "smalloc.h"
#include "ioengines.h"
#include "zub.h"
#include "test_util.h"

namespace {


// Static storage starts out zeroed, so the entry after the last one filled has a null name, and
// the loops in the tests stop there.
struct option l_opts[ZUB_NR_OPTIONS];
// Kept from SetUp, because the table is built before any test body can capture its output.
std::string init_output;

/* The job record is large: keep it on the heap, zeroed like a new segment. */
struct Job {
	// Owned by the job. MemDupeAndFree swaps in another record, so it must stay a plain
	// malloc-family pointer.
	struct thread_data *td;

	// A zeroed list head is not an empty list: its links must point to itself before anything is
	// added or walked, hence the explicit init.
	Job()
	{
		td = (struct thread_data *) calloc(1, sizeof(*td));
		INIT_FLIST_HEAD(&td->opt_list);
	}
	// Both calls still read the record, one for its option fields and one for its recorded
	// options, so the record itself goes last.
	~Job()
	{
		zub_options_free(td);
		zub_dump_options_free(td);
		free(td);
	}
	struct thread_options &o() { return td->o; }
	// The parser takes writable strings and may reorder the array, so literals are copied first.
	// The copies are gone when this returns, so a string field read afterwards must hold its own
	// memory.
	int parse(std::initializer_list<const char *> texts)
	{
		std::vector<char *> v;
		for (const char *t : texts)
			v.push_back(strdup(t));
		int ret = zub_options_parse(td, v.data(), (int) v.size());
		// The pointers may come back in another order, but each is still there once, so this loop
		// frees every copy exactly once.
		for (char *t : v)
			free(t);
		return ret;
	}
};

// Googletest runs SetUp once before the first test and TearDown once after the last, so the table
// is not rebuilt between tests.
class OptionsEnv : public ::testing::Environment {
public:
	void SetUp() override
	{
		// One command-line switch has to be in place before the job options are appended, so that
		// ShapeAndInitIsQuiet can check that they follow it.
		l_opts[0] = { "output", required_argument, nullptr, 'o' };
		/* file records of "filename" live in the shared pools */
		ASSERT_EQ(sinit(), 0);
		// The capture starts after the pools are up, so init_output holds what the table and
		// keyword setup print and nothing earlier.
		Capture c;
		zub_options_dup_and_init(l_opts);
		zub_keywords_init();
		init_output = c.all();
	}
	void TearDown() override { zub_keywords_exit(); }
};

// Googletest takes ownership of the environment and deletes it. The variable exists so that the
// registration runs during static initialisation, ahead of the tests.
const auto *env = ::testing::AddGlobalTestEnvironment(new OptionsEnv);

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string &s, const std::string &w)
{
	size_t n = 0;
	for (size_t p = s.find(w); p != std::string::npos; p = s.find(w, p + 1))
		n++;
	return n;
}

// Looks up main names, not aliases: "rw" is found, "readwrite" gives -1. Callers use the result as
// an index without a check, so they must pass a name that is in the table.
int index_of(const char *name)
{
	for (int i = 0; zub_options[i].name; i++)
		if (!strcmp(zub_options[i].name, name))
			return i;
	return -1;
}

TEST(OptionTable, ShapeAndInitIsQuiet)
{
	EXPECT_EQ(init_output, "");
	/* the job options, then the built-in profiles' own */
	int n = 0, prof = 0;
	// The counter prof stays 0 while job options go by, so a job option met after the first
	// profile option fails the check below. That keeps the job options in one block from index 0
	// to 247.
	while (zub_options[n].name) {
		if (zub_options[n].prof_name) {
			EXPECT_TRUE(!strcmp(zub_options[n].prof_name, "tiobench") ||
				    !strcmp(zub_options[n].prof_name, "act"));
			prof++;
		} else {
			EXPECT_EQ(prof, 0) << zub_options[n].name << " after a profile option";
		}
		n++;
	}
	EXPECT_EQ(n - prof, 248);
	EXPECT_EQ(prof, 12);
	// Positions matter because the user-set bits are numbered by table index, as SetBitsAndIsSet
	// reads them. Adding an option in the middle shifts the later ones and these numbers with
	// them.
	EXPECT_EQ(index_of("description"), 0);
	EXPECT_EQ(index_of("rw"), 10);
	EXPECT_EQ(index_of("bs"), 30);
	EXPECT_EQ(index_of("direct"), 57);
	EXPECT_EQ(index_of("buffered"), 59);
	EXPECT_EQ(index_of("zonemode"), 110);
	EXPECT_EQ(index_of("kb_base"), 237);
	EXPECT_EQ(index_of("steadystate_check_interval"), 247);

	/* job options follow the switches, an alias gets its own entry */
	EXPECT_STREQ(l_opts[0].name, "output");
	EXPECT_STREQ(l_opts[1].name, "description");
	EXPECT_EQ(l_opts[1].val, (int) ZUB_GETOPT_JOB);
	// The search starts behind the switch at index 0. The same counter then carries on to
	// time_based, which works because that option comes after rw.
	int i = 1;
	while (l_opts[i].name && strcmp(l_opts[i].name, "rw"))
		i++;
	EXPECT_STREQ(l_opts[i + 1].name, "readwrite");
	EXPECT_EQ(l_opts[i].has_arg, required_argument);
	while (l_opts[i].name && strcmp(l_opts[i].name, "time_based"))
		i++;
	// An optional argument lets the option stand alone, as the bare "time_based" text does in
	// TextsStoreFields.
	EXPECT_EQ(l_opts[i].has_arg, optional_argument);

	/* inverses are resolved */
	EXPECT_EQ(zub_options[index_of("direct")].inv_opt, &zub_options[index_of("buffered")]);
}

// Nothing is parsed here, so each value comes from the defaults alone, and the loop at the end can
// require that no user-set bit is on.
TEST(OptionTable, Defaults)
{
	Job j;
	zub_fill_default_options(j.td);
	auto &o = j.o();

	EXPECT_EQ(o.magic, ZUB_OPTIONS_MAGIC);
	// The three entries are read, write and trim. A single default value has to reach all of them.
	for (int d = 0; d < 3; d++) {
		EXPECT_EQ(o.bs[d], 4096u);
		EXPECT_EQ(o.perc_rand[d], 100u);
	}
	EXPECT_EQ(o.td_ddir, TD_DDIR_READ);
	EXPECT_STREQ(o.ioengine, "psync");
	EXPECT_STREQ(o.filename_format, "$jobname.$jobnum.$filenum");
	EXPECT_EQ(o.iodepth, 1u);
	EXPECT_EQ(o.odirect, 0u); /* buffered=1 stored inverted */
	EXPECT_EQ(o.rand_seed, 0x89u);
	EXPECT_EQ(o.zone_mode, ZONE_MODE_NONE);
	EXPECT_EQ(o.kb_base, 1024u);
	EXPECT_EQ(o.fallocate_mode, ZUB_FALLOCATE_NATIVE);
	EXPECT_EQ(o.exit_what, 1u);
	EXPECT_EQ(o.continue_on_error, ERROR_TYPE_NONE);
	EXPECT_EQ(o.hugepage_size, 2097152u);
	EXPECT_EQ(o.ss_check_interval, 1000000u);
	EXPECT_EQ(o.log_entries, 1024u);
	EXPECT_EQ(o.rwmix[0], 50u); /* the callback splits "50" into both directions */
	EXPECT_EQ(o.rwmix[1], 50u);
	EXPECT_EQ(o.percentile_precision, 2u);
	EXPECT_DOUBLE_EQ(o.percentile_list[0].f, 1.0);
	// Index 16 is the seventeenth default percentile, so this also shows that the list was filled
	// that far.
	EXPECT_DOUBLE_EQ(o.percentile_list[16].f, 99.99);
	EXPECT_DOUBLE_EQ(o.latency_percentile.f, 100.0);
	EXPECT_DOUBLE_EQ(o.pcr_over_provisioning.f, 0.15);
	EXPECT_EQ(o.rate[0], 0u);
	EXPECT_EQ(o.uid, 0u);
	/* defaults are not user settings */
	for (auto w : o.set_options)
		EXPECT_EQ(w, 0u);
	EXPECT_FALSE(zub_option_is_set(&o, zone_mode));
}

/* One text per row: what it stores, read back from the record. */
TEST(OptionTable, TextsStoreFields)
{
	struct row {
		const char *text;
		// Each field is widened to 64 bits so that one comparison serves the whole table. A signed
		// field needs care: nice goes through int32_t first, so -5 is sign-extended and equals
		// (uint64_t) -5.
		std::function<uint64_t(const struct thread_options &)> get;
		uint64_t want;
	};
	// Some rows fold two facts into one number. "bs=,8k" gives 0 * 10 + 8192 / 1024 = 8, which
	// would be off if the empty read part had stored anything. "bsrange=4k-1k" is swapped to 1024
	// and 4096, in sum 5120. "rate=1m,2m" adds read and trim, where trim follows write, so 1m +
	// 2m. For 99.995 the value is 99995 * 10 plus a precision of 3 decimals, so 999953.
	const row rows[] = {
		/* STR with choices, and an alias */
		{ "filetype=char", [](auto &o) { return o.filetype; }, 3 },
		{ "readwrite=randwrite", [](auto &o) { return (uint64_t) o.td_ddir; }, 6 },
		{ "exit_what=all", [](auto &o) { return o.exit_what; }, 0xffffffffu },
		{ "sync=dsync", [](auto &o) { return o.sync_io; }, 4096 },
		{ "continue_on_error=1", [](auto &o) { return (uint64_t) o.continue_on_error; }, 65535 },
		/* STR_MULTI ORs its choices */
		{ "sync_file_range=wait_before,wait_after",
		  [](auto &o) { return o.sync_file_range; }, 5 },
		/* STR_VAL, STR_VAL_TIME (bare seconds, suffixes) */
		{ "lockmem=2m", [](auto &o) { return o.lockmem; }, 2 << 20 },
		{ "randseed=0x10", [](auto &o) { return o.rand_seed; }, 16 },
		{ "runtime=2m", [](auto &o) { return o.timeout; }, 120000000 },
		{ "timeout=5", [](auto &o) { return o.timeout; }, 5000000 },
		{ "latency_target=5", [](auto &o) { return o.latency_target; }, 5 },
		{ "startdelay=1", [](auto &o) { return o.start_delay_high; }, 1000000 },
		/* INT: per direction, signed, time values */
		{ "iodepth=32", [](auto &o) { return o.iodepth; }, 32 },
		{ "nice=-5", [](auto &o) { return (uint64_t) (int32_t) o.nice; }, (uint64_t) -5 },
		{ "rate_iops=10,20", [](auto &o) { return o.rate_iops[2]; }, 20 },
		{ "thinktime=2ms", [](auto &o) { return o.thinktime; }, 2000 },
		{ "thinktime_iotime=3", [](auto &o) { return o.thinktime_iotime; }, 3000000 },
		{ "offset_align=4k", [](auto &o) { return o.start_offset_align; }, 4096 },
		/* ULL */
		{ "rate=1m,2m", [](auto &o) { return o.rate[0] + o.rate[2]; }, 3 << 20 },
		{ "bs=,8k", [](auto &o) { return o.bs[0] * 10 + o.bs[1] / 1024; }, 8 },
		{ "max_latency=10ms", [](auto &o) { return o.max_latency[1]; }, 10000 },
		/* RANGE orders the pair */
		{ "bsrange=4k-1k", [](auto &o) { return o.min_bs[2] + o.max_bs[2]; }, 5120 },
		/* BOOL, inverted BOOL, STR_SET */
		{ "direct=1", [](auto &o) { return o.odirect; }, 1 },
		{ "buffered=0", [](auto &o) { return o.odirect; }, 1 },
		{ "buffered=1", [](auto &o) { return o.odirect; }, 0 },
		{ "read_iolog_chunked=1", [](auto &o) { return (uint64_t) o.read_iolog_chunked; }, 1 },
		{ "time_based", [](auto &o) { return o.time_based; }, 1 },
		{ "stonewall=0", [](auto &o) { return o.stonewall; }, 0 },
		/* FLOAT_LIST with its precision field */
		{ "percentile_list=50:99.995",
		  [](auto &o) { return (uint64_t) (o.percentile_list[1].f * 1000) * 10 + o.percentile_precision; },
		  999953 },
		{ "zone_reset_threshold=0.5", [](auto &o) { return (uint64_t) (o.zrt.f * 10); }, 5 },
		/* STR_STORE */
		{ "name=job1", [](auto &o) { return (uint64_t) !strcmp(o.name, "job1"); }, 1 },
		{ "ioengine=sync", [](auto &o) { return (uint64_t) !strcmp(o.ioengine, "sync"); }, 1 },
	};
	for (const auto &r : rows) {
		// A new zeroed record for each row, without defaults, so the field read back holds what
		// this one text stored.
		Job j;
		Capture c;
		EXPECT_EQ(j.parse({ r.text }), 0) << r.text << ": " << c.all();
		EXPECT_EQ(r.get(j.o()), r.want) << r.text;
	}
}

// A refusal prints two things: the reason from the option's own check, and a closing line that
// quotes the text. Both are looked for.
TEST(OptionTable, RefusedValues)
{
	const struct {
		const char *text, *msg;
	} rows[] = {
		{ "iodepth=0", "min value out of range" },
		{ "rwmixread=101", "max value out of range" },
		{ "nice=20", "max value out of range" },
		{ "replay_align=3", "must be a power-of-2" },
		{ "filetype=pipe", "valid values" },
		{ "zone_reset_threshold=1.5", "range max" },
		{ "percentage_sequential=50", "is deprecated" },
		{ "runtime=4z", "'z' suffix isn't applicable" },
	};
	for (const auto &r : rows) {
		Job j;
		Capture c;
		EXPECT_NE(j.parse({ r.text }), 0) << r.text;
		std::string out = c.all();
		EXPECT_NE(out.find(r.msg), std::string::npos) << r.text << ": " << out;
		EXPECT_NE(out.find(std::string("zub: failed parsing ") + r.text), std::string::npos) << out;
	}
	// Deprecated does not always mean refused. This option is accepted with a warning, while
	// percentage_sequential in the table above fails.
	Job j;
	Capture c;
	EXPECT_EQ(j.parse({ "flow_watermark=3" }), 0);
	EXPECT_NE(c.all().find("Option flow_watermark is deprecated"), std::string::npos);
}

TEST(OptionFrontEnd, SetBitsAndIsSet)
{
	Job j;
	zub_fill_default_options(j.td);
	EXPECT_FALSE(zub_option_is_set(&j.o(), odirect));
	EXPECT_EQ(j.parse({ "readwrite=write", "buffered=0", "zonesize=64m" }), 0);

	// Option i lives in word i / 64 at bit i % 64. For example, buffered at index 59 is bit 59 of
	// word 0, and zonemode at 110 is bit 46 of word 1.
	auto bit = [&](int i) { return (j.o().set_options[i / 64] >> (i % 64)) & 1; };
	EXPECT_EQ(bit(index_of("rw")), 1u); /* given through its alias */
	EXPECT_EQ(bit(index_of("buffered")), 1u);
	EXPECT_EQ(bit(index_of("direct")), 0u);
	// The query goes by the record field, not by the option name. Here buffered was given and the
	// bit of direct is clear, yet odirect counts as set because both options store there.
	EXPECT_TRUE(zub_option_is_set(&j.o(), odirect));
	EXPECT_TRUE(zub_option_is_set(&j.o(), zone_size));
	EXPECT_FALSE(zub_option_is_set(&j.o(), zone_mode));
	EXPECT_FALSE(zub_option_is_set(&j.o(), iodepth));

	/* a failed value sets no bit */
	Capture c;
	EXPECT_NE(j.parse({ "iodepth=0" }), 0);
	EXPECT_FALSE(zub_option_is_set(&j.o(), iodepth));
}

TEST(OptionFrontEnd, PriorityOrder)
{
	/* kb_base applies first even when given after the size */
	Job j;
	zub_fill_default_options(j.td);
	// With kb_base at 1000 the suffix "k" means 1000, so 4k is 4000, while "kib" stays binary and
	// gives 4096. If the texts were applied in the order given, lockmem would be 4096 as well.
	EXPECT_EQ(j.parse({ "lockmem=4k", "ramp_size=4kib", "kb_base=1000" }), 0);
	EXPECT_EQ(j.o().lockmem, 4000u);
	EXPECT_EQ(j.o().ramp_size, 4096u);

	/* the array is reordered: prio 1 first, -1 last, given order kept among equals */
	char a[] = "filename_format=x", b[] = "iodepth=2", c[] = "lockfile=exclusive", d[] = "kb_base=1000",
	     e[] = "iodepth=3", f[] = "filename_format=y";
	char *opts[] = { a, b, c, d, e, f };
	Job k;
	// Called directly, because Job::parse works on its own array and would hide the new order. The
	// texts are local arrays because the parser wants writable strings.
	EXPECT_EQ(zub_options_parse(k.td, opts, 6), 0);
	const char *want[] = { c, d, b, e, a, f };
	for (int i = 0; i < 6; i++)
		EXPECT_STREQ(opts[i], want[i]) << i;
	// Both iodepth texts have the same priority and keep their order, so the later one wins.
	EXPECT_EQ(k.o().iodepth, 3u);
}

// Works on the process environment, so each variable is set or removed here first instead of
// relying on what the shell or another test left behind.
TEST(OptionFrontEnd, EnvironmentSubstitution)
{
	setenv("ZUB_T_SIZE", "8k", 1);
	setenv("ZUB_T_KW", "$ncpus", 1);
	unsetenv("ZUB_T_UNSET");

	// Three cases in one text: a set variable is replaced, an unset one becomes nothing, and a
	// reference without its closing brace is copied as it stands.
	char *s = zub_option_dup_subs("a=${ZUB_T_SIZE}/${ZUB_T_UNSET}/${ZUB_T_SIZE");
	EXPECT_STREQ(s, "a=8k//${ZUB_T_SIZE");
	free(s);

	// OPT_LEN_MAX - 1 characters is the longest text that still leaves room for the terminating
	// null. One more character, added below, must give a null result and a message.
	std::string big(OPT_LEN_MAX - 1, 'x');
	s = zub_option_dup_subs(big.c_str());
	ASSERT_NE(s, nullptr);
	free(s);
	{
		Capture c;
		big += "x";
		EXPECT_EQ(zub_option_dup_subs(big.c_str()), nullptr);
		EXPECT_NE(c.all().find("OPT_LEN_MAX (8192) is too small"), std::string::npos);
	}
	/* a value that no longer fits is dropped, the result stays bounded */
	std::string near(OPT_LEN_MAX - 1 - 13, 'y');
	// The reference is 13 characters long, so the text is exactly OPT_LEN_MAX - 1 long and passes
	// the length check. Its 14-character value would overrun by one, so what comes back is the run
	// of y alone.
	near += "${ZUB_T_SIZE}";
	setenv("ZUB_T_SIZE", "12345678901234", 1);
	s = zub_option_dup_subs(near.c_str());
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s), std::string(OPT_LEN_MAX - 1 - 13, 'y'));
	free(s);
	// Back to the short value, which the lockmem check below expects to read as 8192.
	setenv("ZUB_T_SIZE", "8k", 1);

	Job j;
	EXPECT_EQ(j.parse({ "lockmem=${ZUB_T_SIZE}" }), 0);
	EXPECT_EQ(j.o().lockmem, 8192u);
	Capture c;
	// The value expands to nothing and is refused. The message quotes the text as the user wrote
	// it, not the expanded form.
	EXPECT_NE(j.parse({ "size=${ZUB_T_UNSET}" }), 0);
	EXPECT_NE(c.all().find("zub: failed parsing size=${ZUB_T_UNSET}"), std::string::npos);
}

TEST(OptionFrontEnd, Keywords)
{
	// The limit keeps the expected count at 1 or more even if sysconf fails and returns -1.
	const unsigned long long ncpus = std::max(1L, sysconf(_SC_NPROCESSORS_CONF));
	const unsigned long long page = sysconf(_SC_PAGESIZE);
	const unsigned long long mb =
		((unsigned long long) sysconf(_SC_PHYS_PAGES) * page) >> 20;

	// The order of the keyword array is fixed: page size, memory in megabytes, CPU count. The
	// replacements are compared as decimal text.
	EXPECT_STREQ(zub_keywords[0].replace, std::to_string(page).c_str());
	EXPECT_STREQ(zub_keywords[1].replace, std::to_string(mb).c_str());
	EXPECT_STREQ(zub_keywords[2].replace, std::to_string(ncpus).c_str());

	{
		Job j;
		// A keyword in a numeric option turns the value into an expression. The memory size
		// cancels itself out, so lockmem must be 3 on every machine. Division is on integers: with
		// 5 CPUs, rate_iops is 5 / 2 + 1 = 3.
		EXPECT_EQ(j.parse({ "numjobs=$ncpus*2", "bs=$pagesize", "lockmem=($mb_memory-$mb_memory)+3",
				    "rate_iops=$ncpus/2+1" }),
			  0);
		EXPECT_EQ(j.o().numjobs, ncpus * 2);
		EXPECT_EQ(j.o().bs[2], page);
		EXPECT_EQ(j.o().lockmem, 3u);
		EXPECT_EQ(j.o().rate_iops[0], ncpus / 2 + 1);
	}
	{
		/* no keyword: the value reaches the option as it stands */
		Job j;
		// Arithmetic is tied to the presence of a keyword. Without one, the number is read up to
		// the "*", which leaves 3 and not 6.
		EXPECT_EQ(j.parse({ "numjobs=3*2" }), 0);
		EXPECT_EQ(j.o().numjobs, 3u);
	}
	{
		/* non-numeric options get a plain substitution */
		Job j;
		// The "-1" after the keyword stays text here, whereas in a numeric option it would be
		// subtracted.
		EXPECT_EQ(j.parse({ "description=/data/f.$ncpus-1/$pagesize" }), 0);
		EXPECT_EQ(std::string(j.o().description),
			  "/data/f." + std::to_string(ncpus) + "-1/" + std::to_string(page));
	}
	{
		/* an environment value is expanded first, then its keyword */
		Job j;
		setenv("ZUB_T_KW", "$ncpus", 1);
		EXPECT_EQ(j.parse({ "iodepth=${ZUB_T_KW}+1" }), 0);
		EXPECT_EQ(j.o().iodepth, ncpus + 1);
	}
	{
		/* a quote keeps the text away from the evaluator; a bad expression fails */
		Job j;
		Capture c;
		EXPECT_NE(j.parse({ "numjobs='$ncpus'*2" }), 0);
		EXPECT_NE(j.parse({ "numjobs=$ncpus**" }), 0);
		EXPECT_NE(c.all().find("zub: failed parsing numjobs=$ncpus**"), std::string::npos);
		// Neither refused text left a partial value behind, so the field is still the zero of the
		// fresh record.
		EXPECT_EQ(j.o().numjobs, 0u);
	}
}

TEST(OptionFrontEnd, UnknownOptionSuggestion)
{
	const struct {
		const char *text, *want;
	} rows[] = {
		{ "iodepht=4", "Bad option <iodepht=4>\nDid you mean iodepth?\n" },
		{ "randrepat", "Bad option <randrepat>\nDid you mean randrepeat?\n" },
		{ "qqqqqqqqqqqq=1", "Bad option <qqqqqqqqqqqq=1>\n" },
	};
	for (const auto &r : rows) {
		Job j;
		Capture c;
		// A valid option follows the bad one, to show that the parser reports the error and still
		// goes on to the rest.
		EXPECT_NE(j.parse({ r.text, "iodepth=2" }), 0);
		std::string out = c.all();
		EXPECT_NE(out.find(r.want), std::string::npos) << out;
		// The wanted text holds one suggestion or none, so the product asks for exactly that many
		// per report, however often the bad option is reported.
		EXPECT_EQ(count(out, "Did you mean"), count(r.want, "Did you mean") * count(out, "Bad option"));
		EXPECT_EQ(j.o().iodepth, 2u); /* the others are still applied */
	}
}

/* A small engine whose option record begins with the word for the job. */
struct fake_eo {
	// Must stay the first member. zub_options_mem_dupe points it at the job that owns the copy,
	// which MemDupeAndFree checks.
	void *pad;
	unsigned int depth;
	char *path;
};

// The offsets count from the start of fake_eo, not of the job record, so these options must be
// applied to td->eo. The entry with a null name ends the list.
struct zub_option fake_eopts[] = {
	{ .name = "fake_depth", .lname = "depth", .type = ZUB_OPT_INT,
	  .off1 = offsetof(struct fake_eo, depth), .help = "d", .category = ZUB_OPT_C_ENGINE },
	{ .name = "fake_path", .lname = "path", .alias = "fake_p", .type = ZUB_OPT_STR_STORE,
	  .off1 = offsetof(struct fake_eo, path), .help = "p", .category = ZUB_OPT_C_ENGINE },
	{ .name = nullptr },
};

struct ioengine_ops fake_engine = [] {
	struct ioengine_ops ops = {};
	ops.name = "fakeeng";
	ops.option_struct_size = sizeof(struct fake_eo);
	ops.options = fake_eopts;
	return ops;
}();

// Leaves the job as if the engine had been loaded: its name, its operations and a zeroed option
// record that points back to the job. The job owns the name and the record, and zub_options_free
// releases both.
void give_fake_engine(Job &j)
{
	// Null in a fresh job, which free accepts, or the default name once the defaults have been
	// filled in.
	free(j.o().ioengine);
	j.o().ioengine = strdup("fakeeng");
	j.td->io_ops = &fake_engine;
	auto *eo = (struct fake_eo *) calloc(1, sizeof(struct fake_eo));
	eo->pad = j.td;
	j.td->eo = eo;
}

TEST(OptionFrontEnd, EngineOptionsInSecondPass)
{
	Job j;
	give_fake_engine(j);
	Capture c;
	// The first two texts name options that the job table lacks, one of them by its alias. They
	// must reach the engine record without being reported as bad on the way.
	j.parse({ "fake_depth=7", "fake_p=/dev/x", "iodepth=3" });
	std::string out = c.all();
	auto *eo = (struct fake_eo *) j.td->eo;
	EXPECT_EQ(out.find("Bad option"), std::string::npos) << out;
	EXPECT_EQ(eo->depth, 7u);
	EXPECT_STREQ(eo->path, "/dev/x");
	EXPECT_EQ(j.o().iodepth, 3u);

	/* an engine option close to a misspelling is never suggested */
	EXPECT_NE(j.parse({ "fake_dept=1" }), 0);
	EXPECT_EQ(c.all().find("Did you mean fake_depth"), std::string::npos);

	/* command-line form: the engine record, recorded in opt_list */
	EXPECT_EQ(zub_cmd_ioengine_option_parse(j.td, "fake_depth", (char *) "9"), 0);
	EXPECT_EQ(eo->depth, 9u);
	auto *last = flist_last_entry(&j.td->opt_list, struct print_option, list);
	EXPECT_STREQ(last->name, "fake_depth");
	EXPECT_STREQ(last->value, "9");

	/* the long-option table carries the engine's options, then drops them */
	zub_options_set_ioengine_opts(l_opts, j.td);
	int i = 0;
	// Finds the first entry tagged as an engine option. fake_path takes two entries because its
	// alias gets its own, so three names come before the null one.
	while (l_opts[i].name && l_opts[i].val != (int) ZUB_GETOPT_IOENGINE)
		i++;
	EXPECT_STREQ(l_opts[i].name, "fake_depth");
	EXPECT_STREQ(l_opts[i + 1].name, "fake_path");
	EXPECT_STREQ(l_opts[i + 2].name, "fake_p");
	EXPECT_EQ(l_opts[i + 3].name, nullptr);
	// A job without an engine: passing it must cut the array back to the job's own options.
	Job plain;
	zub_options_set_ioengine_opts(l_opts, plain.td);
	EXPECT_EQ(l_opts[i].name, nullptr);
	int end = 0;
	// Tests the entry after end, so end stops on the last used index and not on the terminator.
	while (zub_options[end + 1].name)
		end++;
	// The entry just before the cut must be the last option of the table, or its alias if it has
	// one, since aliases come after their option.
	EXPECT_STREQ(l_opts[i - 1].name, zub_options[end].alias ? zub_options[end].alias :
								zub_options[end].name);
}

TEST(OptionFrontEnd, CommandLineOption)
{
	Job j;
	// Given by its alias, but recorded in opt_list under the main name "bs". The single value
	// covers all directions, so the write entry holds it too.
	EXPECT_EQ(zub_cmd_option_parse(j.td, "blocksize", (char *) "8k"), 0);
	EXPECT_EQ(j.o().bs[1], 8192u);
	EXPECT_TRUE(zub_option_is_set(&j.o(), bs));
	auto *p = flist_first_entry(&j.td->opt_list, struct print_option, list);
	EXPECT_STREQ(p->name, "bs");
	EXPECT_STREQ(p->value, "8k");

	Capture c;
	EXPECT_NE(zub_cmd_option_parse(j.td, "nosuch", (char *) "1"), 0);
	EXPECT_NE(zub_cmd_option_parse(j.td, "iodepth", (char *) "0"), 0);
	EXPECT_FALSE(zub_option_is_set(&j.o(), iodepth));
	EXPECT_NE(c.all().find("Bad option <nosuch>"), std::string::npos);
	EXPECT_NE(c.all().find("zub: failed parsing iodepth=0"), std::string::npos);
}

TEST(OptionFrontEnd, KbBaseOfRecords)
{
	Job j;
	EXPECT_EQ(zub_get_kb_base(nullptr), 1024u);
	// A zeroed record does not carry the magic value, so its kb_base is not used and the answer is
	// 1024.
	EXPECT_EQ(zub_get_kb_base(&j.o()), 1024u); /* no magic yet */
	zub_fill_default_options(j.td);
	j.o().kb_base = 1000;
	EXPECT_EQ(zub_get_kb_base(&j.o()), 1000u);
	// Even with the magic value in place, a base of 0 is not passed on and 1024 is returned
	// instead.
	j.o().kb_base = 0;
	EXPECT_EQ(zub_get_kb_base(&j.o()), 1024u);
	struct fake_eo eo = { &j.o(), 0, nullptr };
	EXPECT_EQ(zub_get_kb_base(&eo), 1024u);
}

/* Owned option data is copied with the record and freed once per copy. */
TEST(OptionFrontEnd, MemDupeAndFree)
{
	Job a;
	zub_fill_default_options(a.td);
	ASSERT_EQ(a.parse({ "name=first", "description=/tmp/f1:/tmp/f2", "write_iolog=log" }), 0);
	auto &o = a.o();
	// The fields are filled by hand so that this test does not depend on the callbacks. The
	// pattern holds a zero byte, so a copy made as a string would stop at the first byte; it has
	// to go by the stored length.
	o.verify_pattern = (char *) malloc(3);
	memcpy(o.verify_pattern, "\x00\xff\x01", 3);
	o.verify_pattern_bytes = 3;
	o.buffer_pattern = (char *) malloc(2);
	memcpy(o.buffer_pattern, "ab", 2);
	o.buffer_pattern_bytes = 2;
	o.bssplit[1] = (struct bssplit *) calloc(2, sizeof(struct bssplit));
	o.bssplit[1][1] = { 65536, 50 };
	o.bssplit_nr[1] = 2;
	o.zone_split[0] = (struct zone_split *) calloc(1, sizeof(struct zone_split));
	o.zone_split[0][0].size = 77;
	o.zone_split_nr[0] = 1;
	o.ignore_error[2] = (int *) calloc(4, sizeof(int));
	o.ignore_error[2][0] = 84;
	o.ignore_error_nr[2] = 1;
	o.bw_log_file = strdup("bw");
	o.mmapfile = strdup("/dev/shm/x");
	o.ioengine_so_path = strdup("/lib/x.so");
	give_fake_engine(a);
	((struct fake_eo *) a.td->eo)->path = strdup("/dev/e");

	Job b;
	// The fresh record owns nothing yet, so a plain free is enough. Its replacement is overwritten
	// in full by the memcpy.
	free(b.td);
	b.td = (struct thread_data *) malloc(sizeof(*b.td));
	memcpy(b.td, a.td, sizeof(*b.td));
	// The copied list head still links to the list of the first job. Without this reset both jobs
	// would work on the same list.
	INIT_FLIST_HEAD(&b.td->opt_list);
	// Up to this call both records point to the same heap blocks, and freeing either one would
	// leave the other dangling. Nothing may be released between the memcpy and this line.
	zub_options_mem_dupe(b.td);

	auto &c = b.o();
	const std::pair<char *, char *> strs[] = {
		{ o.name, c.name },
		{ o.description, c.description },
		{ o.ioengine, c.ioengine },
		{ o.write_iolog_file, c.write_iolog_file },
		{ o.bw_log_file, c.bw_log_file },
		{ o.mmapfile, c.mmapfile },
		{ o.ioengine_so_path, c.ioengine_so_path },
		{ o.filename_format, c.filename_format },
	};
	for (auto &[x, y] : strs) {
		// The addresses must differ while the text is equal, which tells a real copy from a shared
		// pointer.
		EXPECT_NE(x, y);
		EXPECT_STREQ(x, y);
	}
	EXPECT_NE(c.verify_pattern, o.verify_pattern);
	EXPECT_EQ(memcmp(c.verify_pattern, "\x00\xff\x01", 3), 0);
	EXPECT_EQ(memcmp(c.buffer_pattern, "ab", 2), 0);
	EXPECT_NE(c.bssplit[1], o.bssplit[1]);
	EXPECT_EQ(c.bssplit[1][1].bs, 65536u);
	EXPECT_EQ(c.zone_split[0][0].size, 77u);
	EXPECT_EQ(c.ignore_error[2][0], 84);
	// Directions that were never set stay null in the copy, and no empty block is allocated for
	// them.
	EXPECT_EQ(c.bssplit[0], nullptr);

	auto *ea = (struct fake_eo *) a.td->eo, *eb = (struct fake_eo *) b.td->eo;
	ASSERT_NE(ea, eb);
	EXPECT_EQ(eb->pad, b.td);
	EXPECT_NE(ea->path, eb->path);
	EXPECT_STREQ(eb->path, "/dev/e");

	/* freeing one copy leaves the other intact; a second free is harmless */
	zub_options_free(a.td);
	// Works because the first call sets the pointers to null and the counts to zero. The
	// destructor of the job relies on this too, as it frees the options once more.
	zub_options_free(a.td);
	EXPECT_EQ(a.o().name, nullptr);
	EXPECT_EQ(a.o().bssplit_nr[1], 0u);
	EXPECT_EQ(a.td->eo, nullptr);
	EXPECT_STREQ(c.name, "first");
	EXPECT_EQ(c.bssplit[1][1].perc, 50u);
}

/* What the callbacks allocate is copied and freed the same way. */
TEST(OptionFrontEnd, CallbackDataRoundTrip)
{
	Job a;
	zub_fill_default_options(a.td);
	// The split gives read two entries (4k at 50 and 64k with the rest) and write one entry of 8k,
	// which trim follows. In ignore_error the second group belongs to write and has two members.
	ASSERT_EQ(a.parse({ "verify_pattern=0xdeadbeef", "buffer_pattern=\"ab\"",
			    "bssplit=4k/50:64k,8k", "ignore_error=EIO,EAGAIN:5",
			    "write_bw_log=bwpre", "numa_cpu_nodes=0", "mem=mmap:/dev/shm/zub_t" }),
		  0);
	auto &o = a.o();
	ASSERT_EQ(o.verify_pattern_bytes, 4u);
	ASSERT_EQ(o.bssplit_nr[0], 2u);
	ASSERT_EQ(o.ignore_error_nr[1], 2u);

	Job b;
	memcpy(b.td, a.td, sizeof(*b.td));
	INIT_FLIST_HEAD(&b.td->opt_list);
	zub_options_mem_dupe(b.td);
	// The source is released before the copy is read, so a pointer still shared between them would
	// show up as a use after free.
	zub_options_free(a.td);

	auto &c = b.o();
	EXPECT_EQ(memcmp(c.verify_pattern, "\xde\xad\xbe\xef", 4), 0);
	EXPECT_EQ(std::string(c.buffer_pattern, c.buffer_pattern_bytes), "ab");
	EXPECT_EQ(c.bssplit[0][1].bs, 65536u);
	EXPECT_EQ(c.bssplit[1][0].bs, 8192u);
	EXPECT_EQ(c.ignore_error[1][0], EAGAIN);
	EXPECT_EQ(c.ignore_error[1][1], 5);
	EXPECT_STREQ(c.bw_log_file, "bwpre");
	EXPECT_STREQ(c.numa_cpunodes, "0");
	EXPECT_STREQ(c.mmapfile, "/dev/shm/zub_t");

	/* the copy can be parsed into again: callbacks replace what it owns */
	EXPECT_EQ(b.parse({ "bssplit=16k", "verify_pattern=0x01" }), 0);
	// The reference c still names the record of b. A single list applies to all directions, so
	// trim holds 16384 and not the 8k it had before.
	EXPECT_EQ(c.bssplit[2][0].bs, 16384u);
}

TEST(OptionTable, ProfileChanges)
{
	// After this loop n is the first free slot, where the next added option lands. It also marks
	// where the cleanup at the end begins.
	int n = 0;
	while (zub_options[n].name)
		n++;
	/* a profile record that happens to share a field offset with the job's */
	static struct thread_options prof_rec;
	struct zub_option po = {};
	po.name = "prof_knob";
	po.lname = "knob";
	po.type = ZUB_OPT_INT;
	// The same offset as the job's iodepth, on purpose. A value written to the wrong record would
	// change the job's iodepth, and a bit chosen by offset alone would mark that field as set.
	po.off1 = offsetof(struct thread_options, iodepth);
	po.help = "h";
	po.prof_name = "myprof";
	po.prof_opts = &prof_rec;
	po.category = ZUB_OPT_C_PROFILE;
	ASSERT_EQ(add_option(&po), 0);
	EXPECT_STREQ(zub_options[n].name, "prof_knob");
	EXPECT_EQ(zub_options[n + 1].name, nullptr);

	Job j;
	EXPECT_EQ(j.parse({ "prof_knob=5" }), 0);
	EXPECT_EQ(prof_rec.iodepth, 5u);
	EXPECT_EQ(j.o().iodepth, 0u);
	EXPECT_FALSE(zub_option_is_set(&j.o(), iodepth));

	/* the built-in profiles hold the first choices */
	const struct zub_option *p = &zub_options[index_of("profile")];
	EXPECT_STREQ(p->posval[0].ival, "tiobench");
	EXPECT_STREQ(p->posval[1].ival, "act");
	add_opt_posval("profile", "myprof", "my profile");
	add_opt_posval("profile", "other", "other profile");
	// Removing a choice leaves a gap: slot 2 becomes empty and "other" stays in slot 3. Code that
	// walks the choices cannot take the first empty slot as the end.
	del_opt_posval("profile", "myprof");
	EXPECT_EQ(p->posval[2].ival, nullptr);
	EXPECT_STREQ(p->posval[3].ival, "other");
	del_opt_posval("profile", "other");

	// The entry is disabled but keeps its place, so the indexes of the options after it do not
	// move.
	invalidate_profile_options("myprof");
	EXPECT_EQ(zub_options[n].type, ZUB_OPT_INVALID);
	EXPECT_EQ(zub_options[n].prof_name, nullptr);

	/* the table holds at most 511 options */
	int added = n + 1;
	// The count begins at n + 1 because prof_knob already fills one slot. Adding then goes on
	// until it is refused, with the last entry left free as the terminator.
	Capture c;
	while (!add_option(&po))
		added++;
	EXPECT_EQ(added, ZUB_MAX_OPTS - 1);
	EXPECT_NE(c.all().find("zub: ZUB_MAX_OPTS is too small"), std::string::npos);
	// Clears every slot filled by this test, so the table ends where it did before.
	for (int i = n; i < ZUB_MAX_OPTS; i++)
		zub_options[i] = zub_option{};
}

} // namespace
