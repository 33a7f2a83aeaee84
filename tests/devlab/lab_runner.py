"""How the runner fails: a guest that never reaches its tests, one that prints nothing
(one more boot, then a failure), one that runs past its boot's time limit (each a short
boot of its own, none of which may leave its qemu behind), and records of the results
port that were cut off or damaged.
"""
import base64
import gzip
import os
import shutil
import unittest

import devlab

NEVER = [devlab.GuestTest("never", "true")]


def qemu_of(run_dir):
    """Processes whose command line names the boot's own directory."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if run_dir.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class RunnerFailureLab(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = devlab.Lab()

    def boot(self, *args, **kwargs):
        boot = self.lab.boot(*args, **kwargs)
        # These boots fail on purpose: their logs are of no use afterwards.
        self.addCleanup(shutil.rmtree, boot.run_dir, True)
        return boot

    def assertGone(self, boot):
        self.assertEqual(qemu_of(boot.run_dir), [])

    def test_a_guest_that_cannot_start_fails_with_its_console_tail(self):
        boot = self.boot(NEVER, name="panic", kernel_args="rdinit=/nowhere")
        self.assertIsNotNone(boot.error)
        self.assertIn("did not finish setting up its devices", boot.error)
        self.assertIn("Kernel panic", boot.error)
        self.assertEqual(boot.attempts, 1)
        self.assertGone(boot)

    def test_a_silent_guest_is_booted_once_more_then_fails(self):
        # Its processor never starts.
        boot = self.boot(NEVER, name="silent", qemu_args=["-S"], first_output_limit=5)
        self.assertEqual(boot.attempts, 2)
        self.assertIsNotNone(boot.error)
        self.assertIn("printed nothing on its console in 2 boots", boot.error)
        self.assertGone(boot)

    def test_records_cut_off_or_damaged_are_not_taken_for_results(self):
        blob = base64.b64encode(gzip.compress(b"data\n")).decode()
        text = "\n".join([
            "@@LAB BEGIN a", "@@LAB FILE files/x", blob[:10], blob[10:], "@@LAB END-FILE",
            "@@LAB FILE files/bad", "bm90IGd6aXA=", "@@LAB END-FILE",
            "@@LAB FILE stdout", blob, "@@LAB END-FILE", "@@LAB END a rc=0 seconds=1.50",
            "@@LAB START b", "@@LAB BEGIN b", "@@LAB FILE files/y", blob[:10]])
        results, running, done = devlab.parse_results(text)
        self.assertEqual((list(results), running, done), (["a"], "b", False))
        a = results["a"]
        self.assertEqual((a.rc, a.seconds, a.stdout, a.files), (0, 1.5, "data\n", {"x": b"data\n"}))
        self.assertIn(b"files/bad came back damaged", a.meta["lab-error"])

    def test_a_boot_past_its_time_limit_is_stopped(self):
        boot = self.boot([devlab.GuestTest("hang", "sleep 1000", timeout=1000)],
                             name="limit", time_limit=30)
        # Where the guest had not even set up its devices in that time, the boot's
        # error says why instead.
        why = boot.error or boot.missing("hang")
        self.assertIn("stopped at its time limit of 30 s", why)
        if not boot.error:
            self.assertIn("(it was running)", why)
        self.assertFalse(boot.done)
        self.assertGone(boot)


if __name__ == "__main__":
    unittest.main()
