#ifndef ZUB_TEST_UTIL_H
#define ZUB_TEST_UTIL_H

#include <cstdio>
#include <string>
#include <unistd.h>
#include "log.h"

/* Everything written to a capture stream so far. */
static inline std::string stream_contents(FILE *f)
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

/* Captures what is written to the standard error descriptor while it lives. */
class StderrCapture {
public:
	StderrCapture() : f_(tmpfile()), saved_(dup(2))
	{
		fflush(stderr);
		dup2(fileno(f_), 2);
	}
	~StderrCapture()
	{
		restore();
		fclose(f_);
	}
	/* Ends the capture and gives what it caught. */
	std::string text()
	{
		restore();
		return stream_contents(f_);
	}

private:
	void restore()
	{
		if (saved_ < 0)
			return;
		fflush(stderr);
		dup2(saved_, 2);
		close(saved_);
		saved_ = -1;
	}
	FILE *f_;
	int saved_;
};

/*
 * Collects what the logging layer writes: f_out/f_err go to one temporary
 * file and the standard error descriptor to another, so messages are seen
 * whichever stream the logging layer picks.
 */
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
		restore();
		fclose(streams_);
		fclose(fd2_);
	}
	std::string streams() { return stream_contents(streams_); }
	std::string all()
	{
		fflush(stderr);
		return stream_contents(streams_) + stream_contents(fd2_);
	}

private:
	void restore()
	{
		if (saved_fd2_ < 0)
			return;
		fflush(stderr);
		dup2(saved_fd2_, 2);
		close(saved_fd2_);
		saved_fd2_ = -1;
		f_out = old_out_;
		f_err = old_err_;
	}
	FILE *old_out_, *old_err_, *streams_, *fd2_;
	int saved_fd2_;
};

#endif
