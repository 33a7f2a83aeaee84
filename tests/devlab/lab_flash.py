"""The flash engine on the guest's nandsim chip (/dev/mtdN: 128 MiB, 128 KiB erase
blocks, 2 KiB pages, blocks 3 and 7 bad from the start, block 10 failing its second
erase): where units land as erase-block pieces, erases, bad blocks skipped and a
failing block marked bad, verified pages, and the device described from sysfs and,
with the MTD sysfs directory hidden, from /proc/mtd.

strace shows each call the engine made; dd reads the chip back.
"""
import json
import re
import unittest

import devlab

KiB, MiB = 1 << 10, 1 << 20
EB = 128 * KiB
PATTERN = bytes.fromhex("deadbeef")
FAILING_EB = 10
# nandsim's own failure: the block's erases fail after the first.
NANDSIM = devlab.MODULE_PARAMS["nandsim"] + " weakblocks=%d:1" % FAILING_EB

TRACE = (devlab.STRACE_PER_TASK + "-e trace=pread64,pwrite64,ioctl,openat -o %s.trace ")


def zub(label, *opts, trace=True):
    return ("run %s %szub --name=flash --ioengine=mtd --filename=$LAB_MTD --output-format=json %s\n"
            % (label, TRACE % label if trace else "", " ".join(opts)))


def readback(name, offset, size):
    return ("dd if=$LAB_MTD of=%s bs=%d skip=%d count=%d status=none\n"
            % (name, EB, offset // EB, size // EB))


BAD_BLOCKS = "cat /sys/class/mtd/${LAB_MTD#/dev/}/bad_blocks > %s\n"

GUEST_TESTS = [
    # With no size the job covers the device to its end, as the library sizes it.
    devlab.GuestTest("size", zub("zub", "--rw=read --bs=128k --offset=127m", trace=False)),
    # Erase blocks 0-2, then a 256 KiB write at 64 KiB: three pieces in blocks 0, 1, 2.
    devlab.GuestTest("pieces",
                     zub("erase", "--rw=trim --bs=128k --size=384k") +
                     zub("zub", "--rw=write --bs=256k --offset=64k --size=256k "
                                "--buffer_pattern=0xdeadbeef") +
                     readback("back", 0, 384 * KiB)),
    # Block 20 and 21 written, then a trim of all of block 20 and of half of block 21.
    devlab.GuestTest("erase",
                     zub("prep", "--rw=trim --bs=128k --offset=2560k --size=256k", trace=False) +
                     zub("fill", "--rw=write --bs=128k --offset=2560k --size=256k "
                                 "--buffer_pattern=0xdeadbeef", trace=False) +
                     zub("whole", "--rw=trim --bs=128k --offset=2560k --size=128k") +
                     zub("half", "--rw=trim --bs=64k --offset=2688k --size=64k") +
                     readback("back", 2560 * KiB, 256 * KiB)),
    # Blocks 0-7 read with and without skipping the known bad blocks 3 and 7.
    devlab.GuestTest("skip_bad",
                     zub("skip", "--rw=read --bs=128k --size=1m --skip_bad=1 "
                                 "--continue_on_error=all") +
                     zub("noskip", "--rw=read --bs=128k --size=1m")),
    # Blocks 10 and 11 erased twice: the second erase of 10 fails, 10 becomes bad,
    # 11 is erased still; afterwards a skipping read leaves block 10 alone.
    devlab.GuestTest("failing_block",
                     BAD_BLOCKS % "bad_before" +
                     zub("first", "--rw=trim --bs=256k --offset=1280k --size=256k") +
                     zub("second", "--rw=trim --bs=256k --offset=1280k --size=256k") +
                     BAD_BLOCKS % "bad_after" +
                     zub("skip", "--rw=read --bs=128k --offset=1280k --size=256k --skip_bad=1 "
                                 "--continue_on_error=all")),
    # Erased blocks written page by page with verification, and read back checked.
    devlab.GuestTest("verify",
                     zub("erase", "--rw=trim --bs=128k --offset=4m --size=1m", trace=False) +
                     zub("zub", "--rw=write --bs=2k --offset=4m --size=1m --verify=crc32c "
                                "--verify_state_save=0", trace=False)),
    # The MTD sysfs directory hidden: the device is described from /proc/mtd and
    # MEMGETINFO on its node.
    devlab.GuestTest("legacy", """
        mkdir -p /tmp/no-mtd-sysfs
        mount --bind /tmp/no-mtd-sysfs /sys/class/mtd || exit 1
        ls /sys/class/mtd > hidden
        """ + zub("zub", "--rw=read --bs=128k --size=256k") + """
        umount /sys/class/mtd
        """),
]

CALL_RE = re.compile(r"^(pread64|pwrite64)\(\d+<([^>]*)>, .*, (\d+), (\d+)\) = (-?\d+)")
IOCTL_RE = re.compile(r"^ioctl\(\d+<([^>]*)>, .*?(MEM\w+), (?:\[(\d+)\]|\{start=(\w+), "
                      r"length=(\w+)\})\) = (-?\d+)")


def calls(trace, dev):
    """(call, offset, length, result) of each transfer and MTD control call on dev, in
    order; a control call's length is that of its erase range, 0 for a block query."""
    out = []
    for line in trace.splitlines():
        m = CALL_RE.match(line)
        if m and m.group(2) == dev:
            out.append((m.group(1), int(m.group(4)), int(m.group(3)), int(m.group(5))))
            continue
        m = IOCTL_RE.match(line)
        if m and m.group(1) == dev:
            if m.group(3) is not None:
                out.append((m.group(2), int(m.group(3)), 0, int(m.group(6))))
            else:
                out.append((m.group(2), int(m.group(4), 0), int(m.group(5), 0), int(m.group(6))))
    return out


class FlashLab(devlab.LabTest):
    guest_tests = GUEST_TESTS
    module_params = {"nandsim": NANDSIM}

    def job(self, r, label="zub", error=0):
        j = json.loads(r.cmd(label).out)["jobs"][0]
        self.assertEqual(j["error"], error, r.describe())
        return j

    def test_size_is_the_device_size(self):
        r = self.guest_ok("size")
        self.assertEqual(self.job(r)["read"]["io_bytes"], MiB)

    def test_units_are_cut_at_erase_blocks(self):
        r = self.guest_ok("pieces")
        dev = self.env["LAB_MTD"]
        self.assertEqual(self.job(r, "erase")["trim"]["io_bytes"], 3 * EB)
        self.assertEqual([c for c in calls(r.trace("erase"), dev)],
                         [("MEMERASE64", eb * EB, EB, 0) for eb in range(3)])
        self.assertEqual(self.job(r)["write"]["io_bytes"], 256 * KiB)
        self.assertEqual(calls(r.trace("zub"), dev),
                         [("pwrite64", 64 * KiB, 64 * KiB, 64 * KiB),
                          ("pwrite64", EB, EB, EB),
                          ("pwrite64", 2 * EB, 64 * KiB, 64 * KiB)])
        back = r.files["back"]
        self.assertEqual(back[:64 * KiB], b"\xff" * (64 * KiB))
        self.assertEqual(back[64 * KiB:320 * KiB], PATTERN * (64 * KiB))
        self.assertEqual(back[320 * KiB:], b"\xff" * (64 * KiB))

    def test_trims_erase_whole_blocks_only(self):
        r = self.guest_ok("erase")
        dev = self.env["LAB_MTD"]
        self.assertEqual(self.job(r, "whole")["trim"]["io_bytes"], EB)
        self.assertEqual(calls(r.trace("whole"), dev), [("MEMERASE64", 20 * EB, EB, 0)])
        half = r.cmd("half")
        self.assertNotEqual(half.rc, 0)
        self.assertIn("func=mtd_erase, error=trim on MTD must be erase block-aligned", half.err)
        self.assertEqual(json.loads(half.out)["jobs"][0]["error"], 22)
        self.assertEqual(calls(r.trace("half"), dev), [])
        back = r.files["back"]
        self.assertEqual(back[:EB], b"\xff" * EB)
        self.assertEqual(back[EB:], PATTERN * (EB // 4))

    def test_known_bad_blocks_are_skipped_when_asked(self):
        r = self.guest_ok("skip_bad")
        dev = self.env["LAB_MTD"]
        bad = {3, 7}
        skip = self.job(r, "skip", error=5)     # EIO for the skipped pieces, let pass
        self.assertEqual(r.cmd("skip").rc, 0)
        self.assertEqual(skip["read"]["io_bytes"], 6 * EB)
        want = []
        for eb in range(8):
            want.append(("MEMGETBADBLOCK", eb * EB, 0, 1 if eb in bad else 0))
            if eb not in bad:
                want.append(("pread64", eb * EB, EB, EB))
        self.assertEqual(calls(r.trace("skip"), dev), want)
        # Without skip_bad every block is read, and nothing asks which are bad.
        self.assertEqual(self.job(r, "noskip")["read"]["io_bytes"], 8 * EB)
        self.assertEqual(calls(r.trace("noskip"), dev),
                         [("pread64", eb * EB, EB, EB) for eb in range(8)])

    def test_a_block_that_fails_becomes_bad(self):
        r = self.guest_ok("failing_block")
        dev = self.env["LAB_MTD"]
        ten, eleven = FAILING_EB * EB, (FAILING_EB + 1) * EB
        self.assertEqual(calls(r.trace("first"), dev),
                         [("MEMERASE64", ten, EB, 0), ("MEMERASE64", eleven, EB, 0)])
        second = r.cmd("second")
        self.assertNotEqual(second.rc, 0)
        self.assertIn("libmtd: error!: MEMERASE64 ioctl failed for eraseblock 10 (mtd", second.err)
        self.job(r, "second", error=5)
        # Marked bad, and the next block of the unit is still erased.
        self.assertEqual(calls(r.trace("second"), dev),
                         [("MEMERASE64", ten, EB, -1), ("MEMSETBADBLOCK", ten, 0, 0),
                          ("MEMERASE64", eleven, EB, 0)])
        self.assertEqual(int(r.text("bad_after")), int(r.text("bad_before")) + 1)
        self.assertEqual(calls(r.trace("skip"), dev),
                         [("MEMGETBADBLOCK", ten, 0, 1), ("MEMGETBADBLOCK", eleven, 0, 0),
                          ("pread64", eleven, EB, EB)])

    def test_verified_pages(self):
        r = self.guest_ok("verify")
        j = self.job(r)
        self.assertEqual((j["write"]["io_bytes"], j["read"]["io_bytes"]), (MiB, MiB))

    def test_legacy_description_from_proc_mtd(self):
        r = self.guest_ok("legacy")
        self.assertEqual(r.text("hidden"), "")
        self.assertEqual(self.job(r)["read"]["io_bytes"], 256 * KiB)
        trace = r.trace("zub")
        self.assertIn('"/proc/mtd"', trace)
        self.assertRegex(trace, r"ioctl\(\d+</dev/mtd\d+>, .*MEMGETINFO")
        self.assertNotIn("/sys/class/mtd/mtd", trace)
        self.assertEqual(calls(trace, self.env["LAB_MTD"])[-2:],
                         [("pread64", 0, EB, EB), ("pread64", EB, EB, EB)])


if __name__ == "__main__":
    unittest.main()
