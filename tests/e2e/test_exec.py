"""The program execution engine: the words the program gets, its output files, no shell,
and when it is asked to stop."""
import os
import sys
import time
import unittest

from zubtest import TempDirTest, run

# A program that prints its arguments one per line, then does what the first one says.
PROGRAM = r'''import os, sys, time
print("\n".join(sys.argv[1:]), flush=True)
if sys.argv[1:2] == ["wait"]:
    time.sleep(float(sys.argv[2]))
    open(sys.argv[3], "w").write("done\n")
if sys.argv[1:2] == ["hang"]:
    open(sys.argv[2], "w").write(str(os.getpid()))
    time.sleep(600)
'''


class ExecTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.prog = self.write("prog.py", "#!%s\n%s" % (sys.executable, PROGRAM))
        os.chmod(self.prog, 0o755)

    def zub(self, name, arguments, *opts, timeout=120):
        rc, out, err = run("--name=" + name, "--ioengine=exec", "--program=" + self.prog,
                           "--arguments=" + arguments, *opts, cwd=self.dir, timeout=timeout)
        self.assertClean(rc, err)
        return rc, out, err

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def test_arguments_are_words_without_a_shell(self):
        rc, out, err = self.zub("load", "-t %r   -o %n.log ; touch pwned $HOME",
                                "--runtime=1", "--time_based")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read("load.stdout").split("\n")[:-1],
                         ["-t", "1", "-o", "load.log", ";", "touch", "pwned", "$HOME"])
        self.assertEqual(self.read("load.stderr"), "")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))

    def test_output_stays_in_the_current_directory(self):
        for name, stem in [("../up", "___up"), (".hidden", "_hidden"), ("a/b", "a_b")]:
            with self.subTest(name=name):
                rc, out, err = self.zub(name, "x", "--number_ios=2")
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.read(stem + ".stdout"), "x\n")
        self.assertEqual(sorted(n for n in os.listdir(os.path.dirname(self.dir))
                                if n.startswith("up.")), [])

    def test_a_planted_link_is_not_followed(self):
        victim = self.write("victim", "keep me\n")
        os.symlink(victim, os.path.join(self.dir, "lnk.stdout"))
        rc, out, err = self.zub("lnk", "x", "--number_ios=2")
        self.assertIn("zub: cannot open output file lnk.stdout : ", err)
        self.assertEqual(self.read("victim"), "keep me\n")

    def test_without_redirect_the_output_is_zubs(self):
        rc, out, err = self.zub("plain", "hello", "--std_redirect=0", "--number_ios=2")
        self.assertEqual(rc, 0, err)
        self.assertIn("hello\n", out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "plain.stdout")))

    def test_a_missing_program_leaves_no_copy_of_the_job(self):
        rc, out, err = run("--name=gone", "--ioengine=exec", "--program=/nonexistent/prog",
                           "--number_ios=3", cwd=self.dir)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        # the child reports and leaves: one report, not two
        self.assertEqual(out.count("gone: (groupid=0"), 1)
        self.assertEqual(self.read("gone.stderr"), "zub: cannot execute /nonexistent/prog\n")

    def test_without_run_time_the_program_is_not_stopped_early(self):
        done = os.path.join(self.dir, "done")
        rc, out, err = self.zub("slow", "wait 0.5 " + done, "--number_ios=20")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read("done"), "done\n")

    def test_the_run_time_stops_the_program(self):
        pidfile = os.path.join(self.dir, "pid")
        start = time.monotonic()
        rc, out, err = self.zub("hang", "hang " + pidfile, "--runtime=1", "--time_based",
                                "--grace_time=1")
        self.assertEqual(rc, 0, err)
        self.assertLess(time.monotonic() - start, 60)
        pid = int(self.read("pid"))
        # killed and reaped: no such process any more
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_a_program_is_required(self):
        rc, out, err = run("--name=none", "--ioengine=exec", "--number_ios=1", cwd=self.dir)
        self.assertClean(rc, err)
        self.assertEqual(rc, 1)
        self.assertIn("no program is defined, it is mandatory to define one", out + err)


if __name__ == "__main__":
    unittest.main()
