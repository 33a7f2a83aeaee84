import os
import tempfile
import unittest

from zubtest import run

# Jobs move no data and stay small, so they are cheap once the runner runs them.
QUIET = "ioengine=null\nsize=64k\n"


def run_job_file(text, *args):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "job.zub")
        with open(path, "w") as f:
            f.write(text)
        return run(*args, path, timeout=120, cwd=d)


def summary_lines(out):
    return [l for l in out.splitlines() if ": (g=" in l or l == "..."]


class JobCompletionTest(unittest.TestCase):
    def test_numjobs_prints_one_summary_and_one_continuation(self):
        rc, out, err = run_job_file("[j]\n" + QUIET + "rw=randrw\nbs=64k\niodepth=4\nnumjobs=3\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(summary_lines(out), [
            "j: (g=0): rw=randrw, bs=(R) 64.0KiB-64.0KiB, (W) 64.0KiB-64.0KiB, "
            "(T) 64.0KiB-64.0KiB, ioengine=null, iodepth=4",
            "...",
        ])

    def test_reporting_groups(self):
        text = ("[global]\n" + QUIET + "[a]\n[b]\nstonewall\n[c]\nnew_group\n[d]\n"
                "[e]\nnumjobs=2\nstonewall\n")
        rc, out, err = run_job_file(text)
        self.assertEqual(rc, 0, err)
        groups = [l.split(":")[0] + l[l.index("(g="):l.index(")") + 1]
                  for l in summary_lines(out) if l != "..."]
        self.assertEqual(groups, ["a(g=0)", "b(g=1)", "c(g=2)", "d(g=2)", "e(g=3)"])

    def test_bs_is_seq_rand_summary(self):
        rc, out, err = run_job_file("[s]\n" + QUIET + "bs_is_seq_rand=1\nbsrange=1k-8k\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(summary_lines(out), [
            "s: (g=0): rw=read, bs=(R) 1024B-8192B, (W) 1024B-8192B, bs_is_seq_rand, "
            "ioengine=null, iodepth=1"])

    def test_fixup_messages(self):
        # (job options, extra switches, exit status, text on stderr, text on stdout)
        cases = [
            ("zonemode=none\nzonesize=1m\n", [], 1,
             "zub: --zonemode=none and --zonesize are not compatible.\n", ""),
            ("rate=1m\nrate_iops=10\n", [], 1,
             "zub: rate and rate_iops are mutually exclusive\n", ""),
            ("time_based=1\n", [], 0,
             "zub: time_based requires a runtime/timeout setting\n", ""),
            ("time_based=1\n", ["--warnings-fatal"], 1,
             "zub: time_based requires a runtime/timeout setting\n", ""),
            # the fix-ups speak, and the job runs in the preconditioning order
            ("rw=randwrite\npcrandom=1\npcr_num_regions=4\n", [], 0, "",
             "zub: pcrandom sets random_generator=lfsr\nzub: pcrandom sets norandommap=1\n"),
            ("ss_dur=10\nss_interval=3\n", [], 1,
             "zub: ss_duration 10000000us must be multiple of ss_check_interval 3000000us\n",
             ""),
        ]
        for opts, switches, status, err_text, out_text in cases:
            with self.subTest(opts=opts, switches=switches):
                rc, out, err = run_job_file("[f]\n" + QUIET + opts, *switches)
                self.assertEqual(rc, status, err)
                self.assertIn(err_text, err)
                self.assertIn(out_text, out)

    def test_steadystate_interval_conflict_between_jobs(self):
        rc, out, err = run_job_file("[a]\n" + QUIET + "ss_interval=2\n[b]\n" + QUIET +
                                    "ss_interval=3\n")
        self.assertEqual(rc, 1)
        self.assertIn("zub: conflicting ss_check_interval: 3000000 and 2000000, "
                      "must be globally equal\n", err)

    def test_file_counts_that_cannot_be_held_are_refused(self):
        # the first wraps the size of the file array, the second fills the shared pool
        for n in (4294967295, 100000000):
            with self.subTest(nrfiles=n):
                rc, out, err = run_job_file("[a]\n" + QUIET + "nrfiles=%d\n" % n)
                self.assertEqual(rc, 1, err)
                self.assertIn("zub: a: no room for nrfiles=%d files\n" % n, err)
                self.assertNotIn("Starting", out)

    def test_engines(self):
        rc, out, err = run("--enghelp")
        self.assertEqual(rc, 0, err)
        names = ["cpuio", "mmap", "sync", "psync", "vsync", "pvsync", "pvsync2", "null",
                 "io_uring", "io_uring_cmd", "net", "netsplice", "ftruncate", "filecreate",
                 "filestat", "filedelete", "dircreate", "dirstat", "dirdelete", "exec",
                 "page_fault", "falloc", "e4defrag", "splice", "mtd", "sg"]
        self.assertEqual(out, "Available IO engines:\n" + "".join("\t%s\n" % n for n in names))
        rc, out, err = run_job_file("[u]\nioengine=nosuch\n")
        self.assertNotEqual(rc, 0)
        self.assertIn("zub: engine nosuch not loadable\n", err)


if __name__ == "__main__":
    unittest.main()
