"""Jobs in control groups: joining a group while the job runs, removing the
groups a run created, refused names, the block-I/O weight and thread jobs on
the unified hierarchy."""
import errno
import json
import os
import re
import shutil
import subprocess
import time
import unittest

from zubtest import ZUB, TempDirTest, finish, run_cmd, start, wait_for

QUICK = ["--name=j", "--ioengine=null", "--rw=read", "--bs=4k", "--size=64k"]
JSON = ["--output-format=json"]
# Long enough to be seen in the group, short enough for the whole file.
RUNNING = ["--name=j", "--ioengine=null", "--rw=read", "--bs=4k", "--size=1m",
           "--time_based", "--runtime=2"]


def _unescape(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def cgroup_mounts():
    """Directories of the version-1 blkio and of the version-2 mounts, in table order."""
    v1, v2 = [], []
    with open("/proc/mounts") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 4:
                continue
            if fields[2] == "cgroup" and "blkio" in fields[3].split(","):
                v1.append(_unescape(fields[1]))
            elif fields[2] == "cgroup2":
                v2.append(_unescape(fields[1]))
    return v1, v2


V1_ALL, V2_ALL = cgroup_mounts()
V1 = V1_ALL[0] if V1_ALL else None
V2 = V2_ALL[0] if V2_ALL else None
ZUB_PATH = shutil.which(ZUB) or os.path.abspath(ZUB)


def writable(mount):
    """Why groups cannot be made under mount, or None when they can."""
    if mount is None:
        return "not mounted"
    probe = os.path.join(mount, "zubprobe%d" % os.getpid())
    try:
        os.mkdir(probe)
    except OSError as e:
        return "%s is not writable: %s" % (mount, e.strerror)
    os.rmdir(probe)
    return None


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


UNSHARE = can_unshare()


def skip_v1():
    return writable(V1)


def skip_v2():
    why = writable(V2)
    if why:
        return why
    if V1 and not UNSHARE:
        return "the blkio hierarchy comes first and cannot be hidden (needs root and unshare)"
    return None


def zub_cmd(args, hide=()):
    """The command line; mounts in hide are unmounted in a private mount namespace first."""
    if not hide:
        return [ZUB_PATH, *args]
    script = ('n=$1; shift; while [ "$n" -gt 0 ]; do umount -- "$1" || exit 99; '
              'shift; n=$((n-1)); done; exec "$@"')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
            str(len(hide)), *hide, ZUB_PATH, *args]


def v2_hide():
    return V1_ALL if V1 else ()


def run_zub(args, hide=(), timeout=60):
    return run_cmd(zub_cmd(args, hide), timeout=timeout)


def refused_job(out):
    """The job's (error, bytes read) from the JSON report; messages may precede it."""
    job = json.loads(out[out.index("{\n"):])["jobs"][0]
    return job["error"], job["read"]["io_bytes"]


def read_ids(path):
    try:
        with open(path) as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


def ppid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("PPid:"):
                return int(line.split()[1])
    return -1


class CgroupTest(TempDirTest):
    def group(self, mount, tag):
        """A group name unique to this test process, removed at the end whatever happens."""
        name = "zubtest%d_%s" % (os.getpid(), tag)
        path = os.path.join(mount, name)

        def remove():
            for _ in range(50):
                try:
                    os.rmdir(path)
                    return
                except FileNotFoundError:
                    return
                except OSError:
                    time.sleep(0.1)
        self.addCleanup(remove)
        return name, path

    def start(self, args, hide=()):
        p = start(argv=zub_cmd(args, hide))

        def stop():
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.addCleanup(stop)
        return p

    def check_member_while_running(self, mount, tag, thread, members_file, hide):
        name, path = self.group(mount, tag)
        args = RUNNING + ["--cgroup=" + name] + (["--thread"] if thread else [])
        p = self.start(args, hide)
        ids = wait_for(lambda: read_ids(os.path.join(path, members_file)), timeout=20,
                       what="a member in " + members_file, proc=p)
        # Only the job itself: never zub's main process or thread.
        self.assertEqual(len(ids), 1, ids)
        job = ids[0]
        self.assertNotEqual(job, p.pid)
        if thread:
            self.assertTrue(os.path.exists("/proc/%d/task/%d" % (p.pid, job)))
        else:
            self.assertEqual(ppid(job), p.pid)
        rc, out, err = finish(p)
        self.assertEqual(rc, 0, err)
        self.assertIn("pid=%d" % job, out)
        self.assertFalse(os.path.exists(path), "group left behind")

    @unittest.skipIf(skip_v1(), "blkio hierarchy: %s" % skip_v1())
    def test_v1_job_is_in_group_while_running_and_group_is_removed(self):
        for thread in (False, True):
            with self.subTest(thread=thread):
                self.check_member_while_running(V1, "v1%d" % thread, thread, "tasks", ())

    @unittest.skipIf(skip_v2(), "cgroup2 hierarchy: %s" % skip_v2())
    def test_v2_job_is_in_group_while_running_and_group_is_removed(self):
        # A thread job must move alone: its process id in cgroup.procs would take zub along.
        for thread, members in ((False, "cgroup.procs"), (True, "cgroup.threads")):
            with self.subTest(thread=thread):
                if thread and not self.in_v2_root():
                    self.skipTest("zub would not start in the cgroup2 root group")
                self.check_member_while_running(V2, "v2%d" % thread, thread, members,
                                                v2_hide())

    def in_v2_root(self):
        with open("/proc/self/cgroup") as f:
            return any(line.strip() == "0::/" for line in f)

    @unittest.skipIf(skip_v1(), "blkio hierarchy: %s" % skip_v1())
    def test_groups_kept(self):
        """cgroup_nodelete keeps a new group; an existing group is used and never removed."""
        for tag, extra, existing in (("keep", ["--cgroup_nodelete=1"], False),
                                     ("old", [], True)):
            with self.subTest(tag):
                name, path = self.group(V1, tag)
                if existing:
                    os.mkdir(path)
                rc, _, err = run_zub(QUICK + ["--cgroup=" + name] + extra)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.isdir(path))
                self.assertEqual(read_ids(os.path.join(path, "tasks")), [])

    def test_bad_names_refused(self):
        # Each name, if followed, would make a group outside the hierarchy's mount.
        tag = "zubesc%d" % os.getpid()
        for name in ("/" + tag, "../" + tag, "x/../../" + tag, ".."):
            with self.subTest(name=name):
                rc, _, err = run_zub(QUICK + ["--cgroup=" + name])
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                self.assertIn("zub: cgroup name '%s' must be relative" % name, err)
                for mount in filter(None, (V1, V2)):
                    self.assertFalse(os.path.exists(os.path.join(os.path.dirname(mount), tag)))

    @unittest.skipIf(skip_v1(), "blkio hierarchy: %s" % skip_v1())
    @unittest.skipIf(V1 and os.path.exists(os.path.join(V1, "blkio.weight")),
                     "this kernel has blkio.weight")
    def test_weight_without_blkio_weight_fails(self):
        name, path = self.group(V1, "w")
        rc, out, err = run_zub(QUICK + JSON + ["--cgroup=" + name, "--cgroup_weight=500"])
        self.assertClean(rc, err)
        self.assertNotEqual(rc, 0)
        self.assertIn("func=cgroup open weight, error=No such file or directory", err)
        self.assertEqual(refused_job(out), (errno.ENOENT, 0))
        # The group this run made is still removed.
        self.assertFalse(os.path.exists(path))

    @unittest.skipIf(skip_v2(), "cgroup2 hierarchy: %s" % skip_v2())
    def test_v2_refusals(self):
        """Weights are version 1 only; a thread job cannot join a domain group."""
        name, path = self.group(V2, "dom")
        os.mkdir(path)
        for args, message, error in (
                (["--cgroup=" + name, "--cgroup_weight=500"],
                 "zub: cgroup weit doesn't work with cgroup2\n", errno.EINVAL),
                (["--cgroup=" + name, "--thread"],
                 "zub: a thread job can only join a threaded cgroup2 group, %s is not one\n"
                 % path, errno.EOPNOTSUPP)):
            with self.subTest(args=args):
                rc, out, err = run_zub(QUICK + JSON + args, v2_hide())
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertEqual(refused_job(out), (error, 0))
                with open(os.path.join(path, "cgroup.type")) as f:
                    self.assertEqual(f.read().strip(), "domain")
                self.assertEqual(read_ids(os.path.join(path, "cgroup.procs")), [])

    @unittest.skipUnless(UNSHARE, "needs root and unshare to hide the cgroup mounts")
    def test_no_hierarchy(self):
        rc, _, err = run_zub(QUICK + ["--cgroup=zubnone"], V1_ALL + V2_ALL)
        self.assertClean(rc, err)
        self.assertNotEqual(rc, 0)
        self.assertIn("zub: cgroup blkio does not appear to be mounted\n", err)


if __name__ == "__main__":
    unittest.main()
