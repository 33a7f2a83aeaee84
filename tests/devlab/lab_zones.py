"""zonemode=zbd on the guest's zoned devices: the NVMe zoned namespace as a block device
(psync and io_uring with direct I/O) and as a generic character device (io_uring_cmd),
the zoned null_blk device with its conventional zones, and scsi_debug as a host-managed
disk. `blkzone report` before and after each run is the oracle: the device itself says
where its write pointers stand.
"""
import json
import unittest

import devlab
from lab_sync import zones

MiB = 1 << 20
SECTORS = 1 << 11   # per MiB
EMPTY, OPEN, FULL = 1, 2, 14
CNV_TYPE = 1


def zub(dev, label, *opts):
    return ("run %s zub --name=%s --filename=$%s --zonemode=zbd --output-format=json %s\n"
            % (label, label, dev, " ".join(opts)))


def report(label, dev):
    return "run %s blkzone report $%s\n" % (label, dev)


def limit(dev, *opts):
    """The write-zone bound zub takes from the device, from its debug line."""
    return ("zub --name=l --filename=$%s --zonemode=zbd --debug=zbd --io_size=64k %s "
            "| grep 'max write zones limit' > limit\n" % (dev, " ".join(opts)))


DIRECT = "--ioengine=psync --direct=1"
URING = "--ioengine=io_uring --direct=1"

GUEST_TESTS = [
    devlab.GuestTest("zns_block", "blkzone reset $LAB_NVME_ZNS\n" +
        report("before", "LAB_NVME_ZNS") +
        zub("LAB_NVME_ZNS", "seq", DIRECT, "--rw=write --bs=64k --size=48m") +
        report("after_seq", "LAB_NVME_ZNS") +
        # a verifying job starts its pass from the zone starts: the device resets them
        zub("LAB_NVME_ZNS", "again", DIRECT, "--rw=write --bs=64k --size=48m "
            "--verify=crc32c") +
        report("after_again", "LAB_NVME_ZNS") +
        # 32 MiB of random writes at depth over zones 4 to 19: none fills, none is reset
        zub("LAB_NVME_ZNS", "rand", URING, "--rw=randwrite --bs=4k --iodepth=16 "
            "--offset=64m --size=256m --io_size=32m") +
        report("after_rand", "LAB_NVME_ZNS") +
        zub("LAB_NVME_ZNS", "trim", "--ioengine=psync", "--rw=trim --bs=16m --size=48m") +
        report("after_trim", "LAB_NVME_ZNS") +
        limit("LAB_NVME_ZNS", DIRECT, "--rw=randwrite") +
        zub("LAB_NVME_ZNS", "toomany", DIRECT, "--rw=randwrite --max_open_zones=20") +
        # without zonemode a write off the write pointer gets the device's error and a hint
        "run offwp zub --name=o --filename=$LAB_NVME_ZNS --ioengine=psync --direct=1 "
        "--rw=write --bs=4k --size=4k --offset=1m\n", timeout=240),
    devlab.GuestTest("zns_char", "blkzone reset $LAB_NVME_ZNS\n" +
        zub("LAB_NG_ZNS", "cmd", "--ioengine=io_uring_cmd --cmd_type=nvme",
            "--rw=write --bs=64k --iodepth=1 --size=32m") +
        report("after_cmd", "LAB_NVME_ZNS") +
        zub("LAB_NG_ZNS", "cmdtrim", "--ioengine=io_uring_cmd --cmd_type=nvme",
            "--rw=trim --bs=16m --size=32m") +
        report("after_cmdtrim", "LAB_NVME_ZNS"), timeout=240),
    devlab.GuestTest("nullb", "blkzone reset $LAB_NULLB_ZONED\n" +
        report("before", "LAB_NULLB_ZONED") +
        zub("LAB_NULLB_ZONED", "seq", DIRECT, "--rw=write --bs=64k --size=64m") +
        report("after_seq", "LAB_NULLB_ZONED") +
        zub("LAB_NULLB_ZONED", "rand", URING, "--rw=randwrite --bs=4k --iodepth=32 "
            "--numjobs=2 --offset=64m --size=192m --io_size=16m --group_reporting") +
        report("after_rand", "LAB_NULLB_ZONED") +
        limit("LAB_NULLB_ZONED", DIRECT, "--rw=randwrite") +
        # verified at depth across four zones the random writes left partly written
        report("before_verify", "LAB_NULLB_ZONED") +
        zub("LAB_NULLB_ZONED", "verify", URING, "--rw=write --bs=16k --iodepth=16 "
            "--offset=64m --size=64m --verify=crc32c") +
        report("after_verify", "LAB_NULLB_ZONED"), timeout=240),
    devlab.GuestTest("smr", "lab_scsi_debug zbc=managed zone_size_mb=16 dev_size_mb=128 "
        "zone_nr_conv=1 delay=0 || exit 1\n" +
        report("before", "LAB_SD") +
        zub("LAB_SD", "seq", DIRECT, "--rw=write --bs=64k --offset=16m --size=32m") +
        report("after_seq", "LAB_SD") +
        zub("LAB_SD", "buffered", "--ioengine=psync", "--rw=write --bs=64k --size=32m"),
        timeout=240),
]


class ZonedDevicesLab(devlab.LabTest):
    guest_tests = GUEST_TESTS
    time_limit = 900

    def job(self, r, label):
        j = json.loads(self.cmd_ok(r, label))["jobs"][0]
        self.assertEqual(j["error"], 0, r.describe())
        return j

    def zones(self, r, label):
        return zones(self.cmd_ok(r, label))

    def assert_conds(self, zs, conds):
        """Zone conditions by index; zones not named are empty."""
        for i, z in enumerate(zs):
            self.assertEqual(z[4], conds.get(i, EMPTY), "zone %d: %r" % (i, z))

    def check_random(self, zs, first, last, nbytes, max_open):
        """Zones first..last hold nbytes in all, each up to a 4 KiB multiple, and at most
        max_open of them are open."""
        part = zs[first:last]
        self.assertEqual(sum(z[3] for z in part), nbytes // 512)
        self.assertTrue(all(z[3] % 8 == 0 for z in part))
        opened = [z for z in part if z[4] in (OPEN, 3, 4)]
        self.assertLessEqual(len(opened), max_open)
        self.assertGreater(len(opened), 0)

    def test_nvme_zoned_block_device(self):
        r = self.guest_ok("zns_block")
        before = self.zones(r, "before")
        self.assertEqual(len(before), 32)
        self.assert_conds(before, {})

        self.assertEqual(self.job(r, "seq")["write"]["io_bytes"], 48 * MiB)
        after = self.zones(r, "after_seq")
        self.assert_conds(after, {0: FULL, 1: FULL, 2: FULL})
        self.assertEqual([z[3] for z in after[:3]], [16 * SECTORS] * 3)

        j = self.job(r, "again")
        self.assertEqual((j["write"]["io_bytes"], j["read"]["io_bytes"], j["zone_resets"]),
                         (48 * MiB, 48 * MiB, 3))
        self.assert_conds(self.zones(r, "after_again"), {0: FULL, 1: FULL, 2: FULL})

        j = self.job(r, "rand")
        self.assertEqual((j["write"]["io_bytes"], j["zone_resets"]), (32 * MiB, 0))
        after = self.zones(r, "after_rand")
        self.check_random(after, 4, 20, 32 * MiB, 8)
        self.assertEqual([z[4] for z in after[:3]], [FULL] * 3)
        self.assertEqual([z[3] for z in after[20:]], [0] * 12)

        self.assertEqual(self.job(r, "trim")["zone_resets"], 3)
        self.assertEqual([z[4] for z in self.zones(r, "after_trim")[:3]], [EMPTY] * 3)

        self.assertIn("using max write zones limit: 8", r.text("limit"))
        c = r.cmd("toomany")
        self.assertEqual(c.rc, 1, c.err)
        self.assertIn("Specified --max_open_zones (20) is larger than max (8)\n", c.err)
        c = r.cmd("offwp")
        self.assertNotEqual(c.rc, 0)
        self.assertIn("zub: first I/O failed. If %s is a zoned block device, consider "
                      "--zonemode=zbd\n" % self.env["LAB_NVME_ZNS"], c.err)

    def test_nvme_zoned_namespace_through_passthrough(self):
        r = self.guest_ok("zns_char")
        self.assertEqual(self.job(r, "cmd")["write"]["io_bytes"], 32 * MiB)
        self.assert_conds(self.zones(r, "after_cmd"), {0: FULL, 1: FULL})
        # trims of a zoned namespace are zone resets
        self.assertEqual(self.job(r, "cmdtrim")["zone_resets"], 2)
        self.assert_conds(self.zones(r, "after_cmdtrim"), {})

    def test_null_blk_with_conventional_zones(self):
        r = self.guest_ok("nullb")
        before = self.zones(r, "before")
        self.assertEqual(len(before), 16)
        self.assertEqual([z[5] for z in before[:3]], [CNV_TYPE, CNV_TYPE, 2])

        self.assertEqual(self.job(r, "seq")["write"]["io_bytes"], 64 * MiB)
        after = self.zones(r, "after_seq")
        self.assertEqual([z[4] for z in after[2:]], [FULL, FULL] + [EMPTY] * 12)

        j = self.job(r, "rand")
        self.assertEqual((j["write"]["io_bytes"], j["zone_resets"]), (32 * MiB, 0))
        self.check_random(self.zones(r, "after_rand"), 4, 16, 32 * MiB, 6)
        self.assertIn("using max write zones limit: 6", r.text("limit"))

        before = self.zones(r, "before_verify")
        j = self.job(r, "verify")
        self.assertEqual((j["write"]["io_bytes"], j["read"]["io_bytes"]), (64 * MiB, 64 * MiB))
        self.assertEqual(j["zone_resets"], sum(1 for z in before[4:8] if z[3]))
        after = self.zones(r, "after_verify")
        self.assertEqual([z[4] for z in after[4:8]], [FULL] * 4)
        self.assertEqual(after[8:], before[8:])

    def test_host_managed_scsi_disk(self):
        r = self.guest_ok("smr")
        before = self.zones(r, "before")
        self.assertEqual(len(before), 8)
        self.assertEqual(before[0][5], CNV_TYPE)
        self.assertEqual(self.job(r, "seq")["write"]["io_bytes"], 32 * MiB)
        after = self.zones(r, "after_seq")
        self.assertEqual([z[4] for z in after[1:]], [FULL, FULL] + [EMPTY] * 5)
        c = r.cmd("buffered")
        self.assertEqual(c.rc, 1, c.err)
        self.assertIn("Using direct I/O is mandatory for writing to ZBD drives\n", c.err)


if __name__ == "__main__":
    unittest.main()
