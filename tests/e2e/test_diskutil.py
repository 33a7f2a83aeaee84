"""Disk utilisation of the devices behind jobs, against the kernel's own counters.

Every device is a loop device this test attached over a file in its own temporary
directory; its counters are read from its own sysfs stat file only, so the I/O of
anything else on the machine never enters a comparison.
"""
import json
import os
import re
import struct

from test_blockdev import MiB, LoopTest, tool
from zubtest import run, wait_for


def disk_stat(dev):
    """(reads, read sectors, writes, write sectors) of a whole disk's stat file."""
    with open(f"/sys/block/{os.path.basename(dev)}/stat") as f:
        v = [int(x) for x in f.read().split()]
    return v[0], v[2], v[4], v[6]


def element(report, name):
    for d in report.get("disk_util", []):
        if d["name"] == name:
            return d
    return None


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_mbr(path, start_sector, sectors):
    """One Linux partition in a classic partition table at the start of the file."""
    entry = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", start_sector, sectors)
    with open(path, "r+b") as f:
        f.seek(446)
        f.write(entry + bytes(48) + b"\x55\xaa")


class DiskUtilTest(LoopTest):
    def measured(self, disk, filename, *opts):
        """Runs one job on filename; (JSON report, stat deltas of disk around the run)."""
        before = disk_stat(disk)
        rc, out, err = run("--name=j", "--ioengine=psync", "--filename=" + filename,
                           "--output-format=json", *opts)
        after = disk_stat(disk)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        return json.loads(out[out.index("{"):]), tuple(a - b for a, b in zip(after, before))

    def test_direct_io_counts_are_the_kernels(self):
        dev, _ = self.attach(16 * MiB)
        name = os.path.basename(dev)
        # (options); each moves a known number of 4 KiB units
        cases = [
            ["--rw=randwrite", "--bs=4k", "--size=4m"],
            ["--rw=read", "--bs=4k", "--size=2m"],
            ["--rw=randrw", "--bs=8k", "--size=4m", "--rwmixread=30"],
            ["--rw=write", "--bs=64k", "--size=8m", "--offset=4m"],
        ]
        for opts in cases:
            with self.subTest(opts=opts):
                report, (r, rs, w, ws) = self.measured(dev, dev, "--direct=1", *opts)
                job = report["jobs"][0]
                d = element(report, name)
                self.assertIsNotNone(d, report.get("disk_util"))
                self.assertEqual((d["read_ios"], d["read_sectors"]), (r, rs))
                self.assertEqual((d["write_ios"], d["write_sectors"]), (w, ws))
                # and those are exactly the job's units
                self.assertEqual(d["read_ios"], job["read"]["total_ios"])
                self.assertEqual(d["write_ios"], job["write"]["total_ios"])
                self.assertEqual(d["write_sectors"] * 512, job["write"]["io_bytes"])
                self.assertEqual(d["read_sectors"] * 512, job["read"]["io_bytes"])
                self.assertGreaterEqual(d["util"], 0.0)
                self.assertLessEqual(d["util"], 100.0)

    def test_every_report_form_shows_the_device(self):
        dev, _ = self.attach(8 * MiB)
        name = os.path.basename(dev)
        opts = ["--name=j", "--ioengine=psync", "--filename=" + dev, "--direct=1",
                "--rw=write", "--bs=4k", "--size=1m"]
        rc, out, err = run(*opts)
        self.assertEqual(rc, 0, err)
        self.assertIn("\nDisk stats (read/write):\n", out)
        m = re.search(r"\n  " + name + r": ios=(\d+)/(\d+), sectors=(\d+)/(\d+), merge=\d+/\d+, "
                      r"ticks=\d+/\d+, in_queue=\d+, util=\d+\.\d\d%\n", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(m.groups(), ("0", "256", "0", "2048"))

        for ver in ("3", "4", "5"):
            with self.subTest(terse=ver):
                rc, out, err = run(*opts, "--minimal", "--terse-version=" + ver)
                self.assertEqual(rc, 0, err)
                fields = out.strip().split(";")
                i = fields.index(name)
                self.assertEqual(fields[i + 1:i + 3], ["0", "256"])
                self.assertRegex(fields[i + 8], r"^\d+\.\d\d%$")
        rc, out, err = run(*opts, "--minimal", "--terse-version=2")
        self.assertNotIn(";" + name + ";", out)

    def test_partitions_count_for_their_disk(self):
        dev, path = self.attach(32 * MiB)
        self.detach(dev)
        write_mbr(path, 2048, 16 * MiB // 512)
        rc, dev, err = tool("losetup", "--find", "--show", "--partscan", path)
        if rc != 0:
            self.skipTest("cannot create a partitioned loop device: " + err)
        self._attached.add(dev)
        self.addCleanup(self.detach, dev)
        name = os.path.basename(dev)
        # the kernel reads the table while attaching; its device node follows
        if not os.path.isdir(f"/sys/block/{name}/{name}p1"):
            self.skipTest("this kernel reads no partition table of a loop device")
        part = dev + "p1"
        wait_for(lambda: os.path.exists(part), what="a device node for " + part)

        report, (r, rs, w, ws) = self.measured(dev, part, "--direct=1", "--rw=randwrite",
                                               "--bs=4k", "--size=2m")
        self.assertEqual([d["name"] for d in report["disk_util"]], [name])
        d = report["disk_util"][0]
        self.assertEqual((d["read_ios"], d["write_ios"], d["write_sectors"]), (r, w, ws))
        self.assertEqual(d["write_ios"], 512)

    def test_links_files_and_devices_without_a_disk(self):
        dev, _ = self.attach(8 * MiB)
        name = os.path.basename(dev)
        link = os.path.join(self.dir, "link")
        os.symlink(dev, link)
        # a name given through a link is measured on the device the link leads to
        report, (_, _, w, _) = self.measured(dev, link, "--direct=1", "--rw=write",
                                             "--bs=4k", "--size=1m")
        self.assertEqual(element(report, name)["write_ios"], w)
        self.assertEqual(w, 256)

        # no disk: turned off, a diskless engine, a character device
        for opts in (["--filename=" + dev, "--disk_util=0", "--size=1m"],
                     ["--ioengine=null", "--size=1m"],
                     ["--filename=/dev/zero", "--size=1m"]):
            with self.subTest(opts=opts):
                rc, out, err = run("--name=j", "--output-format=json", *opts)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("disk_util", json.loads(out[out.index("{"):]))
                rc, out, err = run("--name=j", *opts)
                self.assertNotIn("Disk stats", out)

    def test_a_file_made_by_the_job_belongs_to_its_file_system(self):
        dev, _ = self.attach(64 * MiB)
        mnt = self.mount_ext4(dev)
        target = os.path.join(mnt, "made-by-the-job")
        report, (_, _, w, ws) = self.measured(dev, target, "--rw=write", "--bs=64k",
                                              "--size=4m", "--end_fsync=1")
        d = element(report, os.path.basename(dev))
        self.assertIsNotNone(d, report.get("disk_util"))
        # the file system adds its own writes; the job's data is among them
        self.assertGreaterEqual(d["write_sectors"], 4 * MiB // 512)
        self.assertLessEqual(d["write_sectors"], ws)

    def test_io_scheduler_switch(self):
        dev, _ = self.attach(8 * MiB)
        sched = f"/sys/block/{os.path.basename(dev)}/queue/scheduler"
        with open(sched) as f:
            text = f.read().strip()
        if text == "none":
            self.skipTest("this device has no I/O scheduler to choose")
        choices = text.replace("[", "").replace("]", "").split()
        current = re.search(r"\[(\S+)\]", text).group(1)
        other = next((c for c in choices if c != current), None)
        if other is None:
            self.skipTest("only one I/O scheduler: " + text)
        self.addCleanup(write_file, sched, current)

        rc, out, err = run("--name=j", "--ioengine=psync", "--filename=" + dev,
                           "--size=64k", "--ioscheduler=" + other)
        self.assertEqual(rc, 0, err)
        with open(sched) as f:
            self.assertIn("[" + other + "]", f.read())

        rc, out, err = run("--name=j", "--ioengine=psync", "--filename=" + dev,
                           "--size=64k", "--ioscheduler=no-such-scheduler")
        self.assertClean(rc, err)
        self.assertNotEqual(rc, 0)
        self.assertIn("zub: unable to set io scheduler to no-such-scheduler\n", err)
        self.assertIn("func=iosched_switch", out + err)
