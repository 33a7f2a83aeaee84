"""The progress line: when it is drawn, its fields, and what it leaves alone."""
import json
import os
import pty
import re
import select
import signal
import time
import unittest

from zubtest import TempDirTest, finish, pid_in, run, start, wait_for

FAULT_ENGINE = os.environ.get("ZUB_FAULT_ENGINE", "")

STATES = r"(?:[PCI/MmRrWwDdpVFfEXK_]\(\d+\),)*[PCI/MmRrWwDdpVFfEXK_]\(\d+\)"
DIRS = r"[rwt]=[^\],\s]+(?:,[rwt]=[^\],\s]+)*"
LINE = re.compile(
    r"Jobs: (?P<running>\d+) \(f=\d+\)(?P<limits>, \S+-\S+)?"
    r"(?:: \[(?P<states>" + STATES + r")\]"
    r"(?:\[(?P<perc>\d+\.\d%|-\.-%)\])?"
    r"(?:\[(?P<bw>" + DIRS + r")\]\[(?P<iops>" + DIRS + r") IOPS\])?"
    r"(?:\[eta (?P<eta>(?:\d\dd:)?(?:\d\dh:)?\d\dm:\d\ds|--)\])?)? *$")

NULL_JOB = ["--ioengine=null", "--bs=4k", "--size=16m", "--time_based"]


def status_lines(out):
    """Each drawn progress line, split at carriage returns and newlines."""
    return [s for s in re.split(r"[\r\n]", out) if s.startswith("Jobs: ")]


def eta_secs(text):
    secs = 0
    for value, unit in re.findall(r"(\d\d)([dhms])", text):
        secs += int(value) * {"d": 86400, "h": 3600, "m": 60, "s": 1}[unit]
    return secs


class ProgressLineTest(TempDirTest):
    def test_line_fields_over_a_run(self):
        # A paced sequential reader, then a stonewalled random reader of 1 s.
        rc, out, err = run("--eta=always", "--eta-interval=500ms", *NULL_JOB,
                           "--name=a", "--rw=read", "--runtime=4", "--rate=20m",
                           "--name=b", "--stonewall", "--rw=randread", "--runtime=1",
                           timeout=30)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        lines = status_lines(out)
        self.assertGreaterEqual(len(lines), 5, out)
        parsed = []
        for line in lines:
            m = LINE.match(line)
            self.assertIsNotNone(m, repr(line))
            parsed.append(m)
        first = [m for m in parsed if m["states"] == "R(1),P(1)"]
        second = [m for m in parsed if m["states"] == "_(1),r(1)"]
        self.assertTrue(first and second, lines)
        # The estimate needs 3 s of run; before that the states and rates show alone.
        self.assertIsNone(first[0]["perc"], first[0].group(0))
        self.assertIsNone(first[0]["eta"], first[0].group(0))
        for m in first:
            self.assertEqual(m["limits"], ", 0B/s-20.0MiB/s")
            self.assertEqual(m["running"], "1")
            self.assertRegex(m["bw"] or "", r"^r=\d+(\.\d+)?[KM]iB/s$")
        # The paced reader holds its rate over most display intervals.
        paced = [m for m in first if re.fullmatch(r"r=(19\.\d|20\.\d)MiB/s", m["bw"] or "")]
        self.assertGreaterEqual(len(paced), len(first) // 2, lines)
        estimated = [m for m in first if m["eta"]]
        self.assertTrue(estimated, lines)
        for m in estimated:
            # a's time left plus the 1 s of the job that waits for it; done = elapsed share
            left = eta_secs(m["eta"])
            self.assertTrue(0 <= left <= 3, m.group(0))
            done = float(m["perc"][:-1])
            self.assertAlmostEqual(done, 100.0 * (5 - left) / 5, delta=20.1, msg=m.group(0))
        self.assertEqual(second[-1]["eta"], "00m:00s")
        self.assertIsNone(second[-1]["limits"])

    def states(self, out):
        return {m["states"] for m in (LINE.match(l) for l in status_lines(out)) if m}

    def test_state_of_each_phase(self):
        # (what the job does, options, environment, a state string the line shows for
        # at least a second); the fault engine stalls syncs on request
        fault = ["--ioengine=external:" + FAULT_ENGINE, "--rw=write", "--bs=4k",
                 "--size=16k", "--filename=" + os.path.join(self.dir, "f")]
        cases = [
            ("ramp", [*NULL_JOB, "--name=a", "--rw=read", "--ramp_time=1", "--runtime=1"],
             {}, "/(1)"),
            ("end fsync", ["--name=a", *fault, "--end_fsync=1"],
             {"ZUB_FAULT_SYNC_DELAY_US": "1500000"}, "F(1)"),
            ("post-run command", [*NULL_JOB, "--name=a", "--rw=read", "--runtime=300ms",
                                  "--exec_postrun=sleep 1"], {}, "f(1)"),
            ("failed beside a running job", ["--name=a", *fault, "--name=b", *NULL_JOB,
                                             "--rw=read", "--runtime=1500ms"],
             {"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": "1"}, "X(1),R(1)"),
        ]
        for what, args, env, state in cases:
            with self.subTest(what):
                if "external:" in " ".join(args) and not os.path.isfile(FAULT_ENGINE):
                    self.skipTest("fault engine not built")
                rc, out, err = run("--eta=always", "--eta-interval=250ms", *args, env=env,
                                   cwd=self.dir, timeout=30)
                self.assertClean(rc, err)
                self.assertIn(state, self.states(out), repr(out[:2000]))

    def test_killed_job_is_marked(self):
        marker = os.path.join(self.dir, "a.prerun.txt")
        p = start("--eta=always", "--eta-interval=250ms", "--name=a", *NULL_JOB, "--rw=read",
                  "--runtime=20", "--exec_prerun=echo $PPID", "--name=b", *NULL_JOB,
                  "--rw=read", "--runtime=3", cwd=self.dir)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        os.kill(wait_for(pid_in(marker), what="job a", proc=p), signal.SIGKILL)
        rc, out, err = finish(p, timeout=30)
        self.assertEqual(rc, 1, err)
        self.assertIn("K(1),R(1)", self.states(out))

    def test_new_line_pacing(self):
        # A line drawn over the last one follows a carriage return; a paced one starts a
        # line of its own. The pace is first measured after the second line, so with a
        # pace shorter than the interval every later line does; a bare number is seconds.
        for pacing, own in ((["--eta-newline=1ms"], "all"), (["--eta-newline=1"], "some"),
                            ([], "first")):
            with self.subTest(pacing=pacing):
                rc, out, err = run("--eta=always", "--eta-interval=250ms", *pacing,
                                   *NULL_JOB, "--name=a", "--rw=write", "--runtime=2",
                                   timeout=30)
                self.assertClean(rc, err)
                drawn = status_lines(out)
                own_lines = [l for l in out.split("\n") if l.startswith("Jobs: ")]
                self.assertGreaterEqual(len(drawn), 3, repr(out))
                if own == "some":
                    self.assertTrue(2 <= len(own_lines) < len(drawn), repr(out))
                else:
                    self.assertEqual(len(own_lines), len(drawn) - 1 if own == "all" else 1,
                                     repr(out))
                for line in drawn:
                    self.assertRegex(line, r"\[[Wf]\(1\)\]")

    def test_when_the_line_is_drawn(self):
        # Output to a pipe: drawn only when asked for always.
        for choice, want in (("never", False), ("auto", False), ("always", True)):
            with self.subTest(choice=choice):
                args = [] if choice == "auto" else ["--eta=" + choice]
                rc, out, err = run(*args, *NULL_JOB, "--name=a", "--rw=read",
                                   "--runtime=1500ms", timeout=30)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                self.assertEqual(bool(status_lines(out)), want, repr(out[:300]))

    def test_json_output_stays_a_document(self):
        rc, out, err = run("--eta=always", "--output-format=json", *NULL_JOB,
                           "--name=a", "--rw=read", "--runtime=1500ms", timeout=30)
        self.assertClean(rc, err)
        doc = json.loads(out)
        job = doc["jobs"][0]
        keys = list(job)
        self.assertEqual(keys[3:6], ["error", "eta", "elapsed"])
        self.assertIsInstance(job["eta"], int)
        self.assertTrue(1 <= job["elapsed"] <= 15, job["elapsed"])

    def test_terminal_gets_the_line_by_default(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        p = start(*NULL_JOB, "--name=a", "--rw=randwrite", "--runtime=2", stdout=slave)
        os.close(slave)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        data = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                if p.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            data += chunk
        rc, _, err = finish(p, timeout=30)
        self.assertClean(rc, err)
        lines = status_lines(data.decode("utf-8", "replace"))
        self.assertTrue(lines, data[:500])
        # the one job writes randomly; a line drawn late on a busy machine may find it
        # already finishing
        for line in lines:
            self.assertRegex(line, LINE)
            self.assertRegex(line, r": \[[wf]\(1\)\]")


if __name__ == "__main__":
    unittest.main()
