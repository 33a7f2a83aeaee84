"""The run's helper thread: interval reports, the end of ramp periods, SIGUSR1."""
import json
import os
import signal
import unittest

from zubtest import TempDirTest, children_io, finish, run, start, wait_for


class HelperThreadTest(TempDirTest):
    def test_status_interval_prints_interim_reports(self):
        rc, out, err = run("--name=s", "--ioengine=null", "--size=16m", "--time_based",
                           "--runtime=1s", "--status-interval=300ms", "--output-format=terse")
        self.assertEqual(rc, 0, err)
        lines = [l for l in out.splitlines() if l.startswith("3;")]
        # interim reports at about 300, 600 and 900 ms (fewer on a loaded machine), then
        # the final one
        self.assertGreaterEqual(len(lines), 2, out)
        self.assertLessEqual(len(lines), 5, out)
        done = [int(l.split(";")[5]) for l in lines]
        self.assertEqual(done, sorted(done), "interim totals only grow")

    def test_ramp_period_ends_and_results_count_from_then(self):
        # 200 units a second for a 500 ms ramp and 500 ms of run: the report holds the
        # run's half of the units and its time, not the ramp's as well
        rc, out, err = run("--name=s", "--ioengine=null", "--size=16m", "--ramp_time=500ms",
                           "--time_based", "--runtime=500ms", "--rate_iops=200",
                           "--output-format=json")
        self.assertEqual(rc, 0, err)
        r = json.loads(out)["jobs"][0]["read"]
        self.assertAlmostEqual(r["total_ios"], 100, delta=15)
        self.assertEqual(r["clat_ns"]["N"], r["total_ios"])
        self.assertLess(r["runtime"], 900)

    def test_sigusr1_wakes_it_for_an_interim_report(self):
        path = os.path.join(self.dir, "f")
        p = start("--name=s", "--ioengine=psync", "--rw=write", "--bs=4k",
                  "--size=1m", "--filename=" + path, "--time_based",
                  "--runtime=2s", "--output-format=terse", cwd=self.dir)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        # the job process writes once the handlers are in place
        wait_for(lambda: children_io(p.pid) > 0, what="the job's writes", proc=p)
        p.send_signal(signal.SIGUSR1)
        rc, out, err = finish(p, timeout=30)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len([l for l in out.splitlines() if l.startswith("3;")]), 2)


if __name__ == "__main__":
    unittest.main()
