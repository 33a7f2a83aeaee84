"""Flow control between jobs on the null engine: weights share out the units admitted."""
import json
import unittest

from zubtest import TempDirTest, run

MODES = {"process": [], "thread": ["--thread"]}


def flow_run(*args, timeout=30):
    rc, out, err = run("--output-format=json", "--ioengine=null", "--rw=read", "--bs=4k",
                       "--flow_id=1", *args, timeout=timeout)
    jobs = {j["jobname"]: j for j in json.loads(out)["jobs"]} if rc == 0 else None
    return rc, jobs, err


class FlowTest(TempDirTest):
    def test_weights_keep_their_ratio(self):
        # weights 1 and 3: about three units for the heavier job per unit of the
        # lighter; the margin absorbs jobs starting and ending some way apart
        for mode, sleep in (("process", 0), ("thread", 0), ("thread", 100)):
            with self.subTest(mode=mode, flow_sleep=sleep):
                rc, jobs, err = flow_run(*MODES[mode], "--size=1m", "--time_based",
                                         "--runtime=2s", "--flow_sleep=%d" % sleep,
                                         "--name=light", "--flow=1",
                                         "--name=heavy", "--flow=3")
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                light = jobs["light"]["read"]["total_ios"]
                heavy = jobs["heavy"]["read"]["total_ios"]
                self.assertGreater(light, 1000, (light, heavy))
                self.assertGreater(heavy / light, 2.0, (light, heavy))
                self.assertLess(heavy / light, 4.5, (light, heavy))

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
