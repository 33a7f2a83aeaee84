#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "log.h"
#include "options.h"
#include "zub.h"

namespace {

/* Collects f_out/f_err and the standard error descriptor. */
class Capture {
public:
	Capture()
	{
		fflush(stdout);
		fflush(stderr);
		old_out_ = f_out;
		old_err_ = f_err;
		streams_ = tmpfile();
		fd2_ = tmpfile();
		f_out = f_err = streams_;
		saved_fd2_ = dup(2);
		dup2(fileno(fd2_), 2);
	}
	~Capture()
	{
		fflush(stderr);
		dup2(saved_fd2_, 2);
		close(saved_fd2_);
		f_out = old_out_;
		f_err = old_err_;
		fclose(streams_);
		fclose(fd2_);
	}
	std::string all()
	{
		fflush(stderr);
		return read(streams_) + read(fd2_);
	}

private:
	static std::string read(FILE *f)
	{
		std::string s;
		char buf[4096];
		size_t n;

		fflush(f);
		rewind(f);
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			s.append(buf, n);
		return s;
	}
	FILE *old_out_, *old_err_, *streams_, *fd2_;
	int saved_fd2_;
};

struct option l_opts[ZUB_NR_OPTIONS];
std::string init_output;

/* The job record is large: keep it on the heap, zeroed like a new segment. */
struct Job {
	struct thread_data *td;

	Job()
	{
		td = (struct thread_data *) calloc(1, sizeof(*td));
		INIT_FLIST_HEAD(&td->opt_list);
	}
	~Job()
	{
		zub_options_free(td);
		zub_dump_options_free(td);
		free(td);
	}
	struct thread_options &o() { return td->o; }
	int parse(std::initializer_list<const char *> texts)
	{
		std::vector<char *> v;
		for (const char *t : texts)
			v.push_back(strdup(t));
		int ret = zub_options_parse(td, v.data(), (int) v.size());
		for (char *t : v)
			free(t);
		return ret;
	}
};

class OptionsEnv : public ::testing::Environment {
public:
	void SetUp() override
	{
		l_opts[0] = { "output", required_argument, nullptr, 'o' };
		Capture c;
		zub_options_dup_and_init(l_opts);
		zub_keywords_init();
		init_output = c.all();
	}
	void TearDown() override { zub_keywords_exit(); }
};

const auto *env = ::testing::AddGlobalTestEnvironment(new OptionsEnv);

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
	int n = 0;
	while (zub_options[n].name)
		n++;
	EXPECT_EQ(n, 248);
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
	int i = 1;
	while (l_opts[i].name && strcmp(l_opts[i].name, "rw"))
		i++;
	EXPECT_STREQ(l_opts[i + 1].name, "readwrite");
	EXPECT_EQ(l_opts[i].has_arg, required_argument);
	while (l_opts[i].name && strcmp(l_opts[i].name, "time_based"))
		i++;
	EXPECT_EQ(l_opts[i].has_arg, optional_argument);

	/* inverses are resolved */
	EXPECT_EQ(zub_options[index_of("direct")].inv_opt, &zub_options[index_of("buffered")]);
}

TEST(OptionTable, Defaults)
{
	Job j;
	zub_fill_default_options(j.td);
	auto &o = j.o();

	EXPECT_EQ(o.magic, ZUB_OPTIONS_MAGIC);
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
	EXPECT_EQ(o.rwmix[0], 0u); /* stored by the callback only */
	EXPECT_EQ(o.percentile_precision, 2u);
	EXPECT_DOUBLE_EQ(o.percentile_list[0].f, 1.0);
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

} // namespace
