"""The io_uring engine end to end: where its writes land on files and loop devices under
each way of addressing buffers and files, at several depths and batch sizes; the ring it
sets up as the kernel sees it (strace); per-unit priorities in the report and in the
block layer's own trace; trims; and what it refuses, with the reason.

Loop devices are attached by the tests over files in their own temporary directories.
"""
import collections
import fcntl
import json
import mmap
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

import verify_table
from test_blockdev import LoopTest
from zubtest import ZUB, TempDirTest, run

KiB, MiB = 1 << 10, 1 << 20
PATTERN = bytes.fromhex("5a5aa5a5")
MARGINS = random.Random(17).randbytes(4 * MiB)

# io_uring's setup flags as the kernel's header numbers them
SETUP = {"IOPOLL": 1 << 0, "SQPOLL": 1 << 1, "SQ_AFF": 1 << 2, "CQSIZE": 1 << 3,
         "COOP_TASKRUN": 1 << 8, "SQE128": 1 << 10, "CQE32": 1 << 11,
         "SINGLE_ISSUER": 1 << 12, "DEFER_TASKRUN": 1 << 13}
DEFAULT_SETUP = SETUP["CQSIZE"] | SETUP["COOP_TASKRUN"] | SETUP["SINGLE_ISSUER"] | \
    SETUP["DEFER_TASKRUN"]


def job_json(out):
    return json.loads(out[out.find("{"):])["jobs"][0]


def untraced():
    """The environment of a traced run: the leak checker cannot run under a tracer."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def setup_flags(text):
    """The flags word of an io_uring_setup call as strace shows it: names and hex."""
    value = 0
    for token in text.split("|"):
        token = token.strip()
        value |= int(token, 16) if token.startswith("0x") else SETUP[token[len("IORING_SETUP_"):]]
    return value


def kernel_answer(path, flags, direct=False):
    """What this kernel says to one 4 KiB pwritev2 with these flags on path: 0 or errno."""
    fd = os.open(path, os.O_RDWR | (os.O_DIRECT if direct else 0))
    buf = mmap.mmap(-1, 4096)   # page aligned, as direct I/O needs
    try:
        os.pwritev(fd, [buf], 0, flags)
        return 0
    except OSError as e:
        return e.errno
    finally:
        buf.close()
        os.close(fd)


def metadata_answer(dev):
    """What zub must say of a block device without integrity metadata, as this kernel
    answers the metadata query (kernels built without integrity support refuse it)."""
    fd = os.open(dev, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, 0xc0101502, bytearray(16))    # FS_IOC_GETLBMD_CAP
        return "%s: Protection information not supported" % dev
    except OSError as e:
        return "%s: failed to query protection information capabilities; error %d" % (
            dev, e.errno)
    finally:
        os.close(fd)


class RingWrites(LoopTest):
    """Random writes of a region between margins that must stay as they were."""

    def prepared(self, name="data"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(MARGINS)
        return path

    def check_region(self, path, start, size):
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[:start], MARGINS[:start], "before the region")
        self.assertEqual(data[start:start + size], PATTERN * (size // 4), "the region")
        self.assertEqual(data[start + size:], MARGINS[start + size:], "after the region")

    def write_region(self, target, *opts, start=MiB, size=MiB, bs="4k"):
        rc, out, err = run("--name=j", "--ioengine=io_uring", "--filename=" + target,
                           "--rw=randwrite", "--bs=" + bs, "--offset=%d" % start,
                           "--size=%d" % size, "--buffer_pattern=0x5a5aa5a5",
                           "--output-format=json", *opts)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        j = job_json(out)
        self.assertEqual((j["error"], j["write"]["io_bytes"]), (0, size), err)
        return j

    def test_files_buffered_and_direct(self):
        option_sets = [[], ["--nonvectored=0"], ["--nonvectored=1"], ["--fixedbufs"],
                       ["--registerfiles"], ["--fixedbufs", "--registerfiles"],
                       ["--sqthread_poll"], ["--force_async=3"]]
        depths = [["--iodepth=1"], ["--iodepth=7"],
                  ["--iodepth=32", "--iodepth_batch=8", "--iodepth_batch_complete_min=4",
                   "--iodepth_batch_complete_max=16"]]
        for direct in ("0", "1"):
            for opts in option_sets:
                for depth in depths:
                    with self.subTest(direct=direct, opts=opts, depth=depth):
                        path = self.prepared()
                        self.write_region(path, "--direct=" + direct, *opts, *depth)
                        self.check_region(path, MiB, MiB)

    def test_loop_device(self):
        dev, backing = self.attach(4 * MiB, fill=MARGINS)
        for opts in ([], ["--fixedbufs", "--registerfiles", "--iodepth=16"], ["--hipri"]):
            with self.subTest(opts=opts):
                with open(backing, "wb") as f:
                    f.write(MARGINS)
                if opts == ["--hipri"]:
                    # a loop device has no polled queue: the kernel's own answer
                    rc, out, err = run("--name=j", "--ioengine=io_uring", "--filename=" + dev,
                                       "--direct=1", "--hipri", "--rw=randwrite", "--bs=4k",
                                       "--size=64k", "--output-format=json")
                    self.assertClean(rc, err)
                    if rc:
                        self.assertIn("Operation not supported", err)
                    continue
                self.write_region(dev, "--direct=1", *opts, bs="16k")
                subprocess.run(["blockdev", "--flushbufs", dev], check=True)
                self.check_region(backing, MiB, MiB)

    def test_per_call_flags_get_the_kernels_answer(self):
        """uncached, nowait and atomic writes: zub's unit fails or succeeds as this kernel
        answers the same flags on the same file."""
        cases = [(["--uncached=1"], 0x80, False), (["--atomic=1", "--direct=1"], 0x40, True),
                 (["--nowait=1", "--direct=1"], 0x8, True)]
        for opts, flag, direct in cases:
            with self.subTest(opts=opts):
                path = self.prepared()
                want = kernel_answer(path, flag, direct)
                rc, out, err = run("--name=j", "--ioengine=io_uring", "--filename=" + path,
                                   "--rw=write", "--bs=4k", "--size=64k", "--iodepth=4",
                                   "--output-format=json", *opts)
                self.assertClean(rc, err)
                self.assertEqual(job_json(out)["error"], want, err)

    def test_async_trims_on_a_loop_device(self):
        """This kernel discards through the ring: no synchronous discard is issued, and the
        range reads back as zeros."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        dev, backing = self.attach(4 * MiB, fill=MARGINS)
        log = os.path.join(self.dir, "trace")
        p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=ioctl", "-o", log, ZUB,
                            "--name=j", "--ioengine=io_uring", "--filename=" + dev,
                            "--rw=randtrim", "--bs=64k", "--offset=1m", "--size=1m",
                            "--iodepth=4", "--output-format=json"],
                           capture_output=True, text=True, timeout=60, env=untraced())
        self.assertEqual(p.returncode, 0, p.stderr)
        j = job_json(p.stdout)
        self.assertEqual((j["error"], j["trim"]["io_bytes"]), (0, MiB))
        with open(log) as f:
            self.assertNotIn("BLKDISCARD", f.read())
        subprocess.run(["blockdev", "--flushbufs", dev], check=True)
        with open(dev, "rb") as f:
            data = f.read(4 * MiB)
        self.assertEqual(data[MiB:2 * MiB], bytes(MiB))
        self.assertEqual(data[:MiB], MARGINS[:MiB])
        self.assertEqual(data[2 * MiB:], MARGINS[2 * MiB:])


    def test_trims_of_verified_blocks(self):
        """Written, partly trimmed and verified at depth 16 through the ring: every block
        is read back, a trimmed one checked for zeros."""
        dev, _ = self.attach(16 * MiB)
        rc, out, err = run("--name=t", "--ioengine=io_uring", "--iodepth=16", "--filename=" + dev,
                           "--bs=4k", "--size=8m", "--rw=write", "--verify=crc32c",
                           "--trim_percentage=50", "--trim_backlog=16", "--trim_backlog_batch=4",
                           "--trim_verify_zero=1", "--direct=1", "--output-format=json",
                           cwd=self.dir)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("verify", err)
        j = job_json(out)
        self.assertGreater(j["trim"]["io_bytes"], 0)
        self.assertEqual(j["read"]["io_bytes"], j["write"]["io_bytes"])


class RingSetup(TempDirTest):
    """The ring as the kernel was asked for it."""

    def traced(self, *opts, rw="randread"):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        path = os.path.join(self.dir, "data")
        with open(path, "wb") as f:
            f.write(bytes(MiB))
        log = os.path.join(self.dir, "trace")
        p = subprocess.run(["strace", "-f", "-qq", "-s", "256", "-e",
                            "trace=io_uring_setup,io_uring_register", "-o", log, ZUB,
                            "--name=j", "--ioengine=io_uring", "--filename=" + path,
                            "--rw=" + rw, "--bs=4k", "--size=256k", "--output-format=json",
                            *opts], capture_output=True, text=True, timeout=60, env=untraced())
        if "--hipri" in opts:
            # a file system without polled completions: the kernel's own answer per unit
            if p.returncode:
                self.assertIn("Operation not supported", p.stderr)
        else:
            self.assertEqual(p.returncode, 0, p.stderr)
        with open(log) as f:
            text = f.read()
        # (entries, flags, sq entries, cq entries, result); a refused call shows no entries
        setups = [(int(m.group(1)), setup_flags(m.group(2)), int(m.group(3) or 0),
                   int(m.group(4) or 0), int(m.group(5)))
                  for m in re.finditer(r"io_uring_setup\((\d+), \{flags=([^,]+), "
                                       r"sq_thread_cpu=\d+, sq_thread_idle=\d+"
                                       r"(?:, sq_entries=(\d+), cq_entries=(\d+))?.*?\) = "
                                       r"(-?\d+)", text)]
        registers = re.findall(r"io_uring_register\(\d+, (IORING_REGISTER_\w+), (.*), (\d+)\) "
                               r"= 0", text)
        return setups, registers

    def test_flags_entries_and_registrations(self):
        cases = [
            # depth 3 rounds up to a ring of 4; the opcode probe decides on plain reads
            (["--iodepth=3"], [(4, DEFAULT_SETUP, 4, 4)], {"IORING_REGISTER_PROBE": "256"}),
            (["--iodepth=1", "--nonvectored=1"], [(1, DEFAULT_SETUP, 1, 1)], {}),
            (["--iodepth=3", "--fixedbufs", "--nonvectored=0"], [(4, DEFAULT_SETUP, 4, 4)],
             {"IORING_REGISTER_BUFFERS": "4"}),
            (["--iodepth=8", "--registerfiles", "--nonvectored=0"], [(8, DEFAULT_SETUP, 8, 8)],
             {"IORING_REGISTER_FILES": "1"}),
            (["--iodepth=8", "--direct=1", "--hipri", "--nonvectored=0"],
             [(8, DEFAULT_SETUP | SETUP["IOPOLL"], 8, 8)], {}),
        ]
        for opts, want_setups, want_registers in cases:
            with self.subTest(opts=opts):
                setups, registers = self.traced(*opts)
                self.assertEqual([s[:4] for s in setups], want_setups)
                self.assertEqual({name: count for name, _, count in registers},
                                 want_registers)
                buffers = [args for name, args, _ in registers
                           if name == "IORING_REGISTER_BUFFERS"]
                if buffers:
                    # the slot without a unit is registered empty
                    self.assertEqual(buffers[0].count("iov_len=4096"), 3)
                    self.assertIn("{iov_base=NULL, iov_len=0}", buffers[0])

    def test_kernel_thread_submits(self):
        """A submission thread pinned to a CPU: each flag the kernel refuses with it is
        dropped in turn, deferred task work first, until the kernel takes the ring; files
        are registered, as the thread needs."""
        cpu = min(os.sched_getaffinity(0))
        setups, registers = self.traced("--iodepth=4", "--sqthread_poll",
                                        "--sqthread_poll_cpu=%d" % cpu, "--nonvectored=0")
        flags = DEFAULT_SETUP | SETUP["SQPOLL"] | SETUP["SQ_AFF"]
        order = [flags, flags & ~(SETUP["DEFER_TASKRUN"] | SETUP["SINGLE_ISSUER"])]
        order.append(order[-1] & ~SETUP["COOP_TASKRUN"])
        order.append(order[-1] & ~SETUP["CQSIZE"])
        self.assertEqual([s[1] for s in setups], order[:len(setups)])
        self.assertTrue(all(s[4] < 0 for s in setups[:-1]), setups)
        self.assertGreaterEqual(setups[-1][4], 0)
        self.assertEqual(setups[-1][2:4], (4, 4))
        self.assertIn("IORING_REGISTER_FILES", [name for name, _, _ in registers])


class Priorities(LoopTest):
    """Per-unit priorities in the report and in the block layer's trace of the requests."""

    def test_share_of_units_in_the_report(self):
        path = os.path.join(self.dir, "data")
        with open(path, "wb") as f:
            f.write(bytes(4 * MiB))
        rc, out, err = run("--name=j", "--ioengine=io_uring", "--filename=" + path,
                           "--rw=randrw", "--bs=4k", "--size=4m", "--iodepth=8",
                           "--cmdprio_percentage=30,60", "--cmdprio_class=3",
                           "--output-format=json")
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        j = job_json(out)
        for ddir, share in (("read", 30), ("write", 60)):
            prios = {(p["prioclass"], p["prio"]): p["clat_ns"]["N"]
                     for p in j[ddir]["prios"]}
            self.assertEqual(set(prios), {(0, 0), (3, 0)}, ddir)
            self.assertAlmostEqual(100 * prios[(3, 0)] / sum(prios.values()), share,
                                   delta=8, msg=ddir)

    def test_requests_carry_the_priority(self):
        """The block layer's issue events of a loop device: the idle class on about the
        share of requests the job asked for."""
        if os.geteuid() != 0:
            self.skipTest("the kernel's trace needs root")
        dev, _ = self.attach(16 * MiB)
        with tempfile.TemporaryDirectory() as mnt:
            if subprocess.run(["mount", "-t", "tracefs", "nodev", mnt]).returncode:
                self.skipTest("cannot mount tracefs")
            try:
                counts = self.traced_run(mnt, dev)
            finally:
                subprocess.run(["umount", mnt])
        total = sum(counts.values())
        self.assertEqual(total, 1024, counts)
        # the others keep the job's own priority, whatever the kernel makes of it
        self.assertEqual(len(set(counts) - {"idle,0,0"}), 1, counts)
        self.assertAlmostEqual(100 * counts["idle,0,0"] / total, 40, delta=8)

    def traced_run(self, mnt, dev):
        inst = os.path.join(mnt, "instances", "zub-test-%d" % os.getpid())
        os.mkdir(inst)
        try:
            st = os.stat(dev)
            event = os.path.join(inst, "events", "block", "block_rq_issue")
            with open(os.path.join(event, "filter"), "w") as f:
                f.write("dev == %d" % ((os.major(st.st_rdev) << 20) | os.minor(st.st_rdev)))
            with open(os.path.join(event, "enable"), "w") as f:
                f.write("1")
            rc, out, err = run("--name=j", "--ioengine=io_uring", "--filename=" + dev,
                               "--direct=1", "--rw=randread", "--bs=4k", "--size=4m",
                               "--iodepth=8", "--cmdprio_percentage=40", "--cmdprio_class=3",
                               "--output-format=json")
            with open(os.path.join(event, "enable"), "w") as f:
                f.write("0")
            self.assertEqual(rc, 0, err)
            with open(os.path.join(inst, "trace")) as f:
                lines = [line for line in f if "block_rq_issue" in line]
        finally:
            os.rmdir(inst)
        # "... R 4096 () 1234 + 8 idle,0,0 [zub]": class, hint and level of each request
        return collections.Counter(m.group(1) for m in
                                   (re.search(r" \+ \d+ (\w+,\d+,\d+) \[", line)
                                    for line in lines) if m)

    def test_priority_this_user_may_not_have_is_said_once(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as another user")
        os.chmod(self.dir, 0o755)
        path = os.path.join(self.dir, "data")
        with open(path, "wb") as f:
            f.write(bytes(MiB))
        os.chmod(path, 0o666)
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "--inh-caps=-all", "--bounding-set=-all", ZUB, "--name=j",
                            "--ioengine=io_uring", "--filename=" + path, "--rw=randread",
                            "--bs=4k", "--size=1m", "--iodepth=4", "--cmdprio_percentage=50",
                            "--cmdprio_class=1"], capture_output=True, text=True, timeout=60,
                           cwd=self.dir)
        self.assertClean(p.returncode, p.stderr)
        self.assertNotEqual(p.returncode, 0)
        said = [line for line in p.stderr.splitlines() if "refuses I/O priority" in line]
        self.assertEqual(said, ["zub: j: the kernel refuses I/O priority class 1 level 0 hint 0: "
                                "Operation not permitted (the real-time class needs "
                                "CAP_SYS_NICE)"], p.stderr)
        self.assertNotIn("io_u error", p.stderr)


class Refusals(LoopTest):
    """What the engines cannot do here stops the job with the reason."""

    def test_refused_with_the_reason(self):
        dev, _ = self.attach(MiB)
        path = os.path.join(self.dir, "data")
        with open(path, "wb") as f:
            f.write(bytes(MiB))
        cases = [
            (path, ["--ioengine=io_uring_cmd"],
             "ioengine io_uring_cmd only works with nvme ns generic char devices (/dev/ngXnY)"),
            # a regular file has no block-layer metadata to ask about
            (path, ["--ioengine=io_uring", "--md_per_io_size=64"],
             "%s: failed to query protection information capabilities; error 25" % path),
            (dev, ["--ioengine=io_uring", "--md_per_io_size=64", "--direct=1"],
             metadata_answer(dev)),
            ("%s:%s" % (path, path + "2"), ["--ioengine=io_uring", "--registerfiles",
                                             "--nrfiles=2", "--openfiles=1"],
             "zub: io_uring registered files require nr_files to be identical to open_files"),
            (path, ["--ioengine=io_uring", "--md_per_io_size=64", "--apptag_mask=0xff"],
             "zub: io_uring with metadata requires an apptag_mask of 0xffff"),
            (path, ["--ioengine=io_uring", "--cmdprio_percentage=10",
                    "--cmdprio_bssplit=4k/10"],
             "j: cmdprio_percentage and cmdprio_bssplit options are mutually exclusive"),
            (path, ["--ioengine=io_uring", "--cmdprio_bssplit=4k/60:4k/50"],
             "zub: cmdprio_bssplit total percentage for bs: 4096 exceeds 100"),
            (path, ["--ioengine=io_uring", "--io_submit_mode=offload"],
             "io_uring: can't be used with offloaded submit. Use a sync engine"),
        ]
        for target, opts, message in cases:
            with self.subTest(opts=opts):
                rc, out, err = run("--name=j", "--filename=" + target, "--rw=read",
                                   "--bs=4k", "--size=64k", *opts)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(message, err)


class VerifyMethodsTest(verify_table.VerifyMethods, TempDirTest):
    """Every verify method written and read back through the ring at depth 16."""
    ENGINE = ["--ioengine=io_uring"]
    DEPTH = 16


class VerifyMethodsRegisteredTest(verify_table.VerifyMethods, TempDirTest):
    """The same with direct I/O, registered buffers and files and a depth that leaves
    ring slots without a unit."""
    ENGINE = ["--ioengine=io_uring", "--direct=1", "--fixedbufs", "--registerfiles"]
    DEPTH = 15


if __name__ == "__main__":
    unittest.main()
