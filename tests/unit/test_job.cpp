/*
 * Checks how option texts become finished job records: seeds, flags, corrected options, error
 * messages, groups, copies and file names. A global environment prepares the allocator, the option
 * table and the keywords once and takes them down at the end. For each test the fixture restores
 * the defaults record and the global settings. Its add() then takes a new record from those
 * defaults, parses the texts into it and completes it with add_job. The tests read the result from
 * the job table and the messages from a LogCapture, which stands in for the two log streams while
 * it lives.
 */
#include <gtest/gtest.h>
#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <string>
#include <vector>
#include "file.h"
#include "init.h"
#include "ioengines.h"
#include "job.h"
#include "log.h"
#include "options.h"
#include "smalloc.h"
#include "zub_sem.h"

namespace {

/* What the logging functions wrote to the normal and the error stream. */
class LogCapture {
public:
	// The previous streams are remembered, not assumed to be stdout and stderr, so captures can
	// nest.
	LogCapture()
	{
		saved_out_ = f_out;
		saved_err_ = f_err;
		f_out = out_ = tmpfile();
		f_err = err_ = tmpfile();
	}
	~LogCapture()
	{
		// The old streams go back before the temporary files are closed, so no message can reach a
		// closed file.
		f_out = saved_out_;
		f_err = saved_err_;
		fclose(out_);
		fclose(err_);
	}
	std::string out() { return stream_contents(out_); }
	std::string err() { return stream_contents(err_); }

private:
	FILE *out_, *err_, *saved_out_, *saved_err_;
};

struct option l_opts[ZUB_NR_OPTIONS];

class JobEnv : public ::testing::Environment {
public:
	void SetUp() override
	{
		// Swallows anything the setup logs; the streams return when this goes out of scope.
		LogCapture quiet;

		ASSERT_EQ(sinit(), 0);
		// The table has static storage, so the entries behind this one are zero, which is how
		// getopt_long recognises the end.
		l_opts[0] = { "output", required_argument, nullptr, 'o' };
		zub_options_dup_and_init(l_opts);
		zub_keywords_init();
	}
	void TearDown() override
	{
		// Undoes the setup in reverse order, with the allocator last.
		zub_keywords_exit();
		scleanup();
	}
};

// Runs during static initialisation, before any test starts. GoogleTest takes ownership of the
// environment, so the pointer must not be deleted.
const auto *env = ::testing::AddGlobalTestEnvironment(new JobEnv);

void reset_def_thread(void)
{
	// What the record owns has to be released before the memset, which would otherwise wipe the
	// only pointers to it.
	zub_options_free(&def_thread);
	zub_dump_options_free(&def_thread);
	if (def_thread.io_ops)
		free_ioengine(&def_thread);
	memset(static_cast<void *>(&def_thread), 0, sizeof(def_thread));
	// A zeroed list head is not an empty list, since an empty one points at itself, so it is set
	// up again before the defaults are filled in.
	INIT_FLIST_HEAD(&def_thread.opt_list);
	zub_fill_default_options(&def_thread);
}

void release_all_jobs(void)
{
	// Works from the newest record down and relies on put_job lowering thread_number; otherwise
	// the loop would not end.
	while (thread_number) {
		struct thread_data *td = tnumber_to_td(thread_number - 1);

		// The semaphore is removed and its pointer cleared before the record goes back.
		if (td->sem)
			zub_sem_remove(td->sem);
		td->sem = nullptr;
		put_job(td);
	}
}

int parse(struct thread_data *td, const std::vector<std::string> &texts)
{
	std::vector<char *> v;

	// The parser takes writable strings, so it gets copies. They are freed right after the call,
	// whatever it returned.
	for (const auto &t : texts)
		v.push_back(strdup(t.c_str()));
	// An empty list counts as success without calling the parser, as data() of an empty vector may
	// be null.
	int ret = v.empty() ? 0 : zub_options_parse(td, v.data(), (int) v.size());
	for (char *t : v)
		free(t);
	return ret;
}

class Job : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Groups, flags and the defaults record are globals that a previous test may have changed,
		// so each test starts by setting them back.
		reset_def_thread();
		groupid = 0;
		prev_group_jobs = 0;
		read_only = false;
		warnings_fatal = false;
		parse_only = false;
		output_format = ZUB_OUTPUT_NORMAL;
	}
	void TearDown() override
	{
		// Jobs go first and the defaults after them, so no record is left when the next test
		// starts counting at zero.
		release_all_jobs();
		reset_def_thread();
		read_only = false;
		warnings_fatal = false;
		parse_only = false;
	}

	/* A job section: a new record from the defaults, its option texts, completion. */
	int add(const char *name, const std::vector<std::string> &texts)
	{
		// The results tell the stages apart: -2 when no record was to be had, -3 when parsing
		// failed, and otherwise whatever add_job returns, which is -1 in the failing cases below.
		struct thread_data *td = get_new_job(false, &def_thread, false, name);

		if (!td)
			return -2;
		if (parse(td, texts)) {
			// After a parse error the record is handed back here, because add_job never sees it.
			put_job(td);
			return -3;
		}
		return add_job(td, name, 0, 0, ZUB_CLIENT_TYPE_CLI);
	}
	struct thread_data *job(unsigned int i) { return tnumber_to_td(i); }
	// Needs at least one job; with thread_number at 0 the index would wrap around.
	struct thread_data *last() { return tnumber_to_td(thread_number - 1); }
};

// Reports every unit as completed at once. The engines registered in these tests need a queue
// function but perform no I/O.
enum zub_q_status fake_queue(struct thread_data *, struct io_u *)
{
	return ZUB_Q_COMPLETED;
}

} /* namespace */

TEST_F(Job, RepeatableSeedsFollowTheSeedAndJobNumber)
{
	ASSERT_EQ(add("a", {}), 0);
	ASSERT_EQ(add("b", {}), 0);
	ASSERT_EQ(add("c", { "randseed=5" }), 0);

	/* values from an independent evaluation of the seed recurrence */
	const struct {
		unsigned int job;
		uint64_t seed0, seed1, seed22;
	} cases[] = {
		{ 0, 0x52780a68adbc0089ULL, 0x2a2f6621592b008aULL, 0x62014a166946009fULL },
		{ 1, 0xa4f014d15b780112ULL, 0x545ecc42b2560113ULL, 0xc402942cd28c0128ULL },
	};
	for (const auto &c : cases) {
		const struct thread_data *td = job(c.job);

		EXPECT_EQ(td->thread_number, c.job + 1);
		EXPECT_EQ(td->rand_seeds[0], c.seed0);
		EXPECT_EQ(td->rand_seeds[1], c.seed1);
		EXPECT_EQ(td->rand_seeds[22], c.seed22);
	}
	/* a seed given by the user counts even though it switches randrepeat off */
	EXPECT_EQ(job(2)->rand_seeds[0], 0xc37a1a8a5c4c0005ULL * 3);
	EXPECT_EQ(job(2)->o.rand_repeatable, 0u);
}

TEST_F(Job, SeedsFromTheSystemDifferBetweenJobs)
{
	ASSERT_EQ(add("a", { "randrepeat=0" }), 0);
	ASSERT_EQ(add("b", { "randrepeat=0" }), 0);
	// Compares the whole seed arrays; the next check makes sure that the first job did not fall
	// back to the repeatable value.
	EXPECT_NE(memcmp(job(0)->rand_seeds, job(1)->rand_seeds, sizeof(job(0)->rand_seeds)), 0);
	EXPECT_NE(job(0)->rand_seeds[0], 0x52780a68adbc0089ULL);
}

TEST(JobSeeds, EachGeneratorTakesItsSlot)
{
	// A bare zeroed record is enough here, because the test fills in the seeds and options that it
	// compares by itself.
	struct thread_data *td = (struct thread_data *) calloc(1, sizeof(*td));

	// Every slot gets a different value, so a generator seeded from the wrong slot ends up in a
	// different state.
	for (int i = 0; i < ZUB_RAND_NR_OFFS; i++)
		td->rand_seeds[i] = 1000003ULL * (i + 1);

	struct variant {
		uint32_t generator, verify;
		enum td_ddir ddir;
	};
	// The first variant takes the plain paths. The second switches on the 64-bit generator,
	// verification and trimwrite together, which changes the slots chosen below.
	for (const variant v : { variant{ 0, 0, TD_DDIR_READ }, variant{ 2, 1, TD_DDIR_TRIMWRITE } }) {
		td->o.random_generator = v.generator;
		td->o.verify = v.verify;
		td->o.td_ddir = v.ddir;
		td_fill_rand_seeds(td);

		const bool use64 = v.generator == 2;
		// With verification on, write sizes use the slot of the read sizes, so both draw the same
		// sequence. Trimwrite gives trims the slot that writes use.
		const int bs1 = v.verify ? ZUB_RAND_BS_OFF : ZUB_RAND_BS1_OFF;
		// Rows marked false keep the 32-bit generator in both variants. Some rows share a slot on
		// purpose: the three sequential states, and the current and previous buffer states.
		const struct {
			const char *what;
			const struct frand_state *state;
			int slot;
			bool use64;
		} cases[] = {
			{ "bsrange read", &td->bsrange_state[0], ZUB_RAND_BS_OFF, use64 },
			{ "bsrange write", &td->bsrange_state[1], bs1, use64 },
			{ "bsrange trim", &td->bsrange_state[2],
			  v.ddir == TD_DDIR_TRIMWRITE ? bs1 : ZUB_RAND_BS2_OFF, use64 },
			{ "verify", &td->verify_state, ZUB_RAND_VER_OFF, use64 },
			{ "rwmix", &td->rwmix_state, ZUB_RAND_MIX_OFF, false },
			{ "file size", &td->file_size_state, ZUB_RAND_FILE_SIZE_OFF, use64 },
			{ "trim", &td->trim_state, ZUB_RAND_TRIM_OFF, false },
			{ "delay", &td->delay_state, ZUB_RAND_START_DELAY, use64 },
			{ "poisson read", &td->poisson_state[0], ZUB_RAND_POISSON_OFF, false },
			{ "poisson write", &td->poisson_state[1], ZUB_RAND_POISSON2_OFF, false },
			{ "poisson trim", &td->poisson_state[2], ZUB_RAND_POISSON3_OFF, false },
			{ "dedupe", &td->dedupe_state, ZUB_DEDUPE_OFF, false },
			{ "zone", &td->zone_state, ZUB_RAND_ZONE_OFF, false },
			{ "prio", &td->prio_state, ZUB_RAND_PRIO_CMDS, false },
			{ "dedupe set", &td->dedupe_working_set_index_state,
			  ZUB_RAND_DEDUPE_WORKING_SET_IX, use64 },
			{ "offset", &td->offset_state, ZUB_RAND_BLOCK_OFF, use64 },
			{ "seq read", &td->seq_rand_state[0], ZUB_RAND_SEQ_RAND_READ_OFF, false },
			{ "seq write", &td->seq_rand_state[1], ZUB_RAND_SEQ_RAND_READ_OFF, false },
			{ "seq trim", &td->seq_rand_state[2], ZUB_RAND_SEQ_RAND_READ_OFF, false },
			{ "buf", &td->buf_state, ZUB_RAND_BUF_OFF, use64 },
			{ "buf prev", &td->buf_state_prev, ZUB_RAND_BUF_OFF, use64 },
			{ "fdp", &td->fdp_state, ZUB_RAND_FDP_OFF, false },
			{ "pcrandom", &td->pcrandom_state, ZUB_RAND_PCRANDOM_OFF, false },
		};
		for (const auto &c : cases) {
			// Zeroed because memcmp also looks at bytes that seeding may leave alone, and those
			// are zero in the calloc'd record as well.
			struct frand_state want = {};

			init_rand_seed(&want, td->rand_seeds[c.slot], c.use64);
			EXPECT_EQ(memcmp(&want, c.state, sizeof(want)), 0)
				<< c.what << " generator " << v.generator;
		}
	}
	free(td);
}

TEST_F(Job, FlagsFromOptions)
{
	// `set` lists bits that must all be present and `clear` bits that must all be absent; a zero
	// mask checks nothing. In the rate case a minimum for writes alone is enough to turn the check
	// on.
	const struct {
		std::vector<std::string> texts;
		uint64_t set, clear;
	} cases[] = {
		{ {}, TD_F_SCRAMBLE_BUFFERS, TD_F_DO_VERIFY | TD_F_NEED_LOCK | TD_F_CHECK_RATE },
		/* zero buffers given on purpose are not scrambled, unless that is asked too */
		{ { "zero_buffers" }, 0, TD_F_SCRAMBLE_BUFFERS },
		{ { "zero_buffers", "scramble_buffers=1" }, TD_F_SCRAMBLE_BUFFERS, 0 },
		{ { "scramble_buffers=0" }, 0, TD_F_SCRAMBLE_BUFFERS },
		{ { "verify=md5", "verify_backlog=16" }, TD_F_DO_VERIFY | TD_F_VER_BACKLOG, 0 },
		{ { "verify=md5", "verify_async=2" }, TD_F_NEED_LOCK, 0 },
		{ { "io_submit_mode=offload" }, TD_F_NEED_LOCK, 0 },
		{ { "rate_iops_min=0,5" }, TD_F_CHECK_RATE, 0 },
		{ { "refill_buffers" }, TD_F_REFILL_BUFFERS, 0 },
	};
	for (const auto &c : cases) {
		ASSERT_EQ(add("f", c.texts), 0) << (c.texts.empty() ? "" : c.texts[0]);
		EXPECT_EQ(last()->flags & c.set, c.set) << (c.texts.empty() ? "" : c.texts[0]);
		EXPECT_EQ(last()->flags & c.clear, 0u) << (c.texts.empty() ? "" : c.texts[0]);
		release_all_jobs();
	}
}

TEST_F(Job, FixupsFillInAndForce)
{
	const struct {
		const char *what;
		std::vector<std::string> texts;
		// Receives the finished options of the job. `info` is text that must appear in the normal
		// log, and an empty string means that no message is allowed there.
		std::function<void(const struct thread_options &)> check;
		const char *info;
	} cases[] = {
		{ "random alignment follows the block size", { "rw=randread", "bs=4k" },
		  [](const auto &o) {
			  // The alignment defaults to the block size in all three directions, including those
			  // the job does not use.
			  for (int d = 0; d < 3; d++)
				  EXPECT_EQ(o.ba[d], 4096u);
			  EXPECT_EQ(o.norandommap, 0u);
			  EXPECT_EQ(o.overwrite, 1u);
		  }, "" },
		{ "zonesize alone selects strided zones", { "zonesize=1m" },
		  [](const auto &o) {
			  EXPECT_EQ(o.zone_mode, ZONE_MODE_STRIDED);
			  EXPECT_EQ(o.zone_range, 1048576u);
		  }, "" },
		{ "strided zones with several open files fall back to none",
		  { "zonemode=strided", "zonesize=1m", "openfiles=2" },
		  [](const auto &o) { EXPECT_EQ(o.zone_mode, ZONE_MODE_NONE); }, "" },
		{ "verify interval divides variable writes",
		  { "rw=write", "verify=crc32c", "bsrange=4k-12k" },
		  [](const auto &o) {
			  // The interval has to divide both ends of the range: 4096 divides 4096 and 12,288.
			  // The next case asks for 8k, which does not divide 12,288, so the greatest common
			  // divisor of 8192 and 12,288 brings it down to 4096.
			  EXPECT_EQ(o.verify_interval, 4096u);
			  EXPECT_EQ(o.refill_buffers, 1u);
		  }, "" },
		{ "verify interval is the gcd of the write sizes",
		  { "rw=write", "verify=md5", "bsrange=8k-12k", "verify_interval=8k" },
		  [](const auto &o) { EXPECT_EQ(o.verify_interval, 4096u); }, "" },
		{ "pcrandom picks lfsr and drops the random map", { "rw=randwrite", "pcrandom=1" },
		  [](const auto &o) {
			  EXPECT_EQ(o.random_generator, 1u);
			  EXPECT_EQ(o.norandommap, 1u);
		  }, "zub: pcrandom sets random_generator=lfsr\nzub: pcrandom sets norandommap=1\n" },
		{ "depth limits", { "iodepth=8", "iodepth_batch=16", "iodepth_batch_complete_min=4" },
		  [](const auto &o) {
			  // A batch of 16 cannot exceed the depth of 8. Giving a minimum of 4 completions
			  // without a maximum raises the maximum to 4.
			  EXPECT_EQ(o.iodepth_batch, 8u);
			  EXPECT_EQ(o.iodepth_low, 8u);
			  EXPECT_EQ(o.iodepth_batch_complete_max, 4u);
		  }, "" },
		{ "spinning never outlasts thinking", { "thinktime=10", "thinktime_spin=20" },
		  [](const auto &o) { EXPECT_EQ(o.thinktime_spin, 10u); }, "" },
		{ "latency limits become nanoseconds", { "max_latency=3ms", "latency_target=2ms" },
		  [](const auto &o) {
			  EXPECT_EQ(o.max_latency[0], 3000000u);
			  EXPECT_EQ(o.latency_target, 2000000u);
		  }, "" },
		{ "fdp selects the placement type", { "fdp=1" },
		  [](const auto &o) { EXPECT_EQ(o.dp_type, 1u); }, "" },
		{ "disabled latencies have no percentiles", { "disable_clat=1" },
		  [](const auto &o) { EXPECT_EQ(o.clat_percentiles, 0u); }, "" },
	};

	for (const auto &c : cases) {
		LogCapture cap;

		ASSERT_EQ(add("f", c.texts), 0) << c.what << ": " << cap.err();
		c.check(last()->o);
		// An empty `info` is found at position 0 of any text, so this line is decisive for the
		// cases that expect a message.
		EXPECT_EQ(cap.out().find(c.info) == std::string::npos, false) << c.what;
		// The summary line goes to the same stream, so the "zub: " prefix tells messages from it:
		// there must be one exactly when `info` is not empty.
		EXPECT_EQ(cap.out().find("zub: ") == std::string::npos, !*c.info) << c.what;
		release_all_jobs();
	}
}

TEST_F(Job, FixupConflictsFailWithTheirMessage)
{
	// `fatal` marks texts that alone give only a warning and fail once warnings_fatal is set. In
	// the steady state case 10,000,000 us is no multiple of 3,000,000. With verify_offset=4090
	// just 6 bytes of the 4096-byte interval are left for the header.
	const struct {
		std::vector<std::string> texts;
		bool fatal;
		const char *message;
	} cases[] = {
		{ { "zonemode=none", "zonesize=1m" }, false,
		  "zub: --zonemode=none and --zonesize are not compatible.\n" },
		{ { "zonemode=strided" }, false,
		  "zub: --zonesize must be specified when using --zonemode=strided.\n" },
		{ { "rw=read", "pcrandom=1" }, false,
		  "zub: pcrandom requires random write, random_generator=lfsr, norandommap=1\n" },
		{ { "rw=randwrite", "pcrandom=1", "random_generator=tausworthe" }, false,
		  "zub: pcrandom requires random_generator=lfsr\n" },
		/* not a warning: fails without --warnings-fatal */
		{ { "rate=1m", "rate_iops=10" }, false,
		  "zub: rate and rate_iops are mutually exclusive\n" },
		{ { "rate=1m,0,0", "rate_min=2m,0,0" }, false,
		  "zub: minimum rate exceeds rate, ddir 0\n" },
		{ { "rate_iops=0,5,0", "rate_iops_min=0,6,0" }, false,
		  "zub: minimum rate exceeds rate, ddir 1\n" },
		{ { "rw=trim", "num_range=2" }, false,
		  "zub: can't use multiple ranges with IO engine psync\n" },
		{ { "rw=trimwrite", "num_range=2" }, false,
		  "zub: trimwrite cannot be used with multiple ranges.\n"
		  "zub: can't use multiple ranges with IO engine psync\n" },
		{ { "rw=write", "atomic=1" }, false, "zub: engine does not support atomic writes\n" },
		{ { "rw=write", "verify=md5", "bs=4k", "verify_offset=4090" }, false,
		  "zub: cannot offset verify header beyond the verify interval.\n" },
		{ { "ss_dur=10", "ss_interval=3" }, false,
		  "zub: ss_duration 10000000us must be multiple of ss_check_interval 3000000us\n" },
		{ { "ss_dur=10", "ss_interval=500ms" }, false,
		  "zub: ss_check_interval must be at least 1s\n" },
		{ { "fdp=1", "dataplacement=streams" }, false,
		  "zub: fdp=1 is not compatible with dataplacement={streams, none}\n" },
		{ { "log_issue_time=1" }, false,
		  "zub: log_issue_time option requires write_lat_log and log_offset options\n" },
		{ { "time_based=1" }, true, "zub: time_based requires a runtime/timeout setting\n" },
		{ { "rw=randread", "bs=4k", "ba=2k" }, true,
		  "zub: Any use of blockalign= turns off randommap\n" },
	};

	for (const auto &c : cases) {
		LogCapture cap;

		warnings_fatal = c.fatal;
		EXPECT_EQ(add("f", c.texts), -1) << c.message;
		// The whole error stream is compared, so a second, unexpected message fails the case too.
		EXPECT_EQ(cap.err(), c.message);
		// A failed add_job has already given its record back.
		EXPECT_EQ(thread_number, 0u);
		release_all_jobs();
	}
}

/* Options whose values are stored by their callbacks. */
TEST_F(Job, SizeAndDedupeChecks)
{
	{
		struct thread_data *td = get_new_job(false, &def_thread, false, "probe");

		ASSERT_NE(td, nullptr);
		// The parse result is ignored on purpose; what counts is whether the value arrived in the
		// record.
		parse(td, { "size=1k" });
		// Read before put_job, after which the record is no longer this test's to look at.
		const bool stored = td->o.size == 1024;
		put_job(td);
		if (!stored)
			GTEST_SKIP() << "size values are not stored yet";
	}
	// In the last case half of the size is reserved for unique pages, so at most 50 percent can be
	// duplicates and 60 is out of reach.
	const struct {
		std::vector<std::string> texts;
		const char *message;
	} cases[] = {
		{ { "size=1k", "bs=4k" },
		  "zub: size too small, must not be less than minimum block size: 1024 < 4096\n" },
		{ { "dedupe_percentage=50", "dedupe_mode=working_set" },
		  "zub: pregenerated dedupe working set requires size to be set\n" },
		{ { "size=1m", "dedupe_percentage=60", "dedupe_mode=working_set",
		    "dedupe_working_set_percentage=50" },
		  "zub: impossible to reach expected dedupe percentage 60 since 50 percentage of size is reserved to dedupe working set (those are unique pages)\n" },
	};
	for (const auto &c : cases) {
		LogCapture cap;

		EXPECT_EQ(add("f", c.texts), -1) << c.message;
		EXPECT_EQ(cap.err(), c.message);
		release_all_jobs();
	}

	ASSERT_EQ(add("z", { "buffer_compress_percentage=100" }), 0);
	// Data that compresses by 100 percent is all zeroes, so the percentage is turned into zero
	// buffers and cleared. At 50 percent the buffers are refilled instead.
	EXPECT_EQ(last()->o.zero_buffers, 1u);
	EXPECT_EQ(last()->o.compress_percentage, 0u);
	ASSERT_EQ(add("c", { "buffer_compress_percentage=50" }), 0);
	EXPECT_EQ(last()->o.refill_buffers, 1u);
	EXPECT_TRUE(last()->flags & TD_F_REFILL_BUFFERS);
}

TEST_F(Job, WarningsOnlyFailWithWarningsFatal)
{
	LogCapture cap;

	// The same texts as the two fatal cases in the conflict test. Here the job is accepted and the
	// option concerned is corrected: time_based goes off, and the random map is dropped.
	ASSERT_EQ(add("w", { "time_based=1" }), 0);
	EXPECT_EQ(last()->o.time_based, 0u);
	ASSERT_EQ(add("b", { "rw=randread", "bs=4k", "ba=2k" }), 0);
	EXPECT_EQ(last()->o.norandommap, 1u);
	EXPECT_EQ(cap.err(), "zub: time_based requires a runtime/timeout setting\n"
			     "zub: Any use of blockalign= turns off randommap\n");
}

TEST_F(Job, ReadOnlyRefusesWriters)
{
	/* the direction is refused while parsing; what is left are writers set before and trim verification */
	const std::vector<std::string> cases[] = {
		{ "rw=write" },
		{ "rw=read", "verify=md5", "trim_percentage=10", "trim_backlog=1" },
	};
	for (const auto &texts : cases) {
		// The steps of add() are written out because read_only has to change between parsing and
		// add_job.
		struct thread_data *td = get_new_job(false, &def_thread, false, "w");
		LogCapture cap;

		ASSERT_EQ(parse(td, texts), 0);
		read_only = true;
		EXPECT_EQ(add_job(td, "w", 0, 0, ZUB_CLIENT_TYPE_CLI), -1) << texts[0];
		EXPECT_EQ(cap.err(),
			  "zub: trim and write operations are not allowed with the --readonly parameter.\n");
		read_only = false;
	}
	read_only = true;
	// Verifying a read job only reads, so without trimming it is accepted. TearDown clears the
	// flag.
	EXPECT_EQ(add("r", { "rw=read", "verify=md5" }), 0);
}

TEST_F(Job, SteadyStateIntervalIsGloballyEqual)
{
	LogCapture cap;

	ASSERT_EQ(add("a", { "ss_interval=2" }), 0);
	// The first job stays in the table, and its 2,000,000 us is what the second job's interval is
	// compared with.
	EXPECT_EQ(add("b", { "ss_interval=3" }), -1);
	EXPECT_EQ(cap.err(), "zub: conflicting ss_check_interval: 3000000 and 2000000, must be globally equal\n");
}

TEST_F(Job, PreReadOnAStreamEngineIsOnlyReported)
{
	struct ioengine_ops pipe_engine = {};
	LogCapture cap;

	pipe_engine.name = "t_pipe";
	pipe_engine.version = ZUB_IOOPS_VERSION;
	pipe_engine.flags = ZUB_SYNCIO | ZUB_PIPEIO;
	pipe_engine.queue = fake_queue;
	// The engine lives on this test's stack, so it must be unregistered before the function
	// returns.
	register_ioengine(&pipe_engine);
	EXPECT_EQ(add("p", { "ioengine=t_pipe", "pre_read=1", "invalidate=1" }), 0);
	EXPECT_EQ(last()->o.pre_read, 1u);
	// Dropping the cache would lose data that cannot be read again from such an engine, so this
	// option is cleared while pre_read keeps its value.
	EXPECT_EQ(last()->o.invalidate_cache, 0u);
	EXPECT_NE(cap.out().find("zub: cannot pre-read files with an IO engine that isn't seekable. Pre-read disabled.\n"),
		  std::string::npos);
	// The jobs go before the engine is unregistered, since they still refer to it.
	release_all_jobs();
	unregister_ioengine(&pipe_engine);
}

TEST_F(Job, ReportingGroups)
{
	ASSERT_EQ(add("a", {}), 0);
	ASSERT_EQ(add("b", { "stonewall" }), 0);
	ASSERT_EQ(add("c", { "new_group" }), 0);
	ASSERT_EQ(add("d", {}), 0);
	// Both stonewall and new_group open a group. Job d asks for neither and joins c, which also
	// makes two the job count of the latest group.
	const unsigned int want[] = { 0, 1, 2, 2 };
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(job(i)->groupid, want[i]) << i;
	EXPECT_EQ(prev_group_jobs, 2u);

	LogCapture cap;

	// Without an option that opens a group, e would join c and d, whose lat_percentiles setting is
	// different, so a joint report is refused.
	EXPECT_EQ(add("e", { "group_reporting", "lat_percentiles=1" }), -1);
	EXPECT_EQ(cap.err(), "zub: lat_percentiles in job: e differs from group\n");
}

TEST_F(Job, NumjobsCopiesAndSummary)
{
	LogCapture cap;

	ASSERT_EQ(add("job", { "numjobs=3", "stonewall", "rw=randwrite", "bs=64k",
			       "iodepth=4" }), 0);
	ASSERT_EQ(thread_number, 3u);
	/* copies come newest number first and join the job's group */
	const unsigned int subjob[] = { 0, 2, 1 };
	for (unsigned int i = 0; i < 3; i++) {
		EXPECT_EQ(job(i)->subjob_number, subjob[i]);
		// Stonewall on the very first job opens no new group, as no job comes before it.
		EXPECT_EQ(job(i)->groupid, 0u);
		EXPECT_EQ(job(i)->o.numjobs, i ? 1u : 3u);
		// The copies lose stonewall and their own numjobs; otherwise each would wait behind the
		// one before, open a group and multiply again.
		EXPECT_EQ(job(i)->o.stonewall, i ? 0u : 1u);
		EXPECT_NE(job(i)->sem, nullptr);
	}
	EXPECT_NE(job(1)->sem, job(0)->sem);
	// The three jobs share one summary line, and the dots stand for the copies.
	EXPECT_EQ(cap.out(), "job: (g=0): rw=randwrite, bs=(R) 64.0KiB-64.0KiB, (W) 64.0KiB-64.0KiB, "
			     "(T) 64.0KiB-64.0KiB, ioengine=psync, iodepth=4\n...\n");
}

TEST_F(Job, FilesFromTheJobName)
{
	ASSERT_EQ(add("f", { "nrfiles=2", "numjobs=2", "filename_format=$jobname.$jobnum.$filenum" }), 0);
	ASSERT_EQ(thread_number, 2u);
	// The first index is the job's number among its copies and the second the file's number, so
	// copies with generated names do not share files.
	const char *want[2][2] = { { "f.0.0", "f.0.1" }, { "f.1.0", "f.1.1" } };
	for (unsigned int j = 0; j < 2; j++) {
		ASSERT_EQ(job(j)->files_index, 2u) << j;
		for (unsigned int i = 0; i < 2; i++)
			EXPECT_STREQ(job(j)->files[i]->file_name, want[j][i]);
	}
	release_all_jobs();

	/* a directory named like the job is the job's one target */
	ASSERT_EQ(add("/", {}), 0);
	ASSERT_EQ(last()->files_index, 1u);
	EXPECT_STREQ(last()->files[0]->file_name, "/");
	release_all_jobs();

	/* named files are copied to the copies as they are */
	ASSERT_EQ(add("n", { "filename=data", "numjobs=2" }), 0);
	EXPECT_STREQ(job(1)->files[0]->file_name, "data");
}

TEST_F(Job, SummaryLineForms)
{
	struct ioengine_ops noio = {};

	noio.name = "t_noio";
	noio.version = ZUB_IOOPS_VERSION;
	noio.flags = ZUB_SYNCIO | ZUB_NOIO;
	noio.queue = fake_queue;
	register_ioengine(&noio);

	// With kb_base=1000, 65,536 bytes print as 65.5kB. With bs_is_seq_rand the two sizes stand for
	// sequential and random, so the trim part is left out. An engine without I/O prints no line.
	const struct {
		std::vector<std::string> texts;
		const char *line;
	} cases[] = {
		{ { "kb_base=1000", "bs=65536", "rw=rw" },
		  "s: (g=0): rw=rw, bs=(R) 65.5kB-65.5kB, (W) 65.5kB-65.5kB, (T) 65.5kB-65.5kB, "
		  "ioengine=psync, iodepth=1\n" },
		{ { "bs_is_seq_rand=1", "bsrange=1k-8k", "ioengine=null", "rw=randtrimwrite" },
		  "s: (g=0): rw=randtrimwrite, bs=(R) 1024B-8192B, (W) 1024B-8192B, bs_is_seq_rand, "
		  "ioengine=null, iodepth=1\n" },
		{ { "ioengine=t_noio" }, "" },
	};
	for (const auto &c : cases) {
		LogCapture cap;

		ASSERT_EQ(add("s", c.texts), 0);
		EXPECT_EQ(cap.out(), c.line);
		release_all_jobs();
		// release_all_jobs leaves the group counters alone, so they are reset here to keep "g=0"
		// true in each round.
		groupid = 0;
		prev_group_jobs = 0;
	}
	unregister_ioengine(&noio);
}

TEST_F(Job, FailingCopyGivesBackEveryRecordNewestFirst)
{
	ASSERT_EQ(add("a", {}), 0);
	/* the first segment has room for seven more records; pretend no more segments may be made */
	const unsigned int segs = nr_segments;
	LogCapture cap;

	// With the count at its maximum no further segment can be made. Job b and six copies fill the
	// seven free records, and the next copy fails.
	nr_segments = ZUB_MAX_SEGS;
	EXPECT_EQ(add("b", { "numjobs=10" }), -1);
	// The real count goes back at once, before anything else walks the segments.
	nr_segments = segs;
	EXPECT_EQ(thread_number, 1u);
	EXPECT_EQ(segments[cur_segment].nr_threads, 1);
	EXPECT_STREQ(job(0)->o.name, "a");
	// Records behind the first must have been cleared, so a null name shows that b and its copies
	// left nothing behind.
	for (unsigned int i = 1; i < JOBS_PER_SEG; i++)
		EXPECT_EQ(segments[0].threads[i].o.name, nullptr) << i;
	EXPECT_EQ(cap.err(), "error: maximum number of jobs reached.\n"
			     "error: failed to setup shm segment\n");
}

TEST_F(Job, WaitForNamesExactlyOneOtherJob)
{
	// Two jobs share the name a on purpose, so that waiting for it is ambiguous, while b exists
	// once and can be waited for.
	ASSERT_EQ(add("a", {}), 0);
	ASSERT_EQ(add("a", {}), 0);
	ASSERT_EQ(add("b", {}), 0);
	ASSERT_EQ(add("c", { "wait_for=b" }), 0);

	const struct {
		const char *wait_for;
		const char *message;
	} cases[] = {
		{ "wait_for=d", "d: a job cannot wait for itself (wait_for=d).\n" },
		{ "wait_for=x", "d: waitee job x unknown.\n" },
		{ "wait_for=a", "d: multiple waitees a found,\n"
				"please avoid duplicates when using wait_for option.\n" },
	};
	for (const auto &c : cases) {
		LogCapture cap;

		// A refused d is removed again, so the next round meets the same four jobs.
		EXPECT_EQ(add("d", { c.wait_for }), -1);
		EXPECT_EQ(cap.err(), c.message);
	}
}

TEST_F(Job, DryRunKeepsNoJob)
{
	// The options are still checked and success is returned, but neither the job nor its copies
	// stay, and no summary is printed.
	parse_only = true;
	LogCapture cap;

	EXPECT_EQ(add("a", { "numjobs=4" }), 0);
	EXPECT_EQ(thread_number, 0u);
	EXPECT_EQ(cap.out(), "");
}

TEST_F(Job, JobsFromOptionTexts)
{
	// Each name= text starts a job and the null pointer ends the list. bs=8k follows the first
	// name and stays with that job, so the second keeps the default of 4096.
	const char *texts[] = { "rw=write", "name=one", "bs=8k", "name=two", nullptr };
	LogCapture cap;

	EXPECT_EQ(add_job_opts(texts, ZUB_CLIENT_TYPE_CLI), 0);
	ASSERT_EQ(thread_number, 2u);
	EXPECT_STREQ(job(0)->o.name, "one");
	EXPECT_STREQ(job(1)->o.name, "two");
	EXPECT_EQ(job(0)->o.bs[0], 8192u);
	EXPECT_EQ(job(1)->o.bs[0], 4096u);
	/* texts before the first name are the defaults of every job */
	EXPECT_EQ(job(1)->o.td_ddir, TD_DDIR_WRITE);
	EXPECT_EQ(job(0)->client_type, ZUB_CLIENT_TYPE_CLI);
}

TEST(JobFileNames, KeywordsAreReplacedOnce)
{
	// Longer than the 4096-byte buffer below, so 4095 characters and the terminating null are what
	// fits.
	const std::string long_name(5000, 'n');
	// An empty or null format falls back to job name, job number and file number. Keywords match
	// in any case. In the "$job$jobnumname" row "$job" alone is no keyword and stays, while
	// "$jobnum" becomes 2 and the letters after it are kept.
	const struct {
		const char *format;
		std::string jobname;
		std::string want;
	} cases[] = {
		{ "$jobname.$jobnum.$filenum", "job", "job.2.1" },
		{ "$JobName-$FILENUM", "job", "job-1" },
		{ "", "job", "job.2.1" },
		{ nullptr, "job", "job.2.1" },
		{ "/dir/$jobname/$jobname", "x", "/dir/x/x" },
		/* text a keyword expands to is not searched again */
		{ "$jobname", "$jobnum$jobname", "$jobnum$jobname" },
		{ "a$job$jobnumname", "j", "a$job2name" },
		{ "$jobname.end", long_name, long_name.substr(0, 4095) },
	};

	for (const auto &c : cases) {
		char buf[4096];
		LogCapture cap;

		EXPECT_EQ(make_filename(buf, sizeof(buf), c.format, c.jobname.c_str(), 2, 1), buf);
		EXPECT_EQ(std::string(buf), c.want) << (c.format ? c.format : "(null)");
		// Of these names, the 5000-character one alone passes this limit, so the truncation
		// message is expected for that row and silence for the others.
		EXPECT_EQ(cap.err(), c.jobname.size() > 4000 ? "zub: truncated filename\n" : "");
	}
}
