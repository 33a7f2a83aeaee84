"""The lab itself: the devices the guest promises to the other lab tests, as the guest's
kernel and the devices' own answers describe them, and what the runner brings back
from a guest test (exit status, output, files, kernel messages, time limits).
"""
import hashlib
import json
import re
import unittest

import devlab

MiB = 1 << 20

FACTS = r"""
fact() { echo "$1 $2" >> facts; }
q() { cat /sys/block/${1#/dev/}/queue/$2; }
for n in 512 4K ZNS PI; do
    eval "b=\$LAB_NVME_$n g=\$LAB_NG_$n"
    fact nvme.$n.lba "$(q $b logical_block_size)"
    fact nvme.$n.zoned "$(q $b zoned)"
    [ -c "$g" ] && fact nvme.$n.generic char
done
fact nvme.PI.integrity "$(cat /sys/block/${LAB_NVME_PI#/dev/}/integrity/format)"
nvme id-ns $LAB_NVME_PI -o json > pi.id-ns
nvme nvm-id-ns $LAB_NVME_PI -o json > pi.nvm-id-ns
nvme id-ns $LAB_NVME_512 -o json > 512.id-ns
fact scsi.model "$(cat /sys/block/${LAB_SD#/dev/}/device/model)"
fact scsi.lba "$(q $LAB_SD logical_block_size)"
fact scsi.bytes "$(($(cat /sys/block/${LAB_SD#/dev/}/size) * 512))"
fact scsi.provisioning "$(cat /sys/block/${LAB_SD#/dev/}/device/scsi_disk/*/provisioning_mode)"
[ -c "$LAB_SG" ] && fact scsi.generic char
sg_vpd -p lbpv $LAB_SD > scsi.lbpv
for n in PLAIN ZONED; do
    eval "b=\$LAB_NULLB_$n"
    fact nullb.$n.lba "$(q $b logical_block_size)"
    fact nullb.$n.zoned "$(q $b zoned)"
    fact nullb.$n.bytes "$(($(cat /sys/block/${b#/dev/}/size) * 512))"
done
for a in chunk_sectors nr_zones max_open_zones max_active_zones; do
    fact nullb.ZONED.$a "$(q $LAB_NULLB_ZONED $a)"
done
blkzone report $LAB_NULLB_ZONED > nullb.zones
m=/sys/class/mtd/${LAB_MTD#/dev/}
for a in type size erasesize writesize oobsize bad_blocks; do fact mtd.$a "$(cat $m/$a)"; done
[ -c "$LAB_MTD" ] && fact mtd.generic char
"""

SCSI_ZONED = r"""
lab_scsi_debug zbc=managed zone_size_mb=16 dev_size_mb=128 zone_nr_conv=1 delay=0
echo "$LAB_SD $LAB_SG" > names
cat /sys/block/${LAB_SD#/dev/}/queue/zoned > zoned
blkzone report $LAB_SD > zones
"""

SCSI_RESTORED = r"""
cat /sys/block/${LAB_SD#/dev/}/queue/zoned > zoned
cat /sys/block/${LAB_SD#/dev/}/device/model > model
"""


class DevicesLab(devlab.LabTest):
    guest_tests = [
        devlab.GuestTest("facts", FACTS),
        devlab.GuestTest("scsi_zoned", SCSI_ZONED),
        devlab.GuestTest("scsi_restored", SCSI_RESTORED),
        devlab.GuestTest("status", "echo out; echo err >&2; echo zub-lab-mark > /dev/kmsg; exit 3"),
        devlab.GuestTest("time_limit", "sleep 600 & echo started; sleep 600", timeout=3),
        devlab.GuestTest("after_limit", "ps -o pid,args > ps"),
        devlab.GuestTest("files", """
            head -c 300000 /dev/urandom > blob
            sha256sum blob > blob.sha256
            mkdir sub && printf 'x\\n' > sub/f
            run ok true
            run bad sh -c 'echo o; echo e >&2; exit 4'
            """),
    ]

    def test_devices_are_as_documented(self):
        r = self.guest_ok("facts")
        facts = dict(line.split(" ", 1) for line in r.text("facts").splitlines())
        pi_format = {64: "EXT-DIF-TYPE1-CRC64", 16: "EXT-DIF-TYPE1-CRC"}[self.lab.pi_guard]
        expected = {
            "nvme.512.lba": "512", "nvme.4K.lba": "4096", "nvme.ZNS.lba": "4096",
            "nvme.PI.lba": "512", "nvme.512.zoned": "none", "nvme.4K.zoned": "none",
            "nvme.ZNS.zoned": "host-managed", "nvme.PI.zoned": "none",
            "nvme.512.generic": "char", "nvme.4K.generic": "char", "nvme.ZNS.generic": "char",
            "nvme.PI.generic": "char", "nvme.PI.integrity": pi_format,
            "scsi.model": "scsi_debug", "scsi.lba": "512", "scsi.bytes": str(64 * MiB),
            "scsi.provisioning": "unmap", "scsi.generic": "char",
            "nullb.PLAIN.lba": "512", "nullb.PLAIN.zoned": "none",
            "nullb.PLAIN.bytes": str(64 * MiB), "nullb.ZONED.lba": "4096",
            "nullb.ZONED.zoned": "host-managed", "nullb.ZONED.bytes": str(256 * MiB),
            "nullb.ZONED.chunk_sectors": "32768", "nullb.ZONED.nr_zones": "16",
            "nullb.ZONED.max_open_zones": "6", "nullb.ZONED.max_active_zones": "8",
            "mtd.type": "nand", "mtd.size": str(128 * MiB), "mtd.erasesize": str(128 << 10),
            "mtd.writesize": "2048", "mtd.oobsize": "64",
            "mtd.bad_blocks": str(len(devlab.NAND_BADBLOCKS.split(","))), "mtd.generic": "char",
        }
        self.assertEqual({k: v.strip() for k, v in facts.items()}, expected)
        # The devices' own answers: type 1 protection information in 16 bytes of
        # metadata with the guard the lab chose, and reads of deallocated or unmapped
        # blocks that return zeros.
        idns = json.loads(r.text("pi.id-ns"))
        lbaf = idns["lbafs"][idns["flbas"] & 0xf]
        self.assertEqual((idns["dps"] & 7, lbaf["ms"], 1 << lbaf["ds"]), (1, 16, 512))
        elbaf = json.loads(r.text("pi.nvm-id-ns"))["elbafs"][idns["flbas"] & 0xf]
        self.assertEqual(elbaf["pif"], {64: 2, 16: 0}[self.lab.pi_guard])
        self.assertEqual(json.loads(r.text("512.id-ns"))["dlfeat"] & 7, 1)
        self.assertRegex(r.text("scsi.lbpv"), r"\(LBPRZ\): 1")
        types = re.findall(r"\[type: (\d+)", r.text("nullb.zones"))
        self.assertEqual(types, ["1", "1"] + ["2"] * 14)

    def test_scsi_debug_reloads_zoned_and_comes_back(self):
        r = self.guest_ok("scsi_zoned")
        self.assertEqual(r.text("zoned").strip(), "host-managed")
        sd, sg = r.text("names").split()
        self.assertTrue(sd.startswith("/dev/sd") and sg.startswith("/dev/sg"), (sd, sg))
        self.assertEqual(len(re.findall(r"zcond", r.text("zones"))), 8)
        back = self.guest_ok("scsi_restored")
        self.assertEqual((back.text("zoned").strip(), back.text("model").strip()),
                         ("none", "scsi_debug"))

    def test_a_guest_test_brings_back_its_status_output_and_kernel_messages(self):
        r = self.result("status")
        self.assertEqual((r.rc, r.timed_out, r.stdout, r.stderr), (3, False, "out\n", "err\n"))
        self.assertIn("zub-lab-mark", r.dmesg)

    def test_a_guest_test_past_its_time_limit_is_stopped_with_what_it_started(self):
        r = self.result("time_limit")
        self.assertTrue(r.timed_out)
        self.assertIsNone(r.rc)
        self.assertEqual(r.stdout, "started\n")
        self.assertGreaterEqual(r.seconds, 3)
        self.assertLess(r.seconds, 300)
        ps = self.guest_ok("after_limit").text("ps")
        self.assertNotIn("sleep 600", ps)

    def test_files_and_commands_come_back_whole(self):
        r = self.guest_ok("files")
        self.assertEqual(hashlib.sha256(r.files["blob"]).hexdigest(),
                         r.text("blob.sha256").split()[0])
        self.assertEqual(len(r.files["blob"]), 300000)
        self.assertEqual(r.files["sub/f"], b"x\n")
        self.assertEqual(r.cmd("ok"), devlab.Cmd(0, "", ""))
        self.assertEqual(r.cmd("bad"), devlab.Cmd(4, "o\n", "e\n"))


if __name__ == "__main__":
    unittest.main()
