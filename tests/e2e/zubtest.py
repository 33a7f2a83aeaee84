"""What the end-to-end tests share: running the binary and a temporary directory."""
import os
import shutil
import subprocess
import tempfile
import unittest

ZUB = os.environ.get("ZUB_BIN", "zub")


def run(*args, cwd=None, env=None, stdin=None, timeout=60):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.run([ZUB, *args], capture_output=True, cwd=cwd, env=full_env,
                       input=stdin, timeout=timeout)
    return (p.returncode, p.stdout.decode("utf-8", "replace"),
            p.stderr.decode("utf-8", "replace"))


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
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def strace_zub(self, calls, *args, timeout=120):
        """Runs zub in the test's directory under strace, its processes followed and
        descriptors shown with their paths, for the system calls named in `calls`:
        (exit status, the strace log's text, standard output, standard error)."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        log = os.path.join(self.dir, "strace.log")
        env = dict(os.environ)
        # the leak checker cannot follow a traced process
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        p = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "signal=none", "-e",
                            "trace=" + calls, "-o", log, ZUB, *args], capture_output=True,
                           text=True, cwd=self.dir, env=env, timeout=timeout)
        self.assertClean(p.returncode, p.stderr)
        with open(log) as f:
            return p.returncode, f.read(), p.stdout, p.stderr
