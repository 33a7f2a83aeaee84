"""Per-sample logs: file names, line formats, counts and averaging windows."""
import glob
import gzip
import json
import os
import struct
import unittest
import zlib

from zubtest import TempDirTest, run

NULL = ["--ioengine=null", "--bs=4k", "--size=64k"]
# time, value, second value, direction and flags, priority, padding, block size
SAMPLE = struct.Struct("<QqqIHHQ")
OFFSET_BIT, PRIO_BIT, BOTH_BIT, ISSUE_BIT = 1 << 31, 1 << 30, 1 << 29, 1 << 28


def read_lines(path):
    with open(path) as f:
        return [[int(v, 0) for v in line.split(", ")] for line in f.read().splitlines()]


class LogTest(TempDirTest):
    def zub(self, *args):
        rc, out, err = run(*args, cwd=self.dir, timeout=30)
        self.assertClean(rc, err)
        return rc, out, err

    def names(self):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.dir, "*.log")))


class FileNameTest(LogTest):
    def test_names_and_shared_file(self):
        kinds = ["--write_lat_log=x", "--write_bw_log=x", "--write_iops_log=x",
                 "--write_hist_log=x", "--log_hist_msec=1"]
        per_job = ["x_bw.1.log", "x_bw.2.log", "x_clat.1.log", "x_clat.2.log",
                   "x_clat_hist.1.log", "x_clat_hist.2.log", "x_iops.1.log", "x_iops.2.log",
                   "x_lat.1.log", "x_lat.2.log", "x_slat.1.log", "x_slat.2.log"]
        shared = ["x_bw.log", "x_clat.log", "x_clat_hist.log", "x_iops.log", "x_lat.log",
                  "x_slat.log"]
        for flag, want in (("1", per_job), ("0", shared)):
            with self.subTest(per_job_logs=flag):
                for p in glob.glob(os.path.join(self.dir, "*.log")):
                    os.unlink(p)
                rc, _, err = self.zub("--name=a", *NULL, "--rw=read", "--numjobs=2",
                                      "--per_job_logs=" + flag, *kinds)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.names(), want)
                # both jobs' units, whole lines only, in the file they share
                total = sum(len(read_lines(os.path.join(self.dir, n)))
                            for n in want if "_lat." in n)
                self.assertEqual(total, 32)

    def test_default_prefix_is_job_name(self):
        job = self.write("j.zub", "[jn]\nioengine=null\nbs=4k\nsize=64k\nrw=read\n"
                               "write_bw_log\nwrite_iops_log\n")
        rc, _, err = self.zub(job)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.names(), ["jn_bw.1.log", "jn_iops.1.log"])

    def test_many_jobs_one_file_never_tear_lines(self):
        rc, _, err = self.zub("--name=a", "--ioengine=null", "--bs=4k", "--size=16m",
                              "--rw=randrw", "--numjobs=4", "--thread", "--per_job_logs=0",
                              "--write_lat_log=s", "--log_offset=1", "--disable_slat=1",
                              "--disable_clat=1")
        self.assertEqual(rc, 0, err)
        rows = read_lines(os.path.join(self.dir, "s_lat.log"))
        self.assertEqual(len(rows), 4 * 4096)
        self.assertTrue(all(len(r) == 6 and r[2] in (0, 1) and r[3] == 4096 and
                            r[4] % 4096 == 0 for r in rows))


class PerUnitTest(LogTest):
    def test_one_line_per_unit(self):
        rc, out, err = self.zub("--name=u", *NULL, "--rw=randrw", "--write_lat_log=u",
                                "--write_bw_log=u", "--write_iops_log=u", "--log_offset=1",
                                "--output-format=json")
        self.assertEqual(rc, 0, err)
        job = json.loads(out)["jobs"][0]
        clat = read_lines(os.path.join(self.dir, "u_clat.1.log"))
        bw = read_lines(os.path.join(self.dir, "u_bw.1.log"))
        iops = read_lines(os.path.join(self.dir, "u_iops.1.log"))
        for rows in (clat, bw, iops, read_lines(os.path.join(self.dir, "u_lat.1.log"))):
            self.assertEqual(len(rows), 16)
            for d, key in ((0, "read"), (1, "write")):
                self.assertEqual(sum(1 for r in rows if r[2] == d), job[key]["total_ios"])
        # the offsets of one pass over the file, each once
        self.assertEqual(sorted(r[4] for r in clat), list(range(0, 65536, 4096)))
        # bandwidth per unit is bytes per millisecond over the unit's completion latency
        for c, b in zip(clat, bw):
            self.assertEqual(b[1], 4096 * 1000000 // c[1] if c[1] else 0)
            self.assertEqual(b[4], c[4])
        self.assertTrue(all(r[1] == 1 for r in iops))

    def test_optional_columns(self):
        cases = [
            ([], 5, None),
            (["--log_offset=1"], 6, None),
            (["--log_offset=1", "--log_issue_time=1"], 7, None),
            (["--log_prio=1"], 5, "0x"),
        ]
        for extra, nfields, prio_prefix in cases:
            with self.subTest(extra=extra):
                rc, _, err = self.zub("--name=c", *NULL, "--rw=write", "--write_lat_log=c",
                                      *extra)
                self.assertEqual(rc, 0, err)
                with open(os.path.join(self.dir, "c_clat.1.log")) as f:
                    lines = f.read().splitlines()
                self.assertEqual(len(lines), 16)
                fields = [ln.split(", ") for ln in lines]
                self.assertTrue(all(len(x) == nfields for x in fields), lines[0])
                prio = [x[4 if nfields == 5 else 5] for x in fields]
                if prio_prefix:
                    self.assertTrue(all(p.startswith("0x") and len(p) == 6 for p in prio))
                else:
                    self.assertTrue(all(p == "0" for p in prio))
                if nfields == 7:
                    issue = [int(x[6]) for x in fields]
                    self.assertEqual(issue, sorted(issue))
                    self.assertGreater(issue[-1], 0)

    def test_issue_time_needs_offset_and_lat_log(self):
        rc, _, err = run("--name=c", *NULL, "--rw=write", "--write_bw_log=c",
                         "--log_issue_time=1", cwd=self.dir)
        self.assertNotEqual(rc, 0)
        self.assertIn("log_issue_time option requires", err)

PERIOD = 50


class WindowTest(LogTest):
    def windowed(self, *opts):
        return self.zub("--name=w", "--ioengine=psync", "--bs=4k", "--size=4m",
                        "--filename=" + os.path.join(self.dir, "f"), "--time_based",
                        "--runtime=1500ms", "--log_avg_msec=%d" % PERIOD, "--write_bw_log=w",
                        "--write_iops_log=w", "--output-format=json", *opts)

    def test_windows_close_on_their_multiples(self):
        rc, _, err = self.windowed("--rw=randrw", "--write_lat_log=w",
                                   "--log_window_value=both")
        self.assertEqual(rc, 0, err)
        for kind in ("clat", "lat", "bw", "iops"):
            with self.subTest(kind=kind):
                rows = read_lines(os.path.join(self.dir, "w_%s.1.log" % kind))
                for d in (0, 1):
                    # the job's end may add a last, shorter window
                    mine = [r for r in rows if r[3] == d][:-1]
                    self.assertGreaterEqual(len(mine), 15, (kind, d))
                    self.assertTrue(all(len(r) == 6 and r[1] <= r[2] for r in mine))
                    # a window closes at a multiple of the period from the job's start:
                    # at most 2 ms early, later on a loaded machine (a wake-up later
                    # than a whole period merges two windows), but that lateness never
                    # carries into the next window
                    times = [r[0] for r in mine]
                    ends = [(t + 2) // PERIOD for t in times]
                    self.assertTrue(ends[0] >= 1 and all(a < b for a, b in zip(ends, ends[1:])),
                                    (kind, d, times))
                    late = [t - e * PERIOD for t, e in zip(times, ends)]
                    third = len(late) // 3
                    self.assertLessEqual(min(late[-third:]), max(late[:third]),
                                         (kind, d, late))

    def test_windows_of_a_paced_job_hold_its_rate(self):
        rc, out, err = self.windowed("--rw=randread", "--rate_iops=500")
        self.assertEqual(rc, 0, err)
        job = json.loads(out)["jobs"][0]["read"]
        iops = read_lines(os.path.join(self.dir, "w_iops.1.log"))
        bw = read_lines(os.path.join(self.dir, "w_bw.1.log"))
        self.assertGreaterEqual(len(iops), 25)
        # every unit counted in one window: over the run the windows add up to the
        # totals, give or take the part of a window at the end
        self.assertAlmostEqual(sum(r[1] for r in iops) * PERIOD / 1000, job["total_ios"],
                               delta=500 * PERIOD / 1000)
        self.assertAlmostEqual(sum(r[1] for r in bw) * PERIOD / 1000, job["io_kbytes"],
                               delta=2000 * PERIOD / 1000)

    def test_histogram_lines(self):
        rc, out, err = self.zub("--name=h", "--ioengine=psync", "--bs=4k", "--size=4m",
                                "--filename=" + os.path.join(self.dir, "f"), "--rw=read",
                                "--time_based", "--runtime=1", "--write_hist_log=h",
                                "--log_hist_msec=200", "--log_hist_coarseness=2",
                                "--output-format=json")
        self.assertEqual(rc, 0, err)
        rows = read_lines(os.path.join(self.dir, "h_clat_hist.1.log"))
        self.assertTrue(3 <= len(rows) <= 6, len(rows))
        self.assertTrue(all(len(r) == 3 + 464 and r[1] == 0 and r[2] == 4096 for r in rows))
        # each line counts the completions of its own period only: together they hold
        # each completion once
        self.assertTrue(all(sum(r[3:]) > 0 for r in rows))
        self.assertEqual(sum(sum(r[3:]) for r in rows),
                         json.loads(out)["jobs"][0]["read"]["clat_ns"]["N"])
        times = [r[0] for r in rows]
        # snapshots keep a fixed cadence from the job's start (a window may close up to 1 ms
        # early): lateness of one never shifts the next
        for i, t in enumerate(times):
            self.assertTrue(-2 <= t - 200 * (i + 1) < 60, times)


def sample_lines(raw):
    """The text lines of one stream's samples, read by the sample layout alone."""
    bits = struct.unpack_from("<I", raw, 24)[0]
    size = SAMPLE.size + 8 * bool(bits & OFFSET_BIT) + 8 * bool(bits & ISSUE_BIT)
    lines = []
    for off in range(0, len(raw) - size + 1, size):
        t, v0, v1, ddir, prio, _, bs = SAMPLE.unpack_from(raw, off)
        aux = list(struct.unpack_from("<%dQ" % ((size - SAMPLE.size) // 8), raw,
                                      off + SAMPLE.size))
        f = [t, v0] + ([v1] if ddir & BOTH_BIT else []) + [ddir & 0x0fffffff, bs]
        if ddir & OFFSET_BIT:
            f.append(aux.pop(0))
        f.append("0x%04x" % prio if ddir & PRIO_BIT else int(prio >> 13 == 1))
        if ddir & ISSUE_BIT:
            f.append(aux.pop(0))
        lines.append(", ".join(str(x) for x in f))
    return lines


def decode_stored(data):
    """Every zlib stream of a stored log, inflated independently: (lines, streams)."""
    lines, streams = [], 0
    while data:
        d = zlib.decompressobj()
        raw = d.decompress(data)
        assert d.eof, "stream cut short"
        data = d.unused_data
        streams += 1
        lines += sample_lines(raw)
    return lines, streams


class CompressionTest(LogTest):
    STORE = ["--log_entries=1024", "--log_compression=4k", "--log_store_compressed=1"]

    def inflate(self, path):
        return run("--inflate-log=" + path, cwd=self.dir, timeout=30)

    def test_stored_log_is_plain_zlib_streams(self):
        cases = [
            # 4096 units: chunks of 1024 and 2048 fill, the last 1024 are compressed at the end
            ("proc", ["--log_offset=1"], 1, 3),
            ("thread", ["--thread", "--log_offset=1", "--log_issue_time=1"], 1, 3),
            ("offload", ["--io_submit_mode=offload", "--iodepth=4", "--log_prio=1"], 1, 3),
            # two jobs appending to one file: their streams follow each other
            ("shared", ["--numjobs=2", "--per_job_logs=0", "--log_offset=1"], 2, 6),
        ]
        for name, extra, jobs, nstreams in cases:
            with self.subTest(name):
                rc, _, err = self.zub("--name=" + name, "--ioengine=null", "--bs=4k",
                                      "--size=16m", "--rw=randrw", "--write_lat_log=" + name,
                                      "--disable_slat=1", "--disable_clat=1", *self.STORE,
                                      *extra)
                self.assertEqual(rc, 0, err)
                path = os.path.join(self.dir, name + ("_lat.log.fz" if jobs == 2 else
                                                      "_lat.1.log.fz"))
                with open(path, "rb") as f:
                    lines, streams = decode_stored(f.read())
                self.assertEqual(streams, nstreams)
                self.assertEqual(len(lines), 4096 * jobs)
                rows = [ln.split(", ") for ln in lines]
                self.assertTrue(all(r[2] in ("0", "1") and r[3] == "4096" for r in rows))
                if "--log_offset=1" in extra and jobs == 1:
                    self.assertEqual(sorted(int(r[4]) for r in rows),
                                     list(range(0, 16 << 20, 4096)))
                rc, out, err = self.inflate(path)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out.splitlines(), lines)

    def test_compressed_in_memory_logs_are_text(self):
        for extra in ([], ["--thread"], ["--io_submit_mode=offload", "--iodepth=2"]):
            with self.subTest(extra=extra):
                rc, _, err = self.zub("--name=m", "--ioengine=null", "--bs=4k", "--size=16m",
                                      "--rw=randwrite", "--write_lat_log=m", "--write_bw_log=m",
                                      "--write_iops_log=m", "--log_offset=1",
                                      "--log_entries=1024",
                                      "--log_compression=1k", *extra)
                self.assertEqual(rc, 0, err)
                # chunks went through the compression worker and back, in order
                for kind in ("clat", "lat", "bw", "iops"):
                    rows = read_lines(os.path.join(self.dir, "m_%s.1.log" % kind))
                    self.assertEqual(len(rows), 4096, kind)
                    self.assertEqual(sorted(r[4] for r in rows),
                                     list(range(0, 16 << 20, 4096)), kind)

    def test_inflate_log_inputs(self):
        rc, _, err = self.zub("--name=s", "--ioengine=null", "--bs=4k", "--size=16m",
                              "--rw=read", "--write_lat_log=s", "--disable_slat=1",
                              "--disable_clat=1", *self.STORE)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(self.dir, "s_lat.1.log.fz"), "rb") as f:
            stored = f.read()
        full, _ = decode_stored(stored)
        first = zlib.decompressobj()
        raw = first.decompress(stored)

        cut = self.write("cut.fz", stored[:len(stored) - len(first.unused_data) // 2])
        rc, out, err = self.inflate(cut)
        self.assertNotEqual(rc, 0)
        got = out.splitlines()
        # every whole sample before the cut, and nothing invented
        self.assertGreater(len(got), 1024)
        self.assertLess(len(got), len(full))
        self.assertEqual(got, full[:len(got)])

        rc, out, err = self.inflate(self.write("whole.gz", gzip.compress(raw)))
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), full[:1024])

        cases = [("junk", os.urandom(4096)), ("text", b"0, 100, 0, 4096, 0\n" * 50)]
        for name, data in cases:
            with self.subTest(name):
                rc, out, err = self.inflate(self.write(name, data))
                self.assertNotEqual(rc, 0)
                self.assertEqual(out, "")
                self.assertIn("failed inflating log", err)
        rc, out, err = self.inflate(os.path.join(self.dir, "missing"))
        self.assertEqual(rc, 1)
        self.assertIn("fopen", err)

    def test_histogram_log_stays_text(self):
        rc, _, err = self.zub("--name=h", "--ioengine=psync", "--bs=4k", "--size=4m",
                              "--filename=" + os.path.join(self.dir, "f"), "--rw=read",
                              "--time_based", "--runtime=1", "--write_hist_log=h",
                              "--write_lat_log=h", "--log_hist_msec=200",
                              "--log_store_compressed=1")
        self.assertEqual(rc, 0, err)
        self.assertIn("histogram log is written as text", err)
        rows = read_lines(os.path.join(self.dir, "h_clat_hist.1.log"))
        self.assertTrue(rows and all(len(r) == 3 + 1856 for r in rows))
        with open(os.path.join(self.dir, "h_clat.1.log.fz"), "rb") as f:
            self.assertGreater(len(decode_stored(f.read())[0]), 0)


class AggregateLogTest(LogTest):
    def test_bandwidth_log_samples_the_run(self):
        rc, out, err = self.zub("--name=a", "--ioengine=psync", "--bs=4k", "--size=4m",
                                "--filename=" + os.path.join(self.dir, "f"), "--rw=randrw",
                                "--rate=2m,1m", "--time_based", "--runtime=3",
                                "--numjobs=2", "--bandwidth-log=ag", "--output-format=json")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.names(), ["ag-read_bw.log", "ag-trim_bw.log",
                                        "ag-write_bw.log"])
        for d, kib in ((0, 2 * 2048), (1, 2 * 1024)):
            rows = read_lines(os.path.join(self.dir, ("ag-read_bw.log", "ag-write_bw.log")[d]))
            # about a sample per second of the progress computation, none before the run
            self.assertTrue(2 <= len(rows) <= 8, rows)
            self.assertTrue(all(r[2] == d and r[3] == 0 for r in rows))
            times = [r[0] for r in rows]
            self.assertEqual(times, sorted(times))
            # the sum over both jobs, in KiB/s, once the rate has settled
            mid = rows[1:-1] or rows
            self.assertTrue(all(0.5 * kib <= r[1] <= 1.5 * kib for r in mid), (d, rows))
        trim = read_lines(os.path.join(self.dir, "ag-trim_bw.log"))
        self.assertTrue(all(r[1] == 0 for r in trim))


class FailureTest(LogTest):
    def test_log_that_cannot_be_opened_drops_its_samples_only(self):
        bad = os.path.join(self.dir, "missing", "x")
        cases = [
            ["--write_lat_log=" + bad],
            ["--write_bw_log=" + bad, "--log_avg_msec=50"],
            ["--bandwidth-log=" + bad],
        ]
        for extra in cases:
            for kind in ([], ["--thread"]):
                with self.subTest(extra=extra, kind=kind):
                    rc, out, err = self.zub("--name=f", *NULL, "--rw=read", "--numjobs=2",
                                            "--output-format=json", *kind, *extra)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(err.count("fopen log: No such file or directory\n"),
                                     err.count("fopen log"), err)
                    self.assertIn("fopen log", err)
                    jobs = json.loads(out)["jobs"]
                    self.assertEqual([(j["error"], j["read"]["io_bytes"]) for j in jobs],
                                     [(0, 65536)] * 2)
                    self.assertFalse(os.path.exists(os.path.dirname(bad)))

    def test_failed_log_write_records_the_error_text(self):
        # The log's files lead to a device that takes no data.
        for name in ("x_lat.1.log", "x_slat.1.log", "x_clat.1.log"):
            os.symlink("/dev/full", os.path.join(self.dir, name))
        rc, out, err = self.zub("--name=f", *NULL, "--rw=read", "--write_lat_log=x",
                                "--output-format=json")
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"err=28/file:iolog:\d+, func=write log, "
                              r"error=No space left on device\n")
        self.assertEqual(json.loads(out)["jobs"][0]["error"], 28)


if __name__ == "__main__":
    unittest.main()
