#ifndef ZUB_TEST_UTIL_H
#define ZUB_TEST_UTIL_H

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include "log.h"

/*
 * Polls cond until it holds; false when ms pass first. Tests wait for a
 * condition they can see, never for a guessed time.
 */
static inline bool wait_until(const std::function<bool()> &cond, unsigned int ms = 20000)
{
	struct timespec start, now, pause = { 0, 200000 };

	clock_gettime(CLOCK_MONOTONIC, &start);
	while (!cond()) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >
		    (long) ms)
			return false;
		nanosleep(&pause, nullptr);
	}
	return true;
}

/*
 * The system call that thread tid of process pid (a child process: its own
 * pid twice) sleeps in, or -1 while it runs: how a test sees a task blocked.
 */
static inline long blocked_in(pid_t pid, pid_t tid)
{
	char path[64];
	long nr = -1;

	snprintf(path, sizeof(path), "/proc/%d/task/%d/syscall", (int) pid, (int) tid);
	FILE *f = fopen(path, "r");
	if (!f)
		return -1;
	if (fscanf(f, "%ld", &nr) != 1)
		nr = -1;
	fclose(f);
	return nr;
}

/* Blocked on a lock or a semaphore: the kernel's lock wait. */
static inline bool blocked_on_lock(pid_t pid, pid_t tid)
{
	return blocked_in(pid, tid) == SYS_futex;
}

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
