"""Offloaded submission (io_submit_mode=offload): submit workers queue the units.

A job that hands its units to workers must do the same I/O and report the same
results as one that queues them itself.
"""
import json
import os
import re
import unittest

from zubtest import TempDirTest, run

ENGINE = os.environ.get("ZUB_FAULT_ENGINE", "")
KIB = 1024
PATTERN = bytes.fromhex("5a17c3e9")


def report(out):
    start = re.search(r"^\{", out, re.M)
    return json.JSONDecoder().raw_decode(out, start.start())[0] if start else None


class OffloadBase(TempDirTest):
    def job(self, mode, *opts, env=None, rw="randread", size="1m", name="f"):
        """One job in the given submission mode; (rc, job report, stderr)."""
        path = os.path.join(self.dir, name)
        rc, out, err = run("--name=j", "--rw=" + rw, "--bs=4k", "--size=" + size,
                           "--filename=" + path, "--io_submit_mode=" + mode,
                           "--output-format=json", *opts, env=env, timeout=30)
        self.assertClean(rc, err)
        rep = report(out)
        self.assertIsNotNone(rep, out + err)
        return rc, rep["jobs"][0], err

    @staticmethod
    def summary(j):
        return {d: (j[d]["io_bytes"], j[d]["total_ios"], j[d]["short_ios"])
                for d in ("read", "write")} | {"error": j["error"]}


class OffloadTest(OffloadBase):
    def test_same_io_as_inline_submission(self):
        for engine in ("psync", "null"):
            for depth in (1, 4, 16):
                for rw in ("randread", "randwrite"):
                    for kind in ("--thread", "--thread=0"):
                        with self.subTest(engine=engine, depth=depth, rw=rw, kind=kind):
                            self.compare_modes(engine, rw, "--iodepth=%d" % depth, kind)

    def test_repeated_passes_match_inline(self):
        # each pass closes and reopens the files the workers' units used
        for kind in ("--thread", "--thread=0"):
            with self.subTest(kind=kind):
                self.compare_modes("psync", "randwrite", "--iodepth=4", "--loops=3", kind)

    def compare_modes(self, engine, rw, *opts):
        results = {}
        for mode in ("inline", "offload"):
            name = "f_" + mode
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                os.unlink(path)
            rc, j, err = self.job(mode, "--ioengine=" + engine,
                                  "--buffer_pattern=0x" + PATTERN.hex(), *opts,
                                  rw=rw, name=name)
            self.assertEqual(rc, 0, err)
            results[mode] = self.summary(j)
            if engine == "psync" and rw == "randwrite":
                # every block written, with the job's data, and nothing beyond
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), PATTERN * (1024 * KIB // len(PATTERN)))
        self.assertEqual(results["offload"], results["inline"])
        loops = next((int(o.split("=")[1]) for o in opts if o.startswith("--loops=")), 1)
        d = "read" if rw == "randread" else "write"
        self.assertEqual(results["offload"][d][:2], (loops * 1024 * KIB, loops * 256))

    def test_sync_engines_refuse_offload(self):
        for engine in ("sync", "vsync"):
            for first in (True, False):
                with self.subTest(engine=engine, engine_option_first=first):
                    opts = ["--ioengine=" + engine, "--io_submit_mode=offload"]
                    if not first:
                        opts.reverse()
                    path = os.path.join(self.dir, "g")
                    rc, out, err = run("--name=j", "--rw=read", "--size=64k",
                                       "--filename=" + path, *opts)
                    self.assertClean(rc, err)
                    self.assertNotEqual(rc, 0)
                    self.assertIn("%s: can't be used with offloaded submit. Use a sync "
                                  "engine\n" % engine, err)
                    self.assertFalse(os.path.exists(path))

    def test_serialize_overlap_across_offloading_jobs(self):
        # Two jobs write the same 64k in whole units for a second, with a slow engine:
        # any two units in flight together cover the same bytes.
        if not os.path.isfile(ENGINE):
            self.skipTest("fault engine not built")
        path = os.path.join(self.dir, "shared")
        for serialize in (1, 0):
            with self.subTest(serialize_overlap=serialize):
                rc, out, err = run(
                    "--thread", "--ioengine=external:" + ENGINE, "--rw=write",
                    "--bs=64k", "--size=64k", "--iodepth=4", "--io_submit_mode=offload",
                    "--time_based", "--runtime=1",
                    "--serialize_overlap=%d" % serialize, "--filename=" + path,
                    "--debug=io", "--name=a", "--name=b",
                    env={"ZUB_FAULT_DELAY_US": "3000"}, timeout=30)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                overlaps, spans = self.overlapping_flights(out + err)
                self.assertEqual(len(spans), 2, spans)
                if serialize:
                    self.assertEqual(overlaps, [])
                elif spans[0][0] < spans[1][1] and spans[1][0] < spans[0][1]:
                    # the control: jobs that ran at the same time collide without it
                    self.assertNotEqual(overlaps, [])

    @staticmethod
    def overlapping_flights(log):
        """Pairs of units in flight together over the same bytes, from the queue and
        completion debug lines (each unit is in flight from its queue line on until
        after its completion line), and each job's span: the positions in the log of
        its first queue line and its last completion line. A unit belongs to the job
        thread that filled it; workers queue and complete it."""
        # the thread id is padded to five columns, then one blank
        line = re.compile(r"(?m)^io\s+(\d+)\s+(fill|queue|complete): io_u (0x[0-9a-f]+): "
                          r"off=(0x[0-9a-f]+),len=(0x[0-9a-f]+)")
        flying, overlaps, spans, owner = {}, [], {}, {}
        for pos, m in enumerate(line.finditer(log)):
            stage, unit = m.group(2), m.group(3)
            off, length = int(m.group(4), 16), int(m.group(5), 16)
            if stage == "fill":
                owner[unit] = m.group(1)
                continue
            job = owner[unit]
            first, last = spans.get(job, (pos, pos))
            spans[job] = (first, pos if stage == "complete" else last)
            if stage == "queue":
                for other, (o_off, o_len) in flying.items():
                    if o_off < off + length and off < o_off + o_len:
                        overlaps.append((unit, off, other, o_off))
                flying[unit] = (off, length)
            else:
                flying.pop(unit, None)
        return overlaps, sorted(spans.values())


class OffloadAccountingTest(OffloadBase):
    def test_workers_measure_and_log_every_unit(self):
        ramp = ["--ramp_time=1", "--time_based", "--runtime=2", "--rate_iops=3000"]
        for mode in ("inline", "offload"):
            for extra in ([], ramp):
                with self.subTest(mode=mode, ramp=bool(extra)):
                    prefix = os.path.join(self.dir, "%s%d" % (mode, len(extra)))
                    rc, j, err = self.job(mode, "--ioengine=null", "--iodepth=4",
                                          "--write_lat_log=" + prefix, "--disable_slat=1",
                                          "--disable_clat=1", *extra, rw="randrw")
                    self.assertEqual(rc, 0, err)
                    with open(prefix + "_lat.1.log") as f:
                        dirs = [ln.split(", ")[2] for ln in f]
                    for d, key in (("0", "read"), ("1", "write")):
                        n = j[key]["total_ios"]
                        self.assertGreater(n, 0)
                        # units in flight when the ramp period ends may fall either side
                        slack = 8 if extra else 0
                        self.assertLessEqual(abs(j[key]["lat_ns"]["N"] - n), slack, key)
                        self.assertLessEqual(abs(dirs.count(d) - n), slack, key)


@unittest.skipUnless(os.path.isfile(ENGINE), "fault engine not built")
class OffloadFaultTest(OffloadBase):
    def fault_job(self, mode, fault, *opts, rw="read"):
        env = {k: str(v) for k, v in fault.items()}
        return self.job(mode, "--ioengine=external:" + ENGINE, *opts, env=env, rw=rw,
                        size="64k")

    def test_worker_error_ends_the_job(self):
        fault = {"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": 3, "ZUB_FAULT_ERRNO": "EIO"}
        for rw in ("read", "write"):
            for kind in ("--thread", "--thread=0"):
                with self.subTest(rw=rw, kind=kind):
                    # one worker sees the units in the inline order
                    results = {}
                    for mode in ("inline", "offload"):
                        rc, j, err = self.fault_job(mode, fault, kind, rw=rw)
                        self.assertEqual(rc, 1, err)
                        self.assertIn("zub: io_u error on file ", err)
                        results[mode] = self.summary(j)
                    self.assertEqual(results["offload"], results["inline"])
                    self.assertEqual(results["offload"]["error"], 5)
                    self.assertEqual(results["offload"][rw][0], 8 * KIB)
                    # several workers: each fails its third unit, the job stops early
                    rc, j, err = self.fault_job("offload", fault, kind, "--iodepth=4", rw=rw)
                    self.assertEqual(rc, 1, err)
                    self.assertEqual(j["error"], 5)
                    self.assertIn(", err=5/", err)
                    self.assertLess(j[rw]["io_bytes"], 64 * KIB)

    def test_refused_and_short_transfers_match_inline(self):
        cases = [
            # the engine refuses every other unit twice: the worker retries
            {"ZUB_FAULT_KIND": "busy", "ZUB_FAULT_EVERY": 2, "ZUB_FAULT_BUSY": 2},
            # the second unit moves half: the rest is issued again
            {"ZUB_FAULT_KIND": "half", "ZUB_FAULT_NTH": 2},
        ]
        for fault in cases:
            for rw, opts in (("read", []), ("randwrite", ["--serialize_overlap=1"])):
                with self.subTest(fault=fault, rw=rw, opts=opts):
                    results = {}
                    for mode in ("inline", "offload"):
                        rc, j, err = self.fault_job(mode, fault, *opts, rw=rw)
                        self.assertEqual(rc, 0, err)
                        results[mode] = self.summary(j)
                    self.assertEqual(results["offload"], results["inline"])
                    d = "read" if rw == "read" else "write"
                    self.assertEqual(results["offload"][d][0], 64 * KIB)
                    # with several workers every byte still moves once
                    rc, j, err = self.fault_job("offload", fault, "--iodepth=4", *opts,
                                                rw=rw)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(j[d]["io_bytes"], 64 * KIB)


if __name__ == "__main__":
    unittest.main()
