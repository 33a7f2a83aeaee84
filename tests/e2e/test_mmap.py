"""The memory-map engine: written blocks read back by Python, the mappings and syncs it
makes (seen with strace), and the options it cannot honour."""
import os
import re
import unittest

import verify_table

from zubtest import TempDirTest
from test_fileio import FileIOTest, o_direct_dir, only_job, run

PATTERN = bytes.fromhex("c0ffee")

MMAP_RE = re.compile(r"^mmap\(NULL, (\d+), ([A-Z_|]+), ([A-Z_|]+), (\d+)<([^>]*)>, (0x[0-9a-f]+|\d+)\)")


def file_maps(procs, path):
    """(length, offset) of every mapping of path, in each process's order."""
    maps = []
    for pid in sorted(procs):
        for c in procs[pid]:
            m = MMAP_RE.match("mmap(" + c.args + ")") if c.name == "mmap" else None
            if m and m.group(5) == path:
                maps.append((int(m.group(1)), int(m.group(6), 0)))
    return maps


class MmapTest(FileIOTest):
    def job(self, path, *opts):
        return ("--name=m", "--ioengine=mmap", "--filename=" + path, *opts)

    def test_writes_land_at_their_offsets(self):
        self.check_pattern_writes("mmap", [("write", 4096, 0), ("randwrite", 4096, 0),
                                           ("write", 3000, 1000), ("randwrite", 3000, 1000)],
                                  PATTERN, 16)

    def test_one_mapping_and_no_transfer_calls(self):
        cases = [([], "randwrite", 0, 0), (["--fsync=4"], "write", 0, 3),
                 (["--offset=1000", "--bs=1000", "--size=64000"], "randread", 1000, 0)]
        for opts, rw, offset, msyncs in cases:
            with self.subTest(opts=opts, rw=rw):
                path = self.make_file("f", 65536 + 1000)
                rc, out, err, procs = self.traced(
                    *self.job(path, "--rw=" + rw, "--bs=4k", "--size=64k", *opts),
                    calls=["mmap", "msync", "pread64", "pwrite64", "read", "write"])
                self.assertEqual(rc, 0, err)
                size = only_job(out)["read" if "read" in rw else "write"]["io_bytes"]
                # the region from the page below its start, mapped once
                self.assertEqual(file_maps(procs, path), [(size + offset, 0)])
                self.assertEqual(self.on(procs, path, {"pread64", "pwrite64", "read", "write"}),
                                 [])
                calls = [c for pid in procs for c in procs[pid] if c.name == "msync"]
                self.assertEqual(len(calls), msyncs)

    def test_direct_writes_each_unit_back(self):
        d = o_direct_dir([self.dir, os.getcwd(), "/var/tmp"])
        if not d:
            self.skipTest("no file system here takes O_DIRECT")
        path = os.path.join(d, "zub-mmap-direct-%d" % os.getpid())
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        with open(path, "wb") as f:
            f.write(bytes(65536))
        rc, out, err, procs = self.traced(*self.job(path, "--rw=write", "--bs=4k",
                                                    "--size=64k", "--direct=1"),
                                          calls=["msync", "madvise"])
        self.assertEqual(rc, 0, err)
        flushes = [c.args for pid in procs for c in procs[pid] if c.name == "msync"]
        self.assertEqual(len(flushes), 16)
        self.assertTrue(all(a.endswith(", 4096, MS_SYNC") for a in flushes), flushes)

    def test_options_the_engine_cannot_honour(self):
        path = self.make_file("f", 65536)
        cases = [
            (["--rw=write", "--direct=1", "--bs=512"],
             "zub: mmap options dictate a minimum block size of %d bytes" % os.sysconf("SC_PAGE_SIZE")),
            (["--rw=write", "--fsync=4", "--bs=1000"], "mmap options dictate a minimum block size"),
            # a private mapping would keep the written bytes from the file
            (["--rw=randwrite", "--thp=1"], "zub: mmap: thp maps the file privately"),
            (["--rw=read", "--thp=1"], None),
            (["--rw=read", "--fadvise_hint=noreuse"], "zub: unknown madvise type 4"),
        ]
        for opts, message in cases:
            with self.subTest(opts=opts):
                rc, out, err = run(*self.job(path, "--size=64k", *opts))
                self.assertClean(rc, err)
                refused = message and "unknown madvise" not in message
                self.assertEqual(rc != 0, bool(refused), err)
                if message:
                    self.assertIn(message, err)


class MmapVerifyMethodsTest(verify_table.VerifyMethods, TempDirTest):
    """The verify method table written and read back through the engine."""
    ENGINE = ["--ioengine=mmap"]


if __name__ == "__main__":
    unittest.main()
