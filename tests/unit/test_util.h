#ifndef ZUB_TEST_UTIL_H
#define ZUB_TEST_UTIL_H

#include <cstdio>
#include <string>
#include <unistd.h>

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

#endif
