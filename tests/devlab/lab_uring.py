"""io_uring in the guest: NVMe passthrough (io_uring_cmd) on the generic character devices
of the 512 and 4096-byte namespaces, protection information on the PI namespace (64-bit
guard, separate metadata) and on the extended one (512 + 8 bytes, 16-bit guard), the
messages of formats a job cannot use, and the io_uring engine on an NVMe block device of
this older kernel (no asynchronous discard, no metadata query).

Where zub cannot check its own data yet, the checks come from outside: dd reads the
devices back, and nvme-cli reads blocks with their metadata, whose tuples are checked here
against CRCs computed bit by bit.
"""
import hashlib
import json
import random
import re
import unittest

import devlab

KiB, MiB = 1 << 10, 1 << 20
REGION = 256 * KiB              # written at REGION, between untouched margins
PATTERN = random.Random(17).randbytes(MiB)
WRITTEN = bytes.fromhex("5a5aa5a5") * (REGION // 4)
APPTAG = 0x2345

FILL = "dd if=/lab/data/pattern.bin of=$%s bs=64k oflag=direct conv=fsync status=none\n"
READBACK = "dd if=$%s of=readback bs=64k count=16 iflag=direct status=none\n"


def zub(label, dev, *opts, engine="io_uring_cmd"):
    return ("run %s zub --name=lab --filename=$%s --ioengine=%s --output-format=json %s\n"
            % (label, dev, engine, " ".join(opts)))


# (test, namespace, options): sequential writes of the region through passthrough, in
# each way of addressing buffers and files.
PT_WRITES = [
    ("pt_write_512", "512", "--bs=4k --iodepth=8"),
    ("pt_write_512_vec", "512", "--bs=64k --iodepth=3 --nonvectored=0"),
    ("pt_write_4k_fixed", "4K", "--bs=16k --iodepth=4 --fixedbufs --registerfiles"),
    ("pt_write_4k_sqpoll", "4K", "--bs=8k --iodepth=8 --sqthread_poll"),
]

# (test, target, block device behind it, engine options): a verified write and read-back
# at depth 16, then a block zeroed behind zub's back must be caught at its offset
VERIFIED = [
    ("verify_pt_512", "LAB_NG_512", "LAB_NVME_512", "--ioengine=io_uring_cmd"),
    ("verify_pt_4k", "LAB_NG_4K", "LAB_NVME_4K", "--ioengine=io_uring_cmd --fixedbufs"),
    # the device compares with blocks generated again: a method without headers
    ("verify_pt_compare", "LAB_NG_512", "LAB_NVME_512",
     "--ioengine=io_uring_cmd --verify_mode=compare --verify=pattern "
     "--verify_pattern=0x5aa5f00f"),
    ("verify_blk", "LAB_NVME_512", "LAB_NVME_512", "--ioengine=io_uring --direct=1"),
]
VERIFY_DAMAGED = 40960

PI_OPTS = "--pi_act=0 --pi_chk=GUARD,REFTAG,APPTAG --apptag=0x%x" % APPTAG
EXT_BLOCK = 520

# (label, namespace or block device, options, what the job must say)
REFUSED = [
    ("lba_4k", "LAB_NG_4K", "--rw=read --bs=512 --size=64k",
     "{dev}: block size must be a multiple of LBA data size"),
    ("lba_ext", "LAB_NG_EXT", "--rw=read --bs=4096 --size=64k --pi_act=0",
     "{dev}: block size must be a multiple of 520 (LBA data size + Metadata size)\n"
     "Did you mean to use a block size of 4160?"),
    ("md_small", "LAB_NG_PI", "--rw=read --bs=4k --size=64k --pi_act=0 --md_per_io_size=64",
     "{dev}: md_per_io_size should be at least 128 bytes"),
    ("not_ng", "LAB_NVME_512", "--rw=read --bs=4k --size=64k",
     "ioengine io_uring_cmd only works with nvme ns generic char devices (/dev/ngXnY)"),
    ("mode_no_write", "LAB_NG_512", "--rw=read --bs=4k --size=64k --write_mode=zeroes",
     "{dev}: 'readwrite=|rw=' has no write"),
    ("nowait", "LAB_NG_512", "--rw=read --bs=4k --size=64k --nowait=1",
     "io_uring_cmd: nowait is not supported by passthrough commands"),
    # the kernel refuses a priority in passthrough entries
    ("cmdprio", "LAB_NG_512", "--rw=read --bs=4k --size=64k --cmdprio_percentage=50",
     "zub: lab: io_uring_cmd: passthrough commands take no I/O priority (cmdprio_percentage, "
     "cmdprio_bssplit)"),
    ("compare_headers", "LAB_NG_512", "--rw=write --bs=4k --size=64k --verify=crc32c "
     "--verify_mode=compare",
     "zub: lab: verify_mode=compare needs verify=pattern: the other methods' headers hold the "
     "time of their write"),
    ("ext_verify", "LAB_NG_EXT", "--rw=write --bs=4160 --size=8320 --pi_act=0 --verify=crc32c",
     "{dev}: for extended LBA, verify cannot be used when E2E data protection is enabled"),
]


def guest_tests():
    region = "--offset=%d --size=%d --buffer_pattern=0x5a5aa5a5" % (REGION, REGION)
    tests = []
    for name, ns, opts in PT_WRITES:
        tests.append(devlab.GuestTest(name, FILL % ("LAB_NVME_" + ns) +
            zub("zub", "LAB_NG_" + ns, "--rw=write", region, opts) +
            READBACK % ("LAB_NVME_" + ns)))
    tests.append(devlab.GuestTest("pt_reads",
        zub("r512", "LAB_NG_512", "--rw=randread --bs=4k --size=1m --iodepth=16") +
        zub("r4k", "LAB_NG_4K", "--rw=randread --bs=8k --size=1m --iodepth=5 --fixedbufs")))
    tests.append(devlab.GuestTest("pt_trim", FILL % "LAB_NVME_512" +
        zub("zub", "LAB_NG_512", "--rw=trim --bs=64k --size=512k --iodepth=4") +
        zub("multi", "LAB_NG_512", "--rw=randtrim --bs=64k --offset=512k --size=512k "
            "--num_range=4 --iodepth=2") +
        "dd if=$LAB_NVME_512 bs=64k count=16 iflag=direct status=none | sha256sum > after\n"
        "nvme id-ns $LAB_NVME_512 -o json > claim\n"))
    tests.append(devlab.GuestTest("pt_zeroes", FILL % "LAB_NVME_512" +
        zub("zub", "LAB_NG_512", "--rw=write", region,
            "--bs=16k --write_mode=zeroes --deac=1 --writefua=1") +
        READBACK % "LAB_NVME_512"))
    for name, target, dev, engine in VERIFIED:
        job = ("zub --name=lab --filename=$%s --output-format=json --bs=4k --size=%d "
               "--iodepth=16 --verify=crc32c --verify_state_save=0 %s" % (target, REGION, engine))
        tests.append(devlab.GuestTest(name,
            "run written %s --rw=randwrite\n" % job +
            "dd if=/dev/zero of=$%s bs=4k seek=%d count=1 oflag=direct conv=fsync "
            "status=none\n" % (dev, VERIFY_DAMAGED // 4096) +
            # only verify reads go to the device as compares: the run only verifies
            "run damaged %s %s\n" % (job, "--rw=randwrite --verify_only=1" if "compare" in name
                                      else "--rw=read")))
    tests.append(devlab.GuestTest("refused", "".join(
        zub(label, dev, opts) for label, dev, opts, _ in REFUSED)))
    tests.append(devlab.GuestTest("pi", "".join([
        zub("write", "LAB_NG_PI", "--rw=write --bs=4k --size=64k --iodepth=8 --refill_buffers=1",
            PI_OPTS, "--md_per_io_size=128"),
        "run dump nvme read $LAB_NG_PI -s 0 -c 127 -z 65536 -y 2048 -d data.bin -M md.bin\n",
        zub("read", "LAB_NG_PI", "--rw=randread --bs=8k --size=64k --iodepth=4", PI_OPTS,
            "--md_per_io_size=256"),
        zub("apptag", "LAB_NG_PI", "--rw=read --bs=4k --size=64k --pi_act=0 --pi_chk=APPTAG "
            "--apptag=0x4321 --md_per_io_size=128"),
        # written without a guard, then read with the guard checked
        zub("noguard", "LAB_NG_PI", "--rw=write --bs=4k --offset=64k --size=8k --pi_act=0 "
            "--pi_chk=REFTAG,APPTAG --md_per_io_size=128"),
        zub("guard", "LAB_NG_PI", "--rw=read --bs=4k --offset=64k --size=8k --pi_act=0 "
            "--pi_chk=GUARD --md_per_io_size=128"),
        # the controller makes and strips the tuples; the block layer checks them on read
        zub("act", "LAB_NG_PI", "--rw=write --bs=4k --offset=128k --size=64k --iodepth=4 "
            "--buffer_pattern=0x5a5aa5a5"),
        "run blockread dd if=$LAB_NVME_PI of=actback bs=64k skip=2 count=1 iflag=direct\n",
    ])))
    tests.append(devlab.GuestTest("pi_ext", "".join([
        zub("write", "LAB_NG_EXT", "--rw=write --bs=4160 --size=%d --iodepth=4 "
            "--refill_buffers=1" % (8 * 4160), PI_OPTS),
        "run dump nvme read $LAB_NG_EXT -s 0 -c 63 -z %d -d data.bin\n" % (64 * EXT_BLOCK),
        zub("read", "LAB_NG_EXT", "--rw=randread --bs=4160 --size=%d --iodepth=4" % (8 * 4160),
            PI_OPTS),
        # the last blocks of the namespace: its size counts the metadata of every block
        "n=$(nvme id-ns $LAB_NG_EXT -o json | sed -n 's/.*\"nsze\":\\([0-9]*\\).*/\\1/p')\n"
        "echo $n > nsze\n",
        zub("tail", "LAB_NG_EXT", "--rw=read --bs=4160 --offset=$(((n - 16) * 520)) "
            "--size=8320 --pi_act=0"),
    ])))
    tests.append(devlab.GuestTest("blk", "".join([
        FILL % "LAB_NVME_512",
        "run zub " + devlab.STRACE_PER_TASK + "-e trace=ioctl -o blk.trace "
        "zub --name=lab --filename=$LAB_NVME_512 --ioengine=io_uring --direct=1 --rw=trim "
        "--bs=64k --size=1m --iodepth=4 --output-format=json\n",
        "dd if=$LAB_NVME_512 bs=64k count=16 iflag=direct status=none | sha256sum > after\n",
        FILL % "LAB_NVME_512",
        zub("write", "LAB_NVME_512", "--direct=1 --rw=write --bs=8k --iodepth=6 --fixedbufs",
            region, engine="io_uring"),
        READBACK % "LAB_NVME_512",
        zub("md", "LAB_NVME_PI", "--direct=1 --rw=read --bs=4k --size=64k --md_per_io_size=128",
            engine="io_uring"),
    ])))
    return tests


def crc16_t10dif(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8bb7 if crc & 0x8000 else crc << 1) & 0xffff
    return crc


def crc64_nvme(data):
    crc = (1 << 64) - 1
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x9a6c9329ac4bc9b5 if crc & 1 else crc >> 1
    return crc ^ ((1 << 64) - 1)


class UringLab(devlab.LabTest):
    guest_tests = guest_tests()
    guest_files = {"pattern.bin": PATTERN}

    def job(self, r, label="zub"):
        out = self.cmd_ok(r, label)
        j = json.loads(out[out.find("{"):])["jobs"][0]
        self.assertEqual(j["error"], 0, r.describe())
        return j

    def failed(self, r, label):
        """stderr of a run that must have failed."""
        c = r.cmd(label)
        self.assertNotEqual(c.rc, 0, "%s: %s\n%s" % (label, c.out[-2000:], c.err))
        return c.err

    def region_written(self, r, back, want=WRITTEN):
        self.assertEqual(back[:REGION], PATTERN[:REGION], "first margin")
        self.assertEqual(back[REGION:2 * REGION], want, "the written region")
        self.assertEqual(back[2 * REGION:MiB], PATTERN[2 * REGION:MiB], "last margin")

    def test_passthrough_writes_land_in_their_region(self):
        for name, ns, _ in PT_WRITES:
            with self.subTest(name):
                r = self.guest_ok(name)
                j = self.job(r)
                self.assertEqual((j["write"]["io_bytes"], j["read"]["io_bytes"]), (REGION, 0))
                self.region_written(r, r.files["readback"])

    def test_passthrough_reads(self):
        r = self.guest_ok("pt_reads")
        for label in ("r512", "r4k"):
            j = self.job(r, label)
            self.assertEqual(j["read"]["io_bytes"], MiB, label)

    def test_dataset_management_trims_deallocate(self):
        r = self.guest_ok("pt_trim")
        self.assertEqual(self.job(r)["trim"]["io_bytes"], 512 * KiB)
        self.assertEqual(self.job(r, "multi")["trim"]["io_bytes"], 512 * KiB)
        self.assertEqual(json.loads(r.text("claim"))["dlfeat"] & 7, 1)   # reads as zeros
        self.assertEqual(r.text("after").split()[0], hashlib.sha256(bytes(MiB)).hexdigest())

    def test_write_zeroes(self):
        r = self.guest_ok("pt_zeroes")
        self.assertEqual(self.job(r)["write"]["io_bytes"], REGION)
        self.region_written(r, r.files["readback"], bytes(REGION))

    def test_verified_write_and_read_back(self):
        for name, target, _, engine in VERIFIED:
            with self.subTest(name):
                r = self.guest_ok(name)
                j = self.job(r, "written")
                # every block written is read back and checked
                self.assertEqual((j["write"]["io_bytes"], j["read"]["io_bytes"]),
                                 (REGION, REGION))
                err = self.failed(r, "damaged")
                if "compare" in name:
                    # the device compared, and said where it differed
                    self.assertIn("read offset=%d, buflen=4096" % VERIFY_DAMAGED, err)
                    self.assertIn("io_uring_cmd: %s: cq entry status (sct=0x02; sc=0x85)"
                                  % self.env[target], err)
                elif "pattern" in engine:
                    self.assertIn("verify failed at file %s offset %d, length 4096"
                                  % (self.env[target], VERIFY_DAMAGED), err)
                else:
                    self.assertIn("verify: bad magic header 0, wanted acca at file %s "
                                  "offset %d, length 4096" % (self.env[target],
                                                              VERIFY_DAMAGED), err)

    def test_formats_a_job_cannot_use_are_refused_at_open(self):
        r = self.guest_ok("refused")
        for label, dev, _, message in REFUSED:
            with self.subTest(label):
                self.assertIn(message.format(dev=self.env[dev]), self.failed(r, label))

    def check_tuples(self, blocks, first_lba, tuple_of, covered_of, wide):
        """Each block's tuple: the guard over what it covers, the application tag and
        the reference tag of its block number."""
        for i in range(blocks):
            t = tuple_of(i)
            gb = 8 if wide else 2
            guard = int.from_bytes(t[:gb], "big")
            want = (crc64_nvme if wide else crc16_t10dif)(covered_of(i))
            self.assertEqual(guard, want, "guard of block %d" % i)
            self.assertEqual(int.from_bytes(t[gb:gb + 2], "big"), APPTAG, i)
            self.assertEqual(int.from_bytes(t[gb + 2:], "big"), first_lba + i, i)

    def test_protection_information_separate_metadata(self):
        r = self.guest_ok("pi")
        wide = self.env["LAB_PI_GUARD"] == "64"
        self.assertEqual(self.job(r, "write")["write"]["io_bytes"], 64 * KiB)
        self.cmd_ok(r, "dump")
        data, md = r.files["data.bin"], r.files["md.bin"]
        # 16 bytes of metadata per block, the tuple in its last bytes
        size = 16 if wide else 8
        self.check_tuples(128, 0, lambda i: md[i * 16 + 16 - size:i * 16 + 16],
                          lambda i: data[i * 512:(i + 1) * 512] + md[i * 16:i * 16 + 16 - size],
                          wide)
        self.assertEqual(self.job(r, "read")["read"]["io_bytes"], 64 * KiB)
        # a wrong application tag and a missing guard are the device's errors, and said
        for label, status in (("apptag", "sc=0x83"), ("guard", "sc=0x82")):
            with self.subTest(label):
                err = self.failed(r, label)
                self.assertIn("io_uring_cmd: %s: cq entry status (sct=0x02; %s)"
                              % (self.env["LAB_NG_PI"], status), err)
        self.assertEqual(self.job(r, "noguard")["write"]["io_bytes"], 8 * KiB)
        self.assertEqual(self.job(r, "act")["write"]["io_bytes"], 64 * KiB)
        self.cmd_ok(r, "blockread")
        self.assertEqual(r.files["actback"], bytes.fromhex("5a5aa5a5") * (16 * KiB))

    def test_protection_information_extended_blocks(self):
        r = self.guest_ok("pi_ext")
        self.assertEqual(self.job(r, "write")["write"]["io_bytes"], 8 * 4160)
        self.cmd_ok(r, "dump")
        data = r.files["data.bin"]
        # the tuple closes each 520-byte block, the guard over the 512 data bytes
        self.check_tuples(64, 0, lambda i: data[i * EXT_BLOCK + 512:(i + 1) * EXT_BLOCK],
                          lambda i: data[i * EXT_BLOCK:i * EXT_BLOCK + 512], False)
        self.assertEqual(self.job(r, "read")["read"]["io_bytes"], 8 * 4160)
        self.assertGreater(int(r.text("nsze")), 16)
        self.assertEqual(self.job(r, "tail")["read"]["io_bytes"], 8320)

    def test_io_uring_on_a_block_device_of_an_older_kernel(self):
        r = self.guest_ok("blk")
        # this kernel has no asynchronous discard: every trim is done synchronously
        self.assertEqual(self.job(r)["trim"]["io_bytes"], MiB)
        discards = sorted(int(m.group(1)) for m in re.finditer(
            r"ioctl\(\d+<[^>]*>, BLKDISCARD, \[(\d+), 65536\]\) = 0", r.trace("blk")))
        self.assertEqual(discards, list(range(0, MiB, 64 * KiB)))
        self.assertEqual(r.text("after").split()[0], hashlib.sha256(bytes(MiB)).hexdigest())
        self.assertEqual(self.job(r, "write")["write"]["io_bytes"], REGION)
        self.region_written(r, r.files["readback"])
        # nor the block layer's metadata query
        self.assertIn("%s: failed to query protection information capabilities; error 25"
                      % self.env["LAB_NVME_PI"], self.failed(r, "md"))


if __name__ == "__main__":
    unittest.main()
