"""A block trace the guest kernel's own tracer captured, replayed by zub.

dd reads and writes a few blocks of the null_blk disk with direct I/O while blktrace
records the disk's queue events; zub then replays the trace on the device the trace
names (found under /dev by its numbers), and strace shows that the replay issued the
same transfers in the same order.
"""
import struct
import unittest

import devlab

# (direction, 4 KiB block) of the I/O the guest makes while tracing.
IO = [("r", 3), ("r", 11), ("w", 40), ("r", 7), ("w", 9), ("r", 200), ("w", 64)]

CAPTURE = r"""
mount -t debugfs none /sys/kernel/debug
DEV=$LAB_NULLB_PLAIN
dd if=/dev/zero of=$DEV bs=1M count=1 oflag=direct status=none
blktrace -d $DEV -o - > trace.bin 2> blktrace.err &
pid=$!
sleep 1
""" + "".join(
    "dd if=$DEV of=/dev/null bs=4k count=1 skip=%d iflag=direct status=none\n" % b if d == "r" else
    "dd if=/lab/data/block.bin of=$DEV bs=4k count=1 seek=%d oflag=direct conv=notrunc "
    "status=none\n" % b for d, b in IO) + r"""
sleep 1
kill -INT $pid
wait $pid
echo $? > blktrace.rc
cat /sys/block/${DEV#/dev/}/dev > devnum
# the leak checker cannot follow a traced process
run replay env ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq -y -e trace=pread64,pwrite64 -e signal=none -P $DEV -o replay.strace \
    zub --name=replay --ioengine=psync --rw=randrw --read_iolog=trace.bin --replay_no_stall=1 \
    --output-format=json
"""

RECORD = struct.Struct("<IIQQIIIIIHH")
WRITE = 2 << 16


def queued(data):
    """(time, sector, bytes, action, device) of each queue event of a little-endian trace, in
    the order of the file: each CPU's events come in runs of their own."""
    out, pos = [], 0
    while pos + RECORD.size <= len(data):
        r = RECORD.unpack_from(data, pos)
        pos += RECORD.size + r[10]
        if (r[0] & 0xffffff00) != 0x65617400:
            raise AssertionError("not a trace record at %d" % (pos - RECORD.size))
        if r[5] & 0xffff & ~0x100 == 1:
            out.append((r[2], r[3], r[4], r[5], r[7]))
    return out


class BlktraceLab(devlab.LabTest):
    guest_files = {"block.bin": bytes(range(256)) * 16}
    guest_tests = [devlab.GuestTest("capture", CAPTURE, timeout=180)]

    def test_captured_trace_replays_its_transfers(self):
        r = self.guest_ok("capture")
        self.assertEqual(r.text("blktrace.rc").strip(), "0", r.text("blktrace.err"))
        events = queued(r.files["trace.bin"])
        maj, mnr = (int(x) for x in r.text("devnum").strip().split(":"))
        self.assertTrue(events, r.text("blktrace.err"))
        self.assertEqual({e[4] for e in events}, {(maj << 20) | mnr})
        # each dd transfer is one queued event of its block, at the time it was made
        ours = [(e[1], e[2]) for e in sorted(events) if e[2] == 4096]
        self.assertEqual(ours, [(b * 8, 4096) for _, b in IO])

        self.cmd_ok(r, "replay")
        calls = []
        for line in r.text("replay.strace").splitlines():
            for call, d in (("pread64", "r"), ("pwrite64", "w")):
                if " %s(" % call in line or line.startswith(call + "("):
                    args = line.rsplit(") = ", 1)[0].rsplit(", ", 2)
                    calls.append((d, int(args[2]) // 4096, int(args[1])))
        # the replay goes through the trace in its own order
        self.assertEqual(calls, [("w" if e[3] & WRITE else "r", e[1] // 8, 4096)
                                 for e in events if e[2] == 4096])
        self.assertEqual(sorted(calls), sorted((d, b, 4096) for d, b in IO))


if __name__ == "__main__":
    unittest.main()
