"""Steady-state detection through the binary: jobs whose rate settles end early and
say so; a workload that keeps changing runs its full time; reports in every form.

Rates come from rate pacing, so they hold on a loaded machine; time bounds are wide.
"""
import json
import re

from zubtest import TempDirTest, run


def strict_json(text):
    def no_constant(name):
        raise ValueError("non-finite number in JSON: " + name)
    return json.loads(text[text.index("{"):], parse_constant=no_constant)


class SteadyStateTest(TempDirTest):
    def check_attained(self, ss, dur, rate):
        self.assertEqual(ss["attained"], 1, ss)
        self.assertEqual(ss["duration"], dur)
        data = ss["data"]
        self.assertEqual(len(data["iops"]), dur)
        self.assertEqual(len(data["bw"]), dur)
        # the samples are rates per second of the job's own pace
        self.assertGreater(data["iops_mean"], rate * 0.7)
        self.assertLess(data["iops_mean"], rate * 1.3)
        self.assertEqual(data["iops_mean"], sum(data["iops"]) // dur)
        self.assertEqual(data["bw_mean"], sum(data["bw"]) // dur)

    def test_paced_jobs_attain_and_end_early(self):
        path = self.write("f", b"\0" * (1 << 20))
        # (options, duration, rate, criterion in the report)
        cases = [
            (["--ioengine=null", "--size=64g", "--rate_iops=20000", "--ss=iops:10%"],
             3, 20000, "iops:10.000000%"),
            (["--ioengine=psync", "--filename=" + path, "--rw=randread", "--rate_iops=400",
              "--ss=iops_slope:5%"], 4, 400, "iops_slope:5.000000%"),
            (["--ioengine=null", "--size=64g", "--rate_iops=10000", "--ss=bw_slope:5%",
              "--ss_ramp=2"], 3, 10000, "bw_slope:5.000000%"),
        ]
        for opts, dur, rate, crit in cases:
            with self.subTest(opts=opts):
                rc, out, err = run("--name=ss", "--time_based", "--runtime=120",
                                   "--output-format=json", "--ss_dur=%d" % dur, *opts,
                                   timeout=150)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                job = strict_json(out)["jobs"][0]
                ss = job["steadystate"]
                self.assertEqual(ss["ss"], crit)
                self.check_attained(ss, dur, rate)
                # far from the two minutes asked for
                self.assertLess(job["read"]["runtime"], 60000)
                self.assertGreaterEqual(job["read"]["runtime"], (dur - 1) * 1000)
                self.assertRegex(ss["criterion"], r"^-?\d+\.\d{6}%$")

    def test_a_varying_workload_runs_its_full_time(self):
        path = self.write("f", b"\0" * (1 << 20))
        # two seconds of reads, then two of nothing, over and over
        rc, out, err = run("--name=v", "--ioengine=psync", "--filename=" + path,
                           "--rw=randread", "--rate_iops=400", "--thinktime=2s",
                           "--thinktime_blocks=800", "--time_based", "--runtime=9",
                           "--ss=iops:5%", "--ss_dur=3", "--output-format=json", timeout=60)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        job = strict_json(out)["jobs"][0]
        ss = job["steadystate"]
        self.assertEqual(ss["attained"], 0, ss)
        self.assertGreaterEqual(job["read"]["runtime"], 8500)
        self.assertEqual(len(ss["data"]["iops"]), 3)
        self.assertGreater(float(ss["criterion"].rstrip("%")), 5.0)

    def test_normal_and_group_reports(self):
        # two jobs of one reporting group: one decision, both stopped
        rc, out, err = run("--name=g", "--ioengine=null", "--size=64g", "--rate_iops=5000",
                           "--time_based", "--runtime=120", "--numjobs=2", "--group_reporting",
                           "--ss=iops:20%", "--ss_dur=2", "--output-format=json,normal",
                           timeout=150)
        self.assertEqual(rc, 0, err)
        report = strict_json(out[:out.rindex("}") + 1])
        [job] = report["jobs"]
        self.assertEqual(job["steadystate"]["attained"], 1)
        self.assertGreater(job["steadystate"]["data"]["iops_mean"], 7000)
        self.assertLess(job["read"]["runtime"], 60000)
        m = re.search(r"\n  steadystate  : attained=yes, bw=\S+ \(\S+\), iops=\S+, "
                      r"iops mean dev=\d+\.\d{3}%\n", out)
        self.assertIsNotNone(m, out)

    def test_inconsistent_group_is_refused(self):
        rc, out, err = run("--name=a", "--ioengine=null", "--size=1m", "--ss_dur=3",
                           "--name=b", "--ioengine=null", "--size=1m", "--ss_dur=4")
        self.assertEqual(rc, 1)
        self.assertIn("func=job rejected: steadystate options must be consistent within "
                      "reporting groups, error=Invalid argument", err)
        self.assertNotIn("Run status", out)
        # a short interval or a duration that is no multiple of it is refused before
        rc, _, err = run("--name=a", "--ioengine=null", "--size=1m", "--ss_dur=3",
                         "--ss_interval=2")
        self.assertEqual(rc, 1)
        self.assertIn("must be multiple of ss_check_interval", err)
