"""The splice engine: written blocks read back by Python, and the pipe traffic of reads and
writes seen with strace."""
import re
import unittest

import verify_table

from zubtest import TempDirTest
from test_fileio import FileIOTest, only_job

PATTERN = bytes.fromhex("0badf00d")

SPLICE_RE = re.compile(r"^(\d+)<([^>]*)>, (NULL|\[\d+\]), (\d+)<([^>]*)>, (NULL|\[\d+\]), "
                       r"(\d+), ([A-Z_|0-9]+)$")


class SpliceTest(FileIOTest):
    def job(self, path, *opts):
        return ("--name=s", "--ioengine=splice", "--filename=" + path, *opts)

    def test_writes_land_at_their_offsets(self):
        self.check_pattern_writes("splice", [("write", 4096, 0), ("randwrite", 128 << 10, 0),
                                             ("write", 3000, 1000)], PATTERN, 8)

    def splices(self, procs, path):
        """(direction, length, flags) of every splice between path and a pipe."""
        found = []
        for pid in sorted(procs):
            for c in procs[pid]:
                m = SPLICE_RE.match(c.args) if c.name == "splice" else None
                if m and path in (m.group(2), m.group(5)):
                    found.append(("in" if m.group(2) == path else "out", c.ret, m.group(8)))
        return found

    def test_reads_move_64k_pieces_through_the_pipe(self):
        path = self.make_file("f", 2 << 20)
        rc, out, err, procs = self.traced(*self.job(path, "--rw=read", "--bs=1m", "--size=2m"),
                                          calls=["splice", "vmsplice", "mmap", "munmap"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(only_job(out)["read"]["io_bytes"], 2 << 20)
        pieces = self.splices(procs, path)
        # two units of 16 pieces; all but a unit's last one say more follows
        self.assertEqual([p[:2] for p in pieces], [("in", 65536)] * 32)
        self.assertEqual([p[2] for p in pieces[:16]], ["SPLICE_F_MORE"] * 15 + ["0"])
        moved = [c.ret for pid in procs for c in procs[pid] if c.name == "vmsplice" and c.ret > 0]
        self.assertEqual(sum(moved), 2 << 20)

        # the first read tries a fresh mapping as its target; it is removed exactly once
        maps = [(pid, i) for pid in procs for i, c in enumerate(procs[pid]) if c.name == "mmap"
                and ", 1048576, PROT_READ, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0" in c.args]
        self.assertEqual(len(maps), 1)
        # only that process's calls after it count: another process, or a later mapping
        # the kernel puts at the same address, may unmap it too
        pid, i = maps[0]
        addr, unmaps = procs[pid][i].ret, 0
        for c in procs[pid][i + 1:]:
            if c.name == "mmap" and c.ret == addr:
                break
            if c.name == "munmap" and int(c.args.split(",")[0], 0) == addr:
                unmaps += 1
        self.assertEqual(unmaps, 1)

    def test_a_write_goes_through_the_pipe_once(self):
        path = self.make_file("f", 8192)
        rc, out, err, procs = self.traced(*self.job(path, "--rw=write", "--bs=4k", "--size=8k"),
                                          calls=["splice", "vmsplice"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.splices(procs, path), [("out", 4096, "0")] * 2)
        ins = [c.ret for pid in procs for c in procs[pid] if c.name == "vmsplice"]
        self.assertEqual(ins, [4096, 4096])


class SpliceVerifyMethodsTest(verify_table.VerifyMethods, TempDirTest):
    """The verify method table written and read back through the engine."""
    ENGINE = ["--ioengine=splice"]


if __name__ == "__main__":
    unittest.main()
