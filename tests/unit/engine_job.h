#ifndef ZUB_TEST_ENGINE_JOB_H
#define ZUB_TEST_ENGINE_JOB_H

/*
 * A hand-built job for driving engines through the dispatch layer: options
 * parsed as a job file would give them, the engine initialised, real files
 * under a private temporary directory, and a small unit driver that plays
 * the core's part (requeue on BUSY, commit, reap).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "job.h"
#include "options.h"
#include "ramp.h"
#include "smalloc.h"
#include "zub.h"

namespace enginetest {

/* Once per test program: the shared pools and the option tables. */
inline void setup_once()
{
	static struct option l_opts[ZUB_NR_OPTIONS];
	static bool done;

	if (done)
		return;
	ASSERT_EQ(sinit(), 0);
	zub_options_dup_and_init(l_opts);
	zub_keywords_init();
	done = true;
}

class Job {
public:
	/* opts are job options ("ioengine=vsync", "rw=write", ...) */
	explicit Job(const std::vector<std::string> &opts)
	{
		std::vector<char *> argv;

		td = (struct thread_data *) calloc(1, sizeof(*td));
		INIT_FLIST_HEAD(&td->opt_list);
		zub_fill_default_options(td);
		for (const auto &o : opts)
			argv.push_back(strdup(o.c_str()));
		parse_ret = zub_options_parse(td, argv.data(), (int) argv.size());
		for (char *a : argv)
			free(a);
		if (!td->io_ops && !parse_ret)
			parse_ret = ioengine_load(td);
		/* as job completion does: without ramp options the period is over at once */
		if (!parse_ret)
			parse_ret = td_ramp_period_init(td);
		/* units are held by the test for the whole job, as the core would count them */
		td->cur_depth = td->o.iodepth;
		char tmpl[] = "/tmp/zub-engines-XXXXXX";
		dir = mkdtemp(tmpl);
	}

	~Job()
	{
		if (td->io_ops)
			close_ioengine(td);
		remove_files();
		for (unsigned int i = 0; i < td->files_index; i++) {
			struct zub_file *f = td->files[i];

			if (f->fd >= 0)
				close(f->fd);
			zub_file_free(f);
		}
		free(td->files);
		free(td->file_locks);
		zub_options_free(td);
		zub_dump_options_free(td);
		free(td);
	}

	/*
	 * Removes the job's files and directory; a death test's child calls it
	 * before it dies, since no destructor runs there.
	 */
	void remove_files()
	{
		for (unsigned int i = 0; i < td->files_index; i++)
			unlink(td->files[i]->file_name);
		rmdir(dir.c_str());
	}

	/*
	 * A file of size bytes (filled with 0xee), registered with the job and
	 * opened read-write by the test while the generic open is not at hand.
	 */
	struct zub_file *file(const char *name, size_t size)
	{
		const std::string path = dir + "/" + name;
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		std::string fill(size, '\xee');

		EXPECT_EQ(write(fd, fill.data(), size), (ssize_t) size);
		close(fd);
		int n = add_file(td, path.c_str(), 0, 1);
		struct zub_file *f = td->files[n];

		f->fd = open(path.c_str(), O_RDWR);
		zub_file_set_flag(f, ZUB_FILE_open);
		return f;
	}

	struct thread_data *td;
	int parse_ret;
	std::string dir;
};

struct Unit {
	struct io_u io_u;
	std::string buf;

	Unit(struct zub_file *f, enum zub_ddir ddir, unsigned long long off, size_t len,
	     char fill = 0)
		: io_u{}, buf(len, fill)
	{
		io_u.file = f;
		io_u.ddir = ddir;
		io_u.acct_ddir = DDIR_INVAL;
		io_u.offset = off;
		io_u.buflen = len;
		io_u.xfer_buflen = len;
		io_u.xfer_buf = buf.data();
		io_u.buf = buf.data();
	}
};

/* The core's reaping: completions come back through getevents and event. */
inline int reap(struct thread_data *td, unsigned int min)
{
	int n = td_io_getevents(td, min, td->o.iodepth, nullptr);

	for (int i = 0; i < n; i++)
		td->io_ops->event(td, i)->flags &= ~IO_U_F_FLIGHT;
	return n;
}

/* Prepares and issues each unit, committing and reaping when the engine is busy. */
inline void run(struct thread_data *td, const std::vector<Unit *> &units)
{
	for (Unit *u : units) {
		for (;;) {
			ASSERT_EQ(td_io_prep(td, &u->io_u), 0);
			enum zub_q_status r = td_io_queue(td, &u->io_u);

			if (r == ZUB_Q_BUSY) {
				td_io_commit(td);
				reap(td, 1);
				continue;
			}
			ASSERT_TRUE(r == ZUB_Q_COMPLETED || r == ZUB_Q_QUEUED) << (int) r;
			if (r == ZUB_Q_COMPLETED)
				u->io_u.flags &= ~IO_U_F_FLIGHT;
			break;
		}
	}
	td_io_commit(td);
	reap(td, 1);
}

/* The file's bytes, read with the test's own descriptor. */
inline std::string contents(const struct zub_file *f)
{
	std::string out;
	char chunk[4096];
	int fd = open(f->file_name, O_RDONLY);
	ssize_t n;

	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		out.append(chunk, (size_t) n);
	close(fd);
	return out;
}

} /* namespace enginetest */

#endif
