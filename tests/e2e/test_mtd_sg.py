"""The flash and SCSI generic engines on targets that are neither: each is refused
before any I/O, with the reason, and the job fails. (They run on real flash and
SCSI devices in the device lab, tests/devlab/lab_flash.py and lab_sg.py.)
"""
import os
import unittest

from zubtest import TempDirTest, run


class RefusedTargets(TempDirTest):
    def test_targets_that_are_not_the_engines_devices(self):
        plain = self.write("plain", b"\xee" * 8192)
        cases = [
            ("mtd on a character device that is no flash",
             ["--ioengine=mtd", "--filename=/dev/null", "--rw=read"],
             ['libmtd: error!: "/dev/null" has major number 1, MTD devices have major 90',
              "zub: mtd: /dev/null is not a flash device the flash library can describe"]),
            ("mtd on a regular file",
             ["--ioengine=mtd", "--filename=" + plain, "--rw=write"],
             ["zub: mtd: %s is not a flash device" % plain]),
            ("sg on a regular file",
             ["--ioengine=sg", "--filename=" + plain, "--rw=write"],
             ["ioengine sg only works on block or character devices"]),
            ("sg on a character device that answers no SCSI command",
             ["--ioengine=sg", "--filename=/dev/null", "--rw=read"],
             ["ioengine sg unable to successfully execute read capacity to get block size "
              "and maximum lba"]),
        ]
        for what, args, messages in cases:
            with self.subTest(what):
                rc, out, err = run("--name=j", "--bs=4k", "--size=8k", *args)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0, err)
                for m in messages:
                    self.assertIn(m, err)
        with open(plain, "rb") as f:
            self.assertEqual(f.read(), b"\xee" * 8192)

    def test_engine_options(self):
        rc, out, err = run("--name=j", "--ioengine=sg", "--stream_id=65536", "--filename=/dev/null",
                           "--parse-only")
        self.assertNotEqual(rc, 0)
        self.assertIn("stream_id: max value out of range: 65536 (65535 max)", err)
        rc, out, err = run("--name=j", "--ioengine=sg", "--sg_write_mode=write_same_ndob",
                           "--filename=/dev/null", "--parse-only")
        self.assertEqual(rc, 0, err)
        rc, out, err = run("--name=j", "--ioengine=mtd", "--skip_bad=1", "--filename=/dev/null",
                           "--parse-only")
        self.assertEqual(rc, 0, err)
        # its request slots are the job's own: no offload workers
        rc, out, err = run("--name=j", "--ioengine=sg", "--io_submit_mode=offload",
                           "--filename=/dev/null", "--size=4k")
        self.assertNotEqual(rc, 0)
        self.assertIn("sg: can't be used with offloaded submit. Use a sync engine", err)
        rc, out, err = run("--enghelp=mtd")
        self.assertEqual((rc, out), (0, "skip_bad                : Skip operations against known "
                                         "bad blocks.\n"))


if __name__ == "__main__":
    unittest.main()
