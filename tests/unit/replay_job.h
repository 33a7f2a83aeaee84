#ifndef ZUB_TEST_REPLAY_JOB_H
#define ZUB_TEST_REPLAY_JOB_H

/*
 * A job that replays a log or trace written by the test, on the null engine
 * (it opens nothing), and the entries its replay queued.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_job.h"
#include "iolog.h"
#include "zub.h"

namespace replaytest {

/* One queued replay entry, as the tests compare them. */
struct Entry {
	int ddir;
	int fileno;
	unsigned long long offset, len, delay;
	unsigned int action;

	bool operator==(const Entry &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e)
{
	return os << "{ddir " << e.ddir << " file " << e.fileno << " off " << e.offset << " len "
		  << e.len << " delay " << e.delay << " act " << e.action << "}";
}

inline Entry io(enum zub_ddir d, int f, unsigned long long off, unsigned long long len,
		unsigned long long delay = 0)
{
	return { d, f, off, len, delay, 0 };
}

inline Entry act(enum file_log_act a, int f, unsigned long long delay = 0)
{
	return { DDIR_INVAL, f, 0, 0, delay, (unsigned int) a };
}

struct ReplayJob : enginetest::Job {
	explicit ReplayJob(std::vector<std::string> opts)
		: Job((enginetest::setup_once(), with_defaults(opts)))
	{
		INIT_FLIST_HEAD(&td->io_log_list);
		INIT_FLIST_HEAD(&td->trim_list);
	}
	~ReplayJob()
	{
		read_iolog_close(td);
		write_iolog_close(td);
		free(td->o.read_iolog_file);
		td->o.read_iolog_file = nullptr;
		unlink(log_path().c_str());
	}
	static std::vector<std::string> with_defaults(std::vector<std::string> opts)
	{
		opts.insert(opts.begin(), { "ioengine=null", "disk_util=0" });
		return opts;
	}
	std::string log_path() const { return dir + "/replay.log"; }
	std::string path(const char *name) const { return dir + "/" + name; }

	/* Writes bytes as the log (every %D becomes the job's directory) and sets the job up. */
	bool replay(std::string bytes)
	{
		for (size_t p; (p = bytes.find("%D")) != std::string::npos;)
			bytes.replace(p, 2, dir);
		FILE *f = fopen(log_path().c_str(), "wb");
		fwrite(bytes.data(), 1, bytes.size(), f);
		fclose(f);
		free(td->o.read_iolog_file);
		td->o.read_iolog_file = strdup(log_path().c_str());
		return init_iolog(td);
	}
	std::vector<Entry> entries() const
	{
		std::vector<Entry> out;
		struct flist_head *e;

		flist_for_each(e, &td->io_log_list) {
			const struct io_piece *ipo = flist_entry(e, struct io_piece, list);

			out.push_back({ ipo->ddir, ipo->fileno, ipo->offset, ipo->len, ipo->delay,
					ipo->ddir == DDIR_INVAL ? ipo->file_action : 0 });
		}
		return out;
	}
};

} /* namespace replaytest */

#endif
