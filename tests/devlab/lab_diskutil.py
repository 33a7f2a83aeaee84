"""Disk utilisation against the guest kernel's own counters: a direct-I/O job on the
NVMe namespace and on a partition of the scsi_debug disk (this guest's kernel reads
partition tables, which the host's may not) must show exactly the I/Os and sectors
that the whole disk's stat file counted around the run.
"""
import json
import struct
import unittest

import devlab

MiB = 1 << 20


def mbr(start_sector, sectors):
    """A classic partition table with one Linux partition."""
    entry = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", start_sector, sectors)
    return bytes(446) + entry + bytes(48) + b"\x55\xaa"


# Stat deltas of the disk DISK around a job on TARGET; the job's JSON report in zub.out.
MEASURED = r"""
d=${DISK#/dev/}
cat /sys/block/$d/stat > before
run zub zub --name=lab --filename=$TARGET --output-format=json --ioengine=psync \
    --direct=1 --rw=randrw --rwmixread=40 --bs=4k --size=1m
cat /sys/block/$d/stat > after
echo $d > disk
"""

PARTITIONED = r"""
dd if=/lab/data/mbr.bin of=$LAB_SD bs=512 count=1 conv=notrunc,fsync status=none
blockdev --rereadpt $LAB_SD
wait_for 10 test -b ${LAB_SD}1 || { echo "no ${LAB_SD}1"; exit 1; }
DISK=$LAB_SD TARGET=${LAB_SD}1
""" + MEASURED + r"""
dd if=/dev/zero of=$LAB_SD bs=512 count=1 conv=notrunc,fsync status=none
blockdev --rereadpt $LAB_SD
"""


class DiskUtilLab(devlab.LabTest):
    guest_files = {"mbr.bin": mbr(2048, 16 * MiB // 512)}
    guest_tests = [
        devlab.GuestTest("nvme", "DISK=$LAB_NVME_512 TARGET=$LAB_NVME_512\n" + MEASURED),
        devlab.GuestTest("partition", PARTITIONED),
    ]

    def check(self, name):
        r = self.guest_ok(name)
        report = json.loads(self.cmd_ok(r, "zub"))
        before, after = ([int(x) for x in r.text(f).split()] for f in ("before", "after"))
        delta = [a - b for a, b in zip(after, before)]
        disk = r.text("disk").strip()
        self.assertEqual([d["name"] for d in report["disk_util"]], [disk])
        d = report["disk_util"][0]
        self.assertEqual((d["read_ios"], d["read_sectors"], d["write_ios"], d["write_sectors"]),
                         (delta[0], delta[2], delta[4], delta[6]))
        job = report["jobs"][0]
        self.assertEqual(d["read_ios"], job["read"]["total_ios"])
        self.assertEqual(d["write_ios"], job["write"]["total_ios"])
        self.assertEqual((d["read_sectors"] + d["write_sectors"]) * 512, MiB)

    def test_whole_disk(self):
        self.check("nvme")

    def test_partition_counts_for_its_disk(self):
        self.check("partition")


if __name__ == "__main__":
    unittest.main()
