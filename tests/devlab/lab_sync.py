"""psync and pvsync2 with direct I/O on the guest's NVMe namespace and scsi_debug disk:
what zub's calls got back when it read, what the devices hold after it wrote, trims
(read back as zeros where the device says it reads zeros), and the zoned namespace as
blkzone sees it.

The checks come from outside: strace dumps every byte each call moved, dd reads the
device back, and the expected bytes are computed here; zub's own verification then
checks a direct write read back from each device, and catches a block damaged behind
its back.
"""
import hashlib
import json
import random
import re
import unittest

import devlab

BS = 4096
REGION = 128 << 10
MiB = 1 << 20
PATTERN = random.Random(16).randbytes(MiB)
DEVICES = {"nvme": "LAB_NVME_512", "scsi": "LAB_SD"}
ENGINES = ["psync", "pvsync2"]
CALLS = {"psync": {"read": "pread64", "write": "pwrite64"},
         "pvsync2": {"read": "preadv2", "write": "pwritev2"}}

VERIFY_DAMAGED = 40960   # the block zeroed before the verify read
FILL = "dd if=/lab/data/pattern.bin of=$%s bs=64k oflag=direct conv=fsync status=none\n"


def traced(dev, calls, dump=None):
    """strace of the calls on one device; `dump` read or write dumps their data. The
    leak checker cannot run under a tracer."""
    cmd = ("env ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 "
           "strace -f -qq -y -e signal=none -P $%s -e trace=%s -o trace" % (dev, calls))
    return cmd + (" -e %s=all" % dump if dump else "")


def zub_job(dev, *opts):
    return ("zub --name=lab --filename=$%s --output-format=json %s"
            % (dev, " ".join(opts)))


def guest_tests():
    tests = []
    for key, dev in DEVICES.items():
        for engine in ENGINES:
            io = "--ioengine=%s --direct=1 --bs=4k --size=%d" % (engine, REGION)
            tests.append(devlab.GuestTest("read_%s_%s" % (engine, key), FILL % dev +
                "run zub %s %s\n" % (traced(dev, "openat,pread64,preadv2", "read"),
                                     zub_job(dev, io, "--rw=randread"))))
            tests.append(devlab.GuestTest("write_%s_%s" % (engine, key), FILL % dev +
                "run zub %s %s\n" % (traced(dev, "openat,pwrite64,pwritev2", "write"),
                                     zub_job(dev, io, "--rw=randwrite --refill_buffers=1")) +
                "dd if=$%s of=readback bs=64k count=%d iflag=direct status=none\n"
                % (dev, REGION >> 16)))
        tests.append(devlab.GuestTest("trim_%s" % key, FILL % dev +
            "run zub %s %s\n" % (traced(dev, "openat,ioctl"),
                                 zub_job(dev, "--ioengine=psync --rw=trim --bs=64k --size=1m")) +
            "dd if=$%s bs=64k count=16 iflag=direct status=none | sha256sum > after.sha256\n"
            % dev + ("nvme id-ns $%s -o json > claim\n" if key == "nvme" else
                     "sg_vpd -p lbpv $%s > claim\n") % dev))
    for key, dev in DEVICES.items():
        # a verified direct write and read-back, then a block the device returns
        # damaged (zeroed behind zub's back) must be caught at its offset
        job = ("zub --name=lab --filename=$%s --output-format=json --ioengine=psync "
               "--direct=1 --bs=4k --size=%d --verify=crc32c --verify_state_save=0 "
               % (dev, REGION))
        tests.append(devlab.GuestTest("verify_%s" % key,
            "run written %s --rw=randwrite\n" % job +
            "dd if=/dev/zero of=$%s bs=4k seek=%d count=1 oflag=direct conv=fsync "
            "status=none\n" % (dev, VERIFY_DAMAGED // BS) +
            "run damaged %s --rw=read\n" % job))
    tests.append(devlab.GuestTest("zoned_nvme", """
        z=${LAB_NVME_ZNS#/dev/}
        for a in zoned chunk_sectors nr_zones max_open_zones max_active_zones; do
            echo "$a $(cat /sys/block/$z/queue/$a)"
        done > queue
        blkzone reset $LAB_NVME_ZNS
        run before blkzone report $LAB_NVME_ZNS
        run zub zub --name=lab --filename=$LAB_NVME_ZNS --output-format=json \\
            --ioengine=psync --direct=1 --rw=write --bs=4k --size=64k
        run offwp zub --name=lab --filename=$LAB_NVME_ZNS --output-format=json \\
            --ioengine=psync --direct=1 --rw=write --bs=4k --size=4k --offset=16781312
        run after blkzone report $LAB_NVME_ZNS
        """))
    return tests


TRANSFER_RE = re.compile(r"^\s*(\d+)\s+(pread64|pwrite64|preadv2|pwritev2)\(\d+<([^>]*)>, "
                         r".*?(?:, (\d+), (\d+)|\], \d+, (\d+), \S+)\) = (-?\d+)$")
OPEN_RE = re.compile(r'^\s*(\d+)\s+openat\(.*?"([^"]*)", ([A-Z_|]+)(?:, \d+)?\) = (\d+)')
DISCARD_RE = re.compile(r"^\s*\d+\s+ioctl\(\d+<([^>]*)>, BLKDISCARD, \[(\d+), (\d+)\]\) = 0$")
ZONE_RE = re.compile(r"start: 0x([0-9a-f]+), len 0x([0-9a-f]+), cap 0x([0-9a-f]+), "
                     r"wptr 0x([0-9a-f]+) .*zcond:\s*(\d+)\(\w+\) \[type: (\d+)")


def transfers(trace):
    """(pid, call, path, offset, result, data) of every transfer, with the bytes that
    strace dumped for it."""
    calls = []
    for line in trace.splitlines():
        m = TRANSFER_RE.match(line)
        if m:
            offset = int(m.group(5) or m.group(6))
            calls.append([int(m.group(1)), m.group(2), m.group(3), offset,
                          int(m.group(7)), bytearray()])
        elif line.startswith(" | ") and calls:
            data, at = calls[-1][5], int(line[3:8], 16)
            chunk = bytes.fromhex(line[10:59])
            if at != len(data):
                raise AssertionError("dump out of order at %#x: %r" % (at, line))
            data.extend(chunk)
    return [tuple(c[:5]) + (bytes(c[5]),) for c in calls]


def direct_opens(trace, path):
    """Processes that opened `path` with O_DIRECT."""
    return {int(m.group(1)) for m in map(OPEN_RE.match, trace.splitlines())
            if m and m.group(2) == path and "O_DIRECT" in m.group(3)}


def zones(report):
    """(start, len, cap, wp, cond, type) of each zone, in 512-byte sectors; blkzone
    gives the write pointer from the zone's start."""
    return [tuple(int(g, 16) for g in m.groups()[:4]) + (int(m.group(5)), int(m.group(6)))
            for m in map(ZONE_RE.search, report.splitlines()) if m]


class SyncEnginesLab(devlab.LabTest):
    guest_tests = guest_tests()
    guest_files = {"pattern.bin": PATTERN}

    def job(self, r, label="zub"):
        j = json.loads(self.cmd_ok(r, label))["jobs"][0]
        self.assertEqual(j["error"], 0, r.describe())
        return j

    def each_run(self, direction, check):
        """For the guest test of each device and engine in one direction: the job moved
        one of each 4 KiB block of the region, every one whole, with the engine's own
        call, from a process that opened the device for direct I/O; then `check`
        (result, transfers)."""
        for key, dev in DEVICES.items():
            for engine in ENGINES:
                with self.subTest(device=key, engine=engine):
                    r = self.guest_ok("%s_%s_%s" % (direction, engine, key))
                    j = self.job(r)
                    self.assertEqual((j[direction]["io_bytes"], j[direction]["total_ios"]),
                                     (REGION, REGION // BS))
                    trace, path = r.text("trace"), self.env[dev]
                    got = transfers(trace)
                    self.assertEqual(sorted(c[3] for c in got), list(range(0, REGION, BS)),
                                     trace[-2000:])
                    for pid, call, where, offset, ret, data in got:
                        self.assertEqual((call, where, ret, len(data)),
                                         (CALLS[engine][direction], path, BS, BS), offset)
                        self.assertIn(pid, direct_opens(trace, path), "no O_DIRECT open")
                    check(r, got)

    def test_direct_reads_get_the_device_data(self):
        def check(r, got):
            for _, _, _, offset, _, data in got:
                self.assertEqual(data, PATTERN[offset:offset + BS], "read at %d" % offset)
        self.each_run("read", check)

    def test_direct_writes_land_where_they_were_sent(self):
        def check(r, got):
            sent = {offset: data for _, _, _, offset, _, data in got}
            # Fresh data in every block, so a block in the wrong place shows.
            self.assertEqual(len(set(sent.values())), REGION // BS)
            back = r.files["readback"]
            for offset, data in sorted(sent.items()):
                self.assertEqual(back[offset:offset + BS], data, "block at %d" % offset)
        self.each_run("write", check)

    def test_trims_discard_and_read_back_as_zeros(self):
        for key, dev in DEVICES.items():
            with self.subTest(device=key):
                r = self.guest_ok("trim_%s" % key)
                j = self.job(r)
                self.assertEqual((j["trim"]["io_bytes"], j["trim"]["total_ios"]), (MiB, 16))
                discards = sorted((int(m.group(2)), int(m.group(3)))
                                  for m in map(DISCARD_RE.match, r.text("trace").splitlines())
                                  if m and m.group(1) == self.env[dev])
                self.assertEqual(discards, [(o, 64 << 10) for o in range(0, MiB, 64 << 10)])
                claim = r.text("claim")
                if key == "nvme":
                    zeros = json.loads(claim)["dlfeat"] & 7 == 1   # deallocated reads 0
                else:
                    zeros = re.search(r"\(LBPRZ\): 1", claim) is not None
                digest = r.text("after.sha256").split()[0]
                if zeros:
                    self.assertEqual(digest, hashlib.sha256(bytes(MiB)).hexdigest())
                else:
                    self.assertNotEqual(digest, hashlib.sha256(PATTERN).hexdigest())

    def test_verified_write_and_read_back(self):
        for key, dev in DEVICES.items():
            with self.subTest(device=key):
                r = self.guest_ok("verify_%s" % key)
                j = self.job(r, "written")
                # every block written is read back and checked
                self.assertEqual((j["write"]["io_bytes"], j["read"]["io_bytes"]),
                                 (REGION, REGION))
                damaged = r.cmd("damaged")
                self.assertEqual(damaged.rc, 1, damaged.err)
                self.assertIn("verify: bad magic header 0, wanted acca at file %s offset %d, "
                              "length 4096" % (self.env[dev], VERIFY_DAMAGED), damaged.err)

    def test_zoned_namespace(self):
        r = self.guest_ok("zoned_nvme")
        queue = dict(line.split() for line in r.text("queue").splitlines())
        self.assertEqual(queue, {"zoned": "host-managed", "chunk_sectors": "32768",
                                 "nr_zones": "32", "max_open_zones": "8",
                                 "max_active_zones": "10"})
        before = zones(self.cmd_ok(r, "before"))
        self.assertEqual(len(before), 32)
        for i, (start, length, cap, wp, cond, ztype) in enumerate(before):
            self.assertEqual((start, length, cap, wp, cond, ztype),
                             (i * 32768, 32768, 32768, 0, 1, 2))   # empty, sequential
        j = self.job(r)
        self.assertEqual(j["write"]["io_bytes"], 64 << 10)
        # A write off the write pointer is the device's error, and zub says so.
        off = r.cmd("offwp")
        self.assertNotEqual(off.rc, 0, off.out)
        self.assertEqual(json.loads(off.out)["jobs"][0]["error"], 5, off.out)   # EIO
        after = zones(self.cmd_ok(r, "after"))
        self.assertEqual(after[0][3:5], (128, 2))           # 64 KiB in, implicitly open
        self.assertEqual(after[1][3:5], (0, 1))             # still empty
        self.assertEqual(after[2:], before[2:])


if __name__ == "__main__":
    unittest.main()
