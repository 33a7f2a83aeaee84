"""Per-sample logs: file names, line formats, counts and averaging windows."""
import glob
import json
import os
import unittest

from zubtest import TempDirTest, run

NULL = ["--ioengine=null", "--bs=4k", "--size=64k"]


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

    def test_compression_is_refused(self):
        for opt in ("--log_compression=1m", "--log_store_compressed=1"):
            with self.subTest(opt=opt):
                rc, _, err = run("--name=c", *NULL, "--rw=write", "--write_lat_log=c", opt,
                                 cwd=self.dir)
                self.assertNotEqual(rc, 0)
                self.assertIn("not supported", err)


class WindowTest(LogTest):
    def test_averaged_windows(self):
        rc, _, err = self.zub("--name=w", "--ioengine=psync", "--bs=4k", "--size=4m",
                              "--filename=" + os.path.join(self.dir, "f"), "--rw=randrw",
                              "--time_based", "--runtime=1", "--log_avg_msec=100",
                              "--write_lat_log=w", "--write_bw_log=w", "--write_iops_log=w",
                              "--log_window_value=both")
        self.assertEqual(rc, 0, err)
        for kind in ("clat", "lat", "bw", "iops"):
            with self.subTest(kind=kind):
                rows = read_lines(os.path.join(self.dir, "w_%s.1.log" % kind))
                for d in (0, 1):
                    mine = [r for r in rows if r[3] == d]
                    # about one line per window; the job's end may add a last one
                    self.assertTrue(5 <= len(mine) <= 12, (kind, len(mine)))
                    # each window closes near its multiple of the period (later on a
                    # loaded machine, or 1 ms early)
                    for r in mine[:-1]:
                        self.assertTrue(r[0] % 100 < 75 or r[0] % 100 > 95, (kind, r))
                    self.assertTrue(all(len(r) == 6 and r[1] <= r[2] for r in mine))

    def test_histogram_lines(self):
        rc, _, err = self.zub("--name=h", "--ioengine=psync", "--bs=4k", "--size=4m",
                              "--filename=" + os.path.join(self.dir, "f"), "--rw=read",
                              "--time_based", "--runtime=1", "--write_hist_log=h",
                              "--log_hist_msec=200", "--log_hist_coarseness=2")
        self.assertEqual(rc, 0, err)
        rows = read_lines(os.path.join(self.dir, "h_clat_hist.1.log"))
        self.assertTrue(3 <= len(rows) <= 6, len(rows))
        self.assertTrue(all(len(r) == 3 + 464 and r[1] == 0 and r[2] == 4096 for r in rows))
        # each line counts the completions of its own period only
        self.assertTrue(all(sum(r[3:]) > 0 for r in rows))
        times = [r[0] for r in rows]
        # snapshots keep a fixed cadence from the job's start (a window may close up to 1 ms
        # early): lateness of one never shifts the next
        for i, t in enumerate(times):
            self.assertTrue(-2 <= t - 200 * (i + 1) < 60, times)


class FailureTest(LogTest):
    def test_unwritable_log_fails_the_job(self):
        bad = os.path.join(self.dir, "missing", "x")
        cases = [
            ["--write_lat_log=" + bad],
            ["--write_bw_log=" + bad, "--log_avg_msec=50"],
            ["--bandwidth-log=" + bad],
        ]
        for extra in cases:
            with self.subTest(extra=extra):
                rc, _, err = self.zub("--name=f", *NULL, "--rw=read", *extra)
                self.assertNotEqual(rc, 0)
                self.assertIn("fopen log", err)


if __name__ == "__main__":
    unittest.main()
