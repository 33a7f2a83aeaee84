"""Flow control between jobs on the null engine: weights share out the units admitted."""
import json
import os
import unittest

from zubtest import TempDirTest, run

MODES = {"process": [], "thread": ["--thread"]}


def flow_run(*args, timeout=30):
    rc, out, err = run("--output-format=json", "--ioengine=null", "--rw=read", "--bs=4k",
                       "--flow_id=1", *args, timeout=timeout)
    jobs = {j["jobname"]: j for j in json.loads(out)["jobs"]} if rc == 0 else None
    return rc, jobs, err


class FlowTest(TempDirTest):
    def windows(self, n):
        """(time, IOPS) of the averaged windows of the n-th job's IOPS log, in
        milliseconds of the clock both jobs share."""
        with open(os.path.join(self.dir, "f_iops.%d.log" % n)) as f:
            return [tuple(int(v) for v in line.split(", ")[:2]) for line in f]

    def test_weights_keep_their_ratio(self):
        # Weights 1 and 3: three units for the heavier job per unit of the lighter,
        # counted over the windows in which both jobs ran (one starts or ends alone).
        for mode, sleep in (("process", 0), ("thread", 0), ("thread", 100)):
            with self.subTest(mode=mode, flow_sleep=sleep):
                rc, jobs, err = flow_run(*MODES[mode], "--size=1m", "--time_based",
                                         "--runtime=2s", "--flow_sleep=%d" % sleep,
                                         "--write_iops_log=" + os.path.join(self.dir, "f"),
                                         "--log_avg_msec=100", "--log_alternate_epoch=1",
                                         "--name=light", "--flow=1",
                                         "--name=heavy", "--flow=3")
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                light, heavy = self.windows(1), self.windows(2)
                # a window is reported at its end: both ran through the whole window
                lo = max(light[0][0], heavy[0][0]) + 100
                hi = min(light[-1][0], heavy[-1][0]) - 100
                both = [sum(v for t, v in w if lo <= t <= hi) for w in (light, heavy)]
                self.assertGreater(both[0], 0, (light, heavy))
                self.assertAlmostEqual(both[1] / both[0], 3.0, delta=0.3)

    def test_member_waiting_to_start_holds_nobody_back(self):
        # the running job does all its units at once; held back by a member that is
        # not running yet, it would sit out the delay or (stonewall) its whole cap
        waits = {"stonewall": ["--stonewall"], "start delay": ["--startdelay=1s"]}
        for mode in MODES:
            for wait, opts in waits.items():
                with self.subTest(mode=mode, wait=wait):
                    rc, jobs, err = flow_run(*MODES[mode], "--size=16m", "--runtime=4s",
                                             "--name=first", "--flow=1",
                                             "--name=later", "--flow=3", *opts)
                    self.assertClean(rc, err)
                    self.assertEqual(rc, 0, err)
                    for name in ("first", "later"):
                        self.assertEqual(jobs[name]["read"]["total_ios"], 4096, name)
                    self.assertLess(jobs["first"]["job_runtime"], 700)


if __name__ == "__main__":
    unittest.main()
