"""Idle CPU profiling through the binary. The machine is shared, so idleness is only
checked for plausibility: within wide bounds, and low on a CPU this test keeps busy
with a process of its own (started, pinned and stopped by its pid).
"""
import json
import os
import re
import signal
import subprocess
import sys

from zubtest import TempDirTest, run

BURN = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nprint('ready', flush=True)\nwhile True:\n    pass\n"


def configured_cpus():
    return os.sysconf("SC_NPROCESSORS_CONF")


class IdleProfTest(TempDirTest):
    def profile(self, mode, *extra):
        rc, out, err = run("--idle-prof=" + mode, "--name=j", "--ioengine=null", "--size=64g",
                           "--rate_iops=1000", "--time_based", "--runtime=3",
                           "--output-format=json", *extra, timeout=120)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        return json.loads(out)["cpu_idleness"]

    def test_report_forms(self):
        n = configured_cpus()
        idle = self.profile("percpu")
        self.assertEqual(list(idle), ["system"] + ["cpu-%d" % i for i in range(n)] +
                         ["unit_mean", "unit_stddev"])
        for i in range(n):
            # an idle CPU comes to about 100; calibration on a busy one can push it over
            self.assertGreaterEqual(idle["cpu-%d" % i], 0.0)
            self.assertLess(idle["cpu-%d" % i], 300.0)
        self.assertAlmostEqual(idle["system"], sum(idle["cpu-%d" % i] for i in range(n)) / n,
                               delta=0.01)
        self.assertGreater(idle["unit_mean"], 0.0)
        self.assertGreaterEqual(idle["unit_stddev"], 0.0)

        self.assertEqual(list(self.profile("system")), ["system", "unit_mean", "unit_stddev"])

        rc, out, err = run("--idle-prof=percpu", "--name=j", "--ioengine=null", "--size=1m")
        self.assertEqual(rc, 0, err)
        m = re.search(r"\nCPU idleness:\n  system: \d+\.\d\d%\n  percpu: (.*)\n"
                      r"  unit work: mean=\d+\.\d\dus, stddev=\d+\.\d\d\n$", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(len(m.group(1).split(", ")), n)

        rc, out, err = run("--idle-prof=calibrate")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^CPU idleness:\n  unit work: mean=\d+\.\d\dus, stddev=\d+\.\d\d\n$")

    def test_a_busy_cpu_has_little_idle_time(self):
        cpu = max(os.sched_getaffinity(0))
        burner = subprocess.Popen([sys.executable, "-c", BURN, str(cpu)], stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(burner.stdout.close)
        self.addCleanup(burner.wait)
        self.addCleanup(os.kill, burner.pid, signal.SIGKILL)
        self.assertEqual(burner.stdout.readline().strip(), "ready")

        idle = self.profile("percpu")
        # the profiling thread runs in the idle class: a busy CPU leaves it almost nothing
        self.assertLess(idle["cpu-%d" % cpu], 25.0, idle)
        self.assertGreaterEqual(idle["cpu-%d" % cpu], 0.0)
