"""Jobs on loop block devices: sizes, where data lands, sector sizes, trims, cache
flushes and the guard against writing to a mounted file system.

Every device here is a loop device the test attached itself over a file in its own
temporary directory; nothing else on the machine is opened or changed.
"""
import functools
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from zubtest import ZUB, TempDirTest, run, run_cmd, traced, zub_for_others

MiB = 1 << 20
GUARD = "zub: {} appears mounted, and 'allow_mounted_write' isn't set. Aborting."


def tool(*args, timeout=60):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout.strip(), p.stderr.strip()


@functools.lru_cache(maxsize=None)
def loop_unavailable():
    """Why loop devices cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "creating loop devices needs root"
    if not shutil.which("losetup"):
        return "losetup is not installed"
    if not os.path.exists("/dev/loop-control"):
        return "no loop device support (/dev/loop-control is missing)"
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "probe")
        with open(path, "wb") as f:
            f.truncate(MiB)
        rc, dev, err = tool("losetup", "--find", "--show", path)
        if rc != 0:
            return "cannot create a loop device: " + err
        tool("losetup", "-d", dev)
    return None


def job_json(out):
    return json.loads(out)["jobs"][0]


def strace_calls(tasks, dev):
    """(call, offset, length) of every transfer and discard on `dev` in traced()'s
    per-task lines, each task's in its order."""
    fd = r"\(\d+<" + re.escape(dev) + r">, "
    calls = []
    for tid in sorted(tasks):
        for line in tasks[tid]:
            m = re.search(r"(pread64|pwrite64)" + fd + r".*, (\d+), (\d+)\) = ", line)
            if m:
                calls.append((m.group(1), int(m.group(3)), int(m.group(2))))
                continue
            m = re.search(r"ioctl" + fd + r"BLKDISCARD, \[(\d+), (\d+)\]\)", line)
            if m:
                calls.append(("discard", int(m.group(1)), int(m.group(2))))
    return calls


class LoopTest(TempDirTest):
    @classmethod
    def setUpClass(cls):
        reason = loop_unavailable()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        super().setUp()
        self._attached = set()

    def tearDown(self):
        # Mounts and loop devices go before the directory that holds their files.
        self.doCleanups()
        super().tearDown()

    def attach(self, size, sector_size=None, fill=None, name="backing"):
        """A new loop device over a file of `size` bytes: (device, backing file)."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            if fill is None:
                f.truncate(size)
            else:
                f.write(fill * (size // len(fill)))
        args = ["losetup", "--find", "--show"]
        if sector_size:
            args += ["--sector-size", str(sector_size)]
        rc, dev, err = tool(*args, path)
        if rc != 0:
            self.skipTest("cannot create a loop device: " + err)
        self._attached.add(dev)
        self.addCleanup(self.detach, dev)
        return dev, path

    def detach(self, dev):
        # Only once: after the detach the number may already be another test's device.
        if dev in self._attached:
            self._attached.discard(dev)
            tool("losetup", "-d", dev)

    def mount_ext4(self, dev):
        if not shutil.which("mkfs.ext4"):
            self.skipTest("mkfs.ext4 is not installed")
        rc, _, err = tool("mkfs.ext4", "-q", "-F", dev)
        self.assertEqual(rc, 0, err)
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        rc, _, err = tool("mount", "-t", "ext4", dev, mnt)
        if rc != 0:
            self.skipTest("cannot mount a loop device: " + err)
        self.addCleanup(self.unmount, mnt)
        return mnt

    def unmount(self, mnt):
        if tool("umount", mnt)[0] != 0:
            tool("umount", "-l", mnt)

    def sysfs(self, dev, attr):
        with open(f"/sys/block/{os.path.basename(dev)}/queue/{attr}") as f:
            return int(f.read())

    def zub(self, dev, *opts):
        return run("--name=j", "--ioengine=psync", "--filename=" + dev, *opts)

    def zub_traced(self, dev, *opts):
        """The trace lines of each task of a psync job on dev."""
        rc, _, err, tasks = traced(["--name=j", "--ioengine=psync", "--filename=" + dev, *opts],
                                   calls=["pread64", "pwrite64", "ioctl"])
        self.assertEqual(rc, 0, err)
        return tasks

    def read_backing(self, path):
        with open(path, "rb") as f:
            return f.read()


class BlockDeviceIoTest(LoopTest):
    def test_size_comes_from_the_device(self):
        dev, _ = self.attach(4 * MiB)
        # (options, bytes the job must move)
        cases = [
            (["--rw=read", "--bs=64k"], 4 * MiB),
            (["--rw=write", "--bs=64k"], 4 * MiB),
            (["--rw=randread", "--bs=4k", "--offset=1m"], 3 * MiB),
            (["--rw=write", "--bs=4k", "--size=256k"], 256 * 1024),
        ]
        for opts, expect in cases:
            with self.subTest(opts=opts):
                rc, out, err = self.zub(dev, "--output-format=json", *opts)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                j = job_json(out)
                ddir = "write" if "write" in opts[0] else "read"
                self.assertEqual(j[ddir]["io_bytes"], expect)
                self.assertEqual(j["error"], 0)

    def test_random_reads_cover_each_block_once(self):
        dev, _ = self.attach(MiB)
        tasks = self.zub_traced(dev, "--rw=randread", "--bs=4k")
        reads = [(off, n) for call, off, n in strace_calls(tasks, dev) if call == "pread64"]
        self.assertEqual(sorted(reads), [(o, 4096) for o in range(0, MiB, 4096)])

    def test_writes_land_at_their_offsets(self):
        pattern = bytes.fromhex("deadbeef")
        # (options); each writes [1 MiB, 3 MiB) of a 4 MiB device filled with 0xaa
        cases = [
            ["--rw=write", "--bs=64k"],
            ["--rw=randwrite", "--bs=4k", "--direct=1"],
            ["--rw=write", "--bs=16k", "--ioengine=pvsync"],
            ["--rw=randwrite", "--bs=8k", "--ioengine=sync"],
            ["--rw=randwrite", "--bs=4k", "--ioengine=pvsync2", "--direct=1"],
            ["--rw=write", "--bs=4k", "--ioengine=vsync", "--iodepth=8"],
        ]
        for i, opts in enumerate(cases):
            with self.subTest(opts=opts):
                dev, path = self.attach(4 * MiB, fill=b"\xaa", name=f"backing{i}")
                rc, out, err = self.zub(dev, "--offset=1m", "--size=2m",
                                        "--buffer_pattern=0xdeadbeef",
                                        "--output-format=json", *opts)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                # The queue-depth note of the synchronous engines comes before the report.
                self.assertEqual(job_json(out[out.index("{"):])["write"]["io_bytes"], 2 * MiB)
                self.detach(dev)
                data = self.read_backing(path)
                self.assertEqual(len(data), 4 * MiB)
                self.assertEqual(data[:MiB], b"\xaa" * MiB)
                self.assertEqual(data[MiB:3 * MiB], pattern * (2 * MiB // 4))
                self.assertEqual(data[3 * MiB:], b"\xaa" * MiB)

    def test_4k_logical_sectors_with_direct_io(self):
        dev, path = self.attach(4 * MiB, sector_size=4096, fill=b"\xaa")
        if self.sysfs(dev, "logical_block_size") != 4096:
            self.skipTest("this kernel's loop devices cannot use 4096-byte sectors")
        direct = "first direct IO errored"
        # (rw, bs, what stderr says when the kernel refuses the size, or None)
        cases = [("trim", "4k", None), ("write", "4k", None), ("read", "4k", None),
                 ("write", "512", direct), ("read", "512", direct),
                 ("randwrite", "2k", direct), ("trim", "512", "func=td_io_queue")]
        discards = self.sysfs(dev, "discard_max_bytes") > 0
        for rw, bs, refusal in cases:
            if rw == "trim" and not discards:
                continue
            with self.subTest(rw=rw, bs=bs):
                rc, out, err = self.zub(dev, "--rw=" + rw, "--bs=" + bs, "--direct=1",
                                        "--offset=64k", "--size=64k", "--buffer_pattern=0x5a")
                self.assertClean(rc, err)
                if refusal is None:
                    self.assertEqual(rc, 0, err)
                else:
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn("Invalid argument", out + err)
                    self.assertIn(refusal, out + err)
        self.detach(dev)
        data = self.read_backing(path)
        self.assertEqual(data[:64 * 1024], b"\xaa" * 64 * 1024)
        self.assertEqual(data[64 * 1024:128 * 1024], b"\x5a" * 64 * 1024)
        self.assertEqual(data[128 * 1024:], b"\xaa" * (4 * MiB - 128 * 1024))

    def test_cache_flush_follows_invalidate(self):
        dev, _ = self.attach(MiB)
        for value, flushes in (("1", True), ("0", False)):
            with self.subTest(invalidate=value):
                tasks = self.zub_traced(dev, "--rw=read", "--bs=64k", "--invalidate=" + value)
                self.assertEqual(any(f"<{dev}>, BLKFLSBUF" in line
                                     for lines in tasks.values() for line in lines), flushes)

    def test_flush_by_a_user_is_skipped_with_one_warning(self):
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is not installed")
        dev, _ = self.attach(MiB)
        node = os.path.join(self.dir, "node")
        os.mknod(node, 0o666 | 0o060000, os.stat(dev).st_rdev)
        os.chmod(node, 0o666)
        os.chmod(self.dir, 0o755)
        rc, out, err = run_cmd(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                zub_for_others(self.dir), "--name=j", "--ioengine=psync", "--rw=read", "--bs=4k",
                                "--size=64k", "--numjobs=3", "--filename=" + node,
                                "--output-format=json"], cwd=self.dir)
        if "setpriv:" in err:
            self.skipTest("cannot run zub as another user: " + err)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count(
            "zub: only root may flush block devices. Cache flush bypassed!\n"), 1, err)
        jobs = json.loads(out)["jobs"]
        self.assertEqual([j["read"]["io_bytes"] for j in jobs], [65536] * 3)

    def test_unusable_sizes_and_offsets(self):
        # (backing file size, options, message)
        cases = [
            (0, ["--rw=read"], "{}: zero sized block device?"),
            (MiB, ["--rw=read", "--offset=2m"], "j: you need to specify valid offset="),
        ]
        for size, opts, message in cases:
            with self.subTest(size=size, opts=opts):
                dev, _ = self.attach(size, name=f"backing{size}")
                rc, out, err = self.zub(dev, *opts)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                self.assertIn(message.format(dev), err)
                self.detach(dev)

    def test_unlink_options_keep_the_device_node(self):
        dev, _ = self.attach(MiB)
        node = os.path.join(self.dir, "node")
        os.mknod(node, 0o600 | 0o060000, os.stat(dev).st_rdev)
        for opts in (["--unlink=1"], ["--unlink_each_loop=1", "--loops=2"]):
            with self.subTest(opts=opts):
                rc, out, err = self.zub(node, "--rw=write", "--bs=64k", "--size=256k", *opts)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(node))


class TrimTest(LoopTest):
    def attach_discarding(self, name):
        dev, path = self.attach(4 * MiB, fill=b"\xaa", name=name)
        if self.sysfs(dev, "discard_max_bytes") == 0:
            self.skipTest("loop devices here do not support discard")
        return dev, path

    def test_trim_punches_holes(self):
        for rw in ("trim", "randtrim"):
            with self.subTest(rw=rw):
                dev, path = self.attach_discarding(rw)
                rc, out, err = self.zub(dev, "--rw=" + rw, "--bs=64k", "--offset=1m",
                                        "--size=2m", "--output-format=json")
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                j = job_json(out)
                self.assertEqual(j["trim"]["io_bytes"], 2 * MiB)
                self.assertEqual(j["trim"]["total_ios"], 32)
                self.detach(dev)
                fd = os.open(path, os.O_RDONLY)
                try:
                    self.assertEqual(os.lseek(fd, 0, os.SEEK_HOLE), MiB)
                    self.assertEqual(os.lseek(fd, MiB, os.SEEK_DATA), 3 * MiB)
                finally:
                    os.close(fd)
                # The file system may keep a few blocks more for the split extents.
                self.assertLessEqual(os.stat(path).st_blocks * 512, 2 * MiB + 64 * 1024)
                data = self.read_backing(path)
                self.assertEqual(data[MiB:3 * MiB], bytes(2 * MiB))
                self.assertEqual(data[:MiB] + data[3 * MiB:], b"\xaa" * 2 * MiB)

    def test_trimwrite_trims_then_writes_each_block(self):
        for rw in ("trimwrite", "randtrimwrite"):
            with self.subTest(rw=rw):
                dev, path = self.attach_discarding(rw)
                tasks = self.zub_traced(dev, "--rw=" + rw, "--bs=64k", "--offset=1m",
                                        "--size=1m", "--buffer_pattern=0x5a")
                calls = strace_calls(tasks, dev)
                # Each block's discard is followed at once by its write.
                self.assertEqual(len(calls) % 2, 0, calls)
                for trim, write in zip(calls[0::2], calls[1::2]):
                    self.assertEqual((trim[0], write[0]), ("discard", "pwrite64"))
                    self.assertEqual(trim[1:], write[1:])
                self.assertEqual(sorted(c[1:] for c in calls[1::2]),
                                 [(o, 65536) for o in range(MiB, 2 * MiB, 65536)])
                self.detach(dev)
                data = self.read_backing(path)
                self.assertEqual(data[MiB:2 * MiB], b"\x5a" * MiB)
                self.assertEqual(data[:MiB] + data[2 * MiB:], b"\xaa" * 3 * MiB)


class MountedDeviceTest(LoopTest):
    def setUp(self):
        super().setUp()
        self.dev, _ = self.attach(16 * MiB)
        self.mount_ext4(self.dev)

    def test_jobs_on_a_mounted_device(self):
        link = os.path.join(self.dir, "link")
        os.symlink(self.dev, link)
        node = os.path.join(self.dir, "node")
        os.mknod(node, 0o600 | 0o060000, os.stat(self.dev).st_rdev)
        plain = os.path.join(self.dir, "plain")
        # (file names, options, name in the refusal or None when the job runs)
        cases = [
            (self.dev, ["--rw=write"], self.dev),
            (self.dev, ["--rw=randrw"], self.dev),
            (self.dev, ["--rw=trim"], self.dev),
            (self.dev, ["--rw=trimwrite"], self.dev),
            (link, ["--rw=write"], link),
            (node, ["--rw=randwrite"], node),
            (plain + ":" + self.dev, ["--rw=write", "--nrfiles=2"], self.dev),
            (self.dev, ["--rw=read"], None),
            (node, ["--rw=randread"], None),
        ]
        for names, opts, refused in cases:
            with self.subTest(names=names, opts=opts):
                rc, out, err = run("--name=j", "--ioengine=psync", "--filename=" + names,
                                   "--bs=4k", "--size=64k", *opts)
                self.assertClean(rc, err)
                if refused:
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn(GUARD.format(refused), err)
                    self.assertNotIn("Starting", out)
                else:
                    self.assertEqual(rc, 0, err)
                    self.assertNotIn("appears mounted", err)
        # A refused job keeps every other job of the run from starting.
        plain = os.path.join(self.dir, "plain")
        job = self.write("two.zub", "[global]\nioengine=psync\nrw=write\nbs=4k\nsize=64k\n"
                         f"[ok]\nfilename={plain}\n[bad]\nfilename={self.dev}\n")
        rc, out, err = run(job)
        self.assertNotEqual(rc, 0, out)
        self.assertIn(GUARD.format(self.dev), err)
        self.assertFalse(os.path.exists(plain))
        # The refused jobs left the file system alone.
        mnt = os.path.join(self.dir, "mnt")
        rc, _, err = tool("umount", mnt)
        self.assertEqual(rc, 0, err)
        if shutil.which("e2fsck"):
            rc, out, err = tool("e2fsck", "-n", "-f", self.dev)
            self.assertEqual(rc, 0, out + err)
        rc, _, err = tool("mount", "-t", "ext4", self.dev, mnt)
        self.assertEqual(rc, 0, err)
        # Past the guard the kernel itself may refuse writes to a mounted device.
        rc, out, err = run("--name=j", "--ioengine=psync", "--filename=" + self.dev,
                           "--rw=write", "--bs=4k", "--size=64k", "--offset=15m",
                           "--allow_mounted_write=1")
        self.assertClean(rc, err)
        self.assertNotIn("appears mounted", err)
        self.assertIn("Starting 1 process", out)
        if "Device or resource busy" not in err:
            self.assertEqual(rc, 0, err)


class FillDeviceTest(LoopTest):
    def test_jobs_without_size_fill_the_file_system(self):
        dev, _ = self.attach(64 * MiB)
        mnt = self.mount_ext4(dev)
        path = os.path.join(mnt, "f")
        # (job, a file there before): the layout fills for a reader, the job for a writer
        cases = [("write", None), ("write", MiB), ("read", None), ("read", MiB)]
        for rw, before in cases:
            with self.subTest(rw=rw, before=before):
                if os.path.exists(path):
                    os.unlink(path)
                if before:
                    with open(path, "wb") as f:
                        f.write(b"\1" * before)
                st = os.statvfs(mnt)
                free = st.f_bavail * st.f_frsize + (before or 0)
                rc, out, err = self.zub(path, "--rw=" + rw, "--bs=64k", "--fill_device=1",
                                        "--output-format=json")
                self.assertEqual(rc, 0, err)
                self.assertNotIn("fadvise hint failed", err)
                job = job_json(out)
                self.assertEqual(job["error"], 0)
                size = os.path.getsize(path)
                st = os.statvfs(mnt)
                # full: less than one unit is left, and it all went into the file
                self.assertLess(st.f_bavail * st.f_frsize, 64 * 1024)
                self.assertGreater(size, free * 0.95, (size, free))
                self.assertEqual(job[rw]["io_bytes"], size)


class UncheckedMountTableTest(LoopTest):
    def test_write_is_refused_when_the_mount_table_cannot_be_read(self):
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        dev, _ = self.attach(MiB)
        # A private mount namespace whose /etc is empty: no mount table to check against.
        script = 'mount -t tmpfs tmpfs /etc || exit 99; exec "$@"'
        base = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                ZUB, "--name=j", "--ioengine=psync", "--filename=" + dev, "--bs=4k",
                "--size=64k"]
        for rw, refused in (("write", True), ("read", False)):
            with self.subTest(rw=rw):
                rc, _, err = run_cmd(base + ["--rw=" + rw])
                if rc == 99 or "unshare:" in err:
                    self.skipTest("cannot make a private mount namespace: " + err)
                self.assertClean(rc, err)
                if refused:
                    self.assertNotEqual(rc, 0)
                    self.assertIn(f"zub: {dev}: mount table unreadable", err)
                else:
                    self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
