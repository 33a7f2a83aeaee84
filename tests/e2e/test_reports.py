"""The three report formats on real runs: JSON (key order, invariants, JSON+ bins),
terse lines of every version, the normal report's lines, several formats at once,
--output, and interim reports (SIGUSR1 and the status-dump trigger file)."""
import json
import os
import re
import signal
import unittest
from fractions import Fraction

from zubtest import TempDirTest, children_io, finish, run, start, wait_for

DEFAULT_PCT = [1, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 99, 99.5, 99.9, 99.95, 99.99]

# 1 MiB in 4 KiB units: 256 I/Os, so that every distribution percentage is k/256
# and prints the same from the JSON float and from the exact value.
SMALL = ["--bs=4k", "--size=1m", "--disk_util=0"]

JOB_KEYS = ["jobname", "groupid", "job_start", "error", "eta", "elapsed", "job options",
            "read", "write", "trim", "sync", "mixed", "job_runtime", "usr_cpu", "sys_cpu",
            "ctx", "majf", "minf", "iodepth_level", "iodepth_submit", "iodepth_complete",
            "latency_ns", "latency_us", "latency_ms", "total_err", "first_error",
            "latency_depth", "latency_target", "latency_target_ns", "latency_percentile",
            "latency_window", "latency_window_us", "desc", "block", "steadystate",
            "zone_resets"]
DIR_KEYS = ["io_bytes", "io_kbytes", "bw_bytes", "bw", "iops", "runtime", "total_ios",
            "short_ios", "drop_ios", "slat_ns", "clat_ns", "lat_ns", "bw_min", "bw_max",
            "bw_agg", "bw_mean", "bw_dev", "bw_samples", "iops_min", "iops_max", "iops_mean",
            "iops_stddev", "iops_samples"]
LAT_KEYS = ["min", "max", "mean", "stddev", "N", "percentile", "bins"]
ROOT_KEYS = ["zub version", "timestamp", "timestamp_ms", "time", "global options", "jobs",
             "disk_util", "cpu_idleness"]


def _no_constant(name):
    raise ValueError("non-finite number in JSON: " + name)


def parse_json(text):
    """Strict parse: NaN and Infinity are not JSON, though Python would take them."""
    return json.loads(text, parse_constant=_no_constant)


def json_docs(out):
    """Every JSON document in the output, in order (interim reports add more)."""
    dec = json.JSONDecoder(parse_constant=_no_constant)
    docs, pos = [], 0
    while True:
        start = out.find("{\n", pos)
        if start < 0:
            return docs
        doc, pos = dec.raw_decode(out, start)
        docs.append(doc)


def in_order(test, keys, reference):
    """keys are a subsequence of reference, without repeats."""
    idx = [reference.index(k) if k in reference else -1 for k in keys]
    test.assertNotIn(-1, idx, f"unknown key in {keys}")
    test.assertEqual(idx, sorted(set(idx)), f"keys out of order: {keys}")


def bucket_value(i):
    if i < 128:
        return i
    e = i // 64 - 1
    return int(2 ** (e + 6) + (i % 64 + 0.5) * 2 ** e)


BUCKET_VALUES = {bucket_value(i): i for i in range(1856)}


def pct_key(p):
    return "%f" % p


class ReportTest(TempDirTest):
    def zub(self, *args, fmt=None, env=None):
        full = list(args)
        if fmt:
            full.append("--output-format=" + fmt)
        rc, out, err = run(*full, cwd=self.dir, env=env)
        self.assertClean(rc, err)
        self.assertEqual(rc, 0, err)
        return out

    def psync(self, *args, rw="randread", fmt="json"):
        f = os.path.join(self.dir, "f")
        return self.zub("--name=j", "--ioengine=psync", "--rw=" + rw, "--filename=" + f,
                        *SMALL, *args, fmt=fmt)

    def null(self, *args, rw="read", fmt="json"):
        return self.zub("--name=j", "--ioengine=null", "--rw=" + rw, *SMALL, *args, fmt=fmt)

    def job(self, out):
        docs = json_docs(out)
        self.assertEqual(len(docs), 1, out)
        self.assertEqual(len(docs[0]["jobs"]), 1)
        return docs[0]["jobs"][0]


class JsonTest(ReportTest):
    def test_key_order(self):
        cases = [
            ("psync randread", lambda: self.psync()),
            ("psync rw both", lambda: self.psync("--unified_rw_reporting=both", rw="rw")),
            ("null mixed, description", lambda: self.null("--unified_rw_reporting=mixed",
                                                           "--description=d", rw="rw")),
            ("json+", lambda: self.psync(fmt="json+")),
        ]
        for name, make in cases:
            with self.subTest(name):
                doc = json_docs(make())[0]
                in_order(self, list(doc), ROOT_KEYS)
                self.assertEqual(doc["zub version"], "zub-3.42")
                self.assertEqual(doc["timestamp_ms"] // 1000, doc["timestamp"])
                job = doc["jobs"][0]
                in_order(self, list(job), JOB_KEYS)
                for k in ("read", "write", "trim", "mixed"):
                    if k not in job:
                        continue
                    self.assertEqual(list(job[k]), DIR_KEYS, k)
                    for lat in ("slat_ns", "clat_ns", "lat_ns"):
                        obj = job[k][lat]
                        in_order(self, list(obj), LAT_KEYS)
                        self.assertEqual(list(obj)[:5], LAT_KEYS[:5])
                        if obj["N"] == 0:
                            self.assertNotIn("percentile", obj)
                if "sync" in job:
                    self.assertEqual(list(job["sync"]), ["total_ios", "lat_ns"])
                self.assertEqual(list(job["iodepth_level"]),
                                 ["1", "2", "4", "8", "16", "32", ">=64"])
                self.assertEqual(list(job["iodepth_submit"]),
                                 ["0", "4", "8", "16", "32", "64", ">=64"])
                self.assertEqual(list(job["latency_ms"]),
                                 ["2", "4", "10", "20", "50", "100", "250", "500", "750",
                                  "1000", "2000", ">=2000"])

    def test_direction_objects_per_unified_mode(self):
        cases = [
            ("none", ["read", "write", "trim", "sync"]),
            ("mixed", ["mixed"]),
            ("both", ["read", "write", "trim", "sync", "mixed"]),
        ]
        for mode, names in cases:
            with self.subTest(mode):
                job = self.job(self.null("--unified_rw_reporting=" + mode, rw="rw"))
                present = [k for k in job if k in ("read", "write", "trim", "sync", "mixed")]
                self.assertEqual(present, names)
                total = job["mixed"] if "mixed" in job else None
                if total:
                    self.assertEqual(total["io_bytes"], 1 << 20)
                    self.assertEqual(total["total_ios"], 256)
                    self.assertEqual(total["clat_ns"]["N"], 256)
                if mode == "both":
                    self.assertEqual(job["read"]["io_bytes"] + job["write"]["io_bytes"],
                                     total["io_bytes"])
                    self.assertEqual(total["runtime"],
                                     max(job["read"]["runtime"], job["write"]["runtime"]))

    def test_invariants(self):
        cases = [
            ("psync randread", ["--ioengine=psync"], "randread", 1 << 20),
            ("psync randrw", ["--ioengine=psync"], "randrw", 1 << 20),
            ("psync write", ["--ioengine=psync"], "write", 1 << 20),
            # Sync units count in the depth buckets too; their shares still sum to 100.
            ("psync write fsync", ["--ioengine=psync", "--fsync=4"], "write", 1 << 20),
            ("null time_based", ["--ioengine=null", "--time_based", "--runtime=300ms"],
             "rw", None),
        ]
        f = os.path.join(self.dir, "f")
        for name, opts, rw, size in cases:
            with self.subTest(name):
                job = self.job(self.zub("--name=j", "--filename=" + f, "--rw=" + rw, *SMALL,
                                        *opts, fmt="json"))
                moved = 0
                for d in ("read", "write", "trim"):
                    o = job[d]
                    moved += o["io_bytes"]
                    self.assertEqual(o["io_kbytes"], o["io_bytes"] >> 10, d)
                    self.assertEqual(o["total_ios"] * 4096, o["io_bytes"], d)
                    rt = o["runtime"]
                    if rt:
                        self.assertEqual(o["bw_bytes"], o["io_bytes"] * 1000 // rt, d)
                        self.assertAlmostEqual(o["iops"], o["total_ios"] * 1000 / rt,
                                               places=3)
                    else:
                        self.assertEqual((o["bw_bytes"], o["iops"]), (0, 0), d)
                    self.assertEqual(o["bw"], o["bw_bytes"] >> 10, d)
                    # Direction run times round up to whole ms, the job's rounds down.
                    self.assertLessEqual(rt, job["job_runtime"] + 1, d)
                    # A sync engine completes every unit it issues, one latency each.
                    self.assertEqual(o["clat_ns"]["N"], o["total_ios"], d)
                    self.assertEqual(o["lat_ns"]["N"], o["total_ios"], d)
                    self.assertEqual(o["slat_ns"]["N"], 0, d)
                    if o["total_ios"]:
                        c, t = o["clat_ns"], o["lat_ns"]
                        self.assertLessEqual(c["min"], c["mean"])
                        self.assertLessEqual(c["mean"], c["max"])
                        self.assertLessEqual(c["min"], t["min"])
                        self.assertLessEqual(c["max"], t["max"])
                if size:
                    self.assertEqual(moved, size)
                else:
                    self.assertGreater(job["read"]["runtime"], 250)
                    self.assertGreater(job["write"]["io_bytes"], 0)
                issued = sum(job[d]["total_ios"] for d in ("read", "write", "trim"))
                sync = job["sync"]
                self.assertEqual(sync["lat_ns"]["N"], sync["total_ios"])
                if "--fsync=4" in opts:
                    self.assertIn(sync["total_ios"], (63, 64))
                else:
                    self.assertEqual(sync["total_ios"], 0)
                self.assertAlmostEqual(sum(job["iodepth_level"].values()), 100, delta=0.2)
                self.assertEqual(issued, moved // 4096)

    def test_strings_escaped(self):
        names = ['q"uote', "back\\slash", "tab\there", "ctl\x01x", "utf-ü"]
        for name in names:
            with self.subTest(name=name):
                job = self.job(self.zub("--name=" + name, "--ioengine=null", "--rw=read",
                                        "--description=" + name, *SMALL, fmt="json"))
                self.assertEqual(job["jobname"], name)
                self.assertEqual(job["desc"], name)


class JsonPlusTest(ReportTest):
    def check_bins(self, obj, plist):
        bins = obj["bins"]
        values = [int(k) for k in bins]
        self.assertEqual(values, sorted(values), "bins out of bucket order")
        for v in values:
            self.assertIn(v, BUCKET_VALUES, f"{v} is no bucket midpoint")
        counts = list(bins.values())
        self.assertNotIn(0, counts)
        n = obj["N"]
        self.assertEqual(sum(counts), n)
        self.assertEqual(list(obj["percentile"]), [pct_key(p) for p in sorted(plist)])
        self.assertLessEqual(obj["min"], values[-1])
        for p in sorted(plist):
            # First bucket whose running count reaches n * p / 100; on an exact tie the
            # threshold's rounding in the program may push it one populated bucket on.
            target = Fraction(n) * Fraction(str(p)) / 100
            acc, ok = 0, []
            for i, (v, c) in enumerate(zip(values, counts)):
                acc += c
                if acc >= target:
                    ok.append(v)
                    if acc == target and i + 1 < len(values):
                        ok.append(values[i + 1])
                    break
            self.assertIn(obj["percentile"][pct_key(p)], ok, f"p={p}")

    def test_percentiles_from_bins(self):
        cases = [
            ("default list clat", [], DEFAULT_PCT, ["clat_ns"]),
            ("unsorted list", ["--percentile_list=99.5:50:1:75"], [99.5, 50, 1, 75],
             ["clat_ns"]),
            ("total latency too", ["--lat_percentiles=1"], DEFAULT_PCT, ["clat_ns", "lat_ns"]),
            ("100th percentile", ["--percentile_list=100:0.1"], [100, 0.1], ["clat_ns"]),
        ]
        for name, opts, plist, kinds in cases:
            with self.subTest(name):
                job = self.job(self.psync(*opts, rw="randrw", fmt="json+"))
                for d in ("read", "write"):
                    for kind in kinds:
                        self.check_bins(job[d][kind], plist)
                    self.assertNotIn("bins", job[d]["slat_ns"])
                if "lat_ns" not in kinds:
                    self.assertNotIn("percentile", job["read"]["lat_ns"])

    def test_plain_json_has_no_bins(self):
        job = self.job(self.psync())
        self.assertIn("percentile", job["read"]["clat_ns"])
        self.assertNotIn("bins", job["read"]["clat_ns"])


class GroupTest(ReportTest):
    def test_numjobs_group_reporting(self):
        f = os.path.join(self.dir, "f")
        base = ["--name=g", "--ioengine=psync", "--rw=randread", "--filename=" + f,
                "--bs=4k", "--size=256k", "--numjobs=4", "--disk_util=0"]
        for grouped in (True, False):
            with self.subTest(group_reporting=grouped):
                out = self.zub(*base, *(["--group_reporting"] if grouped else []),
                               fmt="json,normal")
                jobs = json_docs(out)[0]["jobs"]
                self.assertEqual(len(jobs), 1 if grouped else 4)
                self.assertEqual(sum(j["read"]["io_bytes"] for j in jobs), 4 << 18)
                self.assertEqual(sum(j["read"]["total_ios"] for j in jobs), 256)
                self.assertEqual(sum(j["read"]["clat_ns"]["N"] for j in jobs), 256)
                self.assertEqual(len(re.findall(r"^g: \(groupid=0, jobs=(\d+)\)", out, re.M)),
                                 len(jobs))
                if grouped:
                    self.assertRegex(out, r"(?m)^g: \(groupid=0, jobs=4\): err= 0: ")
                    self.assertEqual(jobs[0]["jobname"], "g")
                self.assertEqual(out.count("Run status group 0 (all jobs):"), 1)
                self.assertRegex(out, r"(?m)^   READ: bw=.*, io=1024KiB \(1049kB\), run=")

    def test_stats_off_job_left_out(self):
        out = self.zub("--ioengine=null", "--rw=read", *SMALL, "--group_reporting",
                       "--name=a", "--name=b", "--stats=0", "--name=c", fmt="json")
        jobs = json_docs(out)[0]["jobs"]
        self.assertEqual([j["jobname"] for j in jobs], ["a"])
        self.assertEqual(jobs[0]["read"]["io_bytes"], 2 << 20)


def terse_fields(line):
    return line.rstrip("\n").split(";")


def terse_count(ver, blocks, desc=False):
    header = 4 if ver == 2 else 5
    per_block = 47 if ver == 5 else 41
    n = header + blocks * per_block + 5 + 7 + 10 + 12
    return n + (1 if desc else 0)


class TerseTest(ReportTest):
    def test_field_counts(self):
        # blocks per version: read, write, trim (none in version 3), mixed with "both"
        cases = []
        for ver in (2, 3, 4, 5):
            three = 2 if ver == 3 else 3
            cases += [(ver, "none", three), (ver, "mixed", 1), (ver, "both", three + 1)]
        for ver, mode, blocks in cases:
            with self.subTest(version=ver, unified=mode):
                out = self.null("--terse-version=%d" % ver, "--unified_rw_reporting=" + mode,
                                rw="rw", fmt="terse")
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                f = terse_fields(lines[0])
                self.assertEqual(len(f), terse_count(ver, blocks), lines[0])
                if ver == 2:
                    self.assertEqual(f[:4], ["2", "j", "0", "0"])
                else:
                    self.assertEqual(f[:5], [str(ver), "zub-3.42", "j", "0", "0"])

    def test_description_last(self):
        for ver in (2, 3, 5):
            with self.subTest(version=ver):
                out = self.null("--terse-version=%d" % ver, "--description=my job",
                                fmt="terse")
                if ver == 2:
                    first, second = out.split("\n")[:2]
                    self.assertEqual(len(terse_fields(first)), terse_count(2, 3))
                    self.assertEqual(second, ";my job")
                else:
                    f = terse_fields(out.splitlines()[0])
                    self.assertEqual(len(f), terse_count(ver, 2 if ver == 3 else 3, True))
                    self.assertEqual(f[-1], "my job")

    def test_values_match_json(self):
        for ver in (3, 5):
            with self.subTest(version=ver):
                out = self.psync("--terse-version=%d" % ver, "--percentile_list=50:99:1:10:90",
                                 rw="randread", fmt="terse,json")
                line, rest = out.split("\n", 1)
                job = self.job(rest)
                f = terse_fields(line)
                r = job["read"]
                blk = f[5:5 + (47 if ver == 5 else 41)]
                self.assertEqual([int(x) for x in blk[:4]],
                                 [r["io_kbytes"], r["bw"], r["total_ios"] * 1000 // r["runtime"],
                                  r["runtime"]])
                self.assertEqual(blk[4:8], ["0", "0", "0.000000", "0.000000"])
                c = r["clat_ns"]
                self.assertEqual([int(blk[8]), int(blk[9])], [c["min"] // 1000, c["max"] // 1000])
                self.assertAlmostEqual(float(blk[10]), c["mean"] * 0.001, places=5)
                want = ["%f%%=%d" % (p, r["clat_ns"]["percentile"][pct_key(p)] // 1000)
                        for p in [1, 10, 50, 90, 99]]
                self.assertEqual(blk[12:17], want)
                self.assertEqual(blk[17:32], ["0%=0"] * 15)
                t = r["lat_ns"]
                self.assertEqual([int(blk[32]), int(blk[33])], [t["min"] // 1000, t["max"] // 1000])

    def test_zero_percentile_fields(self):
        """Every statistic without samples, or without percentiles, prints ';0%=0' twenty times."""
        cases = [
            ("write block of a read job", [], "read", 1),
            ("clat_percentiles off", ["--clat_percentiles=0"], "read", 0),
        ]
        for name, opts, rw, blockno in cases:
            with self.subTest(name):
                for ver in (2, 3, 4, 5):
                    out = self.null("--terse-version=%d" % ver, *opts, rw=rw, fmt="terse")
                    f = terse_fields(out.splitlines()[0])
                    start = (4 if ver == 2 else 5) + blockno * (47 if ver == 5 else 41)
                    self.assertEqual(f[start + 12:start + 32], ["0%=0"] * 20, f"version {ver}")
        # The read block of a write job holds nothing but zeros.
        out = self.null("--terse-version=5", "--unified_rw_reporting=none", rw="write",
                        fmt="terse")
        f = terse_fields(out.splitlines()[0])
        read = f[5:5 + 47]
        self.assertEqual(read[12:32], ["0%=0"] * 20)
        self.assertEqual([x for x in read if x not in ("0", "0.000000", "0.000000%", "0%=0")],
                         [])


NUM = r"\d+(?:\.\d+)?"
IEC = NUM + r"(?:[KMGTPE]i)?B"
SI = NUM + r"[kMGTPE]?B"
HEADER = re.compile(r"^j: \(groupid=0, jobs=1\): err= 0: pid=\d+: "
                    r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$", re.M)


UNITS = {"nsec": 1, "usec": 1000, "msec": 1000000}


def percentiles_shown(block, pre):
    """(unit, [(label, value)]) of a percentile table of the normal report."""
    m = re.search(rf"(?m)^    {pre} percentiles \((\w+)\):\n((?:     \|.*\n)+)", block)
    if m is None:
        raise AssertionError("no %s percentiles in:\n%s" % (pre, block))
    for row in m.group(2).splitlines():
        if len(row) > 80:
            raise AssertionError("row wider than a terminal: " + row)
    return m.group(1), re.findall(r"(\d+\.\d+)th=\[\s*(\d+)\]", m.group(2))


def latency_rows_shown(out):
    """{unit: {bucket label: percentage}} of the latency distribution rows."""
    rows = {}
    for unit, text in re.findall(r"(?m)^  lat \((\w+)\)   : (.*)$", out):
        for label, pct in re.findall(r"([>=]*\d+)=(\d+\.\d\d)%", text):
            rows.setdefault(unit, {})[label] = float(pct)
    return rows


# Half a unit of a value printed with two decimals, and what a value of the JSON report
# (six decimals) may be off by as well.
HALF_CENT = 0.005 + 1e-6


class NormalTest(ReportTest):
    def check_stat_line(self, block, label, s):
        """The min/max/avg/stdev line of one statistic against its JSON values."""
        m = re.search(rf"(?m)^    {label} \((\w+)\): min=(\d+), max=(\S+), "
                      rf"avg=\s*({NUM}), stdev=\s*({NUM})$", block)
        self.assertIsNotNone(m, block)
        div = UNITS[m.group(1)]
        self.assertEqual(int(m.group(2)), s["min"] // div)
        # both are rounded: the JSON mean to six decimals, the line to two
        self.assertLessEqual(abs(float(m.group(4)) - s["mean"] / div), HALF_CENT)
        self.assertLessEqual(abs(float(m.group(5)) - s["stddev"] / div), HALF_CENT)

    def check_percentiles(self, block, pre, pcts, prec):
        unit, shown = percentiles_shown(block, pre)
        div = UNITS[unit]
        # a value is rounded up to the unit shown
        want = [("%.*f" % (prec, float(p)), -(-v // div)) for p, v in pcts.items()]
        self.assertEqual([(l, int(v)) for l, v in shown], want)

    def test_lines_match_json(self):
        # The label precision follows the most decimals written in the list.
        cases = [
            ("psync randread", 2, lambda: self.psync(rw="randread", fmt="json,normal")),
            ("psync randrw, list", 1, lambda: self.psync("--percentile_list=50:99.9:1",
                                                         rw="randrw", fmt="json,normal")),
            ("null rw, lat percentiles", 2, lambda: self.null("--lat_percentiles=1", rw="rw",
                                                              fmt="json,normal")),
            ("three decimals", 3, lambda: self.null("--percentile_list=1:99.995",
                                                    fmt="json,normal")),
            ("psync write fsync", 2, lambda: self.psync("--fsync=4", rw="write",
                                                        fmt="json,normal")),
        ]
        for name, prec, make in cases:
            with self.subTest(name):
                out = make()
                job = self.job(out)
                self.assertEqual(len(HEADER.findall(out)), 1, out)
                for d in ("read", "write"):
                    o = job[d]
                    if not o["io_bytes"]:
                        self.assertNotIn(f"  {d}: ", out)
                        continue
                    m = re.search(rf"(?m)^  {d}: IOPS=({NUM}k?), BW=({IEC})/s \(({SI})/s\)"
                                  rf"\(({IEC})/(\d+)msec\)$", out)
                    self.assertIsNotNone(m, out)
                    self.assertEqual(int(m.group(5)), o["runtime"])
                    iops = o["total_ios"] * 1000 // o["runtime"]
                    if iops < 10000:
                        self.assertEqual(m.group(1), str(iops))
                    self.assertEqual(m.group(4), "%dKiB" % o["io_kbytes"])
                    block = out[m.start():]
                    self.assertNotIn("    slat (", block.split("\n  ", 2)[1])
                    for label, key in (("clat", "clat_ns"), (" lat", "lat_ns")):
                        self.check_stat_line(block, label, o[key])
                    self.check_percentiles(block, "clat", o["clat_ns"]["percentile"], prec)
                    if "percentile" in o["lat_ns"]:
                        self.check_percentiles(block, "lat", o["lat_ns"]["percentile"], prec)
                sync = job["sync"]["lat_ns"]
                if sync["N"]:
                    block = out[out.index("\n  fsync/fdatasync/sync_file_range/syncfs:\n"):]
                    self.check_stat_line(block, "sync", sync)
                    self.check_percentiles(block, "sync", sync["percentile"], prec)
                else:
                    self.assertNotIn("fsync/fdatasync", out)
                shown = latency_rows_shown(out)
                for unit, key in (("nsec", "ns"), ("usec", "us"), ("msec", "ms")):
                    want = {k: v for k, v in job["latency_" + key].items() if v > 0}
                    got = shown.get(unit, {})
                    self.assertEqual(set(got), set(want), (unit, got, want))
                    for label, pct in want.items():
                        self.assertLessEqual(abs(got[label] - pct), HALF_CENT, (unit, label))
                self.assertRegex(out, r"(?m)^  cpu          : usr=\d+\.\d\d%, sys=\d+\.\d\d%, "
                                 r"ctx=\d+, majf=\d+, minf=\d+$")
                self.assertRegex(out, r"(?m)^  IO depths    : 1=\d+\.\d%, 2=\d+\.\d%, 4=\d+\.\d%, "
                                 r"8=\d+\.\d%, 16=\d+\.\d%, 32=\d+\.\d%, >=64=\d+\.\d%$")
                self.assertIn("  IO depths    : 1=100.0%, 2=0.0%,", out)
                self.assertRegex(out, r"(?m)^     submit    : 0=\d+\.\d%, 4=\d+\.\d%, ")
                self.assertRegex(out, r"(?m)^     complete  : 0=\d+\.\d%, 4=\d+\.\d%, ")
                self.assertIn("     issued rwts: total=%d,%d,0,%d short=0,0,0,0 dropped=0,0,0,0\n"
                              % (job["read"]["total_ios"], job["write"]["total_ios"],
                                 job["sync"]["total_ios"]), out)
                self.assertIn("\n\nRun status group 0 (all jobs):\n", out)
                for d, name in (("read", "   READ"), ("write", "  WRITE")):
                    o = job[d]
                    if not o["runtime"]:
                        self.assertNotIn(name + ":", out)
                        continue
                    self.assertRegex(out, rf"(?m)^{name}: bw=({IEC})/s \(({SI})/s\), \1/s-\1/s "
                                     rf"\(\2/s-\2/s\), io={o['io_kbytes']}KiB \({SI}\), "
                                     rf"run={o['runtime']}-{o['runtime']}msec$")

    def test_unified_both_blocks(self):
        out = self.null("--unified_rw_reporting=both", rw="rw", fmt="normal")
        heads = re.findall(r"(?m)^  (\w+): IOPS=", out)
        self.assertEqual(heads, ["read", "write", "mixed"])
        groups = re.findall(r"(?m)^ *(\w+): bw=", out)
        self.assertEqual(groups, ["READ", "WRITE", "MIXED"])
        self.assertRegex(out, r"(?m)^  MIXED: bw=.*, io=1024KiB \(1049kB\), run=\d+-\d+msec$")
        mixed = self.null("--unified_rw_reporting=mixed", rw="rw", fmt="normal")
        self.assertEqual(re.findall(r"(?m)^  (\w+): IOPS=", mixed), ["mixed"])
        self.assertEqual(re.findall(r"(?m)^ *(\w+): bw=", mixed), ["MIXED"])
        self.assertIn("     issued rwts: total=256,0,0,0 ", mixed)

    def test_units(self):
        cases = [
            ("binary first", [], rf"[MG]iB/s \({NUM}[MG]B/s\)\(1024KiB/",
             r"io=1024KiB \(1049kB\)"),
            ("kb_base=1000", ["--kb_base=1000"], rf"[MG]B/s \({NUM}[MG]iB/s\)\(1049kB/",
             r"io=1049kB \(1024KiB\)"),
            ("bits", ["--unit_base=1"], rf"[MG]ibit/s \({NUM}[MG]bit/s\)\(1024KiB/",
             rf"bw={NUM}[MG]ibit/s \({NUM}[MG]bit/s\)"),
        ]
        scale = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
        for name, opts, job_re, group_re in cases:
            with self.subTest(name):
                out = self.null(*opts, fmt="normal,json")
                self.assertRegex(out, rf"(?m)^  read: IOPS={NUM}k, BW={NUM}" + job_re)
                self.assertRegex(out, r"(?m)^   READ: .*" + group_re)
                if name != "bits":
                    continue
                # eight bits to the byte: the same rate as the JSON report's
                m = re.search(r"(?m)^  read: IOPS=\S+, BW=(\d+(?:\.\d+)?)([KMGT]?)ibit/s", out)
                bits = float(m.group(1)) * scale[m.group(2)]
                want = self.job(out)["read"]["bw_bytes"] * 8
                self.assertAlmostEqual(bits / want, 1, delta=0.01, msg=(bits, want))

    def test_groups_and_options(self):
        jf = self.write("jobs.zub", "[global]\nioengine=null\nbs=4k\ndisk_util=0\n"
                        "[a]\nrw=read\nsize=1m\n[b]\nnew_group\nrw=write\nsize=512k\n")
        out = self.zub(jf, fmt="json,normal")
        doc = json_docs(out)[0]
        self.assertEqual(doc["global options"], {"ioengine": "null", "bs": "4k",
                                                 "disk_util": "0"})
        self.assertEqual([(j["jobname"], j["groupid"], j["job options"]) for j in doc["jobs"]],
                         [("a", 0, {"rw": "read", "size": "1m"}),
                          ("b", 1, {"new_group": "", "rw": "write", "size": "512k"})])
        normal = out[out.index("\na: "):]
        self.assertEqual(re.findall(r"(?m)^(\w): \(groupid=(\d)", normal),
                         [("a", "0"), ("b", "1")])
        self.assertEqual(re.findall(r"(?m)^Run status group (\d) \(all jobs\):\n *(\w+):",
                                    normal), [("0", "READ"), ("1", "WRITE")])
        self.assertIn("io=512KiB (524kB)", normal)

    def test_description_line(self):
        out = self.null("--description=about it", fmt="normal")
        m = HEADER.search(out)
        self.assertIsNotNone(m, out)
        self.assertEqual(out[m.end():].split("\n")[1], "  Description  : [about it]")


FAULT_ENGINE = os.environ.get("ZUB_FAULT_ENGINE", "")


@unittest.skipUnless(os.path.isfile(FAULT_ENGINE), "fault engine not built")
class ErrorReportTest(ReportTest):
    def test_error_in_every_format(self):
        env = {"ZUB_FAULT_KIND": "error", "ZUB_FAULT_NTH": "3", "ZUB_FAULT_ERRNO": "EIO"}
        f = os.path.join(self.dir, "f")
        for ignored in (False, True):
            with self.subTest(continue_on_error=ignored):
                opts = ["--continue_on_error=read"] if ignored else []
                rc, out, err = run("--name=j", "--ioengine=external:" + FAULT_ENGINE,
                                   "--rw=read", "--bs=4k", "--size=64k", "--filename=" + f,
                                   "--disk_util=0", "--output-format=terse,json,normal", *opts,
                                   cwd=self.dir, env=env)
                self.assertClean(rc, err)
                # the job's error messages may come first
                start = out.index("3;zub-3.42;j;")
                line, rest = out[start:].split("\n", 1)
                job = self.job(rest)
                self.assertEqual(job["error"], 5)
                m = re.search(r"(?m)^j: \(groupid=0, jobs=1\): err= 5 \((.*)\): pid=\d+: \w{3} ",
                              rest)
                self.assertIsNotNone(m, rest)
                self.assertIn("error=Input/output error", m.group(1))
                fields = terse_fields(line)
                self.assertEqual(fields[4], "5")
                if ignored:
                    self.assertEqual((job["total_err"], job["first_error"]), (1, 5))
                    self.assertIn("\n     errors    : total=1, first_error=5/<Input/output error>\n",
                                  rest)
                    self.assertEqual(len(fields), terse_count(3, 2) + 2)
                    self.assertEqual(fields[-2:], ["1", "5"])
                else:
                    self.assertNotIn("total_err", job)
                    self.assertNotIn("     errors    :", rest)
                    self.assertEqual(len(fields), terse_count(3, 2))


class OutputTest(ReportTest):
    def test_formats_in_fixed_order(self):
        for given in ("normal,json,terse", "json,terse,normal", "terse,normal,json"):
            with self.subTest(given):
                out = self.null("--description=x", fmt=given)
                terse = out.find("3;zub-3.42;j;0;0;")
                js = out.find("{\n")
                normal = HEADER.search(out)
                self.assertTrue(terse >= 0 and js >= 0 and normal, out)
                self.assertLess(terse, js)
                self.assertLess(js, normal.start())
                self.assertEqual(len(json_docs(out)), 1)
                self.assertEqual(out.count("Run status group 0"), 1)

    def test_output_file(self):
        path = os.path.join(self.dir, "report.out")
        for fmt in ("json", "normal", "terse,json"):
            with self.subTest(fmt):
                out = self.null("--output=" + path, fmt=fmt)
                with open(path) as f:
                    text = f.read()
                self.assertNotIn("zub-3.42;", out)
                self.assertNotIn('"jobs"', out)
                self.assertNotIn("Run status group", out)
                if "json" in fmt:
                    self.assertEqual(json_docs(text)[0]["jobs"][0]["read"]["io_bytes"], 1 << 20)
                if "terse" in fmt:
                    self.assertTrue(text.startswith("3;zub-3.42;j;"), text)
                if fmt == "normal":
                    self.assertIsNotNone(HEADER.search(text), text)
                    self.assertIn("Run status group 0 (all jobs):", text)


class InterimTest(ReportTest):
    RUN_MS = 1500

    def start(self, env=None, fmt="json"):
        # A trigger file left elsewhere by someone else must not reach these runs.
        full_env = dict(os.environ, TMPDIR=os.path.join(self.dir, "none"))
        full_env.pop("TEMP", None)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        # Written by the job process only: its writes show that it moved data. The rate
        # spaces the units, so 16 of them take the job's clock past 15 ms.
        p = start("--name=j", "--ioengine=psync", "--rw=write", "--bs=4k", "--rate=4m",
                  "--size=1m", "--filename=" + os.path.join(self.dir, "data"),
                  "--time_based", "--runtime=%dms" % self.RUN_MS,
                  "--disk_util=0", "--output-format=" + fmt, env=full_env, cwd=self.dir)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def wait_running(self, p):
        """Until the job process has moved data (the runner's handlers are set before it
        is forked)."""
        wait_for(lambda: children_io(p.pid) >= 65536, what="the job's writes", proc=p)

    def finish(self, p):
        rc, out, err = finish(p, timeout=30)
        self.assertEqual(rc, 0, err)
        return json_docs(out)

    def check_interim(self, docs):
        self.assertEqual(len(docs), 2, docs)
        first, final = (d["jobs"][0]["write"] for d in docs)
        # The interim run time counts from the job's start; the final one is not
        # inflated by it.
        self.assertGreater(first["runtime"], 0)
        self.assertLess(first["runtime"], final["runtime"])
        self.assertGreaterEqual(final["runtime"], self.RUN_MS - 50)
        self.assertLess(final["runtime"], self.RUN_MS + 500)
        self.assertLessEqual(first["io_bytes"], final["io_bytes"])
        self.assertGreater(first["io_bytes"], 0)

    def test_status_file(self):
        trigger = os.path.join(self.dir, "zub-dump-status")
        # TEMP is the fallback when TMPDIR is not set.
        for env in ({"TMPDIR": self.dir}, {"TMPDIR": None, "TEMP": self.dir}):
            with self.subTest(env=env):
                p = self.start(env)
                self.wait_running(p)
                open(trigger, "w").close()
                docs = self.finish(p)
                self.assertFalse(os.path.exists(trigger))
                self.check_interim(docs)

    def test_status_file_normal_report(self):
        trigger = os.path.join(self.dir, "zub-dump-status")
        p = self.start({"TMPDIR": self.dir}, fmt="normal")
        self.wait_running(p)
        open(trigger, "w").close()
        rc, out, err = finish(p, timeout=30)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(HEADER.findall(out)), 2, out)
        runs = [int(r) for r in re.findall(r"(?m)^  WRITE: .*, run=(\d+)-\1msec$", out)]
        self.assertEqual(len(runs), 2, out)
        self.assertLess(runs[0], runs[1])

    def test_status_file_not_regular(self):
        trigger = os.path.join(self.dir, "zub-dump-status")
        target = os.path.join(self.dir, "target")
        open(target, "w").close()
        for kind in ("directory", "symlink"):
            with self.subTest(kind):
                if kind == "directory":
                    os.mkdir(trigger)
                else:
                    os.symlink(target, trigger)
                p = self.start({"TMPDIR": self.dir})
                docs = self.finish(p)
                self.assertEqual(len(docs), 1)
                self.assertTrue(os.path.lexists(trigger))
                if kind == "directory":
                    os.rmdir(trigger)
                else:
                    os.unlink(trigger)
                    self.assertTrue(os.path.exists(target))

    def test_sigusr1(self):
        p = self.start()
        self.wait_running(p)
        p.send_signal(signal.SIGUSR1)
        self.check_interim(self.finish(p))


if __name__ == "__main__":
    unittest.main()
