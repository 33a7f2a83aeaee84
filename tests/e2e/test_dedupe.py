"""Deduplicated write data: the share of repeated blocks and the working set they come from."""
import collections
import glob
import hashlib
import os
import shutil
import tempfile
import unittest

from zubtest import TempDirTest, run

BS = 4096
SIZE = 4 * 1024 * 1024
NBLOCKS = SIZE // BS


def block_digests(path):
    with open(path, "rb") as f:
        data = f.read()
    return [hashlib.sha256(data[i:i + BS]).digest() for i in range(0, len(data), BS)]


def first_distinct(digests, n):
    """The first n different blocks in file order: a sequential job's first unique pages."""
    return set(list(dict.fromkeys(digests))[:n])


def repeated(digests):
    counts = collections.Counter(digests)
    return {d for d, c in counts.items() if c > 1}


class DedupeTest(TempDirTest):
    def write_job(self, *opts, names=("d",)):
        """Runs the write job(s) in a directory of their own; the digests of each file."""
        out_dir = tempfile.mkdtemp(dir=self.dir)
        args = ["--ioengine=psync", "--rw=write", "--bs=4k", "--size=4m",
                "--directory=" + out_dir]
        for name in names:
            args += ["--name=" + name, *opts]
        rc, out, err = run(*args)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        files = sorted(glob.glob(os.path.join(out_dir, "*")))
        self.assertTrue(files, out)
        for path in files:
            self.assertEqual(os.path.getsize(path), SIZE, path)
        digests = [block_digests(p) for p in files]
        shutil.rmtree(out_dir)
        return digests

    def test_share_of_repeated_blocks_follows_the_percentage(self):
        # binomial spread over 1024 blocks is under 2 points; 6 leaves room without
        # letting a wrong share pass
        cases = [
            ([], 0),
            (["--dedupe_percentage=25"], 25),
            (["--dedupe_percentage=60"], 60),
            (["--dedupe_percentage=30", "--dedupe_mode=working_set",
              "--dedupe_working_set_percentage=10"], 30),
            (["--dedupe_percentage=100"], 100),
        ]
        for opts, pct in cases:
            with self.subTest(opts=opts):
                (digests,) = self.write_job(*opts)
                share = 100.0 * (1 - len(set(digests)) / NBLOCKS)
                self.assertLess(abs(share - pct), 6, (opts, share))

    def test_repeats_come_from_the_working_set(self):
        # 10% of 4 MiB in 4 KiB pages: the job's first 102 unique pages
        (digests,) = self.write_job("--dedupe_percentage=50", "--dedupe_mode=working_set",
                                    "--dedupe_working_set_percentage=10")
        rep = repeated(digests)
        self.assertTrue(rep <= first_distinct(digests, 102), len(rep))
        # about 500 repeats drawn over 102 pages leave hardly any page out
        self.assertGreater(len(rep), 95)
        share = 100.0 * (1 - len(set(digests)) / NBLOCKS)
        self.assertLess(abs(share - 50), 6, share)

    def test_global_working_set_is_shared_between_jobs(self):
        ws = ["--dedupe_percentage=50", "--dedupe_mode=working_set",
              "--dedupe_working_set_percentage=10"]
        # (options, job names, shared set): two jobs, two copies of one job, thread jobs
        cases = [
            (ws, ("a", "b"), False),
            (ws + ["--dedupe_global=1"], ("a", "b"), True),
            (ws + ["--dedupe_global=1", "--numjobs=2"], ("c",), True),
            (ws + ["--dedupe_global=1", "--thread"], ("a", "b"), True),
        ]
        for opts, names, shared in cases:
            with self.subTest(opts=opts, names=names):
                first, second = self.write_job(*opts, names=names)
                common = set(first) & set(second)
                rep = repeated(first) | repeated(second)
                if not shared:
                    # each job repeats its own 102 pages
                    self.assertEqual(common, set())
                    self.assertGreater(len(rep), 190)
                    continue
                # one set of 102 pages, half from each job's generator, serves both
                self.assertLessEqual(len(rep), 102)
                self.assertGreater(len(common), 90)

    def test_working_set_without_a_page_is_refused(self):
        # 5% of 64 KiB is less than one 4 KiB page
        base = ["--ioengine=psync", "--rw=write", "--bs=4k", "--size=64k",
                "--directory=" + self.dir, "--name=z", "--dedupe_percentage=20",
                "--dedupe_mode=working_set"]
        cases = [
            ([], "zub: dedupe working set of 5% of size 65536 holds no page of 4096 bytes"),
            (["--dedupe_global=1"], "zub: failed to initialize global dedupe working set"),
            (["--dedupe_working_set_percentage=0", "--size=4m"],
             "zub: dedupe working set of 0% of size 4194304 holds no page of 4096 bytes"),
        ]
        for opts, msg in cases:
            with self.subTest(opts=opts):
                rc, out, err = run(*base, *opts)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                self.assertIn(msg, err + out)
                self.assertEqual(glob.glob(os.path.join(self.dir, "*")), [])


if __name__ == "__main__":
    unittest.main()
