"""Built-in profiles: the jobs they generate (--showcmd, --parse-only) and real runs,
tiobench in a temporary directory and act on loop devices this test attached."""
import json
import os
import re

from test_blockdev import MiB, LoopTest
from zubtest import TempDirTest, run

TIOBENCH = ("zub --buffered=0 --size=4*1024*$mb_memory --bs=4096 --loops=1 --directory=./ "
            "--numjobs=1 --timeout=600 --group_reporting --thread --overwrite=1 "
            "--filename=.zub.tio.1:.zub.tio.2:.zub.tio.3:.zub.tio.4 --ioengine=sync "
            "--name=seqwrite --rw=write --end_fsync=1 --name=randwrite --stonewall "
            "--rw=randwrite --end_fsync=1 --name=seqread --stonewall --rw=read "
            "--name=randread --stonewall --rw=randread \n")


def jobs_of(cmdline):
    """Each generated job as the list of its options, after the global ones."""
    parts = cmdline.split(" --name=")
    return [("name=" + p).split(" --") for p in parts[1:]]


class TiobenchTest(TempDirTest):
    def test_generated_jobs(self):
        rc, out, err = run("--profile=tiobench", "--showcmd")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, TIOBENCH)
        rc, out, err = run("--profile=tiobench", "--parse-only")
        self.assertEqual((rc, out, err), (0, "", ""))

        # the profile's own options shape the texts; a job size counts for its "size"
        rc, out, err = run("--profile=tiobench", "--showcmd", "--block=65536", "--numruns=2",
                           "--dir=/some/where", "--threads=3", "--size=8m")
        self.assertEqual(rc, 0, err)
        for text in ("--size=8388608 ", "--bs=65536 ", "--loops=2 ", "--directory=/some/where ",
                     "--numjobs=3 "):
            self.assertIn(text, out)

        rc, out, err = run("--profile=tiobench", "--cmdhelp")
        self.assertEqual(rc, 0, err)
        self.assertEqual([line.split(":")[0].strip() for line in out.splitlines()],
                         ["size", "block", "numruns", "dir", "threads"])

    def test_run_in_a_directory(self):
        rc, out, err = run("--profile=tiobench", "--dir=" + self.dir, "--size=1m",
                           "--block=65536", "--output-format=json", timeout=300)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        jobs = json.loads(out)["jobs"]
        self.assertEqual([j["jobname"] for j in jobs], ["seqwrite", "randwrite", "seqread",
                                                        "randread"])
        moved = [j["write"]["io_bytes"] + j["read"]["io_bytes"] for j in jobs]
        self.assertEqual(moved, [MiB] * 4)
        names = sorted(os.listdir(self.dir))
        self.assertEqual(names, [".zub.tio.%d" % i for i in range(1, 5)])
        self.assertEqual(sum(os.path.getsize(os.path.join(self.dir, n)) for n in names), MiB)

    def test_unknown_profile(self):
        rc, out, err = run("--profile=bogus")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "zub: profile 'bogus' not found\n")


class ActTest(LoopTest):
    def test_generated_jobs(self):
        rc, out, err = run("--profile=act", "--device-names=/dev/x,/dev/y", "--showcmd",
                           "--threads-per-queue=8", "--test-duration=30")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("zub --direct=1 --ioengine=sync --random_generator=lfsr "
                                       "--group_reporting=1 --thread --runtime=30s "
                                       "--time_based=1 --name="), out)
        jobs = jobs_of(out.strip())
        self.assertEqual([j[0] for j in jobs], ["name=act-read-/dev/x", "name=act-write-/dev/x",
                                                "name=act-read-/dev/y", "name=act-write-/dev/y"])
        for j in jobs:
            if "read" in j[0]:
                # 8 readers per device at 2000 reads per second in all
                self.assertIn("numjobs=8", j)
                self.assertIn("rate_iops=250", j)
                self.assertIn("bs=1536", j)
            else:
                self.assertNotIn("numjobs=8", j)
                self.assertIn("bs=131072", j)
                self.assertIn("rate_iops=12", j)

        rc, out, err = run("--profile=act", "--device-names=/dev/x", "--prep", "--showcmd")
        self.assertEqual(rc, 0, err)
        self.assertEqual([j[0] for j in jobs_of(out.strip())],
                         ["name=act-prep-zeroes-/dev/x", "name=act-prep-salt-/dev/x"])

        # refused before any job exists
        cases = [
            ([], "act: you need to set IO target(s) with the device-names option.\n"
                 "zub: profile act prep failed\n"),
            (["--device-names=/dev/x", "--large-block-op-kbytes=512"],
             "act: large-block-op-kbytes (512) must be at least the read size (1536)\n"
             "zub: profile act prep failed\n"),
        ]
        for opts, expected in cases:
            with self.subTest(opts=opts):
                rc, out, err = run("--profile=act", *opts)
                self.assertEqual((rc, out, err), (1, "", expected))

    def test_run_on_two_devices(self):
        devs = [self.attach(8 * MiB, name="b%d" % i)[0] for i in range(2)]
        rc, out, err = run("--profile=act", "--device-names=" + ",".join(devs),
                           "--threads-per-queue=2", "--test-duration=2", timeout=120)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        self.assertIn("        trans                   device\n"
                      "        %>(ms)                  %>(ms)\n"
                      " slice\t  1\t  8\t 64\t  1\t  8\t 64\n"
                      " -----  -----   -----  ------   -----   -----  ------\n", out)
        self.assertRegex(out, r"\n    1(\t\d+\.\d\d){6}\n\nact: test complete, "
                              r"device\(s\): (PASSED|FAILED)\n")
        # one reporting group: 2 readers and a writer for each device
        self.assertRegex(out, r"\nact-read-%s: \(groupid=0, jobs=6\)" % re.escape(devs[0]))
        self.assertNotIn("Run status group 1", out)
