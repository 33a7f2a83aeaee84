"""Where the units of a job go: random distributions of offsets and of files, the random map,
the direction sequencer and the generators, seen in the per-unit logs and debug lines of runs
of the binary."""
import collections
import glob
import os
import re
import unittest

from zubtest import TempDirTest, run

BLOCKS = 1024
BS = 4096


class OffsetTest(TempDirTest):
    def offsets(self, *opts, ios=16 * BLOCKS, size=BLOCKS * BS, err_out=None):
        """The offset of every unit of a null-engine job, in issue order."""
        for old in glob.glob(os.path.join(self.dir, "o_*.log")):
            os.unlink(old)
        amount = ["--io_size=%d" % (ios * BS)] if ios else []
        rc, _, err = run("--name=d", "--ioengine=null", "--bs=%d" % BS, "--size=%d" % size,
                         *amount, "--write_lat_log=o", "--log_offset=1", "--disable_slat=1",
                         "--disable_lat=1", "--output-format=terse", *opts, cwd=self.dir)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        if err_out is not None:
            err_out.append(err)
        with open(os.path.join(self.dir, "o_clat.1.log")) as f:
            return [int(line.split(", ")[4]) for line in f]

    @staticmethod
    def hot_share(offsets, top=BLOCKS // 100):
        """The share of units that went to the `top` most used blocks."""
        counts = collections.Counter(offsets)
        return sum(n for _, n in counts.most_common(top)) / len(offsets)


class DistributionTest(OffsetTest):
    # (distribution, parameters from least to most skewed)
    SKEW = [
        ("zipf", ["0.2", "1.2", "3.0"]),
        ("pareto", ["0.5", "0.7", "0.9"]),
        ("normal", ["90", "0"]),
    ]

    def test_parameter_sets_the_skew(self):
        for dist, params in self.SKEW:
            with self.subTest(dist):
                shares = []
                for p in params:
                    offs = self.offsets("--rw=randread",
                                        "--random_distribution=%s:%s" % (dist, p))
                    self.assertTrue(all(0 <= o < BLOCKS * BS and o % BS == 0 for o in offs))
                    shares.append(self.hot_share(offs))
                # strictly more of the units on the hottest blocks, by a clear margin
                for lo, hi in zip(shares, shares[1:]):
                    self.assertGreater(hi, lo * 1.3, (dist, params, shares))

    def test_center_moves_the_hot_spot(self):
        # The same seed draws the same sequence; a center shifts every index by its
        # share of the blocks, so the hottest block moves by that much.
        for dist in ("zipf:1.2", "pareto:0.8", "normal:5"):
            with self.subTest(dist):
                base = self.offsets("--rw=randread", "--random_distribution=%s:0.25" % dist)
                moved = self.offsets("--rw=randread", "--random_distribution=%s:0.75" % dist)
                shift = (BLOCKS // 2) * BS
                same = sum((o + shift) % (BLOCKS * BS) == m for o, m in zip(base, moved))
                self.assertEqual((len(moved), same), (len(base), len(base)))
                hot = collections.Counter(base).most_common(1)[0][0]
                if dist.startswith("zipf"):
                    # index 0 is the hottest and lands on the center itself
                    self.assertEqual(hot, BLOCKS // 4 * BS)

    def test_file_chooser_follows_its_parameter(self):
        def files(kind):
            rc, out, err = run("--name=d", "--ioengine=null", "--rw=randread", "--bs=4k",
                               "--size=1m", "--nrfiles=16", "--io_size=%d" % (4000 * 4096),
                               "--debug=io", "--file_service_type=" + kind, cwd=self.dir)
            self.assertEqual(rc, 0, err)
            return re.findall(r"queue: io_u \S+ off=\S+,ddir=0,file=(\S+)", out)

        for dist, params in (("zipf", ["0.2", "3.0"]), ("pareto", ["0.5", "0.95"]),
                             ("normal", ["90", "1"])):
            with self.subTest(dist):
                shares = []
                for p in params:
                    names = files("%s:%s" % (dist, p))
                    self.assertEqual(len(names), 4000)
                    shares.append(collections.Counter(names).most_common(1)[0][1] / 4000)
                self.assertGreater(shares[1], shares[0] * 1.5, (dist, shares))


class RandomMapTest(OffsetTest):
    def test_map_and_generators_against_repeats(self):
        every = [b * BS for b in range(BLOCKS)]
        # (options, each block exactly once)
        cases = [([], True), (["--random_generator=lfsr"], True),
                 (["--random_generator=tausworthe64"], True), (["--norandommap"], False)]
        for opts, once in cases:
            with self.subTest(opts=opts):
                offs = self.offsets("--rw=randread", *opts, ios=0)
                self.assertEqual(len(offs), BLOCKS)
                self.assertTrue(all(0 <= o < BLOCKS * BS and o % BS == 0 for o in offs))
                if once:
                    self.assertEqual(sorted(offs), every)
                else:
                    # draws with repeats: about a third of the blocks are never drawn
                    self.assertLess(len(set(offs)), BLOCKS * 0.8)
                    self.assertGreater(len(set(offs)), BLOCKS * 0.5)

    def test_huge_range_switches_to_the_64_bit_generator(self):
        # 2^34 blocks: 32-bit draws scaled to the range reach only every fourth block
        for opts, switched in (([], True), (["--random_generator=tausworthe"], False)):
            with self.subTest(opts=opts):
                errs = []
                offs = self.offsets("--rw=randread", "--norandommap", "--number_ios=2000",
                                    *opts, ios=0, size=64 << 40, err_out=errs)
                self.assertIn("zub: file d.0.0 exceeds 32-bit tausworthe random generator.\n",
                              errs[0])
                self.assertEqual(("Switching to tausworthe64" in errs[0]), switched, errs[0])
                self.assertEqual(len(offs), 2000)
                residues = collections.Counter(o // BS % 4 for o in offs)
                if switched:
                    self.assertEqual(len(residues), 4, residues)
                    self.assertTrue(all(n > 300 for n in residues.values()), residues)
                else:
                    self.assertEqual(set(residues), {0}, residues)


class SequencerTest(OffsetTest):
    def test_runs_between_new_random_offsets(self):
        # rw=randread:4: every fourth unit draws a new offset; the units between
        # continue from it, or repeat it
        for seq, step in (("sequential", BS), ("identical", 0)):
            with self.subTest(rw_sequencer=seq):
                offs = self.offsets("--rw=randread:4", "--rw_sequencer=" + seq,
                                    "--number_ios=64", ios=0)
                self.assertEqual(len(offs), 64)
                starts = offs[::4]
                for i, start in enumerate(starts):
                    self.assertEqual(offs[4 * i:4 * i + 4], [start + k * step for k in range(4)])
                # the runs start at random places, not one after the other
                self.assertGreater(len(set(starts)), 12)
                self.assertNotEqual(starts, sorted(starts))


if __name__ == "__main__":
    unittest.main()
