"""zub --cpuclock-test: per-CPU cycle counter consistency."""
import os
import re
import unittest

from zubtest import ZUB, run_cmd


def run_clocktest(cpus=None):
    def pin():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
    return run_cmd([ZUB, "--cpuclock-test"], timeout=120, preexec_fn=pin)


class CpuClockTest(unittest.TestCase):
    def check(self, cpus):
        rc, out, err = run_clocktest(cpus)
        allowed = cpus if cpus is not None else os.sched_getaffinity(0)
        tested = sorted(c for c in allowed if c < os.cpu_count())
        lines = out.splitlines()

        self.assertEqual(rc, 0, out + err)
        self.assertEqual(err, "")
        self.assertRegex(lines[0], r"^cs: reliable_tsc: (yes|no)$")
        self.assertTrue(any("trimmed mean=" in l for l in lines), "calibration trace missing")
        self.assertIn("cs: Testing %d CPUs" % len(tested), lines)
        seen = [int(m.group(1)) for m in
                (re.match(r"^cs: cpu\s*(\d+): (\d+) clocks seen, first (\d+)$", l) for l in lines)
                if m]
        self.assertEqual(sorted(seen), tested)
        self.assertEqual(lines[-1], "cs: Pass!")

    def test_all_cpus_pass(self):
        self.check(None)

    def test_only_allowed_cpus_are_tested(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 3:
            self.skipTest("needs three CPUs")
        self.check({allowed[0], allowed[-1]})


if __name__ == "__main__":
    unittest.main()
