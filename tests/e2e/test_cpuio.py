"""The CPU burn engine: the load it puts on a CPU, its modes, and stopping with the I/O
jobs of a run."""
import time
import unittest

from zubtest import TempDirTest, run
from test_fileio import report


class CpuioTest(TempDirTest):
    def cpuio(self, *opts, timeout=120):
        rc, out, err = run("--name=c", "--ioengine=cpuio", "--output-format=json", *opts,
                           timeout=timeout)
        self.assertClean(rc, err)
        return rc, out, err

    def test_modes_burn_a_share_of_one_cpu(self):
        for mode in ("noop", "qsort"):
            with self.subTest(mode=mode):
                rc, out, err = self.cpuio("--cpuload=25", "--cpumode=" + mode,
                                          "--runtime=2", "--time_based")
                self.assertEqual(rc, 0, err)
                self.assertIn("c (%s): ioengine=cpuio, cpuload=25, cpucycle=" % mode, out)
                job = report(out)["jobs"][0]
                # the think time idles the job three quarters of the time: far below a full
                # CPU, whatever else runs on the machine
                self.assertLess(job["usr_cpu"] + job["sys_cpu"], 60)
                self.assertGreater(job["read"]["total_ios"], 0)

    def test_a_job_without_a_load_fails(self):
        rc, out, err = self.cpuio("--runtime=1")
        self.assertEqual(rc, 1)
        self.assertIn("func=cpuio, error=cpu thread needs rate (cpuload=)", out + err)

    def test_exit_on_io_done(self):
        # beside an I/O job the burn stops when that job has finished ...
        start = time.monotonic()
        rc, out, err = run("--name=c", "--ioengine=cpuio", "--cpuload=10", "--runtime=300",
                           "--time_based", "--exit_on_io_done=1", "--name=io",
                           "--ioengine=null", "--rw=read", "--bs=4k", "--size=16m",
                           "--rate=8m", timeout=120)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        self.assertLess(time.monotonic() - start, 120)
        # ... and alone it runs until its own limit
        rc, out, err = self.cpuio("--cpuload=10", "--runtime=1", "--time_based",
                                  "--exit_on_io_done=1")
        self.assertEqual(rc, 0, err)
        self.assertGreaterEqual(report(out)["jobs"][0]["job_runtime"], 900)


if __name__ == "__main__":
    unittest.main()
