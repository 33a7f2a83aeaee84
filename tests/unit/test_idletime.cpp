/*
 * Idle profiling: the switch's words, the spread of calibrations, and
 * threads that end whichever way a run ends (never started, started and
 * never stopped, stopped).
 */
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "idletime.h"
#include "init.h"
#include "json.h"
#include "lib/output_buffer.h"
#include "test_util.h"

namespace {

TEST(IdleProf, SwitchWords)
{
	Capture c;

	EXPECT_EQ(zub_idle_prof_parse_opt(nullptr), -1);
	EXPECT_EQ(zub_idle_prof_parse_opt(""), -1);
	EXPECT_EQ(zub_idle_prof_parse_opt("bogus"), -1);
	EXPECT_EQ(zub_idle_prof_parse_opt("System"), -1);
	EXPECT_EQ(c.streams(), "zub: empty idle-prof option string\nzub: empty idle-prof option string\n"
			    "zub: incorrect idle-prof option: bogus\n"
			    "zub: incorrect idle-prof option: System\n");
}

TEST(IdleProf, SpreadOfOneCpuIsZero)
{
	const double one[] = { 12.5 };
	const double four[] = { 1, 2, 3, 4 };

	EXPECT_EQ(idle_prof_stddev(one, 1, 12.5), 0.0);
	EXPECT_NEAR(idle_prof_stddev(four, 4, 2.5), std::sqrt(5.0 / 3.0), 1e-12);
}

/* The report of a run that ends at once: every value finite, every CPU listed. */
static std::string normal_report()
{
	struct buf_output out;

	buf_output_init(&out);
	show_idle_prof_stats(ZUB_OUTPUT_NORMAL, nullptr, &out);
	std::string s(out.buf ? out.buf : "", out.buflen);
	buf_output_free(&out);
	return s;
}

TEST(IdleProf, ThreadsEndHoweverTheRunEnds)
{
	using clock = std::chrono::steady_clock;
	const auto t0 = clock::now();

	/* set up and given up before the jobs start */
	ASSERT_EQ(zub_idle_prof_parse_opt("percpu"), 0);
	zub_idle_prof_init();
	zub_idle_prof_cleanup();

	/* started, never stopped */
	zub_idle_prof_init();
	zub_idle_prof_start();
	zub_idle_prof_cleanup();

	/* the whole way */
	zub_idle_prof_init();
	zub_idle_prof_start();
	zub_idle_prof_stop();
	std::string s = normal_report();
	EXPECT_EQ(s.rfind("\nCPU idleness:\n  system: ", 0), 0u) << s;
	EXPECT_NE(s.find("  percpu: "), std::string::npos) << s;
	EXPECT_EQ(s.find("nan"), std::string::npos) << s;
	EXPECT_EQ(s.find("inf"), std::string::npos) << s;
	EXPECT_NE(s.find("  unit work: mean="), std::string::npos) << s;

	struct json_object *root = json_create_object();
	show_idle_prof_stats(ZUB_OUTPUT_JSON, root, nullptr);
	struct buf_output out;
	buf_output_init(&out);
	json_print_object(root, &out);
	std::string js(out.buf, out.buflen);
	buf_output_free(&out);
	json_free_object(root);
	EXPECT_NE(js.find("\"cpu_idleness\""), std::string::npos);
	EXPECT_NE(js.find("\"cpu-0\""), std::string::npos);
	EXPECT_NE(js.find("\"unit_stddev\""), std::string::npos);
	zub_idle_prof_cleanup();

	/* the mode stays for the process; "system" has no per-CPU line */
	ASSERT_EQ(zub_idle_prof_parse_opt("system"), 0);
	zub_idle_prof_init();
	zub_idle_prof_start();
	zub_idle_prof_stop();
	EXPECT_EQ(normal_report().find("percpu"), std::string::npos);
	zub_idle_prof_cleanup();

	/* threads in the idle class on a loaded machine still end in good time */
	EXPECT_LT(clock::now() - t0, std::chrono::seconds(60));
}

/* Makes one system call fail with err for this process and the threads it starts. */
static bool refuse_syscall(long nr, int err)
{
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned int) nr, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned int) err),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = { (unsigned short) (sizeof(filter) / sizeof(filter[0])), filter };

	return !prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) &&
	       !prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

/* A thread that cannot pin itself or take the idle class ends profiling, and nobody waits. */
TEST(IdleProf, AThreadThatFailsAbortsWithoutAHang)
{
	const struct {
		long nr;
		const char *message;
	} cases[] = {
		{ SYS_sched_setaffinity, "zub: zub_setaffinity failed\n" },
		{ SYS_sched_setscheduler, "zub: zub_set_sched_idle failed\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		int pipefd[2];
		ASSERT_EQ(pipe(pipefd), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (!pid) {
			close(pipefd[0]);
			dup2(pipefd[1], 2);
			f_out = f_err = stderr;
			if (!refuse_syscall(c.nr, EPERM))
				_exit(2);
			zub_idle_prof_parse_opt("system");
			zub_idle_prof_init();
			zub_idle_prof_start();
			zub_idle_prof_stop();
			show_idle_prof_stats(ZUB_OUTPUT_NORMAL, nullptr, nullptr);
			zub_idle_prof_cleanup();
			fflush(nullptr);
			_exit(0);
		}
		close(pipefd[1]);

		/* a hang is a failure of its own, not a test that never ends */
		int status = 0;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		pid_t r;
		while ((r = waitpid(pid, &status, WNOHANG)) == 0 &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		if (r == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			close(pipefd[0]);
			FAIL() << "idle profiling hung";
		}
		std::string out;
		char buf[4096];
		ssize_t n;
		while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
			out.append(buf, (size_t) n);
		close(pipefd[0]);
		ASSERT_TRUE(WIFEXITED(status));
		ASSERT_EQ(WEXITSTATUS(status), 0) << out;
		EXPECT_NE(out.find(c.message), std::string::npos) << out;
		EXPECT_NE(out.find("  system: 0.00%\n"), std::string::npos) << out;
	}
}

TEST(IdleProf, CalibrateReportsAndEnds)
{
	Capture c;

	EXPECT_EQ(zub_idle_prof_parse_opt("calibrate"), 1);
	std::string s = c.streams();
	EXPECT_EQ(s.rfind("CPU idleness:\n  unit work: mean=", 0), 0u) << s;
	EXPECT_NE(s.find("us, stddev="), std::string::npos) << s;
	EXPECT_EQ(s.find("system"), std::string::npos) << s;
}

} // namespace
