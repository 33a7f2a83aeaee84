/*
 * Drives the option parser through a fixture table whose entries name offsets in a plain record,
 * then checks the record, the return code and the captured log text. Most tests share one flow:
 * the fixture clears the record and installs the unit hook, text goes through parse_option or
 * parse_cmd_option, and options_free releases the strings the record owns. The option table is
 * static and is completed once by options_init before the first test, so the limits checked later
 * depend on that call. Callback results land in file-level variables instead of the record. Other
 * tests build small local tables to check sorting, help output and table warnings on their own.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "parse.h"
#include "test_util.h"
#include "log.h"
#include "exp/expression-parser.h"

namespace {

/* The record a fixture table fills; offset 0 is never an option field. */
struct rec {
	// Keeps the option fields away from offset 0, because options_init takes a zero off1 as no
	// destination given.
	void *pad;
	// Not filled by an option: rec_kb_base reads it to decide what a k suffix is worth for this
	// record.
	uint32_t kb_base;
	uint32_t choice;
	uint64_t big;
	uint32_t multi;
	// A single value lands in both size and size_hi, while 1k-4k splits into 1024 here and 4096 in
	// size_hi.
	uint64_t size;
	uint64_t size_hi;
	uint64_t zone;
	uint64_t usec;
	uint64_t secs;
	char *name;
	char *shortname;
	char *engine;
	char *alias_name;	/* a second descriptor stores here too */
	char *borrowed;		/* no_free */
	// Three slots each, and likewise for depth and bs below. A value list shorter than three is
	// extended by repeating its last entry.
	uint64_t rmin[3], rmax[3];
	uint32_t depth[3];
	uint64_t bs[3];
	uint32_t flag;
	uint32_t buffered;
	uint32_t set;
	// Four slots, matching the maxlen of 4 on the list option; a fifth value must be refused or it
	// would run past the array.
	zub_fp64_t list[4];
	uint32_t prec;
	// Unsigned storage for a signed option: -5 is kept as its 32-bit pattern and must be cast to
	// int32_t before comparing.
	uint32_t nice;
	uint64_t pow;
	uint32_t checked;
};

// Narrows offsetof to the unsigned int that the table's offset members are given. It works only
// for fields of rec; the profile option spells out its own offset.
#define OFF(f)	((unsigned int) offsetof(rec, f))

// The callbacks below write these three variables and nothing resets them between cases, so a
// check on one is meaningful only when the same case ran the callback.
std::string str_cb_seen;
std::string choice_path_seen;
unsigned long long num_cb_seen;

// Receives the whole value, including what follows the colon: choice=randread:8 stores 5 in the
// record and passes "randread:8" here. A null argument is recorded as "(null)" since a std::string
// can't be assigned from null.
int choice_cb(void *, const char *s)
{
	str_cb_seen = s ? s : "(null)";
	return 0;
}

// Attached to one posval entry instead of the whole option. It gets only the text after the colon
// and needs a non-null string.
int external_cb(void *, const char *s)
{
	choice_path_seen = s;
	return 0;
}

// Takes the parsed number by pointer. The cbnum option has no offset, so this is the only place
// its value can be observed: 8k arrives as 8192.
int num_cb(void *, unsigned long long *v)
{
	num_cb_seen = *v;
	return 0;
}

// A nonzero return rejects the value. It reads the record, not the text, so it can only work if
// the parser stores the number before calling it: the field is 0 beforehand, and checked=7 is
// still refused.
int checked_verify(const struct zub_option *, void *data)
{
	return ((rec *) data)->checked == 7;
}

// Hook that gives the parser the unit base for a record. Null data is allowed and falls back to
// 1024.
unsigned int rec_kb_base(void *data)
{
	return data ? ((rec *) data)->kb_base : 1024;
}

// Separate storage for the profile option. Its prof_opts points here, so the offset of dir is
// applied to prof_data and not to the rec passed to the parser.
struct profile_rec {
	void *pad;
	char *dir;
} prof_data;

// Not const, because options_init fills in limits and links. Order matters: other tests address
// entries by index (0 choice, 14 depth, 15 bs, 19 list, 21 pow), so insert new entries after those
// or update the indexes. The entry with a null name ends the table. alias_a and alias_b share one
// offset on purpose, so code that walks the table to copy or free strings meets the same pointer
// twice.
struct zub_option opts[] = {
	{ .name = "choice", .lname = "Choice", .type = ZUB_OPT_STR, .off1 = OFF(choice),
	  .cb = choice_cb, .help = "Pick one",
	  .posval = { { .ival = "read", .oval = 1, .help = "Sequential reads" },
		      { .ival = "randread", .oval = 5, .help = "Random reads" },
		      { .ival = "rw", .oval = 3 } },
	  .category = ZUB_OPT_C_IO },
	{ .name = "big", .lname = "Big", .type = ZUB_OPT_STR_ULL, .off1 = OFF(big),
	  .posval = { { .ival = "small", .oval = 1 }, { .ival = "large", .oval = 1ULL << 40 } },
	  .category = ZUB_OPT_C_IO },
	{ .name = "multi", .lname = "Multi", .type = ZUB_OPT_STR_MULTI, .off1 = OFF(multi),
	  .posval = { { .ival = "a", .oval = 1, .orval = 1 },
		      { .ival = "b", .oval = 2, .orval = 1 },
		      { .ival = "c", .oval = 4, .orval = 1 } },
	  .category = ZUB_OPT_C_IO },
	{ .name = "size", .lname = "Size", .type = ZUB_OPT_STR_VAL, .off1 = OFF(size),
	  .off2 = OFF(size_hi), .category = ZUB_OPT_C_IO },
	{ .name = "zone", .lname = "Zone", .type = ZUB_OPT_STR_VAL_ZONE, .off1 = OFF(zone),
	  .category = ZUB_OPT_C_IO },
	{ .name = "usec", .lname = "Usec", .type = ZUB_OPT_STR_VAL_TIME, .off1 = OFF(usec),
	  .category = ZUB_OPT_C_IO },
	{ .name = "secs", .lname = "Secs", .type = ZUB_OPT_STR_VAL_TIME, .off1 = OFF(secs),
	  .category = ZUB_OPT_C_IO, .is_seconds = 1 },
	{ .name = "name", .lname = "Name", .alias = "jobname", .type = ZUB_OPT_STR_STORE,
	  .off1 = OFF(name), .help = "Job name", .category = ZUB_OPT_C_GENERAL },
	{ .name = "shortname", .lname = "Short", .type = ZUB_OPT_STR_STORE,
	  .off1 = OFF(shortname), .maxlen = 4, .category = ZUB_OPT_C_GENERAL },
	{ .name = "engine", .lname = "Engine", .type = ZUB_OPT_STR_STORE, .off1 = OFF(engine),
	  .posval = { { .ival = "sync", .oval = 0 },
		      { .ival = "external", .oval = 0, .cb = external_cb } },
	  .category = ZUB_OPT_C_GENERAL },
	{ .name = "alias_a", .lname = "A", .type = ZUB_OPT_STR_STORE, .off1 = OFF(alias_name),
	  .category = ZUB_OPT_C_GENERAL },
	{ .name = "alias_b", .lname = "B", .type = ZUB_OPT_STR_STORE, .off1 = OFF(alias_name),
	  .category = ZUB_OPT_C_GENERAL },
	{ .name = "borrowed", .lname = "Borrowed", .type = ZUB_OPT_STR_STORE,
	  .off1 = OFF(borrowed), .category = ZUB_OPT_C_GENERAL, .no_free = 1 },
	{ .name = "range", .lname = "Range", .type = ZUB_OPT_RANGE, .off1 = OFF(rmin[0]),
	  .off2 = OFF(rmax[0]), .off3 = OFF(rmin[1]), .off4 = OFF(rmax[1]), .off5 = OFF(rmin[2]),
	  .off6 = OFF(rmax[2]), .minval = 1, .category = ZUB_OPT_C_IO },
	{ .name = "depth", .lname = "Depth", .type = ZUB_OPT_INT, .off1 = OFF(depth[0]),
	  .off2 = OFF(depth[1]), .off3 = OFF(depth[2]), .minval = 1, .def = "2",
	  .category = ZUB_OPT_C_IO },
	{ .name = "bs", .lname = "Block size", .alias = "blocksize", .type = ZUB_OPT_ULL,
	  .off1 = OFF(bs[0]), .off2 = OFF(bs[1]), .off3 = OFF(bs[2]), .minval = 1,
	  .help = "Block size", .def = "4096", .category = ZUB_OPT_C_IO },
	{ .name = "flag", .lname = "Flag", .type = ZUB_OPT_BOOL, .off1 = OFF(flag),
	  .category = ZUB_OPT_C_IO },
	{ .name = "buffered", .lname = "Buffered", .type = ZUB_OPT_BOOL, .off1 = OFF(buffered),
	  .neg = 1, .inverse = "flag", .category = ZUB_OPT_C_IO },
	{ .name = "set", .lname = "Set", .type = ZUB_OPT_STR_SET, .off1 = OFF(set),
	  .category = ZUB_OPT_C_IO },
	{ .name = "list", .lname = "List", .type = ZUB_OPT_FLOAT_LIST, .off1 = OFF(list),
	  .off2 = OFF(prec), .maxfp = 100.0, .maxlen = 4, .category = ZUB_OPT_C_STAT },
	{ .name = "nice", .lname = "Nice", .type = ZUB_OPT_INT, .off1 = OFF(nice), .maxval = 19,
	  .minval = -20, .category = ZUB_OPT_C_GENERAL },
	{ .name = "pow", .lname = "Pow", .type = ZUB_OPT_ULL, .off1 = OFF(pow),
	  .category = ZUB_OPT_C_IO, .pow2 = 1 },
	{ .name = "checked", .lname = "Checked", .type = ZUB_OPT_INT, .off1 = OFF(checked),
	  .help = "Anything but 7", .verify = checked_verify, .category = ZUB_OPT_C_IO },
	{ .name = "cbnum", .lname = "Cb", .type = ZUB_OPT_STR_VAL, .cb = num_cb,
	  .category = ZUB_OPT_C_IO },
	{ .name = "old", .type = ZUB_OPT_DEPRECATED },
	{ .name = "soft", .type = ZUB_OPT_SOFT_DEPRECATED },
	{ .name = "unsup", .type = ZUB_OPT_UNSUPPORTED, .help = "not on this platform" },
	{ .name = "pdir", .lname = "Profile dir", .type = ZUB_OPT_STR_STORE,
	  .off1 = (unsigned int) offsetof(profile_rec, dir), .prof_name = "prof",
	  .prof_opts = &prof_data, .category = ZUB_OPT_C_PROFILE },
	{ .name = nullptr },
};


// Gives each test a fresh record while the option table stays shared. Tests may change r and
// parse_hooks freely, since both are put back around each test.
class Parse : public ::testing::Test {
protected:
	// Runs once for the suite because the table is static. Without it, entries that declare no
	// maxval would lack the limits the tests expect, such as 4294967295 for depth. The Capture
	// keeps anything options_init prints out of the test output.
	static void SetUpTestSuite()
	{
		Capture c;
		options_init(opts);
	}
	// Also called by hand for each row of the value table. It overwrites the record without
	// freeing, so strings stored earlier must be released first or they leak.
	void SetUp() override
	{
		parse_hooks.kb_base = rec_kb_base;
		parse_hooks.profile = nullptr;
		memset(&r, 0, sizeof(r));
		r.kb_base = 1024;
		// 77 marks slots the parser didn't touch. With zero, a skipped slot could not be told from
		// one that was written as 0: depth=4,,8 must give 4, 77, 8.
		for (int d = 0; d < 3; d++) {
			r.depth[d] = 77;
			r.bs[d] = 77;
		}
	}
	// Runs even when a test has already freed the record, which is harmless because options_free
	// leaves null pointers behind.
	void TearDown() override
	{
		options_free(opts, &r);
		parse_hooks = {};
	}
	// Hands the parser a writable copy together with the untouched text. The copy dies on return,
	// so a string option that merely pointed into it would be stale when the caller checks the
	// record.
	int apply(const char *text)
	{
		std::string buf(text);
		const struct zub_option *found;

		return parse_option(buf.data(), text, opts, &found, &r, nullptr);
	}
	rec r;
};

// Percentages are stored counting down from this value, so 10% becomes ALL - 10 and can't be
// mistaken for a small byte count.
const unsigned long long ALL = ~0ULL;

// One row of the value table. A null ok skips the record check; a null msg is strict and demands
// an empty log, so a row that succeeds with a warning must name that warning.
struct Case {
	const char *text;
	int ret;
	std::function<bool(const rec &)> ok;
	const char *msg;	/* substring of the log, or null */
};

// Feeds each row through apply on a reset record and compares return code, record and log. A
// failing row may still check the record: shortname=abcd returns 1 yet the full string is stored,
// since its maxlen of 4 leaves room for 3 characters.
TEST_F(Parse, ValuesOfEveryKind)
{
	// With base 1024 the plain suffix is binary and the KiB form decimal: 4k is 4096, 4KiB is
	// 4000. Overflow must be caught before scaling wraps: 16777216p is 2^24 * 2^50 = 2^74. Limits
	// must be tested on the wide value: 4294967297 cut to 32 bits would be 1, a valid flag. A zone
	// count is stored as 2^63 plus the count, which must fit in 32 bits, so 4294967295z passes and
	// 4294967296z fails.
	const Case cases[] = {
		/* choices: exact token, prefixes do not capture, ':' ends the token */
		{ "choice=randread", 0, [](const rec &x) { return x.choice == 5; }, nullptr },
		{ "choice=read", 0, [](const rec &x) { return x.choice == 1; }, nullptr },
		{ "choice=randread:8", 0,
		  [](const rec &x) { return x.choice == 5 && str_cb_seen == "randread:8"; }, nullptr },
		{ "choice=rand", 1, nullptr, "valid values: read       Sequential reads" },
		{ "choice", 1, nullptr, "valid values" },
		{ "big=large", 0, [](const rec &x) { return x.big == 1ULL << 40; }, nullptr },
		{ "multi=a,c", 0, [](const rec &x) { return x.multi == 5; }, nullptr },
		{ "multi=a,d", 1, nullptr, "valid values" },
		/* sizes */
		{ "size=4k", 0, [](const rec &x) { return x.size == 4096 && x.size_hi == 4096; }, nullptr },
		{ "size=4KiB", 0, [](const rec &x) { return x.size == 4000; }, nullptr },
		{ "size=3mb", 0, [](const rec &x) { return x.size == 3ULL << 20; }, nullptr },
		{ "size=2g", 0, [](const rec &x) { return x.size == 2ULL << 30; }, nullptr },
		{ "size=1p", 0, [](const rec &x) { return x.size == 1ULL << 50; }, nullptr },
		{ "size=1k-4k", 0, [](const rec &x) { return x.size == 1024 && x.size_hi == 4096; }, nullptr },
		{ "size=10%", 0, [](const rec &x) { return x.size == ALL - 10; }, nullptr },
		{ "size=0x10", 0, [](const rec &x) { return x.size == 16; }, nullptr },
		{ "size=10 0x", 0, [](const rec &x) { return x.size == 16; }, nullptr },
		{ "size=1.5g", 1, nullptr, "is not an integer" },
		{ "size=99999999999999999999", 1, nullptr, "out of range" },
		{ "size=16777216p", 1, nullptr, "out of range" },
		{ "size=150%", 1, nullptr, "percentage" },
		{ "size=-4k", 1, nullptr, "size: min value out of range: -4096 (0 min)" },
		{ "size=4z", 1, nullptr, "size: 'z' suffix isn't applicable" },
		{ "size=", 1, nullptr, "zub: failed parsing size=" },
		{ "size", 1, nullptr, "Option size requires an argument" },
		{ "size=\xff\xfe", 1, nullptr, "zub: failed parsing" },
		{ "cbnum=8k", 0, [](const rec &) { return num_cb_seen == 8192; }, nullptr },
		/* zone counts */
		{ "zone=4z", 0, [](const rec &x) { return x.zone == (1ULL << 63) + 4; }, nullptr },
		{ "zone=4294967295z", 0,
		  [](const rec &x) { return x.zone == (1ULL << 63) + 4294967295ULL; }, nullptr },
		{ "zone=4294967296z", 1, nullptr, "zone: unexpected zone value '4294967296z'" },
		{ "zone=z", 1, nullptr, "unexpected zone value" },
		{ "zone=4xz", 1, nullptr, "unexpected zone value" },
		{ "zone=25%", 0, [](const rec &x) { return x.zone == ALL - 25; }, nullptr },
		/* times, in microseconds */
		{ "usec=2m", 0, [](const rec &x) { return x.usec == 120000000ULL; }, nullptr },
		{ "usec=5", 0, [](const rec &x) { return x.usec == 5; }, nullptr },
		{ "secs=5", 0, [](const rec &x) { return x.secs == 5000000ULL; }, nullptr },
		{ "secs=10ms", 0, [](const rec &x) { return x.secs == 10000; }, nullptr },
		{ "secs=3usec", 0, [](const rec &x) { return x.secs == 3; }, nullptr },
		{ "secs=1s", 0, [](const rec &x) { return x.secs == 1000000ULL; }, nullptr },
		{ "secs=2h", 0, [](const rec &x) { return x.secs == 7200000000ULL; }, nullptr },
		{ "secs=1d", 0, [](const rec &x) { return x.secs == 86400000000ULL; }, nullptr },
		{ "secs=200000000d", 1, nullptr, "out of range" },
		{ "secs=10z", 1, nullptr, "secs: 'z' suffix isn't applicable" },
		/* owned strings */
		{ "name=hello world", 0, [](const rec &x) { return !strcmp(x.name, "hello world"); }, nullptr },
		{ "jobname=viaalias", 0, [](const rec &x) { return !strcmp(x.name, "viaalias"); }, nullptr },
		{ "name  =trimmed", 0, [](const rec &x) { return !strcmp(x.name, "trimmed"); }, nullptr },
		{ "name=\xff\x01", 0, [](const rec &x) { return !strcmp(x.name, "\xff\x01"); }, nullptr },
		{ "name=", 1, nullptr, "zub: failed parsing name=" },
		{ "shortname=abc", 0, [](const rec &x) { return !strcmp(x.shortname, "abc"); }, nullptr },
		{ "shortname=abcd", 1, [](const rec &x) { return !strcmp(x.shortname, "abcd"); },
		  "value exceeds max length of 3" },
		{ "engine=external:/lib/x.so", 0,
		  [](const rec &x) {
			  // The stored name stops at the colon and the rest goes to the callback, so a later
			  // comparison with "external" still matches.
			  return !strcmp(x.engine, "external") && choice_path_seen == "/lib/x.so";
		  }, nullptr },
		{ "engine=custom", 0, [](const rec &x) { return !strcmp(x.engine, "custom"); }, nullptr },
		/* ranges */
		{ "range=1k-4k", 0,
		  [](const rec &x) {
			  // One pair fills all three slots; checking the first and the last shows it was
			  // spread.
			  return x.rmin[0] == 1024 && x.rmax[0] == 4096 && x.rmin[2] == 1024 &&
				 x.rmax[2] == 4096;
		  }, nullptr },
		{ "range=4k-1k,8k:16k", 0,
		  [](const rec &x) {
			  // A reversed pair is swapped, so 4k-1k gives 1024 and 4096. The second pair also
			  // fills the third slot, and a colon separates its ends as well as a dash does.
			  return x.rmin[0] == 1024 && x.rmax[0] == 4096 && x.rmin[1] == 8192 &&
				 x.rmax[1] == 16384 && x.rmin[2] == 8192 && x.rmax[2] == 16384;
		  }, nullptr },
		{ "range=4k", 1, nullptr, "zub: failed parsing range=4k" },
		{ "range=0-4k", 1, nullptr, "range: min value out of range: 0 (1 min)" },
		{ "range=1k-4k,junk", 1, nullptr, "zub: failed parsing range=1k-4k,junk" },
		/* per-direction integers */
		{ "depth=4", 0,
		  [](const rec &x) { return x.depth[0] == 4 && x.depth[1] == 4 && x.depth[2] == 4; }, nullptr },
		{ "depth=4,8", 0,
		  [](const rec &x) { return x.depth[0] == 4 && x.depth[1] == 8 && x.depth[2] == 8; }, nullptr },
		{ "depth=4,,8", 0,
		  [](const rec &x) { return x.depth[0] == 4 && x.depth[1] == 77 && x.depth[2] == 8; }, nullptr },
		{ "depth=4,", 0,
		  [](const rec &x) { return x.depth[0] == 4 && x.depth[1] == 77 && x.depth[2] == 77; }, nullptr },
		{ "depth=,8", 0,
		  [](const rec &x) { return x.depth[0] == 77 && x.depth[1] == 8 && x.depth[2] == 8; }, nullptr },
		{ "depth=4:8", 0, [](const rec &x) { return x.depth[0] == 4 && x.depth[1] == 8; }, nullptr },
		{ "depth=4,abc", 1, nullptr, "zub: failed parsing depth=4,abc" },
		{ "depth=0", 1, nullptr, "depth: min value out of range: 0 (1 min)" },
		{ "depth=-1", 1, nullptr, "depth: min value out of range: -1 (1 min)" },
		{ "depth=4294967295", 0, [](const rec &x) { return x.depth[0] == 4294967295U; }, nullptr },
		{ "depth=4294967296", 1, nullptr,
		  "depth: max value out of range: 4294967296 (4294967295 max)" },
		{ "depth=8589934591", 1, nullptr, "max value out of range" },
		{ "nice=-5", 0, [](const rec &x) { return (int32_t) x.nice == -5; }, nullptr },
		{ "nice=19", 0, [](const rec &x) { return x.nice == 19; }, nullptr },
		{ "nice=3000000000", 1, nullptr, "nice: max value out of range: 3000000000 (19 max)" },
		{ "nice=20", 1, nullptr, "nice: max value out of range: 20 (19 max)" },
		{ "nice=-21", 1, nullptr, "nice: min value out of range: -21 (-20 min)" },
		{ "bs=4k,8k", 0,
		  [](const rec &x) { return x.bs[0] == 4096 && x.bs[1] == 8192 && x.bs[2] == 8192; }, nullptr },
		{ "blocksize=4k,,8k", 0,
		  [](const rec &x) { return x.bs[0] == 4096 && x.bs[1] == 77 && x.bs[2] == 8192; }, nullptr },
		{ "bs=1k,2k,3k", 0,
		  [](const rec &x) { return x.bs[0] == 1024 && x.bs[1] == 2048 && x.bs[2] == 3072; }, nullptr },
		{ "pow=8k", 0, [](const rec &x) { return x.pow == 8192; }, nullptr },
		{ "pow=3", 1, nullptr, "pow: must be a power-of-2" },
		{ "pow=0", 1, nullptr, "pow: must be a power-of-2" },
		/* flags */
		{ "flag=1", 0, [](const rec &x) { return x.flag == 1; }, nullptr },
		{ "flag=0x1", 0, [](const rec &x) { return x.flag == 1; }, nullptr },
		{ "flag=2", 1, nullptr, "max value out of range: 2 (1 max)" },
		{ "flag=3000000000", 1, nullptr, "max value out of range: 3000000000 (1 max)" },
		{ "flag=4294967297", 1, nullptr, "max value out of range" },
		{ "flag=yes", 1, nullptr, "flag: not a number" },
		{ "flag=1abc", 1, nullptr, "flag: not a number" },
		{ "flag=", 1, nullptr, "zub: failed parsing flag=" },
		{ "flag", 1, nullptr, "Option flag requires an argument" },
		{ "buffered=1", 0, [](const rec &x) { return x.buffered == 0; }, nullptr },
		{ "buffered=0", 0, [](const rec &x) { return x.buffered == 1; }, nullptr },
		{ "set", 0, [](const rec &x) { return x.set == 1; }, nullptr },
		{ "set=0", 0, [](const rec &x) { return x.set == 0; }, nullptr },
		/* floating lists */
		{ "list=1.5:99.25:3", 0,
		  [](const rec &x) {
			  // The unused fourth slot stays 0.0. prec ends at 2, matching the two decimals of
			  // 99.25, the longest fraction in the list.
			  return x.list[0].f == 1.5 && x.list[1].f == 99.25 && x.list[2].f == 3.0 &&
				 x.list[3].f == 0.0 && x.prec == 2;
		  }, nullptr },
		{ "list=1:2:3:4:5", 1, nullptr, "the list exceeding max length 4" },
		{ "list=abc", 1, nullptr, "not a floating point value: abc" },
		{ "list=nan", 1, nullptr, "not a floating point value: nan" },
		{ "list=150", 1, nullptr, "value out of range: 150.000000 (range max: 100.000000)" },
		/* kinds without a store */
		{ "old=1", 1, nullptr, "Option old is deprecated" },
		{ "soft=1", 0, nullptr, "Option soft is deprecated" },
		{ "checked=3", 0, [](const rec &x) { return x.checked == 3; }, nullptr },
		{ "checked=7", 1, nullptr, "Correct format for offending option" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		SetUp();
		std::string log;
		int ret;
		{
			// The capture lasts only for this block; the log is copied out so the checks below run
			// after it has ended.
			Capture cap;
			ret = apply(c.text);
			log = cap.all();
		}
		EXPECT_EQ(ret, c.ret) << log;
		if (c.ok) {
			EXPECT_TRUE(c.ok(r));
		}
		if (c.msg) {
			EXPECT_NE(log.find(c.msg), std::string::npos) << log;
		} else {
			EXPECT_EQ(log, "");
		}
		// Must come before the next round's SetUp, which would zero the string pointers and leak
		// them.
		options_free(opts, &r);
	}
}

// Checks that the record's base swaps the meaning of the suffixes, and that bad numbers are
// refused. Note the opposite conventions: str_to_decimal and check_str_time return 0 on success,
// str_to_float returns 1 on success and 0 on failure.
TEST_F(Parse, UnitBaseChangesSuffixes)
{
	long long v;

	// Switching to 1000 reverses the default reading: 4k is now 4000 and 4kib is 4096.
	r.kb_base = 1000;
	ASSERT_EQ(str_to_decimal("4k", &v, 1, &r, 0, 0), 0);
	EXPECT_EQ(v, 4000);
	ASSERT_EQ(str_to_decimal("4kib", &v, 1, &r, 0, 0), 0);
	EXPECT_EQ(v, 4096);
	ASSERT_EQ(str_to_decimal("1MiB", &v, 1, &r, 0, 0), 0);
	EXPECT_EQ(v, 1048576);
	/* without a record hook every record counts in 1024 */
	parse_hooks.kb_base = nullptr;
	ASSERT_EQ(str_to_decimal("4k", &v, 1, &r, 0, 0), 0);
	EXPECT_EQ(v, 4096);
	// A bare number is taken as seconds here and returned in microseconds: 90 * 1000000 =
	// 90000000.
	ASSERT_EQ(check_str_time("90", &v, 1), 0);
	EXPECT_EQ(v, 90000000);
	// Neither an empty string nor a lone suffix counts as a number; digits are required.
	EXPECT_NE(str_to_decimal("", &v, 1, &r, 0, 0), 0);
	EXPECT_NE(str_to_decimal("k", &v, 1, &r, 0, 0), 0);

	double d = 0;
	EXPECT_EQ(str_to_float("5.9", &d, 0), 1);
	EXPECT_EQ(d, 5.9);
	EXPECT_EQ(str_to_float("inf", &d, 0), 0);
	EXPECT_EQ(str_to_float("x", &d, 0), 0);
}

TEST_F(Parse, ParenthesisedValuesUseTheEvaluator)
{
	long long iv;
	double dv;

	// Probes the evaluator with a trivial sum and skips the test if that fails, since the cases
	// below depend on it.
	if (evaluate_arithmetic_expression("(1+1)", &iv, &dv, 1.0, 0))
		GTEST_SKIP() << "arithmetic evaluator not available";
	ASSERT_EQ(apply("size=(1+1)"), 0);
	EXPECT_EQ(r.size, 2u);
	/* separators inside parentheses belong to the expression */
	ASSERT_EQ(apply("size=(8k-4k)"), 0);
	// 8192 - 4096 = 4096 in both fields. Had the dash been read as a range separator, the two
	// would differ or the parse would fail.
	EXPECT_EQ(r.size, 4096u);
	EXPECT_EQ(r.size_hi, 4096u);
	ASSERT_EQ(apply("bs=(1+1),(2*2)"), 0);
	EXPECT_EQ(r.bs[0], 2u);
	// The second expression, 2*2, also fills the third slot, as with plain numbers.
	EXPECT_EQ(r.bs[2], 4u);
	double d;
	EXPECT_EQ(str_to_float("(1+0.5)", &d, 0), 1);
	EXPECT_EQ(d, 1.5);
}

TEST_F(Parse, LookupLeavesTextAndReportsUnsupported)
{
	char text[] = "nosuch = 5";
	// Starts non-null so the later check proves that a failed lookup clears it.
	const struct zub_option *found = opts;
	Capture cap;

	// The same buffer serves as working copy and original, so the text check shows that the spaces
	// and '=' are intact after a failed lookup. An unknown name is not logged here; reporting it
	// is left to the caller.
	EXPECT_EQ(parse_option(text, text, opts, &found, &r, nullptr), 1);
	EXPECT_EQ(found, nullptr);
	EXPECT_STREQ(text, "nosuch = 5");
	EXPECT_EQ(cap.all(), "");

	char un[] = "unsup=1";
	// The table does hold this entry, yet found is null and the call fails, as for an unknown
	// name; only the log tells the two apart.
	EXPECT_EQ(parse_option(un, un, opts, &found, &r, nullptr), 1);
	EXPECT_EQ(found, nullptr);
	EXPECT_NE(cap.all().find("Option <unsup>: not on this platform"), std::string::npos);
	// An alias resolves to the same entry as the main name. The index is the position of bs in
	// opts.
	EXPECT_EQ(find_option(opts, "blocksize"), &opts[15]);
}

// Unlike parse_option, parse_cmd_option logs an unknown name itself. Only options that parse
// successfully are added to the dump list.
TEST_F(Parse, CommandOptionsAndDumpList)
{
	FLIST_HEAD(dump);
	Capture cap;

	EXPECT_EQ(parse_cmd_option("bs", "8k", opts, &r, &dump), 0);
	EXPECT_EQ(parse_cmd_option("set", nullptr, opts, &r, &dump), 0);
	EXPECT_EQ(parse_cmd_option("nope", "1", opts, &r, &dump), 1);
	EXPECT_EQ(parse_cmd_option("bs", "abc", opts, &r, &dump), 1);
	std::string log = cap.all();
	EXPECT_NE(log.find("Bad option <nope>"), std::string::npos);
	EXPECT_NE(log.find("zub: failed parsing bs=abc"), std::string::npos);
	// 8k filled all three slots, and the later failed bs=abc must not have disturbed them.
	EXPECT_EQ(r.bs[2], 8192u);

	std::string seen;
	struct flist_head *pos, *n;
	// The safe variant is needed because the body frees the node it stands on. The test owns the
	// dumped entries: name, value and node are separate allocations, and value is null for an
	// option given without one.
	flist_for_each_safe(pos, n, &dump) {
		auto *p = flist_entry(pos, struct print_option, list);
		seen += std::string(p->name) + "=" + (p->value ? p->value : "(none)") + ";";
		flist_del(&p->list);
		free(p->name);
		free(p->value);
		free(p);
	}
	// Two entries in the order they were given; the unknown option and the bad value left none.
	EXPECT_EQ(seen, "bs=8k;set=(none);");
}

// Higher prio comes first, and equal prio keeps its input order. Unknown text and null pointers
// rank as 0, so a=1, zzz, null and a=2 stay in sequence between the hi and lo groups.
TEST_F(Parse, SortByPriorityIsStable)
{
	struct zub_option t[] = {
		{ .name = "a", .lname = "A", .type = ZUB_OPT_INT, .off1 = 8, .category = 1 },
		{ .name = "hi", .lname = "H", .type = ZUB_OPT_INT, .off1 = 8, .prio = 1, .category = 1 },
		{ .name = "lo", .lname = "L", .type = ZUB_OPT_INT, .off1 = 8, .prio = -1, .category = 1 },
		{ .name = nullptr },
	};
	// lo2 has no '=', which checks that a bare option name is still looked up.
	char a1[] = "a=1", hi1[] = "hi=1", lo1[] = "lo=1", a2[] = "a=2", unk[] = "zzz",
	     hi2[] = "hi=2", lo2[] = "lo";
	char *texts[] = { lo1, a1, hi1, unk, nullptr, a2, hi2, lo2 };

	// The count is passed explicitly because the array contains a null in the middle, which
	// therefore can't serve as an end marker.
	sort_options(texts, t, 8);
	const char *want[] = { "hi=1", "hi=2", "a=1", "zzz", nullptr, "a=2", "lo=1", "lo" };
	for (int i = 0; i < 8; i++) {
		if (want[i]) {
			EXPECT_STREQ(texts[i], want[i]) << i;
		} else {
			EXPECT_EQ(texts[i], nullptr) << i;
		}
	}
}

// Insertions, deletions and substitutions cost 1 each. A swap of neighbours has no discount, so bs
// to sb costs 2. Needs no record or table, hence no fixture.
TEST(ParseDistance, EditDistanceAndThreshold)
{
	struct {
		const char *a, *b;
		int d;
	} cases[] = {
		{ "kitten", "sitting", 3 }, { "", "abc", 3 }, { "abc", "", 3 },
		{ "iodepth", "iodepth", 0 }, { "flaw", "lawn", 2 }, { "bs", "sb", 2 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(string_distance(c.a, c.b), c.d) << c.a << " " << c.b;

	// The accepted distance grows with the length of the word: at most 1 for the two letters of
	// bs, at most 4 for the seven of iodepth.
	EXPECT_TRUE(string_distance_ok("bs", 1));
	EXPECT_FALSE(string_distance_ok("bs", 2));
	EXPECT_TRUE(string_distance_ok("iodepth", 4));
	EXPECT_FALSE(string_distance_ok("iodepth", 5));
}

// The maximum shown for depth and pow isn't written in the table; options_init derives it from the
// type. Output is compared exactly, so the order of the four calls and the column padding both
// matter, including the spaces after rw, which has no help text.
TEST_F(Parse, HelpPrintsRealLimitsAndChoices)
{
	Capture cap;

	show_option_help(&opts[14], 0);	/* depth: INT */
	show_option_help(&opts[21], 0);	/* pow: ULL without a limit */
	show_option_help(&opts[0], 0);	/* choice */
	show_option_help(&opts[19], 0);	/* list */
	EXPECT_EQ(cap.streams(),
		  "                type: integer value (opt=100)\n"
		  "             default: 2\n"
		  "               range: min=1, max=4294967295\n"
		  "\n"
		  "                type: integer value (opt=100)\n"
		  "             default: no default\n"
		  "               range: min=0, max=18446744073709551615\n"
		  "\n"
		  "                type: string (opt=bla)\n"
		  "             default: no default\n"
		  "        valid values: read       Sequential reads\n"
		  "                    : randread   Random reads\n"
		  "                    : rw        \n"
		  "\n"
		  "                type: list of floating point values separated by ':' (opt=5.9:7.8)\n"
		  "             default: no default\n"
		  "               range: min=0.000000, max=100.000000\n"
		  "\n");
}

// This table never goes through options_init, so parents have to be found by name during the call.
// An unknown command returns 1 even when a close match is shown.
TEST_F(Parse, CommandHelpTreeAndClosestMatch)
{
	struct zub_option t[] = {
		{ .name = "rw", .lname = "RW", .type = ZUB_OPT_INT, .off1 = 8, .help = "Direction", .category = 1 },
		{ .name = "bs", .lname = "BS", .alias = "blocksize", .type = ZUB_OPT_INT, .off1 = 8,
		  .help = "Block size", .parent = "rw", .category = 1 },
		{ .name = "old", .type = ZUB_OPT_DEPRECATED, .parent = "rw" },
		{ .name = "bs_is_seq_rand", .lname = "S", .type = ZUB_OPT_BOOL, .off1 = 8,
		  .help = "Seq/rand", .parent = "blocksize", .category = 1 },
		{ .name = "size", .lname = "Size", .type = ZUB_OPT_STR_VAL, .off1 = 8, .help = "Size",
		  .category = 1 },
		{ .name = "pdir", .lname = "P", .type = ZUB_OPT_STR_STORE, .off1 = 8, .help = "Dir",
		  .prof_name = "prof", .category = 1 },
		{ .name = nullptr },
	};

	{
		Capture cap;
		// Each level indents by two spaces. bs_is_seq_rand names its parent by the alias blocksize
		// and still nests under bs. The deprecated entry and the profile option are left out.
		EXPECT_EQ(show_cmd_help(t, "all"), 0);
		EXPECT_EQ(cap.streams(),
			  "rw                      : Direction\n"
			  "  bs                    : Block size\n"
			  "    bs_is_seq_rand      : Seq/rand\n"
			  "size                    : Size\n");
	}
	{
		Capture cap;
		EXPECT_EQ(show_cmd_help(t, "blocksize"), 0);
		// rfind with position 0 can match only at the very start, making this a prefix test; the
		// lines that follow are not pinned down.
		EXPECT_EQ(cap.streams().rfind("                  bs: Block size\n"
					      "               alias: blocksize\n", 0), 0u);
	}
	{
		Capture cap;
		// sise is one substitution away from size, close enough to be offered.
		EXPECT_EQ(show_cmd_help(t, "sise"), 1);
		EXPECT_EQ(cap.streams().rfind("No such command: sise - showing closest match\n"
					      "                size: Size\n", 0), 0u);
	}
	{
		Capture cap;
		// Nothing in the table is near enough, so the message appears without a suggestion.
		EXPECT_EQ(show_cmd_help(t, "zzzzzzzz"), 1);
		EXPECT_EQ(cap.streams(), "No such command: zzzzzzzz\n");
	}
	{
		Capture cap;
		// With a profile active and no command named, only options whose prof_name matches are
		// listed. TearDown clears the hook again.
		parse_hooks.profile = [] { return (const char *) "prof"; };
		EXPECT_EQ(show_cmd_help(t, nullptr), 0);
		EXPECT_EQ(cap.streams(), "pdir                    : Dir\n");
	}
}

// The first table must pass silently, the second must draw one message from each entry.
TEST_F(Parse, InitWarnsOnlyForRealGaps)
{
	// The entry s has a default on a set option, which would normally draw a warning, but
	// no_warn_def silences it. The deprecated entry may omit its long name and category.
	struct zub_option good[] = {
		{ .name = "d", .lname = "D", .type = ZUB_OPT_BOOL, .off1 = 8, .inverse = "b",
		  .category = ZUB_OPT_C_IO },
		{ .name = "i", .lname = "I", .type = ZUB_OPT_INT, .off1 = 8, .category = ZUB_OPT_C_IO },
		{ .name = "u", .lname = "U", .type = ZUB_OPT_ULL, .off1 = 8, .category = ZUB_OPT_C_IO },
		{ .name = "s", .lname = "S", .type = ZUB_OPT_STR_SET, .off1 = 8, .def = "1",
		  .category = ZUB_OPT_C_IO, .no_warn_def = 1 },
		{ .name = "b", .lname = "B", .type = ZUB_OPT_BOOL, .off1 = 8, .category = ZUB_OPT_C_IO },
		{ .name = "dep", .type = ZUB_OPT_DEPRECATED },
		{ .name = nullptr },
	};
	{
		Capture cap;
		options_init(good);
		EXPECT_EQ(cap.all(), "");
	}
	EXPECT_EQ(good[0].maxval, 1u);
	EXPECT_EQ(good[1].maxval, 4294967295u);
	EXPECT_EQ(good[2].maxval, ~0ULL);
	// The inverse is given by name and linked to an entry that comes later in the table, so the
	// lookup can't depend on order.
	EXPECT_EQ(good[0].inv_opt, &good[4]);

	// One gap per entry. nowhere does have a callback, but for this INT entry that doesn't make up
	// for the missing offset.
	struct zub_option bad[] = {
		{ .name = "nolname", .type = ZUB_OPT_INT, .off1 = 8, .category = ZUB_OPT_C_IO },
		{ .name = "setdef", .lname = "S", .type = ZUB_OPT_STR_SET, .off1 = 8, .def = "1",
		  .category = ZUB_OPT_C_IO },
		{ .name = "nowhere", .lname = "N", .type = ZUB_OPT_INT, .cb = choice_cb,
		  .category = ZUB_OPT_C_IO },
		{ .name = "nocat", .lname = "C", .type = ZUB_OPT_INT, .off1 = 8 },
		{ .name = nullptr },
	};
	Capture cap;
	options_init(bad);
	std::string log = cap.all();
	for (const char *m : { "Option nolname: missing long option name",
			       "Option setdef: string set option with default will always be true",
			       "Option nowhere: neither cb nor offset given",
			       "Option nocat: no category defined. Setting to misc" })
		EXPECT_NE(log.find(m), std::string::npos) << m;
	// An entry without a category isn't just reported: it is moved to the general one, and its
	// group is marked invalid.
	EXPECT_EQ(bad[3].category, (uint64_t) ZUB_OPT_C_GENERAL);
	EXPECT_EQ(bad[3].group, (uint64_t) ZUB_OPT_G_INVALID);
}

// SetUp left 77 in these slots, so finding 2 and 4096 proves the defaults were written, and that a
// single default reaches the later slots too.
TEST_F(Parse, DefaultsFillTheRecord)
{
	fill_default_options(&r, opts);
	EXPECT_EQ(r.depth[0], 2u);
	EXPECT_EQ(r.depth[2], 2u);
	EXPECT_EQ(r.bs[1], 4096u);
}

/* Run under the sanitizer build: a double free, leak or stale read fails it. */
TEST_F(Parse, CopiedRecordOwnsItsStrings)
{
	// Static storage that must never reach free; it stands in the borrowed field, whose option is
	// marked no_free.
	static char outside[] = "not ours";

	ASSERT_EQ(apply("name=job1"), 0);
	ASSERT_EQ(apply("engine=sync"), 0);
	ASSERT_EQ(apply("alias_a=x"), 0);
	ASSERT_EQ(apply("pdir=/tmp"), 0);
	r.borrowed = outside;

	rec copy;
	// At this point both records hold the same string pointers. options_mem_dupe then gives copy
	// its own strings; freeing either record before that would leave the other with dangling
	// pointers.
	memcpy(&copy, &r, sizeof(r));
	options_mem_dupe(opts, &copy);
	EXPECT_NE(copy.name, r.name);
	EXPECT_STREQ(copy.name, "job1");
	// Two table entries store at this offset, so duplicating once per entry would lose the first
	// duplicate, and freeing once per entry without clearing would free twice.
	EXPECT_NE(copy.alias_name, r.alias_name);
	EXPECT_EQ(copy.borrowed, outside);

	/* replacing the value in one record leaves the other intact */
	ASSERT_EQ(parse_cmd_option("name", "job2", opts, &copy, nullptr), 0);
	EXPECT_STREQ(r.name, "job1");

	options_free(opts, &r);
	EXPECT_EQ(r.name, nullptr);
	EXPECT_EQ(r.alias_name, nullptr);
	EXPECT_EQ(r.borrowed, outside);
	// Still readable after r was freed, which shows the engine string was duplicated and not
	// shared.
	EXPECT_STREQ(copy.engine, "sync");
	options_free(opts, &copy);
	// The repeated call is deliberate: the first one must leave nulls so the second has nothing to
	// free.
	options_free(opts, &copy);
	EXPECT_EQ(copy.engine, nullptr);

	// Freeing r doesn't touch the profile's storage, so the test releases it by hand. It is
	// cleared as well because prof_data outlives this test.
	EXPECT_STREQ(prof_data.dir, "/tmp");
	free(prof_data.dir);
	prof_data.dir = nullptr;
	r.borrowed = nullptr;
}

} // namespace
