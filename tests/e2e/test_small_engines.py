"""The single-purpose engines: truncation, preallocation, ext4 extent moves (on an ext4
file system on a loop device) and page faults on an anonymous mapping."""
import hashlib
import os
import random
import unittest

from test_blockdev import LoopTest, MiB
from test_fileio import FileIOTest, only_job, run


class FtruncateTest(FileIOTest):
    def test_each_write_sets_the_size_to_its_offset(self):
        path = self.path("f")
        rc, out, err, procs = self.traced("--name=t", "--ioengine=ftruncate", "--rw=write",
                                          "--bs=4k", "--size=64k", "--filename=" + path,
                                          calls=["ftruncate"])
        self.assertEqual(rc, 0, err)
        calls = self.on(procs, path, {"ftruncate"})
        self.assertEqual([int(c.args.split(", ")[-1]) for _, c in calls],
                         [4096 * i for i in range(16)])
        self.assertEqual(os.path.getsize(path), 61440)

    def test_a_read_unit_fails(self):
        path = self.make_file("f", 65536)
        rc, out, err = self.zub_json("--name=t", "--ioengine=ftruncate", "--rw=read", "--bs=4k",
                                     "--size=64k", "--filename=" + path)
        self.assertEqual(rc, 1)
        self.assertEqual(only_job(out)["error"], 22)


class FallocTest(FileIOTest):
    MODES = {"write": "0", "read": "FALLOC_FL_KEEP_SIZE",
             "randtrim": "FALLOC_FL_KEEP_SIZE|FALLOC_FL_PUNCH_HOLE"}

    def test_the_direction_chooses_the_mode(self):
        for rw, start in [("write", None), ("read", "sparse"), ("randtrim", "full")]:
            with self.subTest(rw=rw):
                path = self.path("f")
                if start == "sparse":
                    with open(path, "wb") as f:
                        f.truncate(65536)
                elif start == "full":
                    self.make_file("f", 65536)
                rc, out, err, procs = self.traced("--name=a", "--ioengine=falloc",
                                                  "--rw=" + rw, "--bs=4k", "--size=64k",
                                                  "--filename=" + path, calls=["fallocate"])
                self.assertEqual(rc, 0, err)
                modes = {c.args.split(", ")[1] for _, c in self.on(procs, path, {"fallocate"})}
                self.assertEqual(modes, {self.MODES[rw]})
                st = os.stat(path)
                self.assertEqual(st.st_size, 65536)
                # trims leave a hole of the whole file; allocations fill it
                if rw == "randtrim":
                    self.assertEqual(st.st_blocks, 0)
                else:
                    self.assertGreaterEqual(st.st_blocks * 512, 65536)
                os.unlink(path)

    def test_only_files_and_block_devices(self):
        rc, out, err = run("--name=a", "--ioengine=falloc", "--rw=write", "--bs=4k",
                           "--size=64k", "--filename=/dev/null")
        self.assertNotEqual(rc, 0)
        self.assertIn("zub: only files and blockdev are supported fallocate \n", err)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class E4defragTest(LoopTest):
    def setUp(self):
        super().setUp()
        dev, _ = self.attach(64 * MiB)
        self.mnt = self.mount_ext4(dev)
        # two files written in turns, so each is in many pieces
        self.target = os.path.join(self.mnt, "frag")
        rnd = random.Random(7)
        with open(self.target, "wb") as a, open(os.path.join(self.mnt, "other"), "wb") as b:
            for _ in range(256):
                for f in (a, b):
                    f.write(rnd.randbytes(16384))
                    f.flush()
                    os.fsync(f.fileno())

    def test_extents_move_and_the_data_stays(self):
        before = digest(self.target)
        for inplace in (0, 1):
            with self.subTest(inplace=inplace):
                donor = os.path.join(self.mnt, "donor%d" % inplace)
                p = run("--name=d", "--ioengine=e4defrag", "--rw=write", "--bs=64k",
                        "--size=4m", "--directory=" + self.mnt, "--filename=frag",
                        "--donorname=donor%d" % inplace, "--inplace=%d" % inplace,
                        "--output-format=json")
                rc, out, err = p
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                self.assertEqual(digest(self.target), before)
                self.assertEqual(only_job(out)["write"]["io_bytes"], 4 * MiB)
                # in place, the donor's space is given back after every move
                if inplace:
                    self.assertEqual(os.path.getsize(donor), 0)
                else:
                    self.assertGreaterEqual(os.stat(donor).st_blocks * 512, 4 * MiB)


class E4defragOptionsTest(FileIOTest):
    def test_the_donor_must_be_named_and_fit(self):
        for opts, message in [([], "'donorname' options required\n"),
                              (["--donorname=" + "d" * 4100], "donor path of"),
                              (["--donorname=x", "--directory=" + self.dir + "/none"], None)]:
            with self.subTest(opts=[o[:30] for o in opts]):
                rc, out, err = run("--name=d", "--ioengine=e4defrag", "--rw=write", "--bs=4k",
                                   "--size=64k", "--filename=" + self.path("f"), *opts)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                if message:
                    self.assertIn(message, err)


class PageFaultTest(FileIOTest):
    def test_touches_pages_of_one_mapping(self):
        rc, out, err = run("--name=pf", "--ioengine=page_fault", "--rw=randwrite", "--bs=4k",
                           "--size=32m", "--output-format=json", cwd=self.dir)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        job = only_job(out)
        self.assertEqual(job["write"]["io_bytes"], 32 * MiB)
        # each page of the mapping faults in once
        self.assertGreaterEqual(job["minf"], 32 * MiB // os.sysconf("SC_PAGE_SIZE"))
        self.assertEqual(os.listdir(self.dir), [])

    def test_one_file_from_its_start_only(self):
        for opts, message in [(["--nrfiles=2"],
                               "zub: page_fault ioengine does not support multiple files\n"),
                              (["--offset=4k"],
                               "zub: page_fault engine does not support start_offset\n")]:
            with self.subTest(opts=opts):
                rc, out, err = run("--name=pf", "--ioengine=page_fault", "--rw=write",
                                   "--bs=4k", "--size=1m", *opts)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
