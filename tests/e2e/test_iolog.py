"""Text I/O logs: what write_iolog records, and read_iolog replaying it with its timing.

Replays are checked from outside: strace shows the calls a replay made, and the JSON
report how long its reads took and how much CPU the job used.
"""
import json
import os
import random
import re
import socket
import threading
import time
import unittest

from zubtest import TempDirTest, run, traced

KiB = 1024
CALL_RE = re.compile(r"^(pread64|pwrite64|fsync|fdatasync)\((\d+)<([^>]+)>"
                     r"(?:, .*, (\d+), (\d+))?\)\s+= ")


def calls(tasks, under):
    """(call, file, offset, length) of every transfer and sync on the files below `under`
    in traced()'s per-task lines, each task's in its order."""
    out = []
    for line in (l for tid in sorted(tasks) for l in tasks[tid]):
        m = CALL_RE.match(line)
        if m and m.group(3).startswith(under + "/"):
            call, _, path, length, offset = m.groups()
            out.append((call, path, int(offset or 0), int(length or 0)))
    return out


def contents(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def read_job(out):
    return json.loads(out)["jobs"][0]


class LogTest(TempDirTest):
    def job(self, *opts):
        return ["--name=j", "--ioengine=psync", "--output-format=json", *opts]

    def data_file(self, name, size):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(random.Random(name).randbytes(size))
        return path

    def log(self, *lines, version=3):
        text = "zub version %d iolog\n" % version + "".join(l + "\n" for l in lines)
        return self.write("replay.log", text.replace("%D", self.dir))


class RoundTripTest(LogTest):
    def strace_run(self, *args):
        rc, out, err, tasks = traced(args, ["pread64", "pwrite64", "fsync", "fdatasync"],
                                     cwd=self.dir, timeout=120)
        self.assertEqual(rc, 0, err)
        return calls(tasks, self.dir), out, err

    def test_replay_repeats_the_recorded_calls_in_order(self):
        # files made beforehand, so that no layout write or sync comes before the job's own
        for k in range(2):
            self.data_file("f.%d" % k, 128 * KiB)
        names = ":".join(os.path.join(self.dir, "f.%d" % k) for k in range(2))
        rec, out, err = self.strace_run(*self.job(
            "--filename=" + names, "--rw=randrw", "--bssplit=4k/50:16k/50", "--fsync=3",
            "--size=256k", "--file_service_type=random", "--write_iolog=io.log"))
        self.assertGreater(len(rec), 20)
        kinds = {c[0] for c in rec}
        self.assertEqual(kinds, {"pread64", "pwrite64", "fsync"})

        lines = contents(os.path.join(self.dir, "io.log"), "r").splitlines()
        self.assertEqual(lines[0], "zub version 3 iolog")
        self.assertEqual([l.split()[1:] for l in lines[1:3]],
                         [[os.path.join(self.dir, "f.%d" % k), "add"] for k in range(2)])
        times = [int(l.split()[0]) for l in lines[1:]]
        self.assertEqual(times, sorted(times))

        rep, out, err = self.strace_run(*self.job("--read_iolog=io.log"))
        self.assertEqual(rep, rec)
        j = read_job(out)
        self.assertEqual(j["error"], 0)
        self.assertEqual(j["read"]["io_bytes"] + j["write"]["io_bytes"],
                         sum(c[3] for c in rec))

        # the same calls on one file when the log is redirected
        target = self.data_file("target", 128 * KiB)
        red, out, err = self.strace_run(*self.job(
            "--read_iolog=io.log", "--replay_redirect=" + target))
        self.assertEqual(red, [(c[0], target, c[2], c[3]) for c in rec])

    def test_options_of_the_replay(self):
        f = self.data_file("f", 1024 * KiB)
        log = self.log("0 %s add" % f, "1 %s open" % f,
                       "2 %s read 1000000 4096" % f, "3 %s write 8192 4096" % f,
                       "4 %s sync 0 0" % f, "5 %s read 65536 512" % f, "6 %s close" % f)
        cases = [
            ([], [("pread64", 1000000, 4096), ("pwrite64", 8192, 4096), ("fsync", 0, 0),
                  ("pread64", 65536, 512)]),
            (["--replay_scale=4", "--replay_align=4096"],
             [("pread64", 249856, 4096), ("pwrite64", 0, 4096), ("fsync", 0, 0),
              ("pread64", 16384, 512)]),
            (["--replay_skip=write,sync"], [("pread64", 1000000, 4096), ("pread64", 65536, 512)]),
        ]
        for opts, want in cases:
            with self.subTest(opts=opts):
                got, out, err = self.strace_run(*self.job(
                    "--read_iolog=" + log, *opts))
                self.assertEqual([(c[0], c[2], c[3]) for c in got], want)

        before = contents(f)
        got, out, err = self.strace_run("--readonly",
                                        *self.job("--read_iolog=" + log))
        self.assertEqual([c[0] for c in got], ["pread64", "fsync", "pread64"])
        self.assertIn("zub: <j> skips replay of 1 writes due to read-only\n", err)
        self.assertEqual(contents(f), before)


class TimingTest(LogTest):
    GAP_MS = 100

    def reads_log(self, n=11):
        f = self.data_file("f", 64 * KiB)
        lines = ["0 %s add" % f, "0 %s open" % f]
        lines += ["%d %s read %d 4096" % (1000 + i * self.GAP_MS * 1000, f, i * 4096)
                  for i in range(n)]
        return self.log(*lines)

    def replay_ms(self, log, *opts):
        rc, out, err = run(*self.job("--read_iolog=" + log, *opts), cwd=self.dir)
        self.assertEqual(rc, 0, err)
        j = read_job(out)
        self.assertEqual(j["read"]["total_ios"], 11)
        return j["read"]["runtime"], j

    def test_delays_follow_the_log_and_its_scale(self):
        log = self.reads_log()
        plain, j = self.replay_ms(log)
        # ten gaps of 100 ms: waits may run long on a loaded machine, never short
        self.assertGreaterEqual(plain, 10 * self.GAP_MS * 0.95)
        self.assertLess(plain, 10 * self.GAP_MS * 5)
        # a wait sleeps: the job's CPU is a small share of its second
        self.assertLess(j["usr_cpu"] + j["sys_cpu"], 30, j)
        # offload workers issue the units: the waits still count from each issue
        offload, _ = self.replay_ms(log, "--io_submit_mode=offload")
        self.assertGreaterEqual(offload, 10 * self.GAP_MS * 0.95)

        fast, _ = self.replay_ms(log, "--replay_time_scale=200")
        slow, _ = self.replay_ms(log, "--replay_time_scale=50")
        nostall, _ = self.replay_ms(log, "--replay_no_stall=1")
        self.assertGreaterEqual(fast, 5 * self.GAP_MS * 0.95)
        self.assertLess(fast / plain, 0.8)
        self.assertGreaterEqual(slow, 20 * self.GAP_MS * 0.95)
        self.assertGreater(slow / plain, 1.5)
        self.assertLess(nostall, plain / 4)

    def test_version_2_wait_is_a_time_since_the_run_began(self):
        f = self.data_file("f", 64 * KiB)
        log = self.log("%s add" % f, "%s open" % f, "%s read 0 4096" % f,
                       "%s wait 1500 0" % f, "%s read 4096 4096" % f, version=2)
        t0 = time.monotonic()
        rc, out, err = run(*self.job("--read_iolog=" + log), cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertGreaterEqual(time.monotonic() - t0, 1.4)
        self.assertEqual(read_job(out)["read"]["total_ios"], 2)
        rc, out, err = run(*self.job("--read_iolog=" + log, "--replay_no_stall=1"),
                           cwd=self.dir)
        self.assertLess(read_job(out)["read"]["runtime"], 1000)

    def test_long_waits_end_with_the_run_time(self):
        f = self.data_file("f", 64 * KiB)
        log = self.log("%s add" % f, "%s open" % f, "%s read 0 4096" % f,
                       "%s wait 99999999999 0" % f, "%s read 4096 4096" % f, version=2)
        t0 = time.monotonic()
        rc, out, err = run(*self.job("--read_iolog=" + log, "--runtime=1"), cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertLess(time.monotonic() - t0, 20)

    def test_chunked_replay_of_a_slow_log_reads_it_to_the_end(self):
        # a few units a second: each refill finds the queue almost taken
        f = self.data_file("f", 64 * KiB)
        lines = ["0 %s add" % f, "0 %s open" % f]
        lines += ["%d %s read %d 4096" % (1000 + i * 60000, f, (i % 16) * 4096)
                  for i in range(24)]
        log = self.log(*lines)
        rc, out, err = run(*self.job("--read_iolog=" + log, "--read_iolog_chunked=1"),
                           cwd=self.dir)
        self.assertEqual(rc, 0, err)
        j = read_job(out)
        self.assertEqual(j["read"]["total_ios"], 24)
        self.assertGreaterEqual(j["read"]["runtime"], 23 * 60 * 0.95)


class SourcesAndJobsTest(LogTest):
    def test_log_from_standard_input_and_a_unix_socket(self):
        f = self.data_file("f", 64 * KiB)
        text = contents(self.log("0 %s add" % f, "1 %s open" % f, "2 %s read 0 4096" % f,
                                 "3 %s read 4096 4096" % f))
        rc, out, err = run(*self.job("--read_iolog=-"), cwd=self.dir, stdin=text)
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_job(out)["read"]["total_ios"], 2)

        path = os.path.join(self.dir, "log.sock")
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(1)

        def serve():
            conn, _ = srv.accept()
            conn.sendall(text)
            conn.close()
        t = threading.Thread(target=serve)
        t.start()
        rc, out, err = run(*self.job("--read_iolog=" + path), cwd=self.dir)
        t.join(timeout=30)
        srv.close()
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_job(out)["read"]["total_ios"], 2)

    def test_numjobs_record_to_one_log_and_replay_one_log_each(self):
        for k in range(4):
            self.data_file("f%d" % k, 256 * KiB)
        names = ":".join(os.path.join(self.dir, "f%d" % k) for k in range(4))
        rc, out, err = run(*self.job("--filename=" + names, "--rw=randread", "--bs=512",
                                     "--numjobs=4", "--size=1m", "--write_iolog=shared.log"),
                           cwd=self.dir)
        self.assertEqual(rc, 0, err)
        # four processes appended to one file: every line is whole
        lines = contents(os.path.join(self.dir, "shared.log"), "r").splitlines()
        io = [l for l in lines if l.split()[2:3] == ["read"]]
        self.assertEqual(lines.count("zub version 3 iolog"), 4)
        self.assertEqual(len(io), 4 * 2048)
        for l in lines:
            self.assertRegex(l, r"^(zub version 3 iolog|\d+ /\S+ (add|open|close)|"
                                r"\d+ /\S+ read \d+ 512)$")

        # numjobs copies take the names of read_iolog in turn
        logs = []
        for k in range(2):
            f = os.path.join(self.dir, "f%d" % k)
            logs.append(self.write("l%d.log" % k, "zub version 3 iolog\n0 %s add\n1 %s open\n"
                                   % (f, f) + "".join("%d %s read 0 4096\n" % (2 + i, f)
                                                      for i in range(k + 1))))
        rc, out, err = run(*self.job("--read_iolog=" + ":".join(logs), "--numjobs=2"),
                           cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(j["read"]["total_ios"] for j in json.loads(out)["jobs"]),
                         [1, 2])
        # thread copies of a job whose file is also named: each replays the file itself
        rc, out, err = run(*self.job("--read_iolog=" + logs[1], "--numjobs=3", "--thread",
                                     "--filename=" + os.path.join(self.dir, "f1")),
                           cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual([j["read"]["total_ios"] for j in json.loads(out)["jobs"]], [2, 2, 2])


class BadLogTest(LogTest):
    def test_a_line_on_a_file_that_is_not_open_fails_the_job(self):
        f = self.data_file("f", 64 * KiB)
        cases = [
            (["0 %s add" % f, "1 %s read 0 4096" % f],
             "zub: j: iolog line 3: read of file %s, which is not open\n" % f),
            (["0 %s add" % f, "1 %s open" % f, "2 %s close" % f, "3 %s write 0 4096" % f],
             "zub: j: iolog line 5: write of file %s, which is not open\n" % f),
        ]
        for lines, message in cases:
            for chunked in ("0", "1"):
                with self.subTest(lines=lines, chunked=chunked):
                    before = contents(f)
                    rc, out, err = run(*self.job("--read_iolog=" + self.log(*lines),
                                                 "--read_iolog_chunked=" + chunked),
                                       cwd=self.dir)
                    self.assertClean(rc, err)
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(message, err)
                    self.assertEqual(contents(f), before)

    def test_fuzzed_logs_never_crash_or_hang(self):
        rng = random.Random(18)
        names = ["%s/a" % self.dir, "%s/b" % self.dir]
        base = ["0 %s add" % names[0], "0 %s add" % names[1], "1 %s open" % names[0],
                "2 %s open" % names[1]]
        for i in range(40):
            n = names[i % 2]
            base.append("%d %s %s %d %d" % (3 + i * 10, n, rng.choice(
                ["read", "write", "trim", "sync", "datasync", "wait"]), rng.randrange(1 << 20),
                rng.choice([512, 4096, 65536])))
        base += ["500 %s close" % names[0], "501 %s close" % names[1]]
        good = ("zub version 3 iolog\n" + "\n".join(base) + "\n").encode()
        variants = [good[:rng.randrange(len(good))] for _ in range(8)]
        for _ in range(12):
            b = bytearray(good)
            for _ in range(rng.randrange(1, 12)):
                b[rng.randrange(20, len(b))] = rng.randrange(256)
            variants.append(bytes(b))
        variants += [b"zub version 2 iolog\n" + rng.randbytes(3000) for _ in range(3)]
        variants += [good.replace(b"3 iolog", b"2 iolog"), rng.randbytes(5000),
                     b"zub version 3 iolog\n" + b"9" * 100 + b" " + names[0].encode() +
                     b" read 18446744073709551616 4096\n",
                     b"zub version 3 iolog\n" + b"x" * 20000 + b"\n"]
        for k, data in enumerate(variants):
            with self.subTest(variant=k):
                log = self.write("fuzz.log", data)
                # the null engine: a mangled name opens nothing on the machine
                rc, out, err = run("--name=f", "--ioengine=null", "--read_iolog=" + log,
                                   "--runtime=2", "--output-format=json", cwd=self.dir,
                                   timeout=60)
                self.assertClean(rc, err)
                self.assertIn(rc, (0, 1), err)


if __name__ == "__main__":
    unittest.main()
