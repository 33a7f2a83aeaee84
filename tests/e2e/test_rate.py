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

    def test_thinktime_never_sleeps_past_the_run_time(self):
        rc, j, err = job("--ioengine=null", "--rw=read", "--bs=4k", "--size=64k",
                         "--thinktime=3s", "--time_based", "--runtime=300ms")
        self.assertEqual(rc, 0, err)
        self.assertLess(j["job_runtime"], 1500)

    def test_unmet_minimum_rate_ends_the_job(self):
        path = os.path.join(self.dir, "f")
        with open(path, "wb") as f:
            f.write(b"\0" * (1 << 20))
        # 4k every 2 ms is about 2 MB/s, far below the 20 MB/s asked for; the
        # minimum is checked only after the first 2 s
        rc, out, err = run("--name=r", "--ioengine=psync", "--filename=" + path, "--rw=read",
                           "--bs=4k", "--size=1m", "--time_based", "--runtime=6s",
                           "--rate_min=20m", "--thinktime=2ms", "--output-format=json")
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"r: rate_min=20971520B/s not met, got \d+B/s\n")
        self.assertIn("func=check_min_rate", err)
        j = json.loads(out)["jobs"][0]
        self.assertLess(j["job_runtime"], 5000)
        self.assertGreaterEqual(j["job_runtime"], 2000)


if __name__ == "__main__":
    unittest.main()
