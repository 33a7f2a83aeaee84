"""The job runner and the body of one job, seen through the binary: exit values,
the start line, run states, job ordering, loops, pre-run and post-run commands,
credentials and ending the other jobs."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from zubtest import (ZUB, TempDirTest, children, finish, no_leak_check, pid_in, proc_state,
                     run, run_cmd, start, traced, wait_for, zub_for_others)

# A job that moves no data and ends at once.
QUICK = ["--ioengine=null", "--rw=read", "--bs=4k", "--size=64k"]
# Run time cut short by a stop request: far above what the job runs when it is stopped.
LONG = ["--time_based", "--runtime=20"]


def json_report(out):
    """The JSON report; job messages logged as information may precede it."""
    start = out.find("{\n")
    if start < 0:
        raise AssertionError("no JSON report in:\n" + out)
    return json.loads(out[start:])


def jobs_by_name(out):
    return {j["jobname"]: j for j in json_report(out)["jobs"]}


RUNSTATE = re.compile(r"pid=(\d+): runstate (\w+) -> (\w+)")


def runstates(out):
    return [(int(m.group(1)), m.group(2), m.group(3)) for m in RUNSTATE.finditer(out)]


def cpu_list(text):
    """CPU numbers of a list like "0-2,5"."""
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


class ExitValueTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.data = self.write("data", b"\0" * 65536)
        self.missing = os.path.join(self.dir, "missing")

    def zub(self, *args, timeout=60):
        rc, out, err = run(*args, cwd=self.dir, timeout=timeout)
        self.assertClean(rc, err)
        return rc, out, err

    def test_each_failed_job_adds_one(self):
        missing = ["--ioengine=psync", "--rw=read", "--bs=4k", "--size=64k",
                   "--filename=" + self.missing, "--allow_file_create=0"]
        # Misaligned direct I/O fails in the I/O phase itself.
        bad_io = ["--ioengine=psync", "--rw=read", "--size=64k", "--filename=" + self.data,
                  "--direct=1", "--bs=3"]
        ok = ["--name=ok", *QUICK]
        # (label, jobs, exit value, jobs whose report shows an error)
        cases = [
            ("success", [*ok], 0, set()),
            # No errno to report: the file may not be created.
            ("serialised set-up fails", ["--name=f", *missing, "--numjobs=2", *ok], 2, set()),
            ("serialised open fails", ["--name=f", *missing, "--create_on_open=1", *ok], 1,
             {"f"}),
            ("job's own set-up fails (process)",
             ["--name=f", *missing, "--create_serialize=0", *ok], 1, {"f"}),
            ("job's own set-up fails (thread)",
             ["--name=f", *missing, "--create_serialize=0", "--thread", *ok], 1, {"f"}),
            ("I/O fails (process)", ["--name=f", *bad_io, *ok], 1, {"f"}),
            ("I/O fails (thread)", ["--name=f", *bad_io, "--thread", *ok], 1, {"f"}),
            ("pre-run command fails", ["--name=f", *QUICK, "--exec_prerun=exit 3", *ok], 1,
             {"f"}),
            ("mixed failures", ["--name=f", *missing, "--name=g", *bad_io, "--thread",
                                "--name=h", *QUICK, "--exec_prerun=false", *ok], 3,
             {"g", "h"}),
        ]
        for label, args, want, failed in cases:
            with self.subTest(label):
                rc, out, err = self.zub("--output-format=json", *args)
                self.assertEqual(rc, want, out + err)
                jobs = json_report(out)["jobs"]
                self.assertEqual({j["jobname"] for j in jobs if j["error"]}, failed)
                self.assertEqual(jobs[-1]["jobname"], "ok")
                self.assertEqual(jobs[-1]["error"], 0)
                self.assertEqual(jobs[-1]["read"]["io_bytes"], 65536)

    def test_failed_prerun_does_no_io(self):
        before = bytes(range(256)) * 256
        path = self.write("target", before)
        for kind in ([], ["--thread"]):
            with self.subTest(kind=kind):
                rc, out, err = self.zub("--output-format=json", "--name=w", "--ioengine=psync",
                                        "--rw=write", "--bs=4k", "--size=64k",
                                        "--filename=" + path, "--exec_prerun=false", *kind)
                self.assertNotEqual(rc, 0)
                job = jobs_by_name(out)["w"]
                self.assertNotEqual(job["error"], 0)
                self.assertEqual(job["write"]["io_bytes"], 0)
                self.assertEqual(job["write"]["total_ios"], 0)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_unpinnable_time_thread_fails_the_run(self):
        # CPU 1000 does not exist here, so the time-of-day thread cannot take it
        if os.cpu_count() and os.cpu_count() > 1000:
            self.skipTest("CPU 1000 exists")
        path = self.write("target", b"")
        rc, out, err = self.zub("--name=g", "--ioengine=psync", "--rw=write", "--bs=4k",
                                "--size=64k", "--filename=" + path, "--gtod_cpu=1000")
        self.assertNotEqual(rc, 0)
        self.assertIn("gtod: setaffinity failed", err)
        self.assertEqual(os.path.getsize(path), 0)

    def test_exit_value_saturates(self):
        # 256 failures would read as success if the count wrapped.
        missing = ["--name=f", "--ioengine=psync", "--rw=read", "--bs=4k", "--size=4k",
                   "--filename=" + self.missing, "--allow_file_create=0", "--numjobs=256"]
        cases = [
            ("serialised set-up", []),
            ("process jobs", ["--create_serialize=0"]),
            ("thread jobs", ["--create_serialize=0", "--thread"]),
        ]
        for label, extra in cases:
            with self.subTest(label):
                t0 = time.monotonic()
                rc, out, err = self.zub("--output-format=terse", *missing, *extra,
                                        timeout=120)
                self.assertEqual(rc, 255, err[-2000:])
                self.assertLess(time.monotonic() - t0, 30)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run zub as another user")
    def test_job_that_cannot_be_started_fails_at_once(self):
        # As an unprivileged user allowed a single process, every fork and thread
        # creation fails.
        import resource
        os.chmod(self.dir, 0o755)
        zub = zub_for_others(self.dir)
        cases = [
            ("processes", ["--numjobs=2"], "zub: fork: "),
            ("threads", ["--numjobs=2", "--thread"], "pthread_create: "),
        ]
        for label, extra, msg in cases:
            with self.subTest(label):
                t0 = time.monotonic()
                rc, out, err = run_cmd(
                    [zub, "--output-format=json", "--name=j", *QUICK, *extra], cwd=self.dir,
                    env=no_leak_check(), user=65534, group=65534, extra_groups=[],
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (1, 1)))
                self.assertClean(rc, err)
                self.assertEqual(rc, 2, out + err)
                self.assertEqual(err.count(msg), 2, err)
                self.assertNotIn("failed to start", err)
                # at once: the start-up wait of 10 s is never taken
                self.assertLess(time.monotonic() - t0, 8)
                self.assertTrue(all(j["error"] for j in json_report(out)["jobs"]))

    def markers(self, *names):
        """A condition: every job named has started its pre-run command."""
        paths = [os.path.join(self.dir, n + ".prerun.txt") for n in names]
        for path in paths:
            if os.path.exists(path):
                os.unlink(path)
        return lambda: all(os.path.exists(path) for path in paths)

    def start_and_interrupt(self, args, started, sig=signal.SIGINT, after=None):
        """Starts zub, signals it once started() holds, then calls after();
        (rc, out, err, seconds from the signal to the end)."""
        p = start(*args, cwd=self.dir)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        wait_for(started, what="the jobs to start", proc=p)
        t0 = time.monotonic()
        p.send_signal(sig)
        if after:
            after()
        rc, out, err = finish(p, timeout=30)
        return rc, out, err, time.monotonic() - t0

    def test_terminating_signal_ends_run_with_128_and_report(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for kind in ([], ["--thread"]):
                with self.subTest(sig=sig.name, kind=kind):
                    # Each job's own writes show that it runs (no pre-allocation gives
                    # the file its size before). c is never created.
                    files = [os.path.join(self.dir, n + ".0.0") for n in "ab"]
                    for f in files:
                        if os.path.exists(f):
                            os.unlink(f)
                    writer = ["--ioengine=psync", "--rw=write", "--bs=4k", "--size=64k",
                              "--fallocate=none"]
                    args = ["--name=a", *writer, *LONG, *kind, "--name=b", *writer, *LONG,
                            *kind, "--name=c", *QUICK, "--stonewall", *kind]
                    rc, out, err, secs = self.start_and_interrupt(
                        args, lambda: all(os.path.exists(f) and os.path.getsize(f) > 0
                                          for f in files), sig)
                    self.assertEqual(rc, 128, out + err)
                    self.assertIn("zub: terminating on signal %d\n" % sig, out + err)
                    self.assertIn("Run status group 0 (all jobs):", out)
                    self.assertEqual(out.count("(groupid=0, jobs=1): err= 0:"), 2, out)
                    self.assertNotIn("c: (groupid=", out)
                    self.assertLess(secs, 15)

    def test_signalled_job_process(self):
        # The pre-run command's parent is the job process: its output names the pid.
        marker = os.path.join(self.dir, "a.prerun.txt")
        job_pid = pid_in(marker)
        # (signal to the job, exit value, message)
        cases = [
            (signal.SIGKILL, 1, "got signal=9"),
            (signal.SIGTERM, 0, None),
        ]
        for sig, want, msg in cases:
            with self.subTest(sig.name):
                if os.path.exists(marker):
                    os.unlink(marker)
                p = start("--name=a", *QUICK, *LONG, "--exec_prerun=echo $PPID", cwd=self.dir)
                self.addCleanup(lambda: p.poll() is None and p.kill())
                pid = wait_for(job_pid, what="the job's pid", proc=p)
                t0 = time.monotonic()
                os.kill(pid, sig)
                rc, out, err = finish(p, timeout=30)
                self.assertEqual(rc, want, out + err)
                self.assertLess(time.monotonic() - t0, 10)
                self.assertIn("Run status group 0 (all jobs):", out)
                if msg:
                    self.assertIn(msg, err)
                else:
                    self.assertNotIn("got signal", err)

    def test_signal_cuts_serialised_layout_short(self):
        # A read job's file is written by the runner itself before any job starts.
        path = os.path.join(self.dir, "big")
        size = 1 << 30
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                if os.path.exists(path):
                    os.unlink(path)
                t0 = time.monotonic()
                written = lambda: os.path.exists(path) and os.stat(path).st_blocks * 512
                rc, out, err, secs = self.start_and_interrupt(
                    ["--name=j", "--ioengine=psync", "--rw=read", "--bs=1m", "--size=1g",
                     "--fallocate=none", "--filename=" + path],
                    lambda: written() >= 64 << 20, sig)
                self.assertEqual(rc, 128, out + err)
                self.assertIn("zub: terminating on signal %d\n" % sig, out + err)
                # the partial file is removed and the job never ran
                self.assertFalse(os.path.exists(path))
                self.assertNotIn("(groupid=0", out)
                # at once: far sooner than the rest of the layout at the pace seen so far
                rate = (64 << 20) / (time.monotonic() - t0 - secs)
                self.assertLess(secs, 0.5 * (size - (64 << 20)) / rate)

    def test_job_processes_end_when_the_runner_is_killed(self):
        # Half of the jobs are created (waiting for their release), or all are
        # running; either way nobody is left to release, reap or stop them.
        for created in (10, 20):
            with self.subTest(created=created):
                p = start("--name=a", *QUICK, "--time_based", "--runtime=300", "--numjobs=20",
                          cwd=self.dir)
                self.addCleanup(lambda: p.poll() is None and p.kill())
                jobs = wait_for(lambda: len(children(p.pid)) >= created and children(p.pid),
                                what="%d job processes" % created, proc=p)
                p.kill()
                p.wait()
                # the jobs hold the other ends of the pipes
                p.stdout.close()
                p.stderr.close()

                def alive():
                    return [j for j in jobs if os.path.exists("/proc/%d" % j)
                            and proc_state(j) != "Z"]
                try:
                    wait_for(lambda: not alive(), timeout=60, what="the jobs to end")
                finally:
                    for j in alive():
                        os.kill(j, signal.SIGKILL)

    def test_sigint_counts_jobs_that_fail_after_it(self):
        for kind in ([], ["--thread"]):
            with self.subTest(kind=kind):
                # f fails when its pre-run command ends, after the signal came.
                go = os.path.join(self.dir, "go")
                if os.path.exists(go):
                    os.unlink(go)
                args = ["--name=a", *QUICK, *LONG, *kind,
                        "--name=f", *QUICK, *kind,
                        "--exec_prerun=while [ ! -e go ]; do sleep 0.01; done; exit 1"]
                rc, out, err, _ = self.start_and_interrupt(
                    args, self.markers("f"), after=lambda: open(go, "w").close())
                self.assertEqual(rc, 129, out + err)
                self.assertIn("zub: terminating on signal 2\n", out + err)
                self.assertIn("Run status group 0 (all jobs):", out)


class StartLineTest(TempDirTest):
    def test_start_line(self):
        cases = [
            (["--name=a", *QUICK], "Starting 1 process\n"),
            (["--name=a", *QUICK, "--numjobs=2"], "Starting 2 processes\n"),
            (["--name=a", *QUICK, "--thread"], "Starting 1 thread\n"),
            (["--name=a", *QUICK, "--thread", "--numjobs=3"], "Starting 3 threads\n"),
            (["--name=a", *QUICK, "--thread", "--name=b", *QUICK, "--name=c", *QUICK],
             "Starting 1 thread and 2 processes\n"),
        ]
        for args, line in cases:
            with self.subTest(line=line):
                rc, out, err = run(*args, cwd=self.dir)
                self.assertEqual(rc, 0, err)
                starts = [l + "\n" for l in out.splitlines() if l.startswith("Starting ")]
                self.assertEqual(starts, [line])


class RunStateTest(TempDirTest):
    NORMAL = ["NOT_CREATED", "CREATED", "INITIALIZED", "RUNNING", "FINISHING", "EXITED",
              "REAPED"]

    def chain(self, moves):
        """The states a job passed, checking each move starts where the last ended."""
        states = [moves[0][1]]
        for _, old, new in moves:
            self.assertEqual(old, states[-1], moves)
            states.append(new)
        return states

    def test_normal_job_passes_every_state_in_order(self):
        data = self.write("data", b"\1" * 65536)
        jobs = [
            ("null process", QUICK),
            ("null thread", [*QUICK, "--thread"]),
            ("file process", ["--ioengine=psync", "--rw=randrw", "--bs=4k", "--size=64k",
                              "--filename=" + data]),
            ("file thread", ["--ioengine=psync", "--rw=write", "--bs=4k", "--size=64k",
                             "--filename=" + data, "--thread"]),
        ]
        for label, args in jobs:
            with self.subTest(label):
                rc, out, err = run("--debug=process", "--output-format=terse", "--name=j",
                                   *args, cwd=self.dir)
                self.assertEqual(rc, 0, err)
                states = self.chain(runstates(out + err))
                it = iter(states)
                self.assertTrue(all(s in it for s in self.NORMAL), states)
                self.assertEqual(states[-1], "REAPED")
                self.assertEqual(states.count("REAPED"), 1)

    def test_failed_serialised_setup_goes_straight_to_reaped(self):
        rc, out, err = run("--debug=process", "--output-format=terse", "--name=j",
                           "--ioengine=psync", "--rw=read", "--size=64k",
                           "--filename=" + os.path.join(self.dir, "missing"),
                           "--allow_file_create=0", cwd=self.dir)
        self.assertEqual(rc, 1, err)
        self.assertEqual([(o, n) for _, o, n in runstates(out + err)],
                         [("NOT_CREATED", "REAPED")])

    def test_job_failing_its_own_setup_exits_without_finishing(self):
        rc, out, err = run("--debug=process", "--output-format=terse", "--name=j", *QUICK,
                           "--exec_prerun=false", cwd=self.dir)
        self.assertEqual(rc, 1, err)
        states = self.chain(runstates(out + err))
        self.assertNotIn("FINISHING", states)
        self.assertEqual(states[-2:], ["EXITED", "REAPED"])


class ThreadOrProcessTest(TempDirTest):
    def test_jobs_run_where_asked(self):
        # The pre-run command's parent is the process the job runs in.
        for kind, own_process in (([], True), (["--thread"], False)):
            with self.subTest(kind=kind):
                p = start("--name=j", *QUICK, "--exec_prerun=echo $PPID", *kind, cwd=self.dir)
                rc, out, err = finish(p)
                self.assertEqual(rc, 0, err)
                self.assertIn("io=64.0KiB", out)
                pid = int(re.search(r"j: \(groupid=0, jobs=1\): err= 0: pid=(\d+):", out)[1])
                with open(os.path.join(self.dir, "j.prerun.txt")) as f:
                    host = int(f.read())
                if own_process:
                    self.assertNotEqual(host, p.pid)
                    self.assertEqual(host, pid)
                else:
                    self.assertEqual(host, p.pid)

    def test_job_processes_do_not_repeat_the_parents_output(self):
        # Output to a file is fully buffered; the runner logs between the two forks.
        path = os.path.join(self.dir, "out.txt")
        rc, out, err = run("--debug=process", "--output=" + path, "--name=a", *QUICK,
                           "--time_based", "--runtime=200ms", "--name=b", *QUICK,
                           "--stonewall", cwd=self.dir)
        self.assertEqual(rc, 0, err)
        with open(path) as f:
            text = f.read()
        self.assertEqual(text.count("will fork\n"), 2, text)
        self.assertEqual(text.count("runstate NOT_CREATED -> CREATED\n"), 2, text)
        self.assertEqual(text.count("runstate INITIALIZED -> RUNNING\n"), 2, text)
        self.assertEqual(text.count("Run status group 1 (all jobs):"), 1, text)


class ProcessSettingsTest(TempDirTest):
    @unittest.skipUnless(shutil.which("ionice"), "needs ionice")
    def test_priority_and_nice_reach_the_job_process(self):
        # The pre-run command runs after the settings, in a child of the job process.
        # Unset, both are what the job inherited; nice adds to that.
        inherited = subprocess.run(["ionice", "-p", str(os.getpid())], capture_output=True,
                                   text=True).stdout.strip()
        base = os.nice(0)
        cases = [
            ([], inherited, base),
            (["--prio=3"], "best-effort: prio 3", base),
            (["--prioclass=2", "--prio=7"], "best-effort: prio 7", base),
            (["--prioclass=3"], "idle", base),
            (["--nice=5"], inherited, min(base + 5, 19)),
        ]
        for opts, ioprio, nice in cases:
            with self.subTest(opts=opts):
                rc, out, err = run("--output-format=terse", "--name=j", *QUICK, *opts,
                                   "--exec_prerun=ionice -p $PPID; nice", cwd=self.dir)
                self.assertEqual(rc, 0, err)
                with open(os.path.join(self.dir, "j.prerun.txt")) as f:
                    self.assertEqual(f.read().splitlines(), [ioprio, str(nice)])

    def test_cpu_affinity_reaches_the_job_process(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two CPUs")
        a, b = cpus[0], cpus[-1]
        both = "%d,%d" % (a, b)
        # (options, the CPU lists the job processes end up with, in any order)
        cases = [
            (["--cpus_allowed=%d" % b], ["%d" % b]),
            (["--cpus_allowed=" + both, "--numjobs=2"], [both, both]),
            (["--cpus_allowed=" + both, "--cpus_allowed_policy=split", "--numjobs=2"],
             ["%d" % a, "%d" % b]),
        ]
        log = os.path.join(self.dir, "log")
        for opts, want in cases:
            with self.subTest(opts=opts):
                if os.path.exists(log):
                    os.unlink(log)
                rc, out, err = run("--output-format=terse", "--name=j", *QUICK, *opts,
                                   "--exec_prerun=grep Cpus_allowed_list /proc/$PPID/status"
                                   " >> " + log, cwd=self.dir)
                self.assertEqual(rc, 0, err)
                with open(log) as f:
                    got = [l.split()[1] for l in f.read().splitlines()]
                want = [",".join(str(c) for c in cpu_list(w)) for w in want]
                got = [",".join(str(c) for c in cpu_list(g)) for g in got]
                self.assertEqual(sorted(got), sorted(want))

    def test_numa_policies_on_the_first_node(self):
        # the memory policy shows on every mapping of the job process; the CPUs of
        # node 0 become its CPUs
        try:
            with open("/sys/devices/system/node/node0/cpulist") as f:
                node_cpus = cpu_list(f.read().strip())
        except FileNotFoundError:
            self.skipTest("no NUMA node 0")
        cases = [("bind:0", "bind:0"), ("interleave:0", "interleave:0"),
                 ("prefer:0", "prefer:0"), ("local", "local"), ("default", "default")]
        for policy, shown in cases:
            with self.subTest(policy=policy):
                rc, out, err = run("--output-format=terse", "--name=j", *QUICK,
                                   "--numa_cpu_nodes=0", "--numa_mem_policy=" + policy,
                                   "--exec_prerun=awk '{print $2}' /proc/$PPID/numa_maps |"
                                   " sort -u; grep Cpus_allowed_list /proc/$PPID/status",
                                   cwd=self.dir)
                self.assertEqual(rc, 0, err)
                with open(os.path.join(self.dir, "j.prerun.txt")) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[:-1], [shown])
                self.assertEqual(cpu_list(lines[-1].split()[1]),
                                 sorted(set(node_cpus) & os.sched_getaffinity(0)))
        # a node the machine does not have refuses the job
        for opt in ("--numa_cpu_nodes=999", "--numa_mem_policy=bind:999"):
            with self.subTest(opt=opt):
                rc, out, err = run("--output-format=terse", "--name=j", *QUICK, opt,
                                   cwd=self.dir)
                self.assertEqual(rc, 1, err)
                self.assertIn("zub: numa_parse_nodestring failed", err)


class OrderTest(TempDirTest):
    def test_job_start_follows_order_options(self):
        first = ["--name=a", *QUICK, "--time_based", "--runtime=400ms"]
        # (label, options of the second job, least and most ms between the job starts)
        cases = [
            ("together", [], -350, 350),
            ("stonewall", ["--stonewall"], 400, None),
            ("wait_for", ["--wait_for=a"], 400, None),
            ("startdelay", ["--startdelay=800ms"], 650, None),
        ]
        for label, extra, least, most in cases:
            for kind in ([], ["--thread"]):
                with self.subTest(label, kind=kind):
                    rc, out, err = run("--output-format=json", *first, *kind,
                                       "--name=b", *QUICK, *extra, *kind, cwd=self.dir)
                    self.assertEqual(rc, 0, err)
                    jobs = jobs_by_name(out)
                    gap = jobs["b"]["job_start"] - jobs["a"]["job_start"]
                    self.assertGreaterEqual(gap, least)
                    if most is not None:
                        self.assertLess(gap, most)
                    self.assertEqual(jobs["b"]["read"]["io_bytes"], 65536)

    def test_second_job_created_only_after_first_exited(self):
        cases = [
            (["--stonewall"], ["b: stonewall wait\n"]),
            (["--wait_for=a"], ["b fenced by a(", "b: waiting for a\n",
                                "b: a completed, can run\n"]),
        ]
        for extra, notes in cases:
            with self.subTest(extra=extra):
                rc, out, err = run("--debug=process", "--output-format=terse", "--name=a",
                                   *QUICK, "--time_based", "--runtime=200ms", "--thread",
                                   "--name=b", *QUICK, "--thread", *extra, cwd=self.dir)
                self.assertEqual(rc, 0, err)
                moves = [(o, n) for _, o, n in runstates(out + err)]
                created = [i for i, m in enumerate(moves) if m == ("NOT_CREATED", "CREATED")]
                exited = [i for i, m in enumerate(moves) if m[1] == "EXITED"]
                self.assertEqual(len(created), 2, moves)
                self.assertGreater(created[1], exited[0], moves)
                for note in notes:
                    self.assertIn(note, out + err)


class LoopsTest(TempDirTest):
    def test_loops_repeat_the_io_phase(self):
        data = self.write("data", b"\0" * 65536)
        for kind in ([], ["--thread"]):
            with self.subTest(kind=kind):
                count = os.path.join(self.dir, "count")
                if os.path.exists(count):
                    os.unlink(count)
                rc, out, err = run("--output-format=json", "--name=j", "--ioengine=psync",
                                   "--rw=randwrite", "--bs=4k", "--size=64k", "--loops=3",
                                   "--filename=" + data, *kind,
                                   "--exec_prerun=echo pre >> " + count,
                                   "--exec_postrun=echo post >> " + count, cwd=self.dir)
                self.assertEqual(rc, 0, err)
                job = jobs_by_name(out)["j"]
                self.assertEqual(job["write"]["io_bytes"], 3 * 65536)
                self.assertEqual(job["write"]["total_ios"], 48)
                # Set-up and finishing happen once, around all the loops.
                with open(count) as f:
                    self.assertEqual(f.read(), "pre\npost\n")

    def test_each_loop_covers_the_whole_file(self):
        data = self.write("data", b"\0" * 65536)
        rc, _, err, tasks = traced(["--output-format=terse", "--name=j", "--ioengine=psync",
                                    "--rw=randwrite", "--bs=4k", "--size=64k", "--loops=3",
                                    "--filename=" + data], calls=["pwrite64"])
        self.assertEqual(rc, 0, err)
        offsets = [int(m.group(1)) for tid in sorted(tasks) for line in tasks[tid]
                   for m in [re.search(r"pwrite64\(\d+<[^>]*>, .*, 4096, (\d+)\)\s+= 4096",
                                       line)] if m]
        self.assertEqual(sorted(offsets), sorted(list(range(0, 65536, 4096)) * 3))
        # Random order without repeats inside one pass: each pass is a whole cover.
        for i in range(3):
            self.assertEqual(sorted(offsets[16 * i:16 * (i + 1)]), list(range(0, 65536, 4096)))

    def test_unlink_each_loop_removes_the_file_between_loops(self):
        data = os.path.join(self.dir, "data")
        rc, out, err, tasks = traced(["--output-format=json", "--name=j", "--ioengine=psync",
                                      "--rw=write", "--bs=4k", "--size=64k", "--loops=3",
                                      "--unlink_each_loop=1", "--filename=" + data],
                                     calls=["openat", "unlink", "unlinkat"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(jobs_by_name(out)["j"]["write"]["io_bytes"], 3 * 65536)
        calls = {}
        for tid, lines in tasks.items():
            for line in lines:
                m = re.search(r"(openat|unlink|unlinkat)\(.*\"%s\".*\)\s+= (\d+)"
                              % re.escape(data), line)
                if m:
                    calls.setdefault(tid, []).append(m.group(1).replace("unlinkat", "unlink"))
        # The job's own opens: one per loop, a removal before each later one (the layout
        # opens it in the runner before).
        job = [c for c in calls.values() if "unlink" in c]
        self.assertEqual(len(job), 1, calls)
        self.assertEqual(job[0][-5:], ["openat", "unlink", "openat", "unlink", "openat"], calls)
        self.assertEqual(job[0].count("unlink"), 2, calls)
        self.assertEqual(os.path.getsize(data), 65536)


class ExecCommandTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.cwd = os.path.join(self.dir, "cwd")
        os.mkdir(self.cwd)

    def test_output_lands_in_the_working_directory(self):
        for kind in ([], ["--thread"]):
            with self.subTest(kind=kind):
                rc, out, err = run("--output-format=terse", "--name=j", *QUICK, *kind,
                                   "--exec_prerun=echo pre; echo pre-err >&2; echo $0",
                                   "--exec_postrun=echo post | tr a-z A-Z", cwd=self.cwd)
                self.assertEqual(rc, 0, err)
                self.assertIn("j : Saving output of prerun in j.prerun.txt\n", out + err)
                self.assertIn("j : Saving output of postrun in j.postrun.txt\n", out + err)
                with open(os.path.join(self.cwd, "j.prerun.txt")) as f:
                    self.assertEqual(f.read(), "pre\npre-err\nsh\n")
                with open(os.path.join(self.cwd, "j.postrun.txt")) as f:
                    self.assertEqual(f.read(), "POST\n")

    def test_postrun_sees_the_io_done_and_its_failure_is_ignored(self):
        data = os.path.join(self.dir, "data")
        rc, out, err = run("--output-format=terse", "--name=j", "--ioengine=psync",
                           "--rw=write", "--bs=4k", "--size=64k", "--filename=" + data,
                           "--exec_prerun=stat -c %s " + data,
                           "--exec_postrun=cksum < " + data + "; exit 7", cwd=self.cwd)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(self.cwd, "j.prerun.txt")) as f:
            self.assertEqual(f.read(), "65536\n")
        with open(data, "rb") as f:
            want = subprocess.run(["cksum"], input=f.read(), capture_output=True).stdout
        with open(os.path.join(self.cwd, "j.postrun.txt"), "rb") as f:
            self.assertEqual(f.read(), want)

    def test_job_name_cannot_steer_the_output_file(self):
        cases = [
            ("../escape", "___escape"),
            ("a/b/c", "a_b_c"),
            ("/abs", "_abs"),
            (".hidden", "_hidden"),
            ("...", "___"),
            ("x..y", "x..y"),
        ]
        os.mkdir(os.path.join(self.cwd, "a"))
        for name, stem in cases:
            with self.subTest(name=name):
                before = sorted(os.listdir(self.dir))
                rc, out, err = run("--output-format=terse", "--name=" + name, *QUICK,
                                   "--exec_prerun=echo x", cwd=self.cwd)
                self.assertEqual(rc, 0, err)
                path = os.path.join(self.cwd, stem + ".prerun.txt")
                self.assertTrue(os.path.isfile(path), os.listdir(self.cwd))
                os.unlink(path)
                self.assertEqual(sorted(os.listdir(self.cwd)), ["a"])
                self.assertEqual(os.listdir(os.path.join(self.cwd, "a")), [])
                self.assertEqual(sorted(os.listdir(self.dir)), before)
        self.assertFalse(os.path.exists("/abs.prerun.txt"))

    def test_planted_link_is_not_followed(self):
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep\n")
        # (option, exit value: a pre-run command that cannot run fails the job)
        for opt, mode, want in (("--exec_prerun", "prerun", 1),
                                ("--exec_postrun", "postrun", 0)):
            with self.subTest(mode):
                link = os.path.join(self.cwd, "j.%s.txt" % mode)
                os.symlink(victim, link)
                rc, out, err = run("--output-format=terse", "--name=j", *QUICK,
                                   opt + "=echo owned", cwd=self.cwd)
                self.assertEqual(rc, want, out + err)
                self.assertIn("zub: exec of cmd <echo owned> failed\n", err)
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep\n")
                os.unlink(link)


class TriggerTest(TempDirTest):
    def test_trigger_stops_the_jobs_and_runs_the_command(self):
        # a file that appears while the jobs run, or a time-out; either fires once
        ran = os.path.join(self.dir, "ran")
        trig = os.path.join(self.dir, "trig")
        data = os.path.join(self.dir, "data")
        # Reads of a real file let the test see each job moving data: a job stopped before
        # its first unit has nothing to report.
        job = ["--ioengine=psync", "--rw=read", "--bs=4k", "--size=64k", "--filename=" + data,
               *LONG]

        def reads_of(pid):
            try:
                with open("/proc/%d/io" % pid) as f:
                    return int(dict(l.split(":") for l in f)["rchar"])
            except (OSError, KeyError, ValueError):
                return 0

        def jobs_reading():
            kids = children(p.pid)
            # more than the file: past any small reads of its own set-up
            return len(kids) == 2 and all(reads_of(k) > 65536 for k in kids)

        for how in ("file", "timeout"):
            with self.subTest(how):
                for path in (ran, trig):
                    if os.path.exists(path):
                        os.unlink(path)
                arm = (["--trigger-file=" + trig] if how == "file" else
                       ["--trigger-timeout=2"])
                p = start(*arm, "--trigger=echo fired >> " + ran, "--name=a", *job,
                          "--name=b", *job, cwd=self.dir)
                self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                if how == "file":
                    wait_for(jobs_reading, what="both jobs' reads", proc=p)
                    open(trig, "w").close()
                rc, out, err = finish(p, timeout=30)
                self.assertEqual(rc, 0, out + err)
                self.assertFalse(os.path.exists(trig))
                with open(ran) as f:
                    self.assertEqual(f.read(), "fired\n")
                # both jobs stopped long before their 20 s and were reported
                self.assertEqual(out.count("(groupid=0, jobs=1): err= 0:"), 2, out)
                runs = [int(r) for r in re.findall(r"run=\d+-(\d+)msec", out)]
                self.assertTrue(runs and max(runs) < 15000, out)


class CredentialTest(TempDirTest):
    def test_refused_switch_fails_the_job(self):
        # Unprivileged, no switch to root is allowed.
        as_user, zub = {}, ZUB
        if os.geteuid() == 0:
            os.chmod(self.dir, 0o755)
            as_user = dict(user=65534, group=65534, extra_groups=[])
            zub = zub_for_others(self.dir)
        for opt, func in (("--uid=0", "setuid"), ("--gid=0", "setgid")):
            with self.subTest(opt):
                rc, out, err = run_cmd([zub, "--output-format=json", "--name=j", *QUICK, opt],
                                       cwd=self.dir, **as_user)
                self.assertEqual(rc, 1, out + err)
                self.assertRegex(out + err, r"zub: pid=\d+, err=1/.*func=%s, " % func)
                job = jobs_by_name(out)["j"]
                self.assertEqual(job["error"], 1)
                self.assertEqual(job["read"]["io_bytes"], 0)

    def test_thread_job_refuses_uid_and_gid(self):
        for opt in ("--uid=65534", "--gid=65534"):
            with self.subTest(opt):
                rc, out, err = run("--output-format=json", "--name=j", *QUICK, "--thread", opt,
                                   "--exec_prerun=echo ran", cwd=self.dir)
                self.assertEqual(rc, 1, err)
                self.assertIn("zub: uid and gid cannot be set for a thread job\n", err)
                job = jobs_by_name(out)["j"]
                self.assertNotEqual(job["error"], 0)
                self.assertEqual(job["read"]["io_bytes"], 0)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "j.prerun.txt")))

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_process_job_runs_as_the_given_user(self):
        os.chmod(self.dir, 0o755)
        cwd = os.path.join(self.dir, "cwd")
        os.mkdir(cwd)
        os.chmod(cwd, 0o777)
        public = self.write("public", b"\0" * 65536)
        os.chmod(public, 0o644)
        private = self.write("private", b"\0" * 65536)
        os.chmod(private, 0o600)
        user = ["--uid=65534", "--gid=65534", "--exec_prerun=id -u; id -g; id -G"]
        common = ["--output-format=json", "--name=j", "--ioengine=psync", "--rw=read",
                  "--bs=4k", "--size=64k", *user]

        rc, out, err = run(*common, "--filename=" + public, cwd=cwd)
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(jobs_by_name(out)["j"]["read"]["io_bytes"], 65536)
        with open(os.path.join(cwd, "j.prerun.txt")) as f:
            # No group of the starting user survives the switch.
            self.assertEqual(f.read().split(), ["65534", "65534", "65534"])

        rc, out, err = run(*common, "--filename=" + private, cwd=cwd)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("Permission denied", out + err)
        job = jobs_by_name(out)["j"]
        self.assertEqual(job["error"], 13)
        self.assertEqual(job["read"]["io_bytes"], 0)


class ExitallTest(TempDirTest):
    def test_ending_one_job_ends_the_others(self):
        data = self.write("data", b"\0" * 65536)
        fails = ["--ioengine=psync", "--rw=read", "--size=64k", "--filename=" + data,
                 "--direct=1", "--bs=3"]
        short = [*QUICK, "--time_based", "--runtime=300ms"]
        # (label, the second job, whether the long job is cut short, exit value)
        cases = [
            ("exitall", [*short, "--exitall"], True, 0),
            ("exitall_on_error, error", [*fails, "--exitall_on_error"], True, 1),
            ("exitall_on_error, no error", [*short, "--exitall_on_error"], False, 0),
        ]
        for label, second, cut, want_rc in cases:
            for kind in ([], ["--thread"]):
                with self.subTest(label, kind=kind):
                    rc, out, err = run("--output-format=json", "--name=long", *QUICK,
                                       "--time_based", "--runtime=1500ms", *kind,
                                       "--name=b", *second, *kind, cwd=self.dir)
                    self.assertEqual(rc, want_rc, out + err)
                    ran = jobs_by_name(out)["long"]["job_runtime"]
                    if cut:
                        self.assertLess(ran, 1000)
                    else:
                        self.assertGreaterEqual(ran, 1500)

    def test_exit_what_selects_the_jobs_ended(self):
        # b waits behind a stonewall: only "all" reaches a job not yet created.
        for what, b_runs in (("group", True), ("all", False)):
            with self.subTest(what):
                rc, out, err = run("--output-format=json", "--name=a", *QUICK, "--exitall",
                                   "--exit_what=" + what, "--name=b", *QUICK, "--stonewall",
                                   cwd=self.dir)
                self.assertEqual(rc, 0, err)
                jobs = jobs_by_name(out)
                self.assertEqual(jobs["a"]["read"]["io_bytes"], 65536)
                self.assertEqual(jobs["b"]["read"]["io_bytes"], 65536 if b_runs else 0)


if __name__ == "__main__":
    unittest.main()
