"""Job files on disk and the system-call engines that move their data.

System-call traces (strace, one file per process) show which calls reach which
file at which offset; the files themselves are read back with Python.
"""
import collections
import json
import mmap
import os
import re
import shutil
import time
import unittest

from zubtest import ZUB, TempDirTest, run, traced

ENGINES = ["sync", "psync", "vsync", "pvsync", "pvsync2"]
BS = 4096
PATTERN = bytes.fromhex("a1b2c3")  # does not divide a block: each block restarts it
BLOCK = (PATTERN * (BS // len(PATTERN) + 1))[:BS]

READS = {"read", "readv", "pread64", "preadv", "preadv2"}
WRITES = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}
SYNCS = {"fsync", "fdatasync", "sync_file_range"}
# Calls that carry their offset as the last argument, or the one before the flags.
OFFSET_LAST = {"pread64", "pwrite64", "preadv", "pwritev"}
OFFSET_BEFORE_FLAGS = {"preadv2", "pwritev2"}
# Calls that move at the descriptor's position.
AT_POSITION = {"read", "write", "readv", "writev"}

Call = collections.namedtuple("Call", "name path offset ret args")

# A call's result: a number, or an address for the memory calls.
CALL_RE = re.compile(r"^(\w+)\((.*)\)\s+=\s+(0x[0-9a-f]+|-?\d+)")
FD_RE = re.compile(r"^(\d+)<([^>]*)>(?:, )?(.*)$")


def parse_trace(lines):
    """One task's calls; the offset of a call at the descriptor's position
    comes from following its seeks and transfers."""
    calls, pos = [], {}
    for line in lines:
        m = CALL_RE.match(line)
        if not m:
            continue
        name, args, ret = m.group(1), m.group(2), int(m.group(3), 0)
        fm = FD_RE.match(args)
        target, offset, rest = None, None, []
        if name == "openat":
            q = re.search(r'"([^"]*)"', args)
            target = q.group(1) if q else None
            pos[ret] = 0
        elif fm:
            fd, target, rest = int(fm.group(1)), fm.group(2), fm.group(3).split(", ")
            if name in OFFSET_LAST:
                offset = int(rest[-1])
            elif name in OFFSET_BEFORE_FLAGS:
                offset = int(rest[-2])
            elif name in AT_POSITION:
                offset = pos.get(fd, 0)
                if ret > 0:
                    pos[fd] = offset + ret
            elif name == "lseek":
                offset = int(rest[0])
                if ret >= 0:
                    pos[fd] = ret
            elif name == "sync_file_range":
                offset = int(rest[0])
            elif name == "close":
                pos.pop(fd, None)
        calls.append(Call(name, target, offset, ret, args))
    return calls


RWF = {"RWF_HIPRI": 0x1, "RWF_NOWAIT": 0x8, "RWF_ATOMIC": 0x40, "RWF_DONTCACHE": 0x80}


def rwf_flags(args):
    """The flags argument of a preadv2/pwritev2 call, as a number."""
    text = re.sub(r"/\*.*?\*/", "", args.split(", ")[-1]).strip()
    value = 0
    for part in text.split("|"):
        part = part.strip()
        value |= RWF[part] if part in RWF else int(part, 0)
    return value


def report(out):
    """The JSON report; a job's own error line may come before it."""
    lines = out.splitlines(keepends=True)
    start = next(i for i, l in enumerate(lines) if l.rstrip("\n") == "{")
    return json.loads("".join(lines[start:]))


def only_job(out):
    jobs = report(out)["jobs"]
    assert len(jobs) == 1, jobs
    return jobs[0]


def o_direct_dir(candidates):
    for d in candidates:
        probe = os.path.join(d, ".zub-direct-probe")
        try:
            fd = os.open(probe, os.O_RDWR | os.O_CREAT | os.O_DIRECT, 0o600)
        except OSError:
            continue
        try:
            # an anonymous mapping is page aligned, as direct transfers need
            with mmap.mmap(-1, BS) as buf:
                os.pwrite(fd, buf, 0)
            return d
        except OSError:
            continue
        finally:
            os.close(fd)
            os.unlink(probe)
    return None


class FileIOTest(TempDirTest):
    def path(self, name):
        return os.path.join(self.dir, name)

    def make_file(self, name, size, data=None):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data if data is not None else os.urandom(size))
        return path

    def zub_json(self, *args, timeout=60):
        rc, out, err = run(*args, "--output-format=json", timeout=timeout)
        self.assertClean(rc, err)
        return rc, out, err

    def traced(self, *args, calls=None, timeout=60, strsize=0):
        """Runs zub under strace; the calls of every process by pid. Strings are shown up
        to strsize characters."""
        rc, out, err, tasks = traced([*args, "--output-format=json"], calls=calls,
                                     opts=["-s", str(strsize)], timeout=timeout)
        self.assertClean(rc, err)
        return rc, out, err, {pid: parse_trace(lines) for pid, lines in tasks.items()}

    def check_pattern_writes(self, engine, cases, pattern, units):
        """Writes of a pattern through engine, (rw, bs, offset) each, land in the job's
        region of a file that already has its size; the bytes around it stay."""
        for rw, bs, offset in cases:
            with self.subTest(rw=rw, bs=bs, offset=offset):
                size = units * bs
                before = os.urandom(offset + size + 1000)
                path = self.make_file("f", 0, before)
                rc, out, err = self.zub_json("--name=p", "--ioengine=" + engine,
                                             "--filename=" + path, "--rw=" + rw,
                                             "--bs=%d" % bs, "--size=%d" % size,
                                             "--offset=%d" % offset,
                                             "--buffer_pattern=0x" + pattern.hex())
                self.assertEqual(rc, 0, err)
                self.assertEqual(only_job(out)["write"]["io_bytes"], size)
                with open(path, "rb") as f:
                    after = f.read()
                self.assertEqual(after[offset:offset + size], (pattern * bs)[:bs] * units)
                self.assertEqual(after[:offset] + after[offset + size:],
                                 before[:offset] + before[offset + size:])

    @staticmethod
    def on(procs, path, names):
        """(pid, call) of the given calls on one file, in each process's order."""
        return [(pid, c) for pid in sorted(procs) for c in procs[pid]
                if c.path == path and c.name in names]


class LayoutTest(FileIOTest):
    def listing(self, d):
        """Size of every file under d by its path relative to d."""
        found = {}
        for root, _, names in os.walk(d):
            for n in names:
                path = os.path.join(root, n)
                found[os.path.relpath(path, d)] = os.path.getsize(path)
        return found

    def test_file_names(self):
        # (options, {name: size}) for a write job of 48 KiB in directory "d"
        cases = [
            (["--nrfiles=3"], {"j.0.0": 16384, "j.0.1": 16384, "j.0.2": 16384}),
            (["--nrfiles=2", "--numjobs=2", "--filename_format=f.$jobname.$jobnum.$filenum"],
             {"f.j.0.0": 24576, "f.j.0.1": 24576, "f.j.1.0": 24576, "f.j.1.1": 24576}),
            (["--nrfiles=2", "--filename_format=$filenum-$jobname"], {"0-j": 24576, "1-j": 24576}),
            (["--filename=a:b:c"], {"a": 16384, "b": 16384, "c": 16384}),
            (["--filename=a\\:b:c"], {"a:b": 24576, "c": 24576}),
            # missing directories of a name are created
            (["--nrfiles=2", "--filename_format=$jobname/$filenum/x"],
             {"j/0/x": 24576, "j/1/x": 24576}),
            (["--filename=one"], {"one": 49152}),
        ]
        for opts, expected in cases:
            with self.subTest(opts=opts):
                d = self.path("d")
                shutil.rmtree(d, ignore_errors=True)
                os.mkdir(d)
                rc, out, err = self.zub_json("--name=j", "--ioengine=psync", "--rw=write",
                                             "--bs=4k", "--size=48k", "--directory=" + d, *opts)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.listing(d), expected)
                total = sum(j["write"]["io_bytes"] for j in report(out)["jobs"])
                self.assertEqual(total, sum(expected.values()))

    def test_directory_list_spreads_clones(self):
        d1, d2 = self.path("d1"), self.path("d2")
        os.mkdir(d1)
        os.mkdir(d2)
        rc, out, err = self.zub_json("--name=j", "--ioengine=psync", "--rw=write", "--bs=4k",
                                     "--size=16k", "--numjobs=2", "--directory=%s:%s" % (d1, d2))
        self.assertEqual(rc, 0, err)
        self.assertEqual((self.listing(d1), self.listing(d2)),
                         ({"j.0.0": 16384}, {"j.1.0": 16384}))

    def test_sizes_after_layout(self):
        # (options, check of the laid-out sizes) for a read job in directory "d"
        def exactly(n, size):
            return lambda sizes: sizes == [size] * n

        def in_range(n, low, high):
            return lambda sizes: (len(sizes) == n and
                                  all(low <= s < high and s % BS == 0 for s in sizes))

        cases = [
            (["--size=10000", "--nrfiles=3"], exactly(3, 3333)),
            (["--size=64k", "--nrfiles=3"], exactly(3, 21845)),
            (["--size=%d" % (1024 * 1024 + 8192), "--nrfiles=2"], exactly(2, 528384)),
            (["--filesize=12k", "--nrfiles=2"], exactly(2, 12288)),
            (["--filesize=16k-64k", "--nrfiles=6"], in_range(6, 16384, 65536)),
            (["--size=64k", "--filesize=8k", "--nrfiles=2"], exactly(2, 8192)),
        ]
        for opts, check in cases:
            with self.subTest(opts=opts):
                d = self.path("d")
                shutil.rmtree(d, ignore_errors=True)
                os.mkdir(d)
                rc, out, err = self.zub_json("--name=j", "--ioengine=psync", "--rw=read",
                                             "--bs=4k", "--directory=" + d, *opts)
                self.assertEqual(rc, 0, err)
                sizes = list(self.listing(d).values())
                self.assertTrue(check(sizes), sizes)
                # a read job reads the whole blocks of what it laid out
                self.assertEqual(only_job(out)["read"]["io_bytes"],
                                 sum(s // BS * BS for s in sizes))

    def test_layout_message_only_when_laying_out(self):
        d = self.path("d")
        os.mkdir(d)
        args = ["--name=k", "--ioengine=psync", "--rw=read", "--bs=4k", "--directory=" + d]
        cases = [
            (["--size=3m", "--nrfiles=3"], "k: Laying out IO files (3 files / total 3MiB)\n"),
            (["--size=3m", "--nrfiles=3"], None),
            (["--size=2m", "--filename=one"], "k: Laying out IO file (1 file / 2MiB)\n"),
        ]
        for opts, message in cases:
            with self.subTest(opts=opts):
                rc, out, err = run(*args, *opts)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                laying = [l + "\n" for l in out.splitlines() if "Laying out" in l]
                self.assertEqual(laying, [message] if message else [])

    def test_layout_holds_the_job_buffer_contents(self):
        # a read job lays out its file with what its writes would carry
        for opts, want in [(["--buffer_pattern=0xa1b2c3"], BLOCK * 5),
                           (["--zero_buffers"], bytes(5 * BS))]:
            with self.subTest(opts=opts):
                path = self.path("laid")
                rc, out, err = self.zub_json("--name=j", "--ioengine=psync", "--rw=read",
                                             "--bs=4k", "--size=20k", "--filename=" + path,
                                             *opts)
                self.assertEqual(rc, 0, err)
                self.assertEqual(only_job(out)["read"]["io_bytes"], 5 * BS)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), want)
                os.unlink(path)

    def test_file_append_writes_after_the_end(self):
        old = os.urandom(5000)
        path = self.make_file("a", 0, old)
        rc, out, err = self.zub_json("--name=j", "--ioengine=psync", "--rw=write", "--bs=4k",
                                     "--size=16k", "--file_append=1", "--buffer_pattern=0xa1b2c3",
                                     "--filename=" + path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(only_job(out)["write"]["io_bytes"], 16384)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), old + BLOCK * 4)

    def test_unlink_removes_the_files(self):
        for rw in ["write", "read"]:
            with self.subTest(rw=rw):
                d = self.path("u")
                shutil.rmtree(d, ignore_errors=True)
                os.mkdir(d)
                rc, out, err = self.zub_json("--name=j", "--ioengine=psync", "--rw=" + rw,
                                             "--bs=4k", "--size=32k", "--nrfiles=2",
                                             "--unlink=1", "--directory=" + d)
                self.assertEqual(rc, 0, err)
                self.assertEqual(only_job(out)[rw]["io_bytes"], 32768)
                self.assertEqual(os.listdir(d), [])

    def test_missing_size_for_a_read(self):
        rc, out, err = run("--name=j", "--ioengine=psync", "--rw=read",
                           "--filename=" + self.path("absent"))
        self.assertClean(rc, err)
        self.assertNotEqual(rc, 0)
        self.assertIn("j: you need to specify size=", out + err)


class SyncEngineTest(FileIOTest):
    SIZE = 64 * 1024
    BLOCKS = [i * BS for i in range(SIZE // BS)]

    def check_offsets(self, rw, reads, writes):
        if rw in ("read", "write"):
            self.assertEqual(reads if rw == "read" else writes, self.BLOCKS)
            self.assertEqual(writes if rw == "read" else reads, [])
        elif rw in ("randread", "randwrite"):
            done = reads if rw == "randread" else writes
            # the random map hands out every block exactly once
            self.assertEqual(sorted(done), self.BLOCKS)
            self.assertEqual(writes if rw == "randread" else reads, [])
        else:
            # each direction keeps its own sequential position
            self.assertEqual(len(reads) + len(writes), len(self.BLOCKS))
            self.assertEqual(reads, self.BLOCKS[:len(reads)])
            self.assertEqual(writes, self.BLOCKS[:len(writes)])

    def test_transfers_offsets_and_data(self):
        """Every engine, every pattern: bytes, offsets, written data, calls per unit."""
        runs = [(e, rw, []) for e in ENGINES
                for rw in ["read", "write", "randread", "randwrite", "rw"]]
        runs += [(e, rw, ["--thread"]) for e in ["psync", "vsync"] for rw in ["read", "randwrite"]]
        for engine, rw, extra in runs:
            with self.subTest(engine=engine, rw=rw, extra=extra):
                path = self.make_file("f", self.SIZE, bytes(self.SIZE))
                rc, out, err, procs = self.traced(
                    "--name=j", "--ioengine=" + engine, "--rw=" + rw, "--bs=4k",
                    "--size=64k", "--buffer_pattern=0xa1b2c3", "--filename=" + path, *extra)
                self.assertEqual(rc, 0, err)
                job = only_job(out)
                self.assertEqual(job["error"], 0)
                self.assertEqual(job["read"]["io_bytes"] + job["write"]["io_bytes"],
                                 self.SIZE)
                data = self.on(procs, path, READS | WRITES)
                self.assertTrue(all(c.ret == BS for _, c in data), data)
                reads = [c.offset for _, c in data if c.name in READS]
                writes = [c.offset for _, c in data if c.name in WRITES]
                self.check_offsets(rw, reads, writes)
                self.assertEqual(job["read"]["io_bytes"], BS * len(reads))
                self.assertEqual(job["write"]["io_bytes"], BS * len(writes))
                with open(path, "rb") as f:
                    content = f.read()
                self.assertEqual(len(content), self.SIZE)
                for off in range(0, self.SIZE, BS):
                    want = BLOCK if off in writes else bytes(BS)
                    self.assertEqual(content[off:off + BS], want, off)
                # every call the job process made between its first and last transfer
                pid = data[0][0]
                calls = procs[pid]
                idx = [i for i, c in enumerate(calls)
                       if c.path == path and c.name in READS | WRITES]
                span = calls[idx[0]:idx[-1] + 1]
                others = {c.name for c in span} - READS - WRITES
                if engine in ("psync", "pvsync", "pvsync2"):
                    self.assertEqual(others, set(), span)
                elif engine == "sync":
                    self.assertLessEqual(others, {"lseek"})
                    if rw in ("read", "write"):
                        self.assertEqual(others, set())
                else:
                    # one vector and its seek per commit; depth 1 never merges
                    self.assertEqual(others, {"lseek"})
                    self.assertEqual(len(span), 2 * len(idx) - 1)

    def test_sync_seeks_only_when_it_must(self):
        path = self.make_file("f", 32768, bytes(32768))
        rc, out, err, procs = self.traced("--name=j", "--ioengine=sync", "--rw=read:4k",
                                          "--bs=4k", "--size=32k", "--filename=" + path,
                                          calls=["read", "lseek", "openat", "close"])
        self.assertEqual(rc, 0, err)
        seq = [(c.name, c.offset) for _, c in self.on(procs, path, {"read", "lseek"})]
        # a fresh descriptor stands at 0, so the first read needs no seek; the
        # holes run past the end, and the job wraps to the start for the rest
        one_pass = [("lseek", 8192), ("read", 8192), ("lseek", 16384), ("read", 16384),
                    ("lseek", 24576), ("read", 24576)]
        self.assertEqual(seq, [("read", 0)] + one_pass + [("lseek", 0), ("read", 0)] + one_pass)
        self.assertEqual(only_job(out)["read"]["io_bytes"], 32768)

    def test_vsync_merges_contiguous_units(self):
        path = self.make_file("f", 32768, bytes(32768))
        for rw, call in [("read", "readv"), ("write", "writev")]:
            with self.subTest(rw=rw):
                rc, out, err, procs = self.traced(
                    "--name=j", "--ioengine=vsync", "--rw=" + rw, "--bs=4k", "--size=32k",
                    "--iodepth=4", "--iodepth_batch=4", "--buffer_pattern=0xa1b2c3",
                    "--filename=" + path, calls=[call, "lseek", "openat", "close"])
                self.assertEqual(rc, 0, err)
                self.assertEqual(only_job(out)[rw]["io_bytes"], 32768)
                seq = [(c.name, c.offset, c.ret, c.args.split(", ")[-1])
                       for _, c in self.on(procs, path, {call, "lseek"})]
                self.assertEqual(seq, [("lseek", 0, 0, "SEEK_SET"), (call, 0, 16384, "4"),
                                       ("lseek", 16384, 16384, "SEEK_SET"),
                                       (call, 16384, 16384, "4")])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), BLOCK * 8)

    def test_pvsync2_call_flags(self):
        # (options, rw, flags on every call); a cached file lets RWF_NOWAIT reads succeed,
        # so the job keeps the cache
        cases = [
            ([], "randread", 0),
            (["--nowait=1"], "randread", RWF["RWF_NOWAIT"]),
            (["--uncached=1"], "randread", RWF["RWF_DONTCACHE"]),
            (["--uncached=1", "--direct=1"], "randread", 0),
            (["--hipri", "--hipri_percentage=0"], "randread", 0),
            (["--hipri"], "randread", RWF["RWF_HIPRI"]),
            (["--atomic=1"], "randread", 0),
            (["--atomic=1", "--direct=1"], "randwrite", RWF["RWF_ATOMIC"]),
        ]
        path = self.make_file("f", 16384)
        with open(path, "rb") as f:
            f.read()
        direct_ok = o_direct_dir([self.dir]) is not None
        for opts, rw, flags in cases:
            with self.subTest(opts=opts, rw=rw):
                if "--direct=1" in opts and not direct_ok:
                    self.skipTest("the temporary directory refuses O_DIRECT")
                rc, out, err, procs = self.traced(
                    "--name=j", "--ioengine=pvsync2", "--rw=" + rw, "--bs=4k", "--size=16k",
                    "--invalidate=0", "--filename=" + path, *opts, calls=["openat", "close", "preadv2", "pwritev2"])
                calls = [c for _, c in self.on(procs, path, {"preadv2", "pwritev2"})]
                self.assertTrue(calls)
                self.assertEqual({rwf_flags(c.args) for c in calls}, {flags}, calls)
                if rw == "randread":
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(len(calls), 4)

    def test_direct_io(self):
        build = os.path.dirname(os.path.abspath(ZUB))
        d = o_direct_dir([self.dir, build])
        if d is None:
            self.skipTest("no directory here takes O_DIRECT")
        if d != self.dir:
            d = os.path.join(d, "direct-io-test.%d" % os.getpid())
            os.mkdir(d)
            self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "f")
        for engine in ["psync", "sync", "pvsync2"]:
            for rw in ["write", "randread"]:
                with self.subTest(engine=engine, rw=rw):
                    rc, out, err, procs = self.traced(
                        "--name=j", "--ioengine=" + engine, "--rw=" + rw, "--bs=4k",
                        "--size=64k", "--direct=1", "--buffer_pattern=0xa1b2c3",
                        "--filename=" + path,
                        calls=["openat", "close", "pread64", "pwrite64", "read", "write",
                               "lseek", "preadv2", "pwritev2"])
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(only_job(out)[rw.replace("rand", "")]["io_bytes"], 65536)
                    opens = [c for _, c in self.on(procs, path, {"openat"})
                             if "O_DIRECT" in c.args]
                    self.assertEqual(len(opens), 1, opens)
                    moved = self.on(procs, path, READS | WRITES)
                    self.assertEqual(len(moved), 16)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), BLOCK * 16)
        # the pre-read goes through the direct descriptor too, so its buffer is aligned
        rc, out, err, procs = self.traced(
            "--name=j", "--ioengine=psync", "--rw=read", "--bs=4k", "--size=64k", "--direct=1",
            "--pre_read=1", "--filename=" + path, calls=["openat", "close", "read", "pread64"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(only_job(out)["read"]["io_bytes"], 65536)
        moved = [(c.name, c.ret) for _, c in self.on(procs, path, READS)]
        self.assertEqual(moved, [("read", BS)] * 16 + [("pread64", BS)] * 16)
        self.assertTrue(all("O_DIRECT" in c.args for _, c in self.on(procs, path, {"openat"})))

    def test_sync_cadence(self):
        # (options, rw, engine, the sequence of write calls "w" and syncs on the file,
        # syncs the report counts: the final one of end_fsync is not among them)
        vector = ["--iodepth=4", "--iodepth_batch=4"]
        cases = [
            ([], "write", "psync", "wwwwwwwwww", 0),
            (["--fsync=3"], "write", "psync", "wwwFwwwFwwwFw", 3),
            (["--fdatasync=4"], "randwrite", "psync", "wwwwDwwwwDww", 2),
            (["--end_fsync=1"], "write", "psync", "wwwwwwwwwwF", 0),
            (["--fsync_on_close=1"], "write", "psync", "wwwwwwwwwwF", 0),
            (["--fsync=4", "--end_fsync=1"], "write", "sync", "wwwwFwwwwFwwF", 2),
            (["--sync_file_range=write:4", "--offset=8k"], "write", "pvsync", "wwwwRwwwwRww", 2),
            (["--fsync=3"] + vector, "write", "vsync", "wFwFwFw", 3),
        ]
        letters = {"fsync": "F", "fdatasync": "D", "sync_file_range": "R"}
        for opts, rw, engine, expected, counted in cases:
            with self.subTest(opts=opts, rw=rw):
                path = self.make_file("f", 49152, bytes(49152))
                rc, out, err, procs = self.traced(
                    "--name=j", "--ioengine=" + engine, "--rw=" + rw, "--bs=4k", "--size=40k",
                    "--filename=" + path, *opts,
                    calls=["openat", "close", "write", "writev", "pwrite64", "pwritev", "lseek",
                           "fsync", "fdatasync", "sync_file_range"])
                self.assertEqual(rc, 0, err)
                job = only_job(out)
                self.assertEqual((job["write"]["io_bytes"], job["sync"]["total_ios"]),
                                 (40960, counted))
                seq = self.on(procs, path, WRITES | SYNCS)
                self.assertEqual("".join(letters.get(c.name, "w") for _, c in seq), expected)
                # a range sync covers what was written since the last one
                ranges = [(c.offset, int(c.args.split(", ")[2])) for _, c in seq
                          if c.name == "sync_file_range"]
                if ranges:
                    self.assertEqual(ranges, [(8192, 16384), (24576, 16384)])

    def test_write_errors_of_every_engine(self):
        # a device that takes no data: the first write fails, the job ends with it
        for engine in ENGINES:
            with self.subTest(engine=engine):
                rc, out, err = self.zub_json("--name=j", "--ioengine=" + engine, "--rw=write",
                                             "--bs=4k", "--size=64k", "--filename=/dev/full")
                self.assertEqual(rc, 1, err)
                job = only_job(out)
                self.assertEqual((job["error"], job["write"]["io_bytes"]), (28, 0))
                self.assertIn("zub: io_u error on file /dev/full: No space left on device: "
                              "write offset=0, buflen=4096\n", err)
                self.assertRegex(err, r"zub: pid=\d+, err=28/.*error=No space left on device")

    def test_io_size_beyond_size_rewrites_the_region(self):
        path = self.path("f")
        rc, out, err, procs = self.traced("--name=j", "--ioengine=psync", "--rw=write",
                                          "--bs=4k", "--size=16k", "--io_size=40k",
                                          "--filename=" + path, calls=["pwrite64"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(only_job(out)["write"]["io_bytes"], 40960)
        offsets = [c.offset // BS for _, c in self.on(procs, path, {"pwrite64"})]
        self.assertEqual(offsets, [0, 1, 2, 3] * 2 + [0, 1])
        self.assertEqual(os.path.getsize(path), 16384)

    def test_end_syncfs_syncs_the_file_system_instead(self):
        path = self.make_file("f", 49152, bytes(49152))
        rc, out, err, procs = self.traced(
            "--name=j", "--ioengine=psync", "--rw=write", "--bs=4k", "--size=40k",
            "--filename=" + path, "--end_syncfs=1", calls=["pwrite64", "fsync", "syncfs"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(only_job(out)["write"]["io_bytes"], 40960)
        calls = [c for pid in procs for c in procs[pid] if c.name != "pwrite64" or
                 c.path == path]
        # the writes, then one sync of the file system that holds the file
        self.assertEqual([(c.name, c.path) for c in calls if c.name != "pwrite64"],
                         [("syncfs", self.dir)])
        self.assertEqual(calls[-1].name, "syncfs")

    def test_access_and_write_hints(self):
        # (options, the access advice given after the open, the write-life call)
        cases = [
            (["--rw=write"], "POSIX_FADV_SEQUENTIAL", None),
            (["--rw=randwrite"], "POSIX_FADV_RANDOM", None),
            (["--rw=randwrite", "--fadvise_hint=sequential"], "POSIX_FADV_SEQUENTIAL", None),
            (["--rw=write", "--fadvise_hint=noreuse"], "POSIX_FADV_NOREUSE", None),
            (["--rw=write", "--fadvise_hint=0"], None, None),
            (["--rw=write", "--write_hint=short"], "POSIX_FADV_SEQUENTIAL", "0x40c"),
        ]
        for opts, advice, hint in cases:
            with self.subTest(opts=opts):
                path = self.make_file("f", 65536, bytes(65536))
                rc, out, err, procs = self.traced(
                    "--name=j", "--ioengine=psync", "--bs=4k", "--size=64k",
                    "--filename=" + path, *opts, calls=["pwrite64", "fadvise64", "fcntl"])
                self.assertEqual(rc, 0, err)
                mine = [c for _, c in self.on(procs, path, {"fadvise64", "fcntl"})]
                # dropping the cache (invalidate) is not advice about access
                advised = [c.args.split(", ")[-1] for c in mine if c.name == "fadvise64" and
                           "DONTNEED" not in c.args]
                self.assertEqual(advised, [advice] if advice else [])
                # a tracer that knows the command names it, an older one shows its number
                names = {"F_SET_RW_HINT": "0x40c", "F_SET_FILE_RW_HINT": "0x40e"}
                hints = [c.args.split(", ")[1].split()[0] for c in mine if c.name == "fcntl"]
                self.assertEqual([names.get(h, h) for h in hints], [hint] if hint else [])

    def test_openfiles_below_nrfiles_rotates(self):
        d = self.path("d")
        os.mkdir(d)
        names = [os.path.join(d, "j.0.%d" % i) for i in range(4)]
        for n in names:
            with open(n, "wb") as f:
                f.write(bytes(16384))
        cases = [("psync", 1, 1), ("sync", 1, 1), ("vsync", 4, 4), ("vsync", 4, 1),
                 ("pvsync2", 4, 1)]
        for engine, depth, batch in cases:
            for service in ["roundrobin", "sequential", "random"]:
                for openfiles in [1, 2]:
                    with self.subTest(engine=engine, depth=depth, batch=batch,
                                      service=service, openfiles=openfiles):
                        start = time.monotonic()
                        rc, out, err, procs = self.traced(
                            "--name=j", "--ioengine=" + engine, "--rw=randread", "--bs=4k",
                            "--size=64k", "--nrfiles=4", "--openfiles=%d" % openfiles,
                            "--iodepth=%d" % depth, "--iodepth_batch=%d" % batch,
                            "--file_service_type=" + service, "--directory=" + d,
                            calls=["openat", "close", "read", "pread64", "readv", "preadv2",
                                   "lseek"],
                            timeout=30)
                        self.assertLess(time.monotonic() - start, 20)
                        self.assertEqual(rc, 0, err)
                        job = only_job(out)
                        self.assertEqual((job["read"]["io_bytes"], job["read"]["total_ios"]),
                                         (65536, 16))
                        opened, most = set(), 0
                        per_file = collections.defaultdict(int)
                        offsets = collections.defaultdict(list)
                        for pid in procs:
                            for c in procs[pid]:
                                if c.path not in names:
                                    continue
                                if c.name == "openat":
                                    opened.add(c.path)
                                elif c.name == "close":
                                    opened.discard(c.path)
                                elif c.name in READS:
                                    per_file[c.path] += c.ret
                                    offsets[c.path] += range(c.offset, c.offset + c.ret, BS)
                                    self.assertIn(c.path, opened)
                                most = max(most, len(opened))
                        self.assertLessEqual(most, openfiles)
                        self.assertEqual(dict(per_file), {n: 16384 for n in names})
                        # a reopened descriptor starts at 0: no stale position is trusted
                        self.assertEqual({n: sorted(v) for n, v in offsets.items()},
                                         {n: [0, 4096, 8192, 12288] for n in names})

    def test_short_read_at_end_of_file(self):
        # --readonly keeps the 10000-byte file as it is although the job asks for 16k
        for engine in ENGINES:
            with self.subTest(engine=engine):
                path = self.make_file("short", 10000)
                rc, out, err, procs = self.traced(
                    "--readonly", "--name=j", "--ioengine=" + engine, "--rw=read", "--bs=4k",
                    "--size=16k", "--filename=" + path,
                    calls=["openat", "close", "pread64", "read", "readv", "preadv", "preadv2",
                           "lseek"])
                self.assertIn("zub: refusing extend of file due to read-only", err)
                job = only_job(out)
                self.assertEqual(job["read"]["io_bytes"], 10000)
                self.assertEqual(job["read"]["short_ios"], 1)
                moved = [(c.offset, c.ret) for _, c in self.on(procs, path, READS)]
                # the rest of the short unit is asked for once more, and that meets the
                # end: a unit that moved nothing failed, reaped (vsync) or not
                self.assertEqual(moved, [(0, 4096), (4096, 4096), (8192, 1808), (10000, 0)])
                self.assertEqual((rc, job["error"]), (1, 5))
                self.assertIn("func=full resid", out + err)
                self.assertEqual(os.path.getsize(path), 10000)

    def test_amounts_and_offsets(self):
        # (options, sorted offsets read by each job process)
        k = 1024
        cases = [
            (["--size=64k", "--number_ios=5"], [[0, 4 * k, 8 * k, 12 * k, 16 * k]]),
            (["--size=16k", "--io_size=40k"],
             [[0, 0, 0, 4 * k, 4 * k, 4 * k, 8 * k, 8 * k, 12 * k, 12 * k]]),
            (["--size=8k", "--offset=50%"], [[32 * k, 36 * k]]),
            (["--size=25%"], [[0, 4 * k, 8 * k, 12 * k]]),
            # a percentage is rounded up to the block size, absolute values are not
            (["--size=8k", "--offset=10%"], [[8 * k, 12 * k]]),
            (["--size=8k", "--offset=10%", "--offset_increment=25%", "--numjobs=2"],
             [[8 * k, 12 * k], [24 * k, 28 * k]]),
            (["--size=8k", "--offset=1000", "--offset_increment=100", "--numjobs=3"],
             [[1000, 5096], [1100, 5196], [1200, 5296]]),
            (["--size=8k", "--offset=4k", "--offset_increment=16k", "--numjobs=3"],
             [[4 * k, 8 * k], [20 * k, 24 * k], [36 * k, 40 * k]]),
            (["--size=64k", "--rw=read:8k"], [[0, 12 * k, 24 * k, 36 * k, 48 * k, 60 * k]]),
            # a last block that would reach past the region, into the next job's, is not
            # issued
            (["--size=10k", "--offset_increment=10k", "--numjobs=2"],
             [[0, 4 * k], [10 * k, 14 * k]]),
            (["--size=10k", "--offset=40k"], [[40 * k, 44 * k]]),
            (["--size=64k", "--rw=randread", "--number_ios=3"], None),
        ]
        path = self.make_file("f", 65536)
        for opts, expected in cases:
            with self.subTest(opts=opts):
                args = ["--name=j", "--ioengine=psync", "--rw=read", "--bs=4k",
                        "--filename=" + path] + opts
                rc, out, err, procs = self.traced(*args, calls=["openat", "close", "pread64"])
                self.assertEqual(rc, 0, err)
                by_pid = collections.defaultdict(list)
                for pid, c in self.on(procs, path, {"pread64"}):
                    by_pid[pid].append(c.offset)
                got = sorted(sorted(v) for v in by_pid.values())
                total = sum(j["read"]["io_bytes"] for j in report(out)["jobs"])
                if expected is None:
                    self.assertEqual(len(got[0]), 3)
                    self.assertEqual(total, 3 * BS)
                    continue
                self.assertEqual(got, expected)
                self.assertEqual(total, BS * sum(len(v) for v in expected))


class NullEngineTest(FileIOTest):
    def test_units_complete_quickly(self):
        for depth, batch in [(1, 1), (32, 1), (32, 16)]:
            with self.subTest(depth=depth, batch=batch):
                path = self.path("never")
                start = time.monotonic()
                rc, out, err = self.zub_json("--name=n", "--ioengine=null", "--rw=randwrite",
                                             "--bs=4k", "--size=64m", "--filename=" + path,
                                             "--iodepth=%d" % depth,
                                             "--iodepth_batch=%d" % batch, timeout=30)
                self.assertLess(time.monotonic() - start, 15)
                self.assertEqual(rc, 0, err)
                job = only_job(out)
                self.assertEqual((job["error"], job["write"]["io_bytes"],
                                  job["write"]["total_ios"]), (0, 64 << 20, 16384))
                self.assertFalse(os.path.exists(path))


class MmapFileTest(FileIOTest):
    def job(self, target, kind="mmap", *opts):
        data = self.make_file("data", 16384)
        return run("--name=m", "--ioengine=psync", "--rw=read", "--bs=4k", "--size=16k",
                   "--filename=" + data, "--mem=%s:%s" % (kind, target), *opts)

    def test_backing_file_must_be_regular_and_not_a_link(self):
        victim = self.make_file("victim", 0, b"keep me\n")
        link = self.path("link")
        os.symlink(victim, link)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        for target in [link, fifo, self.dir]:
            with self.subTest(target=os.path.basename(target)):
                rc, out, err = self.job(target)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                self.assertIn("func=open mmap file", out + err)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep me\n")
        self.assertTrue(os.path.islink(link) and os.path.exists(fifo))

    def test_regular_backing_file(self):
        # a shared mapping is not truncated: a file the job made gets the room, one
        # that was there and is too short is refused, not faulted on
        for kind in ("mmap", "mmapshared", "mmaphuge"):
            with self.subTest(kind=kind):
                fresh = self.path("fresh")
                rc, out, err = self.job(fresh, kind)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                # a backing file the job created is removed with the job
                self.assertFalse(os.path.exists(fresh))
                if kind == "mmap":
                    continue
                short = self.make_file("short", 100, b"s" * 100)
                rc, out, err = self.job(short, kind)
                self.assertClean(rc, err)
                self.assertEqual(rc, 1, err)
                self.assertRegex(err, r"zub: mmap file %s holds 100 bytes, the buffers need "
                                      r"\d+\n" % re.escape(short))
                with open(short, "rb") as f:
                    self.assertEqual(f.read(), b"s" * 100)


class BufferMemoryTest(FileIOTest):
    def test_every_memory_kind_carries_the_data(self):
        huge = False
        with open("/proc/meminfo") as f:
            huge = any(l.startswith("HugePages_Free:") and int(l.split()[1]) >= 2 for l in f)
        # (mem, refusal without free huge pages)
        kinds = [("malloc", None), ("shm", None), ("mmap", None), ("mmapshared", None),
                 ("shmhuge", "zub: no huge pages available"), ("mmaphuge", "func=mmap,")]
        for kind, refusal in kinds:
            with self.subTest(mem=kind):
                path = self.path("f")
                if os.path.exists(path):
                    os.unlink(path)
                rc, out, err = self.zub_json("--name=m", "--ioengine=psync", "--rw=write",
                                             "--bs=64k", "--size=256k", "--filename=" + path,
                                             "--mem=" + kind, "--buffer_pattern=0xa5c3")
                if refusal and not huge:
                    self.assertEqual(rc, 1, err)
                    self.assertIn(refusal, err)
                    continue
                self.assertEqual(rc, 0, err)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"\xa5\xc3" * (128 << 10))

    def test_locked_memory(self):
        rc, out, err = self.zub_json("--name=l", "--ioengine=null", "--rw=read", "--bs=4k",
                                     "--size=64k", "--lockmem=1m", "--debug=mem")
        self.assertEqual(rc, 0, err)
        self.assertIn("pinning 1048576 bytes", out + err)
        self.assertIn("unpinning 1048576 bytes", out + err)


if __name__ == "__main__":
    unittest.main()
