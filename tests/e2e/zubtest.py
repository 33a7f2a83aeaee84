"""What the end-to-end tests share: running the binary, waiting for it, a temporary directory.

Every run of zub goes through run() or start()/finish(), so a sanitizer report in standard
error fails the test whatever the exit status was.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

ZUB = os.environ.get("ZUB_BIN", "zub")
FAULT_ENGINE = os.environ.get("ZUB_FAULT_ENGINE", "")

SANITIZER_MARKS = ("Sanitizer", "runtime error:")


def sanitizer_report(err):
    """The first line of a sanitizer report in err, or None."""
    for line in err.splitlines():
        if any(m in line for m in SANITIZER_MARKS):
            return line
    return None


def check_err(err):
    line = sanitizer_report(err)
    if line is not None:
        raise AssertionError("sanitizer report in standard error: %s\n%s" % (line, err))


def no_leak_check():
    """The environment of a run the leak checker cannot follow: traced, or without a
    thread to spare for it."""
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


def _env(argv, env):
    full = dict(os.environ)
    if argv and os.path.basename(argv[0]) == "strace":
        full.update(no_leak_check())
    if env:
        full.update(env)
    return full


def run_cmd(argv, cwd=None, env=None, stdin=None, timeout=60, text=True, **popen):
    """Runs a command line that runs zub (under strace, setpriv, unshare...); popen holds
    further arguments of subprocess.run (user, group, preexec_fn...)."""
    p = subprocess.run(argv, capture_output=True, cwd=cwd, env=_env(argv, env), input=stdin,
                       timeout=timeout, **popen)
    out = p.stdout.decode("utf-8", "replace") if text else p.stdout
    err = p.stderr.decode("utf-8", "replace")
    check_err(err)
    return p.returncode, out, err


def run(*args, cwd=None, env=None, stdin=None, timeout=60):
    return run_cmd([ZUB, *args], cwd=cwd, env=env, stdin=stdin, timeout=timeout)


def start(*args, cwd=None, env=None, argv=None, stdout=subprocess.PIPE):
    """Starts zub (or argv) in the background; finish() collects and checks it."""
    argv = argv or [ZUB, *args]
    return subprocess.Popen(argv, cwd=cwd, env=_env(argv, env), stdout=stdout,
                            stderr=subprocess.PIPE)


def finish(p, timeout=60):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise
    out = out.decode("utf-8", "replace") if out is not None else ""
    err = err.decode("utf-8", "replace")
    check_err(err)
    return p.returncode, out, err


def wait_for(cond, timeout=30, what="condition", proc=None):
    """Polls cond() until it returns a true value, which is returned.

    Fails when timeout seconds pass first, or when proc ends before cond holds.
    """
    end = time.monotonic() + timeout
    delay = 0.002
    while True:
        v = cond()
        if v:
            return v
        if proc is not None and proc.poll() is not None:
            raise AssertionError("process ended (status %s) before %s" % (proc.returncode, what))
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


def pid_in(path):
    """A wait_for condition: the process id a file holds (a pre-run command's
    "echo $PPID" names its job process), or 0 while it holds none."""
    def cond():
        try:
            with open(path) as f:
                return int(f.read())
        except (OSError, ValueError):
            return 0
    return cond


def children(pid):
    """The processes whose parent is pid: a run's job processes, a server's connections."""
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    kids.append(int(name))
        except (OSError, IndexError, ValueError):
            pass
    return kids


def children_io(pid, field="wchar"):
    """A field of /proc/PID/io summed over the child processes of pid: how a test sees
    that job processes moved data."""
    total = 0
    for kid in children(pid):
        try:
            with open("/proc/%d/io" % kid) as f:
                for line in f:
                    name, _, value = line.partition(":")
                    if name == field:
                        total += int(value)
        except OSError:
            pass
    return total


def proc_state(pid):
    """The one-letter scheduler state of a process, or None when it is gone."""
    path = "/proc/%d/stat" % pid
    try:
        with open(path) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def zub_for_others(dirpath):
    """The binary as another user can run it: ZUB, or where the build tree is closed to
    others (a clone under /root, a private temporary directory) a copy in dirpath, which
    the test has opened to all."""
    path = os.path.realpath(shutil.which(ZUB) or ZUB)
    d = path
    while True:
        if not os.stat(d).st_mode & 0o001:
            break
        if d == "/":
            return path
        d = os.path.dirname(d)
    copy = os.path.join(dirpath, "zub")
    shutil.copy(path, copy)
    os.chmod(copy, 0o755)
    return copy


STRACE = shutil.which("strace")


def traced(args, calls=None, opts=(), timeout=60, env=None, cwd=None):
    """Runs zub with args under strace, one trace file per task; returns rc, out, err
    and the trace lines of every task by its id, each task's calls in its order.

    One file per task because a single `-f` trace prints a call that another task
    interrupts as "<unfinished ...>" and "<... resumed>" lines, which no per-line
    pattern matches. Skips the test where strace is missing or cannot trace.
    """
    if not STRACE:
        raise unittest.SkipTest("strace is not installed")
    with tempfile.TemporaryDirectory(prefix="zub-trace-") as tdir:
        cmd = [STRACE, "-ff", "-qq", "-y", "-e", "signal=none", *opts]
        if calls:
            cmd += ["-e", "trace=" + ",".join(calls)]
        cmd += ["-o", os.path.join(tdir, "t"), ZUB, *args]
        rc, out, err = run_cmd(cmd, cwd=cwd, timeout=timeout, env=env)
        if rc and "ptrace" in err:
            raise unittest.SkipTest("strace cannot trace here: " + err.strip())
        tasks = {}
        for name in os.listdir(tdir):
            with open(os.path.join(tdir, name), errors="replace") as f:
                tasks[int(name.rsplit(".", 1)[1])] = f.read().splitlines()
    return rc, out, err, tasks


DEBUG_NAMES = ["process", "file", "io", "mem", "blktrace", "verify", "random", "parse",
               "diskutil", "job", "mutex", "profile", "time", "net", "rate", "compress",
               "steadystate", "helperthread", "zbd", "pcrandom"]


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(path, mode) as f:
            f.write(text)
        return path

    def assertClean(self, rc, err):
        """No crash: an exit status, not a signal, and no sanitizer report."""
        self.assertGreaterEqual(rc, 0, err)
        self.assertIsNone(sanitizer_report(err), err)
