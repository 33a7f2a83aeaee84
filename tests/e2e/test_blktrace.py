"""Block traces: replayed on the loop devices they name, sent elsewhere with replay_redirect,
merged into one trace, and a trace the kernel itself captured where this machine allows it.

Traces are written here from the kernel's record layout (48 bytes: magic, sequence, time,
sector, bytes, action, pid, device, cpu, error, payload length), in either byte order.
"""
import json
import os
import random
import shutil
import struct
import subprocess
import unittest

from test_blockdev import LoopTest, strace_calls, tool
from zubtest import TempDirTest, run, traced

MiB = 1 << 20
MAGIC = 0x65617407
Q, BACKMERGE, COMPLETE = 1, 2, 8
READ, WRITE, FLUSH, NOTIFY, DISCARD = 1 << 16, 2 << 16, 4 << 16, 1 << 26, 1 << 29
RECORD = struct.Struct("IIQQIIIIIHH")


def record(time, sector, nbytes, action, device, pdu=b"", swap=False, magic=MAGIC):
    order = ">" if swap == (struct.pack("=I", 1) == b"\x01\0\0\0") else "<"
    return struct.pack(order + RECORD.format, magic, 0, time, sector, nbytes, action, 77,
                       device, 0, 0, len(pdu)) + pdu


def trace(events, device, swap=False):
    """events: (time ns, sector, bytes, action[, payload])."""
    return b"".join(record(e[0], e[1], e[2], e[3], device, e[4] if len(e) > 4 else b"", swap)
                    for e in events)


def parse(data):
    """The records of a trace in this machine's byte order, payloads skipped."""
    out, pos = [], 0
    while pos + RECORD.size <= len(data):
        r = struct.unpack_from("=" + RECORD.format, data, pos)
        out.append({"magic": r[0], "time": r[2], "sector": r[3], "bytes": r[4],
                    "action": r[5], "device": r[7], "pdu_len": r[10]})
        pos += RECORD.size + r[10]
    return out


def devnum(path):
    rdev = os.stat(path).st_rdev
    return (os.major(rdev) << 20) | os.minor(rdev)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


# A trace of one device: reads, a write merged into another one, a discard, a flush and the
# kernel's other events around them.
EVENTS = [
    (500, 0, 0, 0 | NOTIFY, b"zub-test\0"),
    (1000, 8, 4096, Q | READ),
    (1500, 8, 4096, COMPLETE | READ),
    (3000, 2048, 8192, Q | READ),
    (4000, 4096, 4096, Q | WRITE),
    (4100, 4104, 4096, Q | WRITE),
    (4200, 4104, 4096, BACKMERGE | WRITE),
    (5000, 4096, 8192, COMPLETE | WRITE, b"pdu"),
    (6000, 8192, 65536, Q | WRITE | DISCARD),
    (7000, 0, 0, Q | READ | FLUSH),
    (9000, 17, 512, Q | READ),
]
READS = [("pread64", 4096, 4096), ("pread64", 1048576, 8192), ("pread64", 8704, 512)]
ALL = [("pread64", 4096, 4096), ("pread64", 1048576, 8192), ("pwrite64", 2097152, 4096),
       ("pwrite64", 2101248, 4096), ("discard", 4194304, 65536), ("pread64", 8704, 512)]


class TraceTest(LoopTest):
    def replay_traced(self, *opts):
        """rc, the traced tasks' lines, out, err."""
        rc, out, err, tasks = traced(["--name=t", "--ioengine=psync", *opts],
                                     ["pread64", "pwrite64", "ioctl", "fsync"], cwd=self.dir,
                                     timeout=120)
        return rc, tasks, out, err


class TraceReplayTest(TraceTest):
    def test_trace_replays_on_the_device_it_names(self):
        dev, backing = self.attach(16 * MiB, fill=random.Random(3).randbytes(4096))
        before = contents(backing)
        for swap in (False, True):
            with self.subTest(swap=swap):
                path = self.write("trace.bin", trace(EVENTS, devnum(dev), swap))
                # rw=read, the default: nothing of the device is changed
                rc, tasks, out, err = self.replay_traced("--read_iolog=" + path)
                self.assertEqual(rc, 0, err)
                self.assertEqual(strace_calls(tasks, dev), READS)
                self.assertRegex("\n".join(l for t in tasks.values() for l in t),
                                 r"fsync\(\d+<%s>\)" % dev)
                self.assertIn("zub: t skips replay of 3 writes and discards of the trace: "
                              "its rw= does not write\n", err)
                self.assertEqual(contents(backing), before)

        path = self.write("trace.bin", trace(EVENTS, devnum(dev), True))
        rc, tasks, out, err = self.replay_traced("--rw=randrw", "--read_iolog=" + path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(strace_calls(tasks, dev), ALL)
        after = contents(backing)
        self.assertNotEqual(after[2097152:2097152 + 8192], before[2097152:2097152 + 8192])
        self.assertEqual(after[4194304:4194304 + 65536], bytes(65536))
        self.assertEqual(after[:2097152], before[:2097152])

    def test_a_mounted_device_named_by_a_trace_is_not_written(self):
        dev, backing = self.attach(32 * MiB)
        self.mount_ext4(dev)
        writes = [(1000, 4096, 4096, Q | WRITE), (2000, 4096, 4096, COMPLETE | WRITE)]
        path = self.write("trace.bin", trace(writes, devnum(dev)))
        before = contents(backing)
        rc, out, err = run("--name=t", "--ioengine=psync", "--rw=write",
                           "--read_iolog=" + path)
        self.assertNotEqual(rc, 0, err)
        self.assertIn("zub: %s appears mounted, and 'allow_mounted_write' isn't set. "
                      "Aborting." % dev, err)
        self.assertIn("failed initializing iolog", out + err)
        self.assertEqual(contents(backing), before)
        # reading it is harmless
        reads = [(1000, 4096, 4096, Q | READ)]
        rc, out, err = run("--name=t", "--ioengine=psync", "--read_iolog=" +
                           self.write("reads.bin", trace(reads, devnum(dev))))
        self.assertEqual(rc, 0, err)

    def test_redirect_and_an_unknown_device(self):
        target = self.write("target", bytes(8 * MiB))
        gone = (4095 << 20) | 1048000
        # a discard has no meaning on a regular file
        path = self.write("trace.bin", trace([e for e in EVENTS if not e[3] & DISCARD], gone))
        rc, out, err = run("--name=t", "--ioengine=psync", "--read_iolog=" + path)
        self.assertEqual(rc, 1, err)
        self.assertIn("zub: did not find replay device(s)\n", err)

        rc, tasks, out, err = self.replay_traced("--rw=randrw", "--read_iolog=" + path,
                                               "--replay_redirect=" + target)
        self.assertEqual(rc, 0, err)
        self.assertEqual(strace_calls(tasks, target), [c for c in ALL if c[0] != "discard"])


class CapturedTraceTest(TraceTest):
    """A trace the kernel's block tracer recorded of I/O made here, replayed."""

    def capture(self, dev, io_cmd):
        if not shutil.which("blktrace"):
            self.skipTest("blktrace is not installed")
        out = os.path.join(self.dir, "captured.bin")
        script = ('mount -t debugfs none /sys/kernel/debug 2>/dev/null; '
                  'blktrace -d %s -a queue -o - > %s 2> %s/blktrace.err & pid=$!; sleep 1; '
                  '%s; sleep 1; kill -INT $pid; wait $pid'
                  % (dev, out, self.dir, io_cmd))
        # a mount namespace of its own: debugfs is not mounted for anyone else
        p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                           capture_output=True, text=True, timeout=60)
        err = contents(os.path.join(self.dir, "blktrace.err")).decode(errors="replace")
        data = contents(out) if os.path.exists(out) else b""
        if not parse(data):
            why = (err.strip() or p.stderr.strip() or "no events").splitlines()[-1]
            self.skipTest("the kernel offers no block tracing here (%s); the device lab's "
                          "guest captures one" % why)
        return data

    def test_captured_trace_replays_the_reads_it_saw(self):
        dev, _ = self.attach(16 * MiB)
        offsets = [3, 11, 7, 200, 64]
        reads = "; ".join("dd if=%s of=/dev/null bs=4k count=1 skip=%d iflag=direct "
                          "status=none" % (dev, o) for o in offsets)
        data = self.capture(dev, reads)
        path = self.write("captured.bin", data)
        rc, tasks, out, err = self.replay_traced("--read_iolog=" + path, "--replay_no_stall=1")
        self.assertEqual(rc, 0, err)
        # the trace's reads in the trace's order (each CPU's events come in runs of their
        # own); whatever else read the new device meanwhile is in it too
        queued = [r for r in parse(data) if r["action"] & 0xffff == Q and r["bytes"] and
                  r["action"] & (READ | FLUSH) == READ]
        self.assertEqual(strace_calls(tasks, dev),
                         [("pread64", r["sector"] * 512, r["bytes"]) for r in queued])
        ours = sorted((r["time"], r["sector"] // 8) for r in queued
                      if r["bytes"] == 4096 and r["sector"] // 8 in offsets)
        self.assertEqual([o for _, o in ours], offsets)


class MergeTest(TempDirTest):
    DEV = (7 << 20) | 5

    def merge(self, traces, *opts):
        names = [self.write("in%d.bin" % i, t) for i, t in enumerate(traces)]
        out = os.path.join(self.dir, "merged.bin")
        rc, stdout, err = run("--name=m", "--merge-blktrace-only",
                              "--read_iolog=" + ":".join(names), "--merge_blktrace_file=" + out,
                              *opts, cwd=self.dir)
        return rc, err, (parse(contents(out)) if os.path.exists(out) else None), names

    def test_two_traces_with_scalars_interleave_by_time(self):
        a = [(1000, 1, 4096, Q | READ), (2000, 1, 4096, COMPLETE | READ),
             (3000, 2, 4096, Q | WRITE, b"cgroup"), (3100, 2, 4096, BACKMERGE | WRITE),
             (5000, 3, 512, Q | WRITE | DISCARD), (5500, 0, 0, 0 | NOTIFY, b"msg")]
        b = [(1000, 10, 4096, Q | READ), (4000, 11, 8192, Q | WRITE), (9000, 12, 4096, Q | READ)]
        rc, err, recs, _ = self.merge([trace(a, self.DEV), trace(b, self.DEV, swap=True)],
                                      "--merge_blktrace_scalars=100:50")
        self.assertEqual(rc, 0, err)
        self.assertEqual([(r["time"], r["sector"]) for r in recs],
                         [(500, 10), (1000, 1), (2000, 11), (3000, 2), (4500, 12), (5000, 3)])
        # queued events only, without payloads, in this machine's byte order whatever the input's
        for r in recs:
            self.assertEqual((r["pdu_len"], r["magic"], r["action"] & 0xffff, r["device"]),
                             (0, MAGIC, Q, self.DEV))

    def test_iterations_follow_each_other_without_overlap(self):
        a = [(100, 1, 4096, Q | READ), (200, 2, 4096, COMPLETE | READ), (1000, 3, 4096, Q | READ)]
        b = [(400, 20, 4096, Q | READ)]
        c = [(50, 30, 4096, Q | WRITE), (60, 30, 4096, COMPLETE | WRITE)]
        rc, err, recs, _ = self.merge([trace(a, self.DEV), trace(b, self.DEV), trace(c, self.DEV)],
                                      "--merge_blktrace_iters=3:1:2",
                                      "--merge_blktrace_scalars=50:100:100")
        self.assertEqual(rc, 0, err)
        # each pass of a is shifted by its raw length (1000 ns) before scaling
        got = sorted((r["time"], r["sector"]) for r in recs)
        want = sorted([((100 + k * 1000) // 2, 1) for k in range(3)] +
                      [((1000 + k * 1000) // 2, 3) for k in range(3)] +
                      [(400, 20), (50, 30), (50 + 60, 30)])
        self.assertEqual(got, want)
        self.assertEqual([r["time"] for r in recs], sorted(r["time"] for r in recs))

    def test_merges_that_are_refused(self):
        t = trace([(1000, 1, 4096, Q | READ)], self.DEV)
        rc, err, recs, _ = self.merge([t, t, t], "--merge_blktrace_scalars=100:50")
        self.assertEqual(rc, 1, err)
        self.assertIn("zub: merge_blktrace_scalars(2) != nr_logs(3)\n", err)
        rc, err, recs, _ = self.merge([t, t], "--merge_blktrace_iters=1:2:3")
        self.assertIn("zub: merge_blktrace_iters(3) != nr_logs(2)\n", err)
        rc, err, recs, _ = self.merge([t, b"zub version 3 iolog\n" + bytes(60)])
        self.assertEqual(rc, 1, err)
        self.assertIn("zub: file is not a blktrace: ", err)
        rc, err, recs, _ = self.merge([t, b"short"])
        self.assertIn("zub: short read on blktrace file\n", err)
        rc, err, recs, _ = self.merge([t], "--merge_blktrace_scalars=-50")
        self.assertEqual(rc, 1, err)

        # the output must not be one of the inputs: it would be gone before it was read
        names = [self.write("in0.bin", t), self.write("in1.bin", t)]
        rc, out, err = run("--name=m", "--merge-blktrace-only", "--read_iolog=" + ":".join(names),
                           "--merge_blktrace_file=" + names[1], cwd=self.dir)
        self.assertEqual(rc, 1, err)
        self.assertIn("is one of the traces it merges", err)
        self.assertEqual(contents(names[1]), t)
        rc, out, err = run("--name=m", "--merge-blktrace-only", "--read_iolog=" + names[0] +
                           ":missing.bin", "--merge_blktrace_file=out.bin", cwd=self.dir)
        self.assertIn("zub: could not open file: missing.bin\n", err)

    def test_numjobs_replay_the_merged_trace_merged_once(self):
        target = self.write("target", bytes(4 * MiB))
        a = [(1000 * i, i * 8, 4096, Q | READ) for i in range(1, 6)]
        b = [(1500 * i, 1000 + i * 8, 4096, Q | READ) for i in range(1, 4)]
        names = [self.write("a.bin", trace(a, self.DEV)), self.write("b.bin", trace(b, self.DEV))]
        out = os.path.join(self.dir, "merged.bin")
        rc, stdout, err = run("--name=m", "--ioengine=psync", "--numjobs=2",
                              "--output-format=json", "--read_iolog=" + ":".join(names),
                              "--merge_blktrace_file=" + out, "--replay_redirect=" + target,
                              cwd=self.dir)
        self.assertEqual(rc, 0, err)
        jobs = json.loads(stdout)["jobs"]
        self.assertEqual([j["read"]["total_ios"] for j in jobs], [8, 8])
        self.assertEqual(len(parse(contents(out))), 8)


class BadTraceTest(TempDirTest):
    def test_fuzzed_traces_never_crash_or_hang(self):
        rng = random.Random(1818)
        dev = (7 << 20) | 9
        events = []
        for i in range(60):
            act = rng.choice([Q | READ, Q | WRITE, Q | WRITE | DISCARD, Q | READ | FLUSH,
                              COMPLETE | READ, BACKMERGE | WRITE, NOTIFY])
            pdu = rng.randbytes(rng.randrange(0, 40)) if rng.random() < 0.2 else b""
            events.append((i * 1000, rng.randrange(1 << 20), rng.choice([512, 4096, 0]), act, pdu))
        good = trace(events, dev)
        variants = [good[:rng.randrange(len(good))] for _ in range(8)]
        for _ in range(14):
            b = bytearray(good)
            for _ in range(rng.randrange(1, 8)):
                b[rng.randrange(len(b))] = rng.randrange(256)
            variants.append(bytes(b))
        # payload lengths, byte counts and sectors at their limits
        variants.append(record(1, 0, 4096, Q | READ, dev) + record(2, 0, 4096, Q | READ, dev)[:46]
                        + b"\xff\xff")
        variants.append(record(1, (1 << 64) - 1, 0xffffffff, Q | READ, dev))
        variants.append(record(1, 0, 4096, Q | READ, dev) * 3 + rng.randbytes(100))
        target = self.write("target", bytes(MiB))
        for k, data in enumerate(variants):
            for chunked in ("0", "1"):
                with self.subTest(variant=k, chunked=chunked):
                    path = self.write("fuzz.bin", data)
                    rc, out, err = run("--name=f", "--ioengine=null", "--rw=randrw",
                                       "--read_iolog=" + path, "--replay_redirect=" + target,
                                       "--read_iolog_chunked=" + chunked, "--runtime=2",
                                       "--replay_no_stall=1", cwd=self.dir, timeout=60)
                    self.assertClean(rc, err)
                    self.assertIn(rc, (0, 1), err)
            # merging it too
            rc, out, err = run("--name=m", "--merge-blktrace-only", "--read_iolog=" + path,
                               "--merge_blktrace_file=" + os.path.join(self.dir, "m.bin"),
                               cwd=self.dir, timeout=60)
            self.assertClean(rc, err)


if __name__ == "__main__":
    unittest.main()
