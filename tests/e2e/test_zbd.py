"""Zoned storage with zonemode=zbd: zones emulated over regular files and loop devices,
and a zoned device made of a loop device by the zone test engine (conventional and
offline zones, report gaps, open and active zone limits, write errors, placement IDs).

Where writes land is proved from outside: strace gives the offset of every pwrite64,
and a small model of the zones checks each one against the write pointer; the zone
engine's state file is the device's own report.
"""
import json
import os
import re
import struct
import unittest

from test_blockdev import LoopTest
import zubtest
from zubtest import TempDirTest, run

KiB, MiB = 1 << 10, 1 << 20
ZONE_ENGINE = os.environ.get("ZUB_ZONE_ENGINE", "")
ZONE_QUEUED_ENGINE = os.environ.get("ZUB_ZONE_QUEUED_ENGINE", "")
ZONE_IOCTLS = ("BLKREPORTZONE", "BLKRESETZONE", "BLKFINISHZONE", "BLKOPENZONE",
               "BLKCLOSEZONE")


def job_json(out, i=0):
    return json.loads(out[out.index("{"):])["jobs"][i]


def traced(args, calls="pwrite64,pread64,ioctl", env=None):
    """zub under strace: (rc, stdout, stderr, trace), the trace one line per call of
    every task, "TID CALL...", in the order the calls began (jobs share zones, so the
    order across tasks matters)."""
    rc, out, err, tasks = zubtest.traced(args, calls=calls.split(","), opts=("-ttt",),
                                         timeout=300, env=env)
    lines = []
    for tid, task in tasks.items():
        for line in task:
            stamp, _, call = line.partition(" ")
            lines.append((float(stamp), tid, call))
    lines.sort()
    return rc, out, err, "".join("%d %s\n" % (tid, call) for _, tid, call in lines)


def transfers(trace, path, call="pwrite64"):
    """(offset, length) of each successful call on path, in the order the calls began."""
    whole = re.compile(r"^\d+ +%s\(\d+<%s>, .*, (\d+), (\d+)\) = (\d+)" %
                       (call, re.escape(path)))
    return [(int(m.group(2)), int(m.group(1)))
            for m in map(whole.match, trace.splitlines()) if m and int(m.group(3)) > 0]


class Zones:
    """Write pointers of emulated zones, starting empty. A write must land at its zone's
    write pointer and inside its capacity; one at the start of a zone that holds data is
    a reset (emulated zones are reset in the table only, so strace cannot see it)."""

    def __init__(self, nr, size, cap=None):
        self.size, self.cap = size, cap or size
        self.wp = [z * size for z in range(nr)]
        self.resets = 0
        self.most_open = 0

    def open_zones(self):
        return sum(1 for z, wp in enumerate(self.wp) if z * self.size < wp < z * self.size + self.cap)

    def write(self, off, n):
        z = off // self.size
        start = z * self.size
        if off == start and self.wp[z] != start:
            self.resets += 1
            self.wp[z] = start
        if off != self.wp[z]:
            raise AssertionError("write at %d, zone %d has its write pointer at %d"
                                 % (off, z, self.wp[z]))
        if off + n > start + self.cap:
            raise AssertionError("write [%d, %d) passes the capacity of zone %d"
                                 % (off, off + n, z))
        self.wp[z] += n
        self.most_open = max(self.most_open, self.open_zones())

    def replay(self, writes):
        for off, n in writes:
            self.write(off, n)
        return self


class EmulatedZoneSetupTest(TempDirTest):
    """Zones over a regular file: the checks made before a job runs."""

    def zub(self, *opts):
        path = os.path.join(self.dir, "f")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.truncate(8 * MiB)
        return run("--name=z", "--filename=" + path, "--ioengine=psync", "--zonemode=zbd",
                   "--size=8m", *opts, cwd=self.dir)

    def test_refusals(self):
        # (options, text the run must print, on stderr unless marked "out")
        cases = [
            (["--rw=write"], "f: Specifying the zone size is mandatory for regular "
                             "file/block device with --zonemode=zbd\n"),
            (["--rw=write", "--zonesize=100"],
             "f: zone size must be at least 512 bytes for --zonemode=zbd\n"),
            (["--rw=write", "--zonesize=1m", "--zonecapacity=2m"],
             "f: job parameter zonecapacity 2097152 is larger than zone size 1048576\n"),
            (["--rw=write", "--zonesize=16m"],
             "f: file/device size 8388608 is smaller than zone size 16777216\n"),
            (["--rw=write", "--zonesize=1m", "--bs=2m"],
             "func=I/O buflen exceeds zone size, error=Invalid argument"),
            (["--rw=trim", "--zonesize=1m", "--bs=64k"],
             "f: trim block size 65536 is not the zone size 1048576\n"),
            (["--rw=trim", "--zonesize=1m", "--bsrange=1m-2m"],
             "bsrange and bssplit are not allowed for trim with zonemode=zbd\n"),
            (["--rw=write", "--zonesize=1m", "--recover_zbd_write_error=1"],
             "recover_zbd_write_error works only when continue_on_error is set\n"),
            (["--rw=write", "--zonesize=1m", "--job_max_open_zones=2"],
             "'job_max_open_zones' cannot be used without a global open zones limit\n"),
            (["--rw=write", "--zonesize=1m", "--experimental_verify=1"],
             "zonemode=zbd does not support experimental verify\n"),
            (["--rw=write", "--zonesize=1m", "--io_submit_mode=offload"],
             "zonemode=zbd does not support io_submit_mode=offload\n"),
            (["--rw=write", "--zonesize=1m", "--bs=1000"],
             "z: write block size 1000 is not a multiple of 512 with zonemode=zbd\n"),
            (["--rw=write", "--zonesize=1m", "--offset=7m", "--size=512k"],
             "f: io_size must be at least one zone\n"),
            (["--rw=write", "--zonesize=1m", "--create_serialize=0"],
             "zub: --zonemode=zbd and --create_serialize=0 are not compatible.\n"),
        ]
        for opts, text in cases:
            with self.subTest(opts=opts):
                rc, out, err = self.zub(*opts)
                self.assertClean(rc, err)
                self.assertEqual(rc, 1, out + err)
                self.assertIn(text, out + err)

    def test_jobs_that_share_a_table_must_agree(self):
        path = os.path.join(self.dir, "f")
        with open(path, "wb") as f:
            f.truncate(8 * MiB)
        cases = [
            (["--zonesize=2m"], "f: zonesize 2097152 does not match the device zone size 1048576.\n"),
            (["--zonesize=1m", "--max_open_zones=3"], "Different 'max_open_zones' values\n"),
            (["--zonesize=1m", "--zone_reset_threshold=0.5", "--offset=4m", "--size=4m"],
             "multi-jobs with different write ranges are not supported with "
             "zone_reset_threshold\n"),
        ]
        for second, text in cases:
            with self.subTest(second=second):
                rc, out, err = run("--ioengine=psync", "--zonemode=zbd", "--filename=" + path,
                                   "--rw=write", "--name=a", "--zonesize=1m", "--size=4m",
                                   "--max_open_zones=2", "--zone_reset_threshold=0.5",
                                   "--name=b", "--size=4m", *second, cwd=self.dir)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(text, err)

    def test_regions_are_made_of_whole_zones(self):
        # (rw, messages on stdout, bytes moved)
        cases = [
            ("write", ["f: rounded up offset from 102400 to 1048576\n",
                       "f: rounded down io_size from 2199552 to 2097152\n"], 2 * MiB),
            ("read", ["f: rounded io_size from 3145728 to 3043328\n"], 0),
        ]
        for rw, lines, moved in cases:
            with self.subTest(rw=rw):
                rc, out, err = self.zub("--rw=" + rw, "--zonesize=1m", "--offset=100k",
                                        "--size=3m", "--output-format=json")
                self.assertEqual(rc, 0, err)
                for line in lines:
                    self.assertIn(line, out)
                self.assertEqual(job_json(out)["write"]["io_bytes"], moved)

    def test_sizes_in_zones_and_a_large_file(self):
        # 40 zones of 256 MiB; size=4z is a region of the first 4
        path = os.path.join(self.dir, "big")
        with open(path, "wb") as f:
            f.truncate(10 << 30)
        rc, out, err, trace = traced(["--name=z", "--filename=" + path, "--ioengine=psync",
                                      "--zonemode=zbd", "--zonesize=256m", "--rw=randwrite",
                                      "--norandommap=1", "--size=4z", "--io_size=1m",
                                      "--debug=zbd"], calls="pwrite64")
        self.assertEqual(rc, 0, err)
        self.assertIn("using max write zones limit: 0", out)
        writes = transfers(trace, path)
        self.assertEqual(sum(n for _, n in writes), MiB)
        self.assertEqual({o >> 28 for o, _ in writes}, {0, 1, 2, 3})


class EmulatedZoneIoTest(TempDirTest):
    """Where units land on emulated zones, from the offsets strace saw."""

    def file(self, size=8 * MiB, name="f"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def zub(self, path, *opts, env=None):
        rc, out, err, trace = traced(["--name=z", "--filename=" + path, "--ioengine=psync",
                                      "--zonemode=zbd", "--output-format=json", *opts],
                                     env=env)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        return out, trace

    def test_writes_follow_the_write_pointers(self):
        path = self.file(10 * MiB)
        # (options, zone capacity, most zones open at once)
        cases = [
            (["--rw=write", "--bs=64k"], None, 1),
            (["--rw=randwrite", "--bs=64k", "--max_open_zones=2"], None, 2),
            (["--rw=randwrite", "--bsrange=4k-64k", "--max_open_zones=3"], None, 3),
            (["--rw=write", "--bs=64k", "--zonecapacity=768k"], 768 * KiB, 1),
        ]
        for opts, cap, most_open in cases:
            with self.subTest(opts=opts):
                extra = ["--zonecapacity=768k"] if cap else []
                out, trace = self.zub(path, "--zonesize=1m", *opts, *extra)
                writes = transfers(trace, path)
                zones = Zones(10, MiB, cap).replay(writes)
                self.assertLessEqual(zones.most_open, most_open)
                self.assertEqual(sum(n for _, n in writes), job_json(out)["write"]["io_bytes"])
                if cap:
                    # every zone written up to its capacity, nothing beyond
                    self.assertEqual(zones.wp, [z * MiB + cap for z in range(10)])

    def test_zone_remainders(self):
        path = self.file(4 * MiB)
        cap = MiB - 4 * KiB  # 12 KiB are left after 63 writes of 16 KiB
        # (options, length of the last write of each zone)
        cases = [([], 16 * KiB), (["--write_zone_remainder=1"], 12 * KiB)]
        for opts, last in cases:
            with self.subTest(opts=opts):
                out, trace = self.zub(path, "--zonesize=1m", "--zonecapacity=%d" % cap,
                                      "--rw=write", "--bs=16k", *opts)
                writes = transfers(trace, path)
                Zones(4, MiB, cap).replay(writes)
                for z in range(4):
                    mine = [w for w in writes if w[0] // MiB == z]
                    self.assertEqual(len(mine), 64 if last == 12 * KiB else 63)
                    self.assertEqual(mine[-1][1], last)

    def test_resets_by_frequency_and_threshold(self):
        # A sequential writer goes on from where its last write landed: once every write
        # resets its zone first, it writes the start of that zone again and again.
        # (zones, options, the zone it stays in, resets of its 64 or 128 writes)
        cases = [
            (4, ["--zone_reset_frequency=1"], 0, 63),
            (4, ["--zone_reset_frequency=0.5"], None, 32),
            # resets start once half of the 8 zones hold data
            (8, ["--zone_reset_threshold=0.5", "--zone_reset_frequency=1"], 4, 63),
        ]
        for nr, opts, stays, resets in cases:
            with self.subTest(opts=opts):
                path = self.file(nr * MiB, "f%d" % nr)
                out, trace = self.zub(path, "--zonesize=1m", "--rw=write", "--bs=64k", *opts)
                writes = transfers(trace, path)
                zones = Zones(nr, MiB).replay(writes)
                self.assertEqual(job_json(out)["zone_resets"], resets)
                self.assertEqual(zones.resets, resets)
                if stays is not None:
                    self.assertEqual(writes[-resets - 1:], [(stays * MiB, 64 * KiB)] * (resets + 1))
                    self.assertEqual(zones.wp[stays + 1:], [z * MiB for z in range(stays + 1, nr)])
                self.assertIn("; %d zone resets" % resets,
                              self.normal_report(path, opts))

    def normal_report(self, path, opts):
        rc, out, err = run("--name=z", "--filename=" + path, "--ioengine=psync", "--zonemode=zbd",
                           "--zonesize=1m", "--rw=write", "--bs=64k", *opts, cwd=self.dir)
        self.assertEqual(rc, 0, err)
        return out

    def test_trims_are_zone_resets(self):
        path = self.file(4 * MiB)
        common = ["--zonesize=1m", "--bs=1m", "--size=4m", "--max_open_zones=4"]
        rc, out, err, trace = traced(
            ["--filename=" + path, "--ioengine=psync", "--zonemode=zbd", "--output-format=json",
             "--name=w", *common, "--rw=write", "--io_size=3m",
             "--name=t", *common, "--rw=trim", "--stonewall"])
        self.assertEqual(rc, 0, err)
        self.assertEqual([job_json(out, i)["zone_resets"] for i in range(2)], [0, 3])
        # emulated zones are reset in the table: the file gets no zone command nor discard
        ioctls = [l for l in trace.splitlines() if "ioctl(" in l and path in l]
        self.assertFalse([l for l in ioctls if any(c in l for c in ZONE_IOCTLS + ("BLKDISCARD",))])

        rc, out, err = run("--filename=" + path, "--ioengine=psync", "--zonemode=zbd",
                           "--name=w", *common, "--rw=write",
                           "--name=t", *common, "--rw=randtrim", "--blockalign=64k",
                           "--stonewall", cwd=self.dir)
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"Trim offset not at zone start \(\d+\)\n")

    def test_reads_stay_below_the_write_pointers(self):
        path = self.file(16 * MiB)
        common = ["--filename=" + path, "--ioengine=psync", "--zonemode=zbd", "--zonesize=4m",
                  "--output-format=json"]
        # a writer puts 1 MiB into zones 0 and 2; readers of the same table follow
        writers = ["--name=w0", "--rw=write", "--bs=64k", "--size=4m", "--io_size=1m",
                   "--name=w2", "--rw=write", "--bs=64k", "--offset=8m", "--size=4m",
                   "--io_size=1m"]
        cases = [
            (["--rw=randread", "--bs=4k", "--size=4m", "--io_size=2m"], [(0, MiB)]),
            (["--rw=read", "--bs=64k", "--size=16m"], [(0, MiB), (8 * MiB, 9 * MiB)]),
            (["--rw=randread", "--bs=4k", "--size=16m", "--io_size=2m"],
             [(0, MiB), (8 * MiB, 9 * MiB)]),
        ]
        for opts, ranges in cases:
            with self.subTest(opts=opts):
                rc, out, err, trace = traced([*common, *writers, "--name=r", "--stonewall",
                                              *opts])
                self.assertEqual(rc, 0, err)
                reads = transfers(trace, path, "pread64")
                self.assertTrue(reads)
                for off, n in reads:
                    self.assertTrue(any(a <= off and off + n <= b for a, b in ranges), (off, n))
                    self.assertEqual(off % n, 0)
                if "--rw=read" in opts:
                    self.assertEqual(reads, [(o, 64 * KiB) for a, b in ranges
                                             for o in range(a, b, 64 * KiB)])

    def test_mixed_job_writes_first(self):
        path = self.file(4 * MiB)
        out, trace = self.zub(path, "--zonesize=1m", "--rw=randrw", "--bs=4k", "--size=4m",
                              "--io_size=1m", "--max_open_zones=2")
        writes = transfers(trace, path)
        Zones(4, MiB).replay(writes)
        first = min(i for i, l in enumerate(trace.splitlines()) if path in l and "pwrite64" in l)
        reads = [i for i, l in enumerate(trace.splitlines()) if path in l and "pread64" in l]
        self.assertTrue(reads)
        self.assertLess(first, reads[0])

    def test_verification_across_zones(self):
        path = self.file(8 * MiB)
        rc, out, err = run("--name=v", "--filename=" + path, "--ioengine=psync",
                           "--zonemode=zbd", "--zonesize=1m", "--rw=randwrite", "--bs=4k",
                           "--max_open_zones=3", "--verify=crc32c", "--output-format=json",
                           cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(job_json(out)["error"], 0)


class AsyncZoneStressTest(TempDirTest):
    """Several zoned jobs at depth 32 on one table, as processes and as threads: none
    waits forever for a zone another holds."""

    def test_io_uring_at_depth(self):
        path = os.path.join(self.dir, "f")
        with open(path, "wb") as f:
            f.truncate(32 * MiB)
        for thread in ("0", "1"):
            with self.subTest(thread=thread):
                rc, out, err = run("--name=s", "--filename=" + path, "--ioengine=io_uring",
                                   "--zonemode=zbd", "--zonesize=1m", "--rw=randwrite",
                                   "--bs=4k", "--iodepth=32", "--numjobs=4", "--thread=" + thread,
                                   "--max_open_zones=6", "--io_size=8m", "--group_reporting",
                                   "--output-format=json", cwd=self.dir, timeout=240)
                if "io_uring" in err and "init failed" in err:
                    self.skipTest("io_uring is not available here")
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                self.assertEqual(job_json(out)["write"]["io_bytes"], 32 * MiB)


class LoopZoneTest(LoopTest):
    """Zones emulated over a loop device, a block device that is not zoned."""

    def test_jobs_share_the_table_of_the_device(self):
        dev, _ = self.attach(8 * MiB)
        common = ["--filename=" + dev, "--ioengine=psync", "--direct=1", "--zonemode=zbd",
                  "--zonesize=1m", "--bs=16k", "--rw=randwrite", "--max_open_zones=3",
                  "--size=4m", "--output-format=json"]
        rc, out, err, trace = traced([*common, "--job_max_open_zones=1", "--name=a",
                                      "--name=b", "--offset=4m", "--name=c", "--thread=1"])
        self.assertEqual(rc, 0, err)
        writes = transfers(trace, dev)
        zones = Zones(8, MiB).replay(writes)
        # three jobs, one set of at most three zones being written, on the shared table
        self.assertLessEqual(zones.most_open, 3)
        self.assertEqual(sum(n for _, n in writes), 12 * MiB)
        self.assertEqual(sum(job_json(out, i)["write"]["io_bytes"] for i in range(3)), 12 * MiB)

        # a job whose range holds none of the zones the limit keeps open cannot write
        dev, _ = self.attach(8 * MiB, name="backing2")
        common[0] = "--filename=" + dev
        rc, out, err = run(*common, "--max_open_zones=2", "--name=a", "--io_size=1m",
                           "--name=b", "--offset=4m", "--stonewall")
        self.assertEqual(rc, 1, err)
        self.assertIn(": no zone of the job's range can be opened: the 2 zones that "
                      "max_open_zones allows are open outside it", err)


def read_zone_state(path):
    """(start, capacity, wp, type, cond) of each zone of the zone engine's device."""
    with open(path, "rb") as f:
        data = f.read()
    nr, = struct.unpack_from("<I", data, 4)
    return [struct.unpack_from("<QQQBB", data, 104 + 32 * i) for i in range(nr)]


def engine_log(path):
    with open(path) as f:
        return [l.split() for l in f]


@unittest.skipUnless(os.path.isfile(ZONE_ENGINE), "zone engine not built")
class ZoneEngineTest(LoopTest):
    """A host-managed device made of a loop device by the zone test engine."""

    def device(self, mib=8, **env):
        dev, _ = self.attach(mib * MiB)
        self.state = os.path.join(self.dir, "zones")
        self.log = os.path.join(self.dir, "log")
        for p in (self.state, self.log):
            if os.path.exists(p):
                os.unlink(p)
        self.env = {"ZUB_ZONE_STATE": self.state, "ZUB_ZONE_LOG": self.log}
        self.env.update({"ZUB_ZONE_" + k.upper(): str(v) for k, v in env.items()})
        return dev

    def zub(self, dev, *opts, engine=ZONE_ENGINE, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        # options before the first job name hold for every job
        if not any(o.startswith("--name=") for o in opts):
            opts = ("--name=z",) + opts
        rc, out, err = run("--filename=" + dev, "--ioengine=external:" + engine,
                           "--zonemode=zbd", "--direct=1", "--output-format=json", *opts,
                           env=env, timeout=240)
        self.assertClean(rc, err)
        return rc, out, err

    def writes(self):
        return [(int(l[1]), int(l[2])) for l in engine_log(self.log) if l[0] == "W"]

    def test_conventional_zones(self):
        dev = self.device(cnv=2)
        rc, out, err = self.zub(dev, "--rw=write", "--bsrange=64k-256k", "--size=8m")
        self.assertEqual(rc, 0, err)
        zones = read_zone_state(self.state)
        self.assertEqual([z[4] for z in zones], [0, 0] + [14] * 6)
        writes = self.writes()
        # no write crosses from the conventional zones into the first sequential one
        self.assertFalse([w for w in writes if w[0] < 2 * MiB < w[0] + w[1]])
        self.assertIn((2 * MiB, writes[[w[0] for w in writes].index(2 * MiB)][1]), writes)

    def test_reports_that_cannot_be_used(self):
        # (device, options, text on stdout or stderr)
        cases = [
            ({"gap": 3}, [], "invalid zone data [3:3]: 2097152 + 1048576 != 4194304\n"),
            ({"max_open": 3}, ["--max_open_zones=5"],
             "Specified --max_open_zones (5) is larger than max (3)\n"),
            ({"size": 1 << 20}, ["--zonesize=2m"],
             "job parameter zonesize 2097152 does not match disk zone size 1048576.\n"),
            ({}, ["--rw=write"], "Using direct I/O is mandatory for writing to ZBD drives\n"),
        ]
        for env, opts, text in cases:
            with self.subTest(env=env, opts=opts):
                dev = self.device(**env)
                direct = ["--direct=0"] if "--rw=write" in opts else []
                rc, out, err = self.zub(dev, "--rw=randwrite", "--bs=64k", *opts, *direct)
                self.assertEqual(rc, 1, err)
                self.assertIn(text, out + err)
                self.detach(dev)

    def test_offline_zones_are_never_written(self):
        dev = self.device(offline="2,5")
        rc, out, err = self.zub(dev, "--rw=write", "--bs=64k", "--size=8m")
        self.assertEqual(rc, 0, err)
        zones = read_zone_state(self.state)
        self.assertEqual([z[4] for z in zones], [14, 14, 15, 14, 14, 15, 14, 14])
        self.assertFalse([w for w in self.writes() if w[0] // MiB in (2, 5)])

    def test_open_and_active_zone_limits(self):
        dev = self.device(mib=16, max_open=3, max_active=3)
        rc, out, err = self.zub(dev, "--rw=randwrite", "--bs=64k", "--size=16m", "--debug=zbd")
        self.assertEqual(rc, 0, err)
        self.assertIn("using max write zones limit: 3", out)
        self.assertEqual(job_json(out[out.index("\n{") + 1:])["error"], 0)
        Zones(16, MiB).replay(self.writes())
        self.assertLessEqual(sum(1 for z in read_zone_state(self.state) if z[4] in (2, 3, 4)), 3)
        # without the limits, zub opens more zones than the device allows
        self.detach(dev)
        dev = self.device(mib=16, max_open=3, max_active=3)
        rc, out, err = self.zub(dev, "--rw=randwrite", "--bs=64k", "--size=16m",
                                "--ignore_zone_limits=1", engine=ZONE_QUEUED_ENGINE)
        self.assertEqual(rc, 1, err)
        self.assertIn("Exceeded max_active_zones limit. Check conditions of zones out of I/O "
                      "ranges.\n", err)

    def test_write_pointer_recovery(self):
        # (engine, depth, moves of the write pointer: (from, length, with data))
        cases = [
            (ZONE_ENGINE, 1, [(128 * KiB, 64 * KiB, 1)]),
            (ZONE_QUEUED_ENGINE, 2, [(128 * KiB, 128 * KiB, 0)]),
        ]
        for engine, depth, moves in cases:
            with self.subTest(engine=os.path.basename(engine)):
                dev = self.device()
                rc, out, err = self.zub(dev, "--rw=write", "--bs=64k", "--size=2m",
                                        "--iodepth=%d" % depth, "--continue_on_error=write",
                                        "--recover_zbd_write_error=1", engine=engine,
                                        extra_env={"ZUB_ZONE_FAIL": "3"})
                self.assertEqual(rc, 0, err)
                log = engine_log(self.log)
                self.assertEqual([tuple(map(int, l[1:])) for l in log if l[0] == "MOVE"], moves)
                # the zone ends up written to its end, with nothing lost after the move
                self.assertEqual([z[4] for z in read_zone_state(self.state)][:2], [14, 14])
                self.detach(dev)

    def test_finish_and_reset_commands(self):
        dev = self.device(mib=4, cap=MiB - 4 * KiB)
        rc, out, err = self.zub(dev, "--name=w", "--rw=write", "--bs=16k", "--size=4m",
                                "--name=t", "--stonewall", "--rw=trim", "--bs=1m",
                                "--size=4m")
        self.assertEqual(rc, 0, err)
        log = engine_log(self.log)
        # 12 KiB left in each zone: finished, then every zone is reset by a trim
        self.assertEqual([l for l in log if l[0] == "FINISH"],
                         [["FINISH", str(z * MiB), str(MiB)] for z in range(4)])
        self.assertEqual([l for l in log if l[0] == "RESET"],
                         [["RESET", str(z * MiB), str(MiB)] for z in range(4)])
        self.assertEqual([z[2] - z[0] for z in read_zone_state(self.state)], [0] * 4)
        self.assertEqual(job_json(out, 1)["zone_resets"], 4)

    def test_async_jobs_at_depth_keep_the_order(self):
        for thread in ("0", "1"):
            with self.subTest(thread=thread):
                dev = self.device(mib=32, max_open=8, max_active=10)
                rc, out, err = self.zub(dev, "--rw=randwrite", "--bs=4k", "--iodepth=32",
                                        "--numjobs=4", "--thread=" + thread, "--io_size=4m",
                                        "--group_reporting", engine=ZONE_QUEUED_ENGINE)
                self.assertEqual(rc, 0, err)
                j = job_json(out)
                self.assertEqual((j["error"], j["write"]["io_bytes"]), (0, 16 * MiB))
                Zones(32, MiB).replay(self.writes())
                self.detach(dev)


@unittest.skipUnless(os.path.isfile(ZONE_ENGINE), "zone engine not built")
class PlacementTest(TempDirTest):
    """Placement IDs each write carries, as the zone engine saw them."""

    def zub(self, *opts, ruhs=0):
        path = os.path.join(self.dir, "f")
        with open(path, "wb") as f:
            f.truncate(4 * MiB)
        log = os.path.join(self.dir, "log")
        if os.path.exists(log):
            os.unlink(log)
        env = {"ZUB_ZONE_STATE": os.path.join(self.dir, "zones%d" % ruhs),
               "ZUB_ZONE_CNV": "1000", "ZUB_ZONE_RUHS": str(ruhs), "ZUB_ZONE_LOG": log}
        rc, out, err = run("--name=p", "--filename=" + path, "--ioengine=external:" + ZONE_ENGINE,
                           "--bs=64k", "--size=4m", *opts, env=env, cwd=self.dir)
        self.assertClean(rc, err)
        ids = [(int(l[3]), int(l[4])) for l in engine_log(log)] if os.path.exists(log) else []
        return rc, out, err, ids

    def test_ids_of_writes(self):
        scheme = self.write("scheme", "0,1048576,1\n1048576,2097152,2\n")
        # (options, placement handles of the device, (dtype, dspec) of the writes in order)
        cases = [
            (["--dataplacement=streams", "--plids=4,7", "--rw=write"], 0, [(1, 4), (1, 7)] * 32),
            (["--fdp=1", "--plids=4,7", "--rw=write"], 200, [(2, 0x104), (2, 0x107)] * 32),
            (["--fdp=1", "--rw=write"], 200, [(2, 0x100 + i % 128) for i in range(64)]),
            (["--fdp=1", "--rw=write", "--plid_select=scheme", "--dp_scheme=" + scheme], 8,
             [(2, 1)] * 16 + [(2, 2)] * 16 + [(2, 0)] * 32),
        ]
        for opts, ruhs, want in cases:
            with self.subTest(opts=opts):
                rc, out, err, ids = self.zub(*opts, ruhs=ruhs)
                self.assertEqual(rc, 0, err)
                self.assertEqual(ids, want)
        rc, out, err, ids = self.zub("--fdp=1", "--plid_select=random", "--rw=randwrite", ruhs=5)
        self.assertEqual(rc, 0, err)
        self.assertEqual({i for _, i in ids}, {0x100 + i for i in range(5)})

    def test_refusals(self):
        lines = "".join("%d,%d,3\n" % (i * 4096, (i + 1) * 4096) for i in range(33))
        scheme = self.write("scheme33", lines)
        # (options, handles, exit status, text)
        cases = [
            (["--dataplacement=streams"], 0, 1,
             "zub: stream IDs must be provided for dataplacement=streams\n"),
            (["--fdp=1"], 0, 1, "has no placement IDs"),
            (["--fdp=1", "--plids=9"], 4, 1, "PID index 9 must be smaller than 4\n"),
            (["--fdp=1", "--plid_select=scheme", "--dp_scheme=" + scheme], 4, 0,
             "zub: too many scheme entries in %s. Only the first 32 scheme entries are "
             "applied\n" % scheme),
        ]
        for opts, ruhs, status, text in cases:
            with self.subTest(opts=opts):
                rc, out, err, ids = self.zub("--rw=write", *opts, ruhs=ruhs)
                self.assertEqual(rc, status, err)
                self.assertIn(text, out + err)
        rc, out, err = run("--name=p", "--filename=" + os.path.join(self.dir, "f"),
                           "--ioengine=psync", "--fdp=1", "--rw=write", "--size=64k", cwd=self.dir)
        self.assertEqual(rc, 1, err)
        self.assertIn("engine (psync) lacks fetch ruhs\n", err)


class PreconditioningTest(TempDirTest):
    """The preconditioning order: its plan as the debug summary gives it, and which
    blocks the job wrote, from strace."""

    def zub(self, size, *opts):
        path = os.path.join(self.dir, "f")
        with open(path, "wb") as f:
            f.truncate(size)
        rc, out, err, trace = traced(["--name=p", "--filename=" + path, "--ioengine=psync",
                                      "--rw=randwrite", "--bs=4k", "--pcrandom=1",
                                      "--debug=pcrandom", *opts], calls="pwrite64")
        self.assertClean(rc, err)
        return rc, out, err, transfers(trace, path)

    def summary(self, out):
        return dict(re.findall(r"pcrandom +\d+ +  (\w[\w ]*): +(\d+)", out))

    def test_plan_and_coverage(self):
        size = 8 * MiB
        physical = size + -(-size * 15 // 100)
        physical -= physical % 4096
        # (options, regions, blocks written twice at least)
        cases = [([], 100, True), (["--pcr_num_regions=1"], 1, False)]
        for opts, regions, rewrites in cases:
            with self.subTest(opts=opts):
                rc, out, err, writes = self.zub(size, *opts)
                self.assertEqual(rc, 0, err)
                s = self.summary(out)
                self.assertEqual(int(s["logical_size"]), size)
                self.assertEqual(int(s["physical_size"]), physical)
                self.assertEqual(int(s["num_regions"]), regions)
                self.assertEqual(int(s["region_size"]), physical // regions)
                self.assertIn("zub: pcrandom sets random_generator=lfsr\n", out)
                blocks = [o // 4096 for o, n in writes]
                self.assertEqual(set(blocks), set(range(size // 4096)))
                self.assertLessEqual(len(blocks), physical // 4096)
                self.assertEqual(len(blocks) > len(set(blocks)), rewrites)
        rc, out, err, writes = self.zub(size, "--pcr_cs=1m")
        self.assertEqual(rc, 1)
        self.assertIn("zub: pcrandom: pcr_cs [1048576] must be smaller than region_sz [96460] "
                      "which means [9] regions allowed", err)

    def test_needs_random_writes(self):
        rc, out, err = run("--name=p", "--filename=" + os.path.join(self.dir, "f"),
                           "--ioengine=null", "--size=1m", "--rw=write", "--pcrandom=1",
                           cwd=self.dir)
        self.assertEqual(rc, 1)
        self.assertIn("zub: pcrandom requires random write, random_generator=lfsr, "
                      "norandommap=1\n", err)


if __name__ == "__main__":
    unittest.main()
