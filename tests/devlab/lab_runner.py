"""How the runner fails: a guest that never reaches its tests, one that prints nothing
(one more boot, then a failure), one that runs past its boot's time limit. Each is a
short boot of its own, and none may leave its qemu behind.
"""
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
        # The console goes to a port that is not there: nothing reaches the host.
        boot = self.boot(NEVER, name="silent", kernel_args="console=ttyS3",
                             first_output_limit=5)
        self.assertEqual(boot.attempts, 2)
        self.assertIsNotNone(boot.error)
        self.assertIn("printed nothing on its console in 2 boots", boot.error)
        self.assertGone(boot)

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
