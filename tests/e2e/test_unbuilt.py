"""Options of components not built yet: refused before any job runs, never silently ignored."""
import os
import unittest

from zubtest import TempDirTest, run


class UnbuiltRefusalTest(TempDirTest):
    # (options of job "u", the refusal zub must print)
    CASES = [
        (["--rw=write", "--zonemode=zbd"],
         "zub: u: zoned block device mode (zonemode=zbd) is not available\n"),
        (["--rw=write", "--fdp=1"], "zub: u: data placement (dataplacement, fdp) is not available\n"),
        (["--rw=randwrite", "--pcrandom=1"],
         "zub: u: flash preconditioning order (pcrandom) is not available\n"),
    ]

    def job(self, *opts):
        return ["--name=u", "--ioengine=psync", "--bs=4k", "--size=64k",
                "--filename=" + os.path.join(self.dir, "data"), *opts]

    def test_refused_before_any_file_is_touched(self):
        for opts, message in self.CASES:
            with self.subTest(opts=opts):
                rc, out, err = run(*self.job(*opts), cwd=self.dir)
                self.assertClean(rc, err)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "data")))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "u.0.0")))
                # the options themselves stay valid: a check of the job accepts them
                rc, out, err = run("--parse-only", *self.job(*opts), cwd=self.dir)
                self.assertEqual(rc, 0, err)

    def test_every_refused_job_is_named_and_none_runs(self):
        data = os.path.join(self.dir, "data")
        with open(data, "wb") as f:
            f.write(b"\xee" * 65536)
        text = ("[global]\nioengine=psync\nbs=4k\nsize=64k\nfilename=%s\n"
                "[w]\nrw=write\n[v]\nrw=randwrite\npcrandom=1\n[z]\nrw=write\nzonemode=zbd\n"
                % data)
        rc, out, err = run(self.write("jobs.zub", text), cwd=self.dir)
        self.assertEqual(rc, 1, err)
        self.assertIn("zub: v: flash preconditioning order (pcrandom) is not available\n", err)
        self.assertIn("zub: z: zoned block device mode (zonemode=zbd) is not available\n", err)
        # the job that could have run did not write either
        with open(data, "rb") as f:
            self.assertEqual(f.read(), b"\xee" * 65536)


if __name__ == "__main__":
    unittest.main()
