"""The SCSI generic engine on the guest's scsi_debug disk, through its sg character
device and through its block device: the commands and the data they carry (strace
decodes each SG_IO request with its data), every write mode with what the medium
holds afterwards or what the device refused, trims gathered into UNMAP (read back
as zeros where the device says so), queued requests at depth with syncs among them,
the driver's queue limit, verification at depth, the mounted-disk guard, and a disk
past 2 TiB.

dd lays down and reads back the data; the expected bytes are computed here.
"""
import json
import random
import re
import unittest

import devlab

KiB, MiB = 1 << 10, 1 << 20
BS = 512                            # scsi_debug's logical block size here
PATTERN = random.Random(22).randbytes(4 * MiB)
P = bytes.fromhex("11223344")
Q = bytes.fromhex("55667788")
REGION, REGION_LEN = 1 * MiB, 256 * KiB
VERIFY_DAMAGED = 40960              # the block zeroed before a verify read

FILL = "dd if=/lab/data/pattern.bin of=$LAB_SD bs=64k oflag=direct conv=fsync status=none\n"
BACK = "dd if=$LAB_SD of=%s bs=64k count=64 iflag=direct status=none\n"
DECODE = devlab.STRACE_PER_TASK + "-e trace=ioctl -e verbose=ioctl -s 65536 -xx -o %s.trace "
# The disk is written in these tests; everything is in guest memory.
SG_ZUB = "zub --name=sg --ioengine=sg --output-format=json "


def zub(label, dev, *opts, decode=False):
    return "run %s %s%s--filename=$%s %s\n" % (label, DECODE % label if decode else "",
                                              SG_ZUB, dev, " ".join(opts))


def region(*opts):
    return "--offset=%d --size=%d %s" % (REGION, REGION_LEN, " ".join(opts))


def pattern_opt(p):
    return "--buffer_pattern=0x" + p.hex()


def guest_tests():
    t = []
    for key, dev in (("sg", "LAB_SG"), ("sd", "LAB_SD")):
        # Synchronous reads: every block once, the device's bytes in each.
        t.append(devlab.GuestTest("read_" + key, FILL + zub(
            "zub", dev, "--rw=randread --bs=4k --size=128k --sync=1", decode=True)))
        # Synchronous trims: each one UNMAP with its own parameter list.
        t.append(devlab.GuestTest("trim_sync_" + key, FILL + zub(
            "zub", dev, "--rw=trim --bs=64k --size=192k --sync=1", decode=True)))
    # Queued writes, then every other write mode over the same region.
    modes = FILL + zub("write", "LAB_SG", region("--rw=write --bs=64k --iodepth=4",
                                                 pattern_opt(P)))
    modes += BACK % "after_write"
    for mode, pat in (("verify_bytchk_01", P), ("verify_bytchk_11", P),
                      ("verify_bytchk_00", Q)):
        modes += zub(mode + "_same", "LAB_SG", region("--rw=write --bs=64k --sg_write_mode=" + mode,
                                                      pattern_opt(pat)))
    for mode in ("verify_bytchk_01", "verify_bytchk_11"):
        modes += zub(mode + "_differs", "LAB_SG", region("--rw=write --bs=64k --sg_write_mode=" +
                                                         mode, pattern_opt(Q)))
    modes += BACK % "after_verify"
    modes += zub("write_same", "LAB_SG", region("--rw=write --bs=64k --refill_buffers=1 "
                                                "--sg_write_mode=write_same --iodepth=4"))
    modes += BACK % "after_write_same"
    modes += zub("write_same_ndob", "LAB_SG", region("--rw=write --bs=64k "
                                                     "--sg_write_mode=write_same_ndob"))
    modes += BACK % "after_ndob"
    modes += FILL + zub("write_and_verify", "LAB_SG", region("--rw=write --bs=64k "
                                                           "--sg_write_mode=write_and_verify",
                                                           pattern_opt(Q)))
    modes += BACK % "after_write_and_verify"
    modes += zub("stream_open", "LAB_SG", region("--rw=write --bs=64k "
                                                 "--sg_write_mode=write_stream"))
    modes += zub("stream_given", "LAB_SG", region("--rw=write --bs=64k "
                                                  "--sg_write_mode=write_stream --stream_id=1"))
    modes += zub("stream_too_long", "LAB_SG", "--rw=write --bs=32m --size=32m "
                 "--sg_write_mode=write_stream --stream_id=1")
    t.append(devlab.GuestTest("write_modes", modes, timeout=300))
    # Queued trims, three to an UNMAP, then read back.
    t.append(devlab.GuestTest("trim_queued", FILL + zub(
        "zub", "LAB_SG", "--rw=randtrim --bs=64k --size=1m --iodepth=8 --iodepth_batch=3") +
        BACK % "back" + "sg_vpd -p lbpv $LAB_SG > claim\n"))
    # Depth: reads and writes queued, syncs among them, batches of submission and
    # reaping; a depth past the driver's; offloaded submission, which the engine refuses.
    t.append(devlab.GuestTest("depth",
        zub("mixed", "LAB_SG", "--rw=randrw --bs=4k --size=4m --iodepth=16 --iodepth_batch=4 "
            "--iodepth_batch_complete_min=2 --fsync=8") +
        zub("offload", "LAB_SG", "--rw=randread --bs=4k --size=1m --iodepth=4 "
            "--io_submit_mode=offload") +
        zub("too_deep", "LAB_SG", "--rw=randread --bs=4k --size=1m --iodepth=17") +
        zub("too_deep_sync", "LAB_SG", "--rw=randread --bs=4k --size=64k --iodepth=17 --sync=1")))
    # One job on both the sg device (queued) and the block device (SG_IO), each
    # with its own state; and polled completions asked for.
    t.append(devlab.GuestTest("two_files", FILL +
        zub("write", "LAB_SG:$LAB_SD", "--rw=randwrite --bs=4k --size=512k --iodepth=4",
            pattern_opt(P)) + BACK % "after_write" +
        zub("trim", "LAB_SG:$LAB_SD", "--rw=randtrim --bs=4k --size=512k --iodepth=4 "
            "--iodepth_batch=2") + BACK % "after_trim" +
        zub("hipri", "LAB_SG", "--rw=randread --bs=4k --size=64k --iodepth=4 --hipri") +
        zub("hipri_sync", "LAB_SD", "--rw=randread --bs=4k --size=64k --hipri")))
    # Verification at depth on the sg device: a queued verified write and its
    # read-back, writes and verify reads in flight together (backlog), and a block
    # damaged behind zub's back caught by a queued verify read; the block device too.
    verified = "--bs=4k --size=1m --iodepth=8 --verify=crc32c --verify_state_save=0"
    t.append(devlab.GuestTest("verify",
        zub("written", "LAB_SG", "--rw=randwrite", verified) +
        zub("backlog", "LAB_SG", "--rw=randwrite --verify_backlog=16", verified) +
        "dd if=/dev/zero of=$LAB_SD bs=4k seek=%d count=1 oflag=direct conv=fsync "
        "status=none\n" % (VERIFY_DAMAGED // 4096) +
        zub("damaged", "LAB_SG", "--rw=read", verified) +
        zub("block", "LAB_SD", "--rw=randwrite --bs=4k --size=1m --verify=md5 "
            "--verify_state_save=0")))
    # The disk mounted (as the mount table says): writes through its sg device are
    # refused, reads are not.
    t.append(devlab.GuestTest("mounted", """
        rm /etc/mtab
        echo "$LAB_SD /mnt ext2 rw 0 0" > /etc/mtab
        """ + zub("write", "LAB_SG", "--rw=write --bs=4k --size=8k") +
        zub("read", "LAB_SG", "--rw=read --bs=4k --size=8k") +
        zub("allowed", "LAB_SG", "--rw=write --bs=4k --size=8k --allow_mounted_write=1") + """
        ln -sf /proc/self/mounts /etc/mtab
        """))
    # A disk of 2100 GiB (64 MiB of storage behind it): READ CAPACITY(16), and
    # 16-byte reads past block 0xffffffff.
    t.append(devlab.GuestTest("past_2tib", """
        lab_scsi_debug dev_size_mb=64 sector_size=512 virtual_gb=2100 delay=0 || exit 1
        sg_readcap -l $LAB_SG > readcap
        echo $LAB_SG > sg
        """ + zub("zub", "LAB_SG", "--rw=read --bs=1m --offset=%d --sync=1" % (2100 * (1 << 30) - MiB),
                  decode=True)))
    return t


SGIO_RE = re.compile(r"^ioctl\(\d+<([^>]*)>, SG_IO, \{(.*)\}\) = (-?\d+)$")


def hexbytes(s):
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", s))


def sg_requests(trace, dev):
    """Each SG_IO request on dev: {field: value}, cmdp and dxferp as bytes (None when
    strace cut them short)."""
    out = []
    for line in trace.splitlines():
        m = SGIO_RE.match(line)
        # -xx writes the descriptor's path in hexadecimal too
        if not m or hexbytes(m.group(1)).decode() != dev:
            continue
        fields = {}
        for key, value in re.findall(r'(\w+)=("(?:\\x[0-9a-f]{2})*"(?:\.\.\.)?|[^,]+)',
                                     m.group(2)):
            if value.startswith('"'):
                # None where strace cut the bytes short
                fields[key] = None if value.endswith("...") else hexbytes(value)
            else:
                fields[key] = value
        out.append(fields)
    return out


def cdb_lba(cdb):
    """(lba, blocks) of a READ/WRITE/VERIFY-class CDB of either form."""
    if len(cdb) == 10:
        return int.from_bytes(cdb[2:6], "big"), int.from_bytes(cdb[7:9], "big")
    return int.from_bytes(cdb[2:10], "big"), int.from_bytes(cdb[10:14], "big")


class SgLab(devlab.LabTest):
    guest_tests = guest_tests()
    guest_files = {"pattern.bin": PATTERN}

    def job(self, r, label="zub", error=0):
        c = r.cmd(label)
        j = json.loads(c.out)["jobs"][0]
        self.assertEqual(j["error"], error, "%s\n%s" % (label, c.err))
        return j

    def device_error(self, r, label, cdb_start, sense_key):
        """A command the device failed: EIO, and the report names its CDB and sense key."""
        c = r.cmd(label)
        self.assertNotEqual(c.rc, 0, label)
        self.assertEqual(json.loads(c.out)["jobs"][0]["error"], 5, c.err)
        self.assertIn("SG SCSI Status: 0x02; CHECK_CONDITION. Sense Data (18 bytes): 70 00 %02x"
                      % sense_key, c.err)
        self.assertIn("cdb: " + cdb_start, c.err)

    def test_reads_carry_the_device_data(self):
        for key, dev in (("sg", "LAB_SG"), ("sd", "LAB_SD")):
            with self.subTest(device=key):
                r = self.guest_ok("read_" + key)
                self.assertEqual(self.job(r)["read"]["io_bytes"], 128 * KiB)
                reqs = [q for q in sg_requests(r.trace("zub"), self.env[dev])
                        if q["cmdp"][:1] == b"\x28"]
                seen = []
                for q in reqs:
                    lba, blocks = cdb_lba(q["cmdp"])
                    self.assertEqual((len(q["cmdp"]), q["cmd_len"], blocks, q["dxfer_len"]),
                                     (10, "10", 8, "4096"))
                    self.assertEqual(q["dxferp"], PATTERN[lba * BS:lba * BS + 4096], lba)
                    seen.append(lba * BS)
                self.assertEqual(sorted(seen), list(range(0, 128 * KiB, 4096)))

    def test_synchronous_trims_are_unmap_lists(self):
        for key, dev in (("sg", "LAB_SG"), ("sd", "LAB_SD")):
            with self.subTest(device=key):
                r = self.guest_ok("trim_sync_" + key)
                self.assertEqual(self.job(r)["trim"]["io_bytes"], 192 * KiB)
                lists = sorted(q["dxferp"] for q in sg_requests(r.trace("zub"), self.env[dev])
                               if q["cmdp"][:1] == b"\x42")
                want = sorted(bytes.fromhex("0016 0010 00000000") +
                              (off // BS).to_bytes(8, "big") + (128).to_bytes(4, "big") + bytes(4)
                              for off in range(0, 192 * KiB, 64 * KiB))
                self.assertEqual(lists, want)

    def test_write_modes(self):
        r = self.guest_ok("write_modes")
        lo, hi = REGION, REGION + REGION_LEN
        before = PATTERN[:4 * MiB]

        def check_region(name, inside):
            back = r.files[name]
            self.assertEqual(back[:lo], before[:lo], name)
            self.assertEqual(back[hi:], before[hi:], name)
            inside(back[lo:hi])

        self.assertEqual(self.job(r, "write")["write"]["io_bytes"], REGION_LEN)
        check_region("after_write", lambda b: self.assertEqual(b, P * (REGION_LEN // 4)))

        # VERIFY: the device compares the medium with what was sent, or checks it alone.
        for label in ("verify_bytchk_01_same", "verify_bytchk_11_same", "verify_bytchk_00_same"):
            self.assertEqual(self.job(r, label)["write"]["total_ios"], 4, label)
        self.device_error(r, "verify_bytchk_01_differs", "2f 02", 0x0e)     # MISCOMPARE
        self.device_error(r, "verify_bytchk_11_differs", "2f 06", 0x0e)
        check_region("after_verify", lambda b: self.assertEqual(b, P * (REGION_LEN // 4)))

        # WRITE SAME: each unit is its first block, again and again.
        self.assertEqual(self.job(r, "write_same")["write"]["io_bytes"], REGION_LEN)

        def same_blocks(b):
            firsts = set()
            for at in range(0, REGION_LEN, 64 * KiB):
                unit = b[at:at + 64 * KiB]
                self.assertEqual(unit, unit[:BS] * 128, at)
                firsts.add(unit[:BS])
            self.assertEqual(len(firsts), REGION_LEN // (64 * KiB))
        check_region("after_write_same", same_blocks)
        self.job(r, "write_same_ndob")
        check_region("after_ndob", lambda b: self.assertEqual(b, bytes(REGION_LEN)))

        # This scsi_debug may lack WRITE AND VERIFY and the stream commands; then the
        # device's refusal is what zub reports, and nothing is written.
        c = r.cmd("write_and_verify")
        if c.rc == 0:
            check_region("after_write_and_verify",
                         lambda b: self.assertEqual(b, Q * (REGION_LEN // 4)))
        else:
            self.device_error(r, "write_and_verify", "2e 00", 0x05)
            check_region("after_write_and_verify",
                         lambda b: self.assertEqual(b, before[lo:hi]))
        c = r.cmd("stream_open")
        if c.rc:
            self.assertIn("the device refused to open a stream", c.err)
        c = r.cmd("stream_given")
        if c.rc:
            self.device_error(r, "stream_given", "9a 00", 0x05)
        # More blocks than the stream command's 16-bit count: refused, not cut.
        c = r.cmd("stream_too_long")
        self.assertNotEqual(c.rc, 0)
        self.assertIn("a WRITE STREAM carries at most 65535 blocks of 512 bytes, bs asks for 65536",
                      c.err)

    def test_queued_trims_read_back_as_zeros(self):
        r = self.guest_ok("trim_queued")
        j = self.job(r)
        self.assertEqual((j["trim"]["io_bytes"], j["trim"]["total_ios"]), (MiB, 16))
        self.assertIn("(LBPRZ): 1", r.text("claim"))
        back = r.files["back"]
        self.assertEqual(back[:MiB], bytes(MiB))
        self.assertEqual(back[MiB:], PATTERN[MiB:4 * MiB])

    def test_queued_requests_at_depth(self):
        r = self.guest_ok("depth")
        j = self.job(r, "mixed")
        self.assertEqual(j["read"]["io_bytes"] + j["write"]["io_bytes"], 4 * MiB)
        # a sync after each 8 writes (the last one may end the job first)
        self.assertIn(j["sync"]["total_ios"], (j["write"]["total_ios"] // 8,
                                               j["write"]["total_ios"] // 8 - 1))
        c = r.cmd("offload")
        self.assertNotEqual(c.rc, 0)
        self.assertIn("sg: can't be used with offloaded submit. Use a sync engine", c.err)
        c = r.cmd("too_deep")
        self.assertNotEqual(c.rc, 0)
        self.assertIn("the sg driver queues at most 16 commands per open device, not iodepth=17",
                      c.err)
        self.assertEqual(self.job(r, "too_deep_sync")["read"]["io_bytes"], 64 * KiB)

    def test_one_job_on_two_kinds_of_device(self):
        r = self.guest_ok("two_files")
        self.assertEqual(self.job(r, "write")["write"]["io_bytes"], 512 * KiB)
        back = r.files["after_write"]
        self.assertEqual(back[:256 * KiB], P * (64 * KiB))
        self.assertEqual(back[256 * KiB:], PATTERN[256 * KiB:4 * MiB])
        j = self.job(r, "trim")
        self.assertEqual((j["trim"]["io_bytes"], j["trim"]["total_ios"]), (512 * KiB, 128))
        self.assertEqual(r.files["after_trim"][:256 * KiB], bytes(256 * KiB))
        for label in ("hipri", "hipri_sync"):
            self.assertEqual(self.job(r, label)["read"]["io_bytes"], 64 * KiB, label)

    def test_verification_at_depth(self):
        r = self.guest_ok("verify")
        for label in ("written", "backlog", "block"):
            j = self.job(r, label)
            # every block written is read back and checked
            self.assertEqual((j["write"]["io_bytes"], j["read"]["io_bytes"]), (MiB, MiB), label)
        self.assertGreater(self.job(r, "written")["iodepth_level"]["8"], 50)
        damaged = r.cmd("damaged")
        self.assertEqual(damaged.rc, 1, damaged.err)
        self.assertIn("verify: bad magic header 0, wanted acca at file %s offset %d, length 4096"
                      % (self.env["LAB_SG"], VERIFY_DAMAGED), damaged.err)

    def test_writes_to_a_mounted_disk_are_refused(self):
        r = self.guest_ok("mounted")
        c = r.cmd("write")
        self.assertNotEqual(c.rc, 0)
        self.assertIn("zub: %s appears mounted, and 'allow_mounted_write' isn't set. Aborting."
                      % self.env["LAB_SG"], c.err)
        self.assertEqual(self.job(r, "read")["read"]["io_bytes"], 8 * KiB)
        self.assertEqual(self.job(r, "allowed")["write"]["io_bytes"], 8 * KiB)

    def test_disk_past_2tib(self):
        r = self.guest_ok("past_2tib")
        self.assertIn("Device size: %d bytes" % (2100 << 30), r.text("readcap"))
        # The size is the device's: from the last MiB to the end is 1 MiB.
        self.assertEqual(self.job(r)["read"]["io_bytes"], MiB)
        reqs = sg_requests(r.trace("zub"), r.text("sg").strip())
        ops = [q["cmdp"][:2] for q in reqs]
        self.assertIn(b"\x25\x00", ops)                 # READ CAPACITY(10) said: ask (16)
        self.assertIn(b"\x9e\x10", ops)
        reads = [q for q in reqs if q["cmdp"][:1] == b"\x88"]
        self.assertEqual(len(reads), 1)
        self.assertEqual(cdb_lba(reads[0]["cmdp"]), ((2100 << 30) // BS - 2048, 2048))


if __name__ == "__main__":
    unittest.main()
