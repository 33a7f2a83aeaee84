"""Rate limits, think time and minimum rates, measured on the null and psync engines."""
import json
import os
import unittest

from zubtest import TempDirTest, run


def job(*args):
    rc, out, err = run("--name=r", "--output-format=json", *args)
    return rc, (json.loads(out)["jobs"][0] if rc == 0 else None), err


class RateTest(TempDirTest):
    def test_rates_pace_the_run(self):
        # (options, expected IOPS): a byte rate, an IOPS rate, an IOPS rate over a
        # split of sizes (paced per unit), and the Poisson process around a byte rate
        cases = [
            (["--rate=256k", "--size=128k"], 64),
            (["--rate_iops=50", "--size=80k"], 50),
            (["--rate_iops=50", "--bssplit=4k/50:8k/50", "--size=120k"], 50),
            (["--rate=256k", "--size=128k", "--rate_process=poisson"], 64),
        ]
        for opts, iops in cases:
            with self.subTest(opts=opts):
                rc, j, err = job("--ioengine=null", "--rw=write", "--bs=4k", *opts)
                self.assertEqual(rc, 0, err)
                n = j["write"]["total_ios"]
                runtime = j["write"]["runtime"]
                if "--rate_process=poisson" in opts:
                    # Poisson gaps scatter around the mean
                    self.assertGreater(n * 1000 / runtime, iops * 0.5, (opts, runtime))
                    self.assertLess(n * 1000 / runtime, iops * 1.5 + 3, (opts, runtime))
                    continue
                # the first unit goes at once, the n-th at (n - 1) / rate from the start:
                # the run lasts that long, to a few percent
                paced = (n - 1) * 1000 / iops
                self.assertGreaterEqual(runtime, paced * 0.97 - 2, (opts, n, runtime))
                self.assertLess(runtime, paced * 1.05 + 30, (opts, n, runtime))

    def test_poisson_without_a_usable_rate_is_refused(self):
        for opts in (["--rate_process=poisson"],
                     ["--rate_process=poisson", "--rate=1k", "--bs=4k"]):
            with self.subTest(opts=opts):
                rc, j, err = job("--ioengine=null", "--rw=read", "--size=64k", *opts)
                self.assertEqual(rc, 1)
                self.assertIn("zub: rate_process=poisson needs", err)

    def test_thinktime_stalls_at_its_cadence(self):
        # 64 units at depth 8; a 5 ms stall after every 8 completed or issued units.
        # Issued units are counted when they go out, so "issue" stalls once per 8
        # issued: 8 stalls. Completed ones are counted when reaped, which at depth 8
        # happens a depth at a time: the count passes 8 at the same pace, but only
        # once the first 8 came back.
        for kind, stalls in (("complete", 7), ("issue", 8)):
            with self.subTest(kind=kind):
                rc, j, err = job("--ioengine=null", "--rw=read", "--bs=4k", "--size=256k",
                                 "--iodepth=8", "--thinktime=5ms", "--thinktime_blocks=8",
                                 "--thinktime_blocks_type=" + kind)
                self.assertEqual(rc, 0, err)
                self.assertGreaterEqual(j["read"]["runtime"], stalls * 5 - 2)
                self.assertLess(j["read"]["runtime"], 300)

    def test_thinktime_spins_or_sleeps(self):
        # ten stalls of 20 ms: spun, the job is on the processor for them (a tenth of
        # the time even on a heavily loaded machine); slept, hardly at all. thinkcycles
        # burns processor time for every unit.
        cases = [(["--thinktime=20ms", "--thinktime_spin=20ms"], True),
                 (["--thinktime=20ms"], False),
                 (["--thinkcycles=100000", "--number_ios=100", "--loops=10"], True)]
        for opts, spins in cases:
            with self.subTest(opts=opts):
                rc, j, err = job("--ioengine=null", "--rw=read", "--bs=4k", "--size=40k", *opts)
                self.assertEqual(rc, 0, err)
                self.assertGreaterEqual(j["job_runtime"], 100)
                if spins:
                    self.assertGreater(j["usr_cpu"], 8, j)
                else:
                    self.assertLess(j["usr_cpu"] + j["sys_cpu"], 4, j)

    def test_thinktime_after_each_stretch_of_io_time(self):
        # a 200 ms stall after every 500 ms of I/O: in a 2 s run two gaps in the
        # per-unit log, half a second of I/O apart
        path = os.path.join(self.dir, "t")
        rc, j, err = job("--ioengine=null", "--rw=read", "--bs=4k", "--size=1m",
                         "--time_based", "--runtime=2s", "--rate_iops=1000",
                         "--thinktime=200ms", "--thinktime_iotime=500ms",
                         "--write_lat_log=" + path, "--disable_slat=1", "--disable_lat=1")
        self.assertEqual(rc, 0, err)
        with open(path + "_clat.1.log") as f:
            times = [int(line.split(", ")[0]) for line in f]
        gaps = [(a, b) for a, b in zip(times, times[1:]) if b - a >= 150]
        self.assertGreaterEqual(len(gaps), 2, gaps)
        self.assertGreaterEqual(gaps[0][0], 450, gaps)
        for (_, end), (start, _) in zip(gaps, gaps[1:]):
            self.assertGreaterEqual(start - end, 450, gaps)

    def test_rate_ignoring_thinktime_forgives_the_stalls(self):
        # 500 IOPS with a 100 ms stall after every 50 units: the pace makes up for the
        # stalls (1000 units in 2 s) unless it is told to ignore them (about half)
        counts = {}
        for ignore in (0, 1):
            rc, j, err = job("--ioengine=null", "--rw=read", "--bs=4k", "--size=1m",
                             "--time_based", "--runtime=2s", "--rate_iops=500",
                             "--thinktime=100ms", "--thinktime_blocks=50",
                             "--rate_ignore_thinktime=%d" % ignore)
            self.assertEqual(rc, 0, err)
            counts[ignore] = j["read"]["total_ios"]
        self.assertGreater(counts[0], 800, counts)
        self.assertAlmostEqual(counts[1] / counts[0], 0.5, delta=0.12, msg=counts)

    def test_thinktime_never_sleeps_past_the_run_time(self):
        rc, j, err = job("--ioengine=null", "--rw=read", "--bs=4k", "--size=64k",
                         "--thinktime=3s", "--time_based", "--runtime=300ms")
        self.assertEqual(rc, 0, err)
        self.assertLess(j["job_runtime"], 1500)

    def test_unmet_minimum_rate_ends_the_job(self):
        path = os.path.join(self.dir, "f")
        with open(path, "wb") as f:
            f.write(b"\0" * (1 << 20))
        # 4k every 2 ms is about 2 MB/s or 500 IOPS, far below the 20 MB/s or 2000
        # IOPS asked for. The minimum is first looked at 2 s in, which sets the
        # reference; it is checked once a rate cycle has passed from there.
        cases = [
            (["--rate_min=20m"], r"r: rate_min=20971520B/s not met, got \d+B/s\n", 1000),
            (["--rate_iops_min=2000"], r"r: rate_iops_min=2000 not met, got \d+ IOPS\n", 1000),
            (["--rate_iops_min=2000", "--rate_cycle=2500"], r"rate_iops_min=2000 not met", 2500),
        ]
        ends = {}
        for opts, msg, cycle in cases:
            with self.subTest(opts=opts):
                rc, out, err = run("--name=r", "--ioengine=psync", "--filename=" + path,
                                   "--rw=read", "--bs=4k", "--size=1m", "--time_based",
                                   "--runtime=20s", "--thinktime=2ms", "--output-format=json",
                                   *opts)
                self.assertEqual(rc, 1, err)
                self.assertRegex(err, msg)
                self.assertIn("func=check_min_rate", err)
                j = json.loads(out)["jobs"][0]
                self.assertGreaterEqual(j["job_runtime"], 2000 + cycle)
                self.assertLess(j["job_runtime"], 15000)
                ends[cycle] = j["job_runtime"]
        # the longer cycle ends the job that much later
        self.assertGreaterEqual(ends[2500] - ends[1000], 1000, ends)


if __name__ == "__main__":
    unittest.main()
