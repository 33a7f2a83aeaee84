"""Data verification: the on-medium format, read-back checks, dumps, saved state, trims."""
import json
import os
import signal
import struct
import unittest

import verify_table
from test_blockdev import LoopTest
from verify_table import check_medium, flip, parse_header
from zubtest import TempDirTest, finish, run, start, wait_for


class SyncEngineMethodsTest(verify_table.VerifyMethods, TempDirTest):
    """The method table with a synchronous engine."""


class OffloadedMethodsTest(verify_table.VerifyMethods, TempDirTest):
    """The method table with eight writes in flight at once, completed by workers."""
    ENGINE = ["--ioengine=psync", "--io_submit_mode=offload"]
    DEPTH = 8


FAULT_ENGINE = os.environ.get("ZUB_FAULT_ENGINE", "")
BS = 4096


def read_block(path, offset, length=BS):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def write_block(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


class CorruptionTest(TempDirTest):
    """Each damage of a crc32c file is caught with its message, offset and dumps."""

    def job(self, rw, *extra):
        return ["--name=c", "--filename=" + self.path, "--bs=4k", "--size=64k", "--rw=" + rw,
                "--verify=crc32c", *extra]

    def setUp(self):
        super().setUp()
        self.path = os.path.join(self.dir, "data")
        rc, out, err = run(*self.job("write", "--do_verify=0"), cwd=self.dir)
        self.assertEqual(rc, 0, err)

    def readback(self):
        return run(*self.job("read", "--verify_dump=1"), cwd=self.dir)

    def test_clean_file_passes(self):
        rc, out, err = self.readback()
        self.assertEqual(rc, 0, err)
        self.assertNotIn("verify", err)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("data.")], [])

    def test_flipped_data_byte(self):
        good = read_block(self.path, 2 * BS)
        flip(self.path, 2 * BS + 1000)
        rc, out, err = self.readback()
        self.assertEqual(rc, 1, err)
        self.assertIn("crc32c: verify failed at file %s offset 8192, length 4096 (requested "
                      "block: offset=8192, length=4096, flags=" % self.path, err)
        stored = good[48:52].hex()
        self.assertIn("       Expected CRC: %s\n" % stored, err)
        self.assertRegex(err, r"       Received CRC: [0-9a-f]{8}\n")
        # the dump of what was read is the block on the medium; the expected one is the
        # block before the damage, apart from the header's time and its checksum
        received = os.path.join(self.dir, "data.8192.received")
        expected = os.path.join(self.dir, "data.8192.expected")
        self.assertIn("       received data dumped as %s\n" % "data.8192.received", err)
        with open(received, "rb") as f:
            self.assertEqual(f.read(), read_block(self.path, 2 * BS))
        with open(expected, "rb") as f:
            exp = f.read()
        self.assertEqual(exp[52:], good[52:])
        self.assertEqual(exp[:24], good[:24])
        self.assertEqual(os.stat(received).st_mode & 0o777, 0o644)

    def test_damaged_headers(self):
        # (what is done to the file, the report, the offset it names)
        cases = [
            ("version", lambda: write_block(self.path, 3 * BS + 2, b"\x80"),
             "verify: unsupported header version 80, wanted 81. Are you trying to verify "
             "across versions of zub?", 3 * BS),
            ("offset", lambda: write_block(self.path, 5 * BS, read_block(self.path, BS)),
             "verify: bad header offset 4096, wanted 20480", 5 * BS),
            ("magic", lambda: write_block(self.path, 7 * BS, b"\0\0"),
             "verify: bad magic header 0, wanted acca", 7 * BS),
        ]
        for name, damage, message, offset in cases:
            with self.subTest(name):
                self.setUp()
                damage()
                rc, out, err = self.readback()
                self.assertEqual(rc, 1, err)
                self.assertIn("%s at file %s offset %d, length 4096 (requested block: "
                              "offset=%d, length=4096)\n" % (message, self.path, offset, offset),
                              err)
                dump = os.path.join(self.dir, "data.%d.hdr_fail" % offset)
                with open(dump, "rb") as f:
                    self.assertEqual(f.read(), read_block(self.path, offset))

    def test_torn_write(self):
        # half of a block from one pass, half from the next: its checksum fails
        old = read_block(self.path, 4 * BS)
        rc, out, err = run(*self.job("write", "--do_verify=0", "--randseed=99"), cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertNotEqual(read_block(self.path, 4 * BS)[2048:], old[2048:])
        write_block(self.path, 4 * BS, old[:2048])
        rc, out, err = self.readback()
        self.assertEqual(rc, 1, err)
        self.assertIn("crc32c: verify failed at file %s offset 16384, length 4096" % self.path,
                      err)

    def test_dump_never_follows_a_planted_link(self):
        victim = self.write("victim", "keep")
        os.symlink(victim, os.path.join(self.dir, "data.8192.received"))
        flip(self.path, 2 * BS + 1000)
        rc, out, err = self.readback()
        self.assertEqual(rc, 1, err)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        self.assertFalse(os.path.islink(os.path.join(self.dir, "data.8192.received")))


class FormatTest(TempDirTest):
    def run_ok(self, *args):
        rc, out, err = run(*args, cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("verify failed", err)
        return out, err

    def test_interval_offset_and_patterns(self):
        path = os.path.join(self.dir, "f")
        common = ["--name=f", "--filename=" + path, "--bs=4k", "--size=32k", "--rw=write"]
        # eight headers per block, each naming its own offset
        self.run_ok(*common, "--verify=crc32c", "--verify_interval=512")
        heads = check_medium(self, path, "crc32c", BS, interval=512)
        self.assertEqual([h["offset"] for h in heads[:9]], [512 * k for k in range(9)])
        # the header and record lie at verify_offset, what the fill put there at the start
        self.run_ok(*common, "--verify=crc32c", "--verify_offset=64")
        check_medium(self, path, "crc32c", BS, verify_offset=64)
        # the header-less pattern is the pattern alone
        self.run_ok(*common, "--verify=pattern", "--verify_pattern=\"abc\"")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), (b"abc" * 2000)[:BS] * 8)
        # a block offset pasted at every 512-byte chunk, under the header of type 17
        self.run_ok(*common, "--verify=pattern_hdr", "--verify_pattern=%o",
                    "--verify_pattern_interval=512")
        data = read_block(path, 0, 32768)
        self.assertEqual(parse_header(data)["type"], 17)
        for off in range(512, 32768, 512):
            if off % BS:   # a block's own start holds its header
                self.assertEqual(struct.unpack_from("<Q", data, off)[0], off)

    def test_interval_reports_each_bad_piece(self):
        path = os.path.join(self.dir, "f")
        common = ["--name=f", "--filename=" + path, "--bs=4k", "--size=16k", "--verify=md5",
                  "--verify_interval=512"]
        self.run_ok(*common, "--rw=write", "--do_verify=0")
        flip(path, BS + 1024 + 300)
        flip(path, BS + 3072 + 300)
        for fatal, reported in ((0, [1024, 3072]), (1, [1024])):
            with self.subTest(verify_fatal=fatal):
                rc, out, err = run(*common, "--rw=read", "--verify_fatal=%d" % fatal,
                                   cwd=self.dir)
                self.assertEqual(rc, 1, err)
                got = [int(x) for x in
                       __import__("re").findall(r"md5: verify failed at file \S+ offset (\d+), "
                                                r"length 512", err)]
                self.assertEqual(got, [BS + r for r in reported])

    def test_refusals_before_anything_is_written(self):
        path = os.path.join(self.dir, "f")
        cases = [
            (["--verify=md5", "--bs=64"], "Blocksize too small"),
            (["--verify=sha512", "--bs=4k", "--verify_interval=128"], "Blocksize too small"),
            (["--verify=sha512", "--bs=4k", "--verify_offset=3968"],
             "zub: cannot offset verify header beyond the verify interval.\n"),
        ]
        for opts, message in cases:
            with self.subTest(opts=opts):
                rc, out, err = run("--name=f", "--filename=" + path, "--size=64k",
                                   "--rw=write", *opts, cwd=self.dir)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(path))
        # one byte of data behind the header is enough
        path = os.path.join(self.dir, "small")
        self.run_ok("--name=f", "--filename=" + path, "--size=650", "--bs=65",
                    "--rw=write", "--verify=md5")
        check_medium(self, path, "md5", 65)


@unittest.skipUnless(FAULT_ENGINE, "the fault engine is not built")
class FaultTest(TempDirTest):
    def test_short_and_failed_writes(self):
        path = os.path.join(self.dir, "f")
        # (fault, what is read back as verified)
        cases = [
            ({"ZUB_FAULT_KIND": "half", "ZUB_FAULT_EVERY": "3", "ZUB_FAULT_DIR": "write"}, []),
            ({"ZUB_FAULT_KIND": "busy", "ZUB_FAULT_EVERY": "4", "ZUB_FAULT_DIR": "write"}, []),
            ({"ZUB_FAULT_KIND": "error", "ZUB_FAULT_EVERY": "5", "ZUB_FAULT_DIR": "write",
              "ZUB_FAULT_ERRNO": "EIO"}, ["--continue_on_error=write"]),
        ]
        for env, extra in cases:
            for state in ("0", "1"):
                with self.subTest(env=env, verify_state_save=state):
                    rc, out, err = run("--name=f", "--ioengine=external:" + FAULT_ENGINE,
                                       "--filename=" + path, "--bs=4k", "--size=256k",
                                       "--rw=randwrite", "--verify=crc32c",
                                       "--verify_state_save=" + state, "--iodepth=4",
                                       "--output-format=json", *extra,
                                       env=env, cwd=self.dir)
                    self.assertEqual(rc, 0, err)
                    self.assertNotIn("verify", err.replace("verify_state", ""))
                    job = json.loads(out)["jobs"][0]
                    # every block the writes completed is read back
                    self.assertGreater(job["read"]["io_bytes"], 0)


def parse_state(path):
    with open(path, "rb") as f:
        data = f.read()
    version, size, crc = struct.unpack_from("<QQQ", data)
    rec = data[24:]
    depth, _, numberio, index = struct.unpack_from("<IIQQ", rec)
    name = rec[80:144].split(b"\0")[0].decode()
    inflight = list(struct.unpack_from("<%dQ" % depth, rec, 144))
    return dict(version=version, size=size, crc=crc, depth=depth, numberio=numberio,
                index=index, name=name, inflight=inflight, record=rec)


class StateFileTest(TempDirTest):
    JOBS = ("[global]\nbs=4k\nsize=64k\nrw=write\nverify=crc32c\niodepth=4\n"
            "filename_format=$jobname.data\n[x]\n[y]\n[a/b]\nfilename=ab.data\n")

    def test_names_layout_and_refusals(self):
        aux = os.path.join(self.dir, "aux")
        os.mkdir(aux)
        for args, where in (([], self.dir), (["--aux-path=" + aux], aux)):
            with self.subTest(args=args):
                rc, out, err = run(*args, self.write("j.zub", self.JOBS), cwd=self.dir)
                self.assertEqual(rc, 0, err)
                for index, name in enumerate(("x", "y", "a.b")):
                    path = os.path.join(where, "local-%s-%d-verify.state" % (name, index))
                    self.assertEqual(os.path.getsize(path), 24 + 176)
                    st = parse_state(path)
                    self.assertEqual((st["version"], st["size"], st["depth"], st["index"]),
                                     (5, 176, 4, index))
                    self.assertEqual(st["crc"], verify_table.crc32c(st["record"]))
                    self.assertEqual(st["numberio"], 16)
                    self.assertEqual(st["inflight"], [2 ** 64 - 1] * 4)
                    self.assertEqual(st["name"], "a/b" if name == "a.b" else name)

        state = os.path.join(self.dir, "local-x-0-verify.state")
        with open(state, "rb") as f:
            good = f.read()
        load = ["--name=x", "--filename=x.data", "--bs=4k", "--size=64k", "--rw=write",
                "--verify=crc32c", "--verify_only=1", "--verify_state_load=1"]
        # (what the state file becomes, the refusal)
        cases = [
            ("one byte altered", good[:100] + bytes([good[100] ^ 1]) + good[101:],
             "zub: verify state is corrupt\n"),
            ("short", good[:150], "zub: verify state is corrupt\n"),
            ("size claim beyond the file", good[:8] + struct.pack("<Q", 1 << 40) + good[16:],
             "zub: verify state is corrupt\n"),
            ("another version", struct.pack("<Q", 4) + good[8:],
             "zub: unsupported (4) version in verify state header\n"),
            ("header cut", good[:10], "zub: failed reading verify state header\n"),
            ("another job's", open(os.path.join(self.dir, "local-y-1-verify.state"),
                                   "rb").read(), "zub: verify state is corrupt\n"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                with open(state, "wb") as f:
                    f.write(content)
                rc, out, err = run(*load, "--output-format=json", cwd=self.dir)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
        with open(state, "wb") as f:
            f.write(good)
        rc, out, err = run(*load, "--output-format=json", cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["jobs"][0]["read"]["io_bytes"], 65536)

    def test_crash_after_a_saved_state_verifies_what_completed(self):
        path = os.path.join(self.dir, "c.data")
        trigger = os.path.join(self.dir, "trigger")
        job = ["--name=c", "--filename=" + path, "--bs=4k", "--size=64m", "--rw=write",
               "--verify=crc32c", "--thread=1", "--ioengine=psync"]
        # the trigger saves the state, then the whole run dies at once
        p = start(*job, "--rate=8m", "--trigger-file=" + trigger,
                  "--trigger=kill -9 $PPID", cwd=self.dir)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) >= 64 << 20 and
                 read_block(path, 256 * 1024, 48) != b"\0" * 48,
                 what="the writer past 256 KiB", proc=p)
        open(trigger, "w").close()
        rc, out, err = finish(p)
        self.assertEqual(rc, -signal.SIGKILL, err)
        st = parse_state(os.path.join(self.dir, "local-c-0-verify.state"))
        self.assertGreater(st["numberio"], 64)
        self.assertLess(st["numberio"], 16384)
        written = [n for n in st["inflight"] if n != 2 ** 64 - 1] + [st["numberio"]]
        stop = min(written)
        # every block before the first write that was not surely done is on the medium
        check_medium(self, path, "crc32c", BS, limit=stop)
        rc, out, err = run(*job, "--verify_only=1", "--verify_state_load=1",
                           "--output-format=json", cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertIn("Stop verify because seq %d" % stop, out + err)
        self.assertEqual(json.loads(out[out.index("{"):])["jobs"][0]["read"]["io_bytes"],
                         stop * BS)



class TrimTest(LoopTest):
    def test_trimmed_blocks_read_back_as_zeros(self):
        dev, _ = self.attach(16 << 20)
        for zero in ("1", "0"):
            with self.subTest(trim_verify_zero=zero):
                rc, out, err = run("--name=t", "--filename=" + dev, "--bs=4k", "--size=8m",
                                   "--rw=write", "--verify=crc32c", "--trim_percentage=50",
                                   "--trim_backlog=16", "--trim_backlog_batch=4",
                                   "--trim_verify_zero=" + zero, "--direct=1",
                                   "--output-format=json", cwd=self.dir)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("verify", err)
                job = json.loads(out)["jobs"][0]
                self.assertGreater(job["trim"]["io_bytes"], 0)
                # every written block is read back, a trimmed one only when it must be zeros
                read, written = job["read"]["io_bytes"], job["write"]["io_bytes"]
                trimmed = job["trim"]["io_bytes"]
                self.assertEqual(read, written if zero == "1" else written - trimmed)


if __name__ == "__main__":
    unittest.main()
