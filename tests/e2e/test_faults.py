"""Failing, short and refused transfers, and slow units, through the fault engine.

The engine (tests/e2e/fault_engine) does real pread/pwrite on the job's file
and misbehaves on the units its ZUB_FAULT_* environment picks; its path comes
in ZUB_FAULT_ENGINE.
"""
import json
import os
import re
import unittest

from zubtest import TempDirTest, run

ENGINE = os.environ.get("ZUB_FAULT_ENGINE", "")
QUEUED_ENGINE = os.environ.get("ZUB_FAULT_QUEUED_ENGINE", "")
KIB = 1024


class FaultJob(TempDirTest):
    engine = ENGINE
    engine_opts = ()
    engine_env = {}

    def job(self, fault, *opts, rw="read", bs="4k", size="64k", name="f", fresh=False):
        """Runs one job on a file in the test directory; (rc, job report, stdout, stderr)."""
        path = os.path.join(self.dir, name)
        if fresh and os.path.exists(path):
            os.unlink(path)
        env = dict(self.engine_env)
        env.update({k: str(v) for k, v in fault.items()})
        rc, out, err = run("--name=j", "--ioengine=external:" + self.engine, "--rw=" + rw,
                           "--bs=" + bs, "--size=" + size, "--filename=" + path,
                           "--output-format=json", *self.engine_opts, *opts, env=env)
        self.assertClean(rc, err)
        # debug lines, when asked for, surround the report
        start = re.search(r"^\{", out, re.M)
        self.assertIsNotNone(start, out + err)
        report = json.JSONDecoder().raw_decode(out, start.start())[0]
        return rc, report["jobs"][0], out, err


@unittest.skipUnless(os.path.isfile(ENGINE), "fault engine not built")
class FaultTest(FaultJob):
    def test_fatal_errors_end_the_job(self):
        # (fault, options, direction, error, text in the unit's error message,
        # errors counted: none without continue_on_error, 0 when the class is
        # not covered, 1 when a covered class has an error not in its list)
        cases = [
            ({"ZUB_FAULT_ERRNO": "EIO"}, [], "read", 5, "Input/output error", None),
            ({"ZUB_FAULT_ERRNO": "EIO"}, [], "write", 5, "Input/output error", None),
            ({"ZUB_FAULT_ERRNO": "ENOSPC"}, [], "write", 28, "No space left on device", None),
            ({"ZUB_FAULT_ERRNO": "EIO"}, ["--continue_on_error=read"], "write", 5,
             "Input/output error", 0),
            ({"ZUB_FAULT_ERRNO": "ENOSPC"}, ["--continue_on_error=read"], "read", 28,
             "No space left on device", 1),
            # a mismatch is a verify error whatever the direction
            ({"ZUB_FAULT_ERRNO": "EILSEQ"}, ["--continue_on_error=read"], "read", 84,
             os.strerror(84), 0),
            ({"ZUB_FAULT_ERRNO": "EIO"},
             ["--continue_on_error=read", "--ignore_error=ENOSPC"], "read", 5,
             "Input/output error", 1),
        ]
        for fault, opts, rw, errno, text, counted in cases:
            with self.subTest(fault=fault, opts=opts, rw=rw):
                rc, j, out, err = self.job(dict(fault, ZUB_FAULT_KIND="error",
                                                ZUB_FAULT_NTH=3), *opts, rw=rw)
                self.assertEqual(rc, 1, err)
                self.assertEqual(j["error"], errno)
                # the job's error note goes to standard error beside a JSON report
                self.assertIn("zub: pid=", err)
                self.assertIn(", err=%d/" % errno, err)
                self.assertIn("zub: io_u error on file %s: %s: %s offset=8192, buflen=4096\n"
                              % (os.path.join(self.dir, "f"), text, rw), err)
                # the job stops at the failing unit
                self.assertEqual(j[rw]["io_bytes"], 8 * KIB)
                self.assertEqual(j.get("total_err"), counted)
                if counted:
                    self.assertEqual(j["first_error"], errno)

    def test_failed_first_direct_unit_gives_a_hint(self):
        hint = "zub: first direct IO errored."
        for nth, hinted in ((1, True), (3, False)):
            with self.subTest(nth=nth):
                rc, j, out, err = self.job({"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": nth,
                                            "ZUB_FAULT_ERRNO": "EINVAL"}, "--direct=1")
                self.assertEqual(rc, 1, err)
                self.assertEqual(j["error"], 22)
                self.assertEqual(hint in err, hinted, err)

    def test_exitall_on_error_stops_the_other_jobs(self):
        # a fails at its third unit; b, on a plain engine, would run 1.5s
        common = ["--bs=4k", "--size=64k", "--filename=" + os.path.join(self.dir, "f")]
        for exitall, stopped in ((["--exitall_on_error"], True), ([], False)):
            with self.subTest(exitall=exitall):
                rc, out, err = run("--output-format=json",
                                   "--name=a", "--ioengine=external:" + ENGINE, *common,
                                   "--rw=read", "--startdelay=200ms", *exitall,
                                   "--name=b", "--ioengine=psync", *common, "--rw=randread",
                                   "--time_based", "--runtime=1500ms",
                                   env={"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": "3"})
                self.assertClean(rc, err)
                self.assertEqual(rc, 1, err)
                # b's own run time: a loaded machine stretches the start, not the job
                b = [j for j in json.loads(out)["jobs"] if j["jobname"] == "b"][0]
                self.assertEqual(b["read"]["runtime"] < 1200, stopped, b["read"]["runtime"])

    def test_ignored_errors_are_counted_and_the_job_goes_on(self):
        # (error, options, direction); every 4th of 16 units fails
        cases = [
            ("EIO", ["--continue_on_error=read"], "read"),
            ("EIO", ["--continue_on_error=write"], "write"),
            ("EIO", ["--continue_on_error=io"], "randread"),
            ("EIO", ["--continue_on_error=all"], "write"),
            ("EILSEQ", ["--continue_on_error=verify"], "write"),
            ("ENOSPC", ["--continue_on_error=read", "--ignore_error=ENOSPC"], "read"),
            # a list of its own covers the class
            ("ENOSPC", ["--ignore_error=,ENOSPC"], "write"),
        ]
        errnos = {"EIO": 5, "EILSEQ": 84, "ENOSPC": 28}
        for name, opts, rw in cases:
            with self.subTest(error=name, opts=opts, rw=rw):
                rc, j, out, err = self.job({"ZUB_FAULT_KIND": "error", "ZUB_FAULT_EVERY": 4,
                                            "ZUB_FAULT_ERRNO": name}, *opts, rw=rw)
                d = "read" if "read" in rw else "write"
                self.assertEqual(rc, 0, err)
                self.assertEqual(j["total_err"], 4)
                self.assertEqual(j["first_error"], errnos[name])
                self.assertEqual(j[d]["total_ios"], 16)
                self.assertEqual(j[d]["io_bytes"], 12 * 4 * KIB)
                # ignored errors are not reported unit by unit
                self.assertNotIn("io_u error", err)
        with self.subTest(output="normal"):
            rc, out, err = run("--name=j", "--ioengine=external:" + ENGINE, "--rw=read",
                               "--bs=4k", "--size=64k", "--continue_on_error=read",
                               "--filename=" + os.path.join(self.dir, "f"),
                               env={"ZUB_FAULT_KIND": "error", "ZUB_FAULT_EVERY": "4"})
            self.assertEqual(rc, 0, err)
            self.assertIn("\n     errors    : total=4, first_error=5/<Input/output error>\n", out)

    def test_error_dump_reports_ignored_errors(self):
        rc, j, out, err = self.job({"ZUB_FAULT_KIND": "error", "ZUB_FAULT_EVERY": 8},
                                   "--continue_on_error=read", "--error_dump=1")
        self.assertEqual(rc, 0, err)
        self.assertEqual(j["total_err"], 2)
        self.assertEqual(err.count("zub: io_u error on file "), 2, err)
        self.assertIn(": Input/output error: read offset=28672, buflen=4096\n", err)

    def test_failed_syncs(self):
        # (cadence option, direction named in the message); the second sync,
        # after 8 of 16 writes, fails
        cases = [("--fsync=4", "sync"), ("--fdatasync=4", "datasync"),
                 ("--sync_file_range=write:4", "sync_file_range")]
        fault = {"ZUB_FAULT_KIND": "error", "ZUB_FAULT_DIR": "sync", "ZUB_FAULT_NTH": 2}
        for cadence, name in cases:
            with self.subTest(cadence=cadence):
                rc, j, out, err = self.job(fault, cadence, rw="write", fresh=True)
                self.assertEqual(rc, 1, err)
                self.assertEqual(j["error"], 5)
                self.assertRegex(err, r"zub: io_u error on file \S+: Input/output error: %s "
                                      r"offset=\d+, buflen=\d+\n" % name)
                self.assertEqual(j["write"]["io_bytes"], 32 * KIB)
                self.assertEqual(j["sync"]["total_ios"], 2)
            with self.subTest(cadence=cadence, continue_on_error="write"):
                rc, j, out, err = self.job(fault, cadence, "--continue_on_error=write",
                                           rw="write", fresh=True)
                self.assertEqual(rc, 0, err)
                self.assertEqual((j["total_err"], j["first_error"]), (1, 5))
                self.assertEqual(j["write"]["io_bytes"], 64 * KIB)

    def test_failed_end_fsync_is_reported_without_failing_the_job(self):
        rc, j, out, err = self.job({"ZUB_FAULT_KIND": "error", "ZUB_FAULT_DIR": "sync",
                                    "ZUB_FAULT_NTH": 1}, "--end_fsync=1", rw="write")
        self.assertEqual(rc, 0, err)
        self.assertEqual(j["error"], 0)
        self.assertIn("zub: end_fsync failed for file %s\n" % os.path.join(self.dir, "f"), err)
        self.assertEqual(j["write"]["io_bytes"], 64 * KIB)

    def test_fill_device_ends_at_a_full_device(self):
        # (error, fill_device, status, job error)
        cases = [("ENOSPC", 1, 0, 0), ("EDQUOT", 1, 0, 0), ("ENOSPC", 0, 1, 28),
                 ("EIO", 1, 1, 5)]
        for name, fill, status, errno in cases:
            with self.subTest(error=name, fill_device=fill):
                rc, j, out, err = self.job({"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": 5,
                                            "ZUB_FAULT_ERRNO": name},
                                           "--fill_device=%d" % fill, rw="write", fresh=True)
                self.assertEqual(rc, status, err)
                self.assertEqual(j["error"], errno)
                self.assertEqual(j["write"]["io_bytes"], 16 * KIB)

    def test_nothing_transferred_is_an_error(self):
        for rw in ("read", "write"):
            with self.subTest(rw=rw):
                rc, j, out, err = self.job({"ZUB_FAULT_KIND": "none", "ZUB_FAULT_NTH": 4},
                                           rw=rw)
                self.assertEqual(rc, 1, err)
                self.assertEqual(j["error"], 5)
                self.assertIn("func=full resid, error=Input/output error", err)
                self.assertEqual(j[rw]["io_bytes"], 12 * KIB)
        # an ignorable error like any other
        rc, j, out, err = self.job({"ZUB_FAULT_KIND": "none", "ZUB_FAULT_EVERY": 4},
                                   "--continue_on_error=read")
        self.assertEqual(rc, 0, err)
        self.assertEqual((j["total_err"], j["first_error"]), (4, 5))
        self.assertEqual(j["read"]["io_bytes"], 48 * KIB)

    def test_half_transfers_are_completed_by_the_rest(self):
        # (direction, every Nth unit cut, units cut); 16 units of 4k
        cases = [("read", 3, 5), ("read", 1, 16), ("write", 2, 8), ("randwrite", 3, 5),
                 ("randread", 1, 16)]
        for rw, every, cut in cases:
            with self.subTest(rw=rw, every=every):
                rc, j, out, err = self.job({"ZUB_FAULT_KIND": "half", "ZUB_FAULT_EVERY": every},
                                           "--buffer_pattern=0x616263", rw=rw, fresh=True)
                d = "read" if "read" in rw else "write"
                self.assertEqual(rc, 0, err)
                self.assertEqual(j["error"], 0)
                self.assertEqual(j[d]["io_bytes"], 64 * KIB)
                self.assertEqual(j[d]["short_ios"], cut)
                if d == "write":
                    # the rest went to the rest of the unit, from the rest of the buffer
                    unit = (b"abc" * 2000)[:4 * KIB]
                    with open(os.path.join(self.dir, "f"), "rb") as f:
                        self.assertTrue(f.read() == unit * 16)

    def test_short_read_at_the_end_of_file_is_complete(self):
        # the last 8k unit finds the file cut in its middle
        rc, j, out, err = self.job({"ZUB_FAULT_KIND": "eof", "ZUB_FAULT_NTH": 8}, bs="8k")
        self.assertEqual(rc, 0, err)
        self.assertEqual(j["error"], 0)
        self.assertEqual(j["read"]["io_bytes"], 60 * KIB)
        self.assertEqual(j["read"]["short_ios"], 1)
        self.assertEqual(j["read"]["total_ios"], 8)
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "f")), 60 * KIB)

    def test_busy_units_are_retried(self):
        # (direction, every Nth unit refused, refusals per unit)
        cases = [("read", 4, 1), ("read", 1, 3), ("randwrite", 3, 2)]
        for rw, every, tries in cases:
            with self.subTest(rw=rw, every=every, tries=tries):
                rc, j, out, err = self.job({"ZUB_FAULT_KIND": "busy", "ZUB_FAULT_EVERY": every,
                                            "ZUB_FAULT_BUSY": tries}, "--debug=io", rw=rw)
                d = "read" if "read" in rw else "write"
                self.assertEqual(rc, 0, err)
                self.assertEqual(j["error"], 0)
                self.assertEqual(j[d]["total_ios"], 16)
                self.assertEqual(j[d]["io_bytes"], 64 * KIB)
                self.assertEqual(len(re.findall(r"^io +\d+ +requeue ", out, re.M)),
                                 16 // every * tries, out[:2000])
        with self.subTest(sync="fsync=4"):
            # syncs after writes 4, 8 and 12, each refused twice; none after the last
            rc, j, out, err = self.job({"ZUB_FAULT_KIND": "busy", "ZUB_FAULT_DIR": "sync",
                                        "ZUB_FAULT_EVERY": 1, "ZUB_FAULT_BUSY": 2},
                                       "--fsync=4", "--debug=io", rw="write")
            self.assertEqual(rc, 0, err)
            self.assertEqual((j["write"]["total_ios"], j["sync"]["total_ios"]), (16, 3))
            self.assertEqual(len(re.findall(r"^io +\d+ +requeue ", out, re.M)), 6)

    def test_latency_above_the_target_lowers_the_depth(self):
        # fast units first: the search doubles the depth up to iodepth; then
        # every unit takes 10ms against a 2ms target and the depth comes down
        rc, j, out, err = self.job(
            {"ZUB_FAULT_DELAY_US": 10000, "ZUB_FAULT_DELAY_AFTER_MS": 300},
            "--iodepth=8", "--latency_target=2ms", "--latency_window=50ms",
            "--latency_percentile=50", "--latency_run=1", "--time_based", "--runtime=800ms",
            "--debug=rate", rw="randread")
        self.assertEqual(rc, 0, err)
        ups = [tuple(map(int, m)) for m in re.findall(r"Ramped up: (\d+) (\d+) (\d+)", out)]
        downs = [tuple(map(int, m)) for m in re.findall(r"Ramped down: (\d+) (\d+) (\d+)", out)]
        self.assertEqual(ups[:3], [(1, 2, 8), (2, 4, 8), (4, 8, 8)], out[:3000])
        self.assertTrue(downs, out[:3000])
        self.assertEqual(downs[0], (7, 7, 8))
        self.assertLess(j["latency_depth"], 8)
        self.assertEqual(j["latency_depth"], downs[-1][1])
        self.assertEqual((j["latency_target"], j["latency_target_ns"]), (2000000, 2000000))
        self.assertEqual((j["latency_window"], j["latency_window_us"]), (50000, 50000))
        self.assertEqual(j["latency_percentile"], 50.0)

    def test_latency_search_ends_at_the_depth_found(self):
        # every window meets the target: the depth doubles to iodepth, one
        # more window is measured there and the job ends long before its runtime
        rc, j, out, err = self.job({"ZUB_FAULT_DELAY_US": 200}, "--iodepth=8",
                                   "--latency_target=50ms", "--latency_window=50ms",
                                   "--time_based", "--runtime=10s", "--debug=rate",
                                   rw="randread")
        self.assertEqual(rc, 0, err)
        steps = re.findall(r"^rate +\d+ +(Ramped up: [\d ]+|Quiesce and final run|We are done)$",
                           out, re.M)
        self.assertEqual(steps, ["Ramped up: 1 2 8", "Ramped up: 2 4 8", "Ramped up: 4 8 8",
                                 "Ramped up: 8 8 8", "Quiesce and final run",
                                 "Ramped up: 8 8 8", "We are done"])
        self.assertEqual(j["latency_depth"], 8)
        # the statistics start again for the final window
        self.assertLess(j["job_runtime"], 2000)
        self.assertLess(j["read"]["total_ios"], 2000 * 1000 // 200)

    def test_missed_target_ramps_down_unit_by_unit_then_fails(self):
        # a percentile of 100 gives up depth at each slow unit, and fails at depth 1
        rc, j, out, err = self.job(
            {"ZUB_FAULT_DELAY_US": 40000, "ZUB_FAULT_DELAY_AFTER_MS": 300},
            "--iodepth=8", "--latency_target=20ms", "--latency_window=50ms", "--latency_run=1",
            "--time_based", "--runtime=3s", "--debug=rate", rw="randread")
        self.assertEqual(rc, 1, err)
        self.assertEqual(j["error"], 110)
        downs = re.findall(r"Ramped down: (\d+) (\d+) (\d+)", out)
        depths = [int(d[1]) for d in downs]
        # from where the slow units began (the search may not have reached depth 8 by then
        # on a loaded machine), one step down per slow unit, to 1
        self.assertTrue(depths, out[:3000])
        top = len(depths) - 1 - depths[::-1].index(max(depths))
        self.assertEqual(depths[top:], list(range(depths[top], 0, -1)), out[:3000])
        self.assertGreaterEqual(depths[top], 3, out[:3000])
        self.assertEqual(err.count("exceeds specified max (20000000 nsec)"), 1, err)
        self.assertEqual(j["latency_depth"], 1)

    def test_latency_limits_are_fatal(self):
        # (options, direction, direction of the unit named); every unit takes 3ms
        cases = [(["--latency_target=1ms", "--iodepth=8"], "randread", "read"),
                 (["--max_latency=1ms"], "randread", "read"),
                 # the read limit far above any wait for the processor
                 (["--max_latency=5s,1ms"], "randrw", "write")]
        for opts, rw, d in cases:
            with self.subTest(opts=opts, rw=rw):
                rc, j, out, err = self.job({"ZUB_FAULT_DELAY_US": 3000}, *opts, "--time_based",
                                           "--runtime=500ms", rw=rw)
                self.assertEqual(rc, 1, err)
                self.assertEqual(j["error"], 110)
                self.assertIn("func=max latency exceeded", err)
                self.assertRegex(err, r"zub: latency of \d+ nsec exceeds specified max "
                                      r"\(1000000 nsec\): " + re.escape(os.path.join(self.dir, "f"))
                                      + r" %s \d+ 4096\n" % d)
                self.assertEqual(err.count("exceeds specified max"), 1, err)
                self.assertEqual(j["latency_depth"], 1)

    def test_exit_status_of_many_failed_jobs_saturates(self):
        rc, out, err = run("--name=j", "--ioengine=external:" + ENGINE, "--rw=read",
                           "--bs=4k", "--size=16k", "--filename=" + os.path.join(self.dir, "f"),
                           "--numjobs=256", "--thread", "--output-format=terse",
                           env={"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": "1"})
        self.assertClean(rc, err)
        self.assertEqual(rc, 255)
        self.assertEqual(err.count("zub: io_u error on file "), 256)


@unittest.skipUnless(os.path.isfile(QUEUED_ENGINE), "queued fault engine not built")
class QueuedFaultTest(FaultJob):
    """Units that complete only when reaped, eight in flight and at most three handed
    back by one reap: the asynchronous completion paths."""
    engine = QUEUED_ENGINE
    engine_opts = ("--iodepth=8",)
    engine_env = {"ZUB_FAULT_REAP": "3"}

    def test_units_complete_when_reaped(self):
        unit = (b"abc" * 2000)[:4 * KIB]
        for rw in ("read", "write", "randwrite"):
            with self.subTest(rw=rw):
                rc, j, out, err = self.job({}, "--buffer_pattern=0x616263", rw=rw, fresh=True)
                d = "read" if rw == "read" else "write"
                self.assertEqual(rc, 0, err)
                self.assertEqual((j[d]["io_bytes"], j[d]["total_ios"]), (64 * KIB, 16))
                # the depth was used, in bursts the reaps allowed
                self.assertGreater(float(j["iodepth_level"]["8"]), 0, j["iodepth_level"])
                if d == "write":
                    with open(os.path.join(self.dir, "f"), "rb") as f:
                        self.assertEqual(f.read(), unit * 16)

    def test_rests_of_units_reaped_short_are_issued(self):
        # (direction, every Nth unit cut, units cut); 16 units of 4k
        unit = (b"abc" * 2000)[:4 * KIB]
        for rw, every, cut in (("read", 3, 5), ("write", 2, 8), ("randwrite", 1, 16)):
            with self.subTest(rw=rw, every=every):
                rc, j, out, err = self.job({"ZUB_FAULT_KIND": "half", "ZUB_FAULT_EVERY": every},
                                           "--buffer_pattern=0x616263", rw=rw, fresh=True)
                d = "read" if rw == "read" else "write"
                self.assertEqual(rc, 0, err)
                self.assertEqual((j[d]["io_bytes"], j[d]["short_ios"]), (64 * KIB, cut))
                if d == "write":
                    with open(os.path.join(self.dir, "f"), "rb") as f:
                        self.assertEqual(f.read(), unit * 16)

    def test_errors_come_with_the_completion(self):
        rc, j, out, err = self.job({"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": 3})
        self.assertEqual(rc, 1, err)
        self.assertEqual(j["error"], 5)
        self.assertIn(": Input/output error: read offset=8192, buflen=4096\n", err)
        self.assertRegex(err, r"err=5/file:io_u:\d+, func=io_u error, error=Input/output error")
        self.assertLessEqual(j["read"]["io_bytes"], 60 * KIB)
        # ignored, each is counted once
        for kind, err_name in (("error", "EIO"), ("none", None)):
            with self.subTest(kind=kind):
                fault = {"ZUB_FAULT_KIND": kind, "ZUB_FAULT_EVERY": 4}
                rc, j, out, err = self.job(fault, "--continue_on_error=read")
                self.assertEqual(rc, 0, err)
                self.assertEqual((j["total_err"], j["first_error"]), (4, 5))
                self.assertEqual(j["read"]["io_bytes"], 48 * KIB)

    def test_nothing_moved_is_an_error(self):
        rc, j, out, err = self.job({"ZUB_FAULT_KIND": "none", "ZUB_FAULT_NTH": 4})
        self.assertEqual(rc, 1, err)
        self.assertEqual(j["error"], 5)
        self.assertIn("func=full resid, error=Input/output error", err)
        self.assertLessEqual(j["read"]["io_bytes"], 60 * KIB)

    def test_busy_units_are_retried(self):
        rc, j, out, err = self.job({"ZUB_FAULT_KIND": "busy", "ZUB_FAULT_EVERY": 4,
                                    "ZUB_FAULT_BUSY": 2}, rw="randwrite", fresh=True)
        self.assertEqual(rc, 0, err)
        self.assertEqual(j["write"]["io_bytes"], 64 * KIB)


if __name__ == "__main__":
    unittest.main()
