"""The specialised I/O loop issues the same system calls as the general one.

Any debug category takes a job to the general loop (which prints debug lines);
"net" prints none for these jobs, so a run with it and one without show the
two loops side by side. Their transfers, in strace's record, must match call
for call: the same calls at the same offsets with the same lengths.
"""
import os
import unittest

from test_fileio import FileIOTest, READS, WRITES


class IoLoopTest(FileIOTest):
    def transfers(self, path, opts):
        _, _, _, procs = self.traced(*opts, calls=sorted(READS | WRITES))
        return [(c.name, c.offset, c.ret) for _, c in self.on(procs, path, READS | WRITES)]

    def test_same_calls_at_the_same_offsets(self):
        for rw, extra in [("randread", []), ("randwrite", []), ("randread", ["--norandommap"]),
                          ("write", ["--bs=16k"]), ("read", ["--iodepth=4"])]:
            with self.subTest(rw=rw, extra=extra):
                path = self.make_file("data", 1 << 20)
                opts = ["--name=loop", "--ioengine=psync", "--rw=" + rw, "--bs=4k",
                        "--size=1m", "--filename=" + path, "--invalidate=0", *extra]
                fast = self.transfers(path, opts)
                general = self.transfers(path, opts + ["--debug=net"])
                self.assertGreaterEqual(len(fast), 64)
                self.assertEqual(fast, general)
                os.unlink(path)


if __name__ == "__main__":
    unittest.main()
