#!/usr/bin/env python3
"""zub's own cost per unit, measured fairly on a shared machine whose cores
change speed: every comparison alternates its two sides (A B B A) over several
rounds and reports the median ratio; instruction and clock-read counts come
from callgrind, differenced between two run sizes so that start-up cancels
out. Called by bench/run.sh, which builds what it needs; see bench/README.md.
"""
import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

BS = 4096


def fail(msg):
    sys.exit("bench: " + msg)


def note(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, args):
        self.zub = args.zub
        self.baseline = args.baseline
        self.uring_baseline = args.uring_baseline
        self.seconds = args.seconds
        self.rounds = args.rounds
        self.dir = args.dir
        self.min_resident = 100.0

    # ---- the files, kept in the page cache ----

    def make_file(self, name, mib):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            chunk = b"\0" * (1 << 20)
            for _ in range(mib):
                f.write(chunk)
        return path

    def resident(self, path):
        out = subprocess.run([self.baseline, "-m", path], capture_output=True, text=True)
        m = re.match(r"resident=([0-9.]+)", out.stdout)
        if not m:
            fail("cannot check the page cache of %s: %s" % (path, out.stderr.strip()))
        return float(m.group(1))

    def warm(self, paths):
        """Reads the files until they are in the page cache; records how much stayed."""
        for path in paths:
            for _ in range(3):
                if self.resident(path) >= 99.9:
                    break
                with open(path, "rb") as f:
                    while f.read(1 << 22):
                        pass

    def check_cache(self, paths):
        for path in paths:
            self.min_resident = min(self.min_resident, self.resident(path))

    # ---- single runs ----

    def job_file(self, name, global_opts, files):
        """A job file of one job per file, with the options they share."""
        lines = ["[global]"] + [o.lstrip("-") for o in global_opts] + \
                ["time_based", "runtime=%ds" % self.seconds]
        for i, f in enumerate(files):
            lines += ["[job%d]" % i, "filename=" + f]
        path = os.path.join(self.dir, name + ".zub")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def zub_iops(self, opts, files=(), job_file=None):
        self.warm(files)
        if job_file:
            cmd = [self.zub, "--output-format=json", job_file]
        else:
            cmd = [self.zub, "--name=bench", *opts, "--time_based",
                   "--runtime=%ds" % self.seconds, "--output-format=json"]
        p = subprocess.run(cmd, capture_output=True, text=True)
        if p.returncode:
            fail("zub failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr))
        text = p.stdout
        try:
            report, _ = json.JSONDecoder().raw_decode(text, text.index("{"))
        except ValueError as e:
            fail("zub's JSON report does not parse: %s" % e)
        self.check_cache(files)
        jobs = report.get("jobs") or []
        if not jobs or any(j.get("error") for j in jobs):
            fail("zub job failed: " + " ".join(cmd))
        return sum(float(j[d]["iops"]) for j in jobs for d in ("read", "write"))

    def baseline_iops(self, path, cmd=None):
        self.warm([path])
        p = subprocess.run((cmd or [self.baseline]) + ["-s", str(self.seconds), path],
                           capture_output=True, text=True)
        m = re.match(r"iops=([0-9.]+)", p.stdout)
        if p.returncode or not m:
            fail("the baseline failed: " + p.stderr.strip())
        self.check_cache([path])
        return float(m.group(1))

    def uring_works(self, path):
        """Whether this kernel lets the bare io_uring loop run at all."""
        p = subprocess.run([self.uring_baseline, "-s", "1", "-d", "2", "-b", "1", path],
                           capture_output=True, text=True)
        if p.returncode:
            note("io_uring cannot run here, its cases are left out: " + p.stderr.strip())
        return not p.returncode

    # ---- comparisons ----

    def alternate(self, a, b):
        """A B B A per round; the median over rounds of B / A and the medians of each side."""
        ratios, av, bv = [], [], []
        for _ in range(self.rounds):
            a1, b1, b2, a2 = a(), b(), b(), a()
            av += [a1, a2]
            bv += [b1, b2]
            ratios.append((b1 + b2) / (a1 + a2) if a1 + a2 else 0.0)
        return statistics.median(ratios), statistics.median(av), statistics.median(bv)

    def interleaved(self, cases):
        """Each case once per pass, passes repeated: the median of each case."""
        values = {name: [] for name, _ in cases}
        for _ in range(2 * self.rounds):
            for name, fn in cases:
                values[name].append(fn())
        return {name: statistics.median(v) for name, v in values.items()}

    # ---- counts ----

    def callgrind_total(self, cmd, job_only, calls_to=None):
        with tempfile.NamedTemporaryFile(dir=self.dir, prefix="cg.", delete=False) as f:
            out = f.name
        vg = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
        if job_only:
            vg.append("--toggle-collect=thread_main*")
        p = subprocess.run(vg + cmd, capture_output=True, text=True)
        if p.returncode:
            os.unlink(out)
            raise CallgrindError("callgrind failed: %s\n%s" % (" ".join(cmd), p.stderr[-2000:]))
        with open(out) as f:
            text = f.read()
        os.unlink(out)
        if calls_to is None:
            m = re.search(r"^totals: (\d+)", text, re.M)
            return int(m.group(1)) if m else 0
        return calls_in(text, calls_to)

    def zub_counts(self, opts, n1, n2):
        """Instructions and clock reads per unit of one job shape."""
        def cmd(n, extra=()):
            return [self.zub, "--name=bench", *opts, *extra, "--thread", "--number_ios=%d" % n,
                    "--output-format=terse"]
        i1 = self.callgrind_total(cmd(n1), True)
        i2 = self.callgrind_total(cmd(n2), True)
        # the same road with the clock read through the C library, where each read is a call
        c1 = self.callgrind_total(cmd(n1, ["--clocksource=clock_gettime"]), True, "clock_gettime")
        c2 = self.callgrind_total(cmd(n2, ["--clocksource=clock_gettime"]), True, "clock_gettime")
        return (i2 - i1) / (n2 - n1), (c2 - c1) / (n2 - n1)

    def baseline_counts(self, path, n1, n2):
        i1 = self.callgrind_total([self.baseline, "-n", str(n1), path], False)
        i2 = self.callgrind_total([self.baseline, "-n", str(n2), path], False)
        c1 = self.callgrind_total([self.baseline, "-n", str(n1), path], False, "clock_gettime")
        c2 = self.callgrind_total([self.baseline, "-n", str(n2), path], False, "clock_gettime")
        return (i2 - i1) / (n2 - n1), (c2 - c1) / (n2 - n1)


class CallgrindError(Exception):
    pass


def calls_in(text, prefix):
    """Calls to functions whose name starts with prefix, from a callgrind profile."""
    names, target, total = {}, None, 0
    for line in text.splitlines():
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(3):
                names[m.group(2)] = m.group(3)
            if m.group(1) == "cfn":
                target = names.get(m.group(2), "")
            continue
        if line.startswith("calls=") and target is not None and target.startswith(prefix):
            total += int(line[6:].split()[0])
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zub", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--uring-baseline", help="the bare io_uring loop, when it was built")
    ap.add_argument("--dir", required=True, help="directory for the data files")
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--callgrind", type=int, default=1)
    args = ap.parse_args()
    b = Bench(args)

    note("writing the data files in %s" % args.dir)
    big = b.make_file("randread.dat", 1024)
    small = [b.make_file("scale.%d.dat" % i, 256) for i in range(8)]
    load_before = os.getloadavg()

    psync = ["--ioengine=psync", "--rw=randread", "--bs=4k", "--size=1g", "--invalidate=0"]
    null = ["--ioengine=null", "--rw=randread", "--bs=4k", "--size=1g"]
    shapes = {
        "psync qd1": psync + ["--norandommap", "--filename=" + big],
        "null qd1": null,
        "null qd1 gtod_reduce": null + ["--gtod_reduce=1"],
        "null qd32": null + ["--iodepth=32"],
        "null qd32 batch 32": null + ["--iodepth=32", "--iodepth_batch_submit=32",
                                      "--iodepth_batch_complete_max=32"],
    }
    results = {}

    note("psync against the bare pread loop, %d rounds of A B B A" % args.rounds)
    ratio, base, zub = b.alternate(lambda: b.baseline_iops(big),
                                   lambda: b.zub_iops(shapes["psync qd1"], [big]))
    results["bare pread loop"] = {"iops": base}
    results["psync qd1"] = {"iops": zub, "ratio": ratio, "of": "bare pread loop",
                            "target": ("ratio", 0.95)}

    note("the null engine's shapes, interleaved")
    med = b.interleaved([(name, (lambda o: lambda: b.zub_iops(o))(shapes[name]))
                         for name in ("null qd1", "null qd1 gtod_reduce", "null qd32",
                                      "null qd32 batch 32")])
    targets = {"null qd1": 12e6, "null qd1 gtod_reduce": 20e6, "null qd32 batch 32": 20e6}
    for name, v in med.items():
        results[name] = {"iops": v}
        if name in targets:
            results[name]["target"] = ("iops", targets[name])

    note("eight null thread jobs against one")
    one = null + ["--thread"]
    ratio, a, bb = b.alternate(lambda: b.zub_iops(one), lambda: b.zub_iops(one + ["--numjobs=8"]))
    results["8 null thread jobs"] = {"iops": bb, "ratio": ratio, "of": "one such job",
                                     "target": ("ratio", 7.0)}

    note("eight psync jobs on eight files against one")
    p1 = ["--ioengine=psync", "--rw=randread", "--bs=4k", "--norandommap", "--invalidate=0",
          "--size=256m", "--thread"]
    one_file = b.job_file("psync1", p1, small[:1])
    eight_files = b.job_file("psync8", p1, small)
    ratio, a, bb = b.alternate(lambda: b.zub_iops(None, small[:1], one_file),
                               lambda: b.zub_iops(None, small, eight_files))
    results["8 psync jobs, 8 files"] = {"iops": bb, "ratio": ratio, "of": "one such job",
                                        "target": ("ratio", 6.0)}
    if b.uring_baseline and b.uring_works(big):
        for batch in (1, 8):
            note("io_uring at depth 32, batches of %d, against the bare loop on the same rings"
                 % batch)
            base_name, name = "bare io_uring loop b%d" % batch, "io_uring qd32 b%d" % batch
            shapes[name] = ["--ioengine=io_uring", "--rw=randread", "--bs=4k", "--size=1g",
                            "--filename=" + big, "--invalidate=0", "--norandommap",
                            "--iodepth=32", "--iodepth_batch_submit=%d" % batch,
                            "--iodepth_batch_complete_min=%d" % batch]
            uring = [b.uring_baseline, "-d", "32", "-b", str(batch)]
            ratio, base, zub = b.alternate((lambda c: lambda: b.baseline_iops(big, c))(uring),
                                           (lambda o: lambda: b.zub_iops(o, [big]))(shapes[name]))
            results[base_name] = {"iops": base}
            results[name] = {"iops": zub, "ratio": ratio, "of": base_name,
                             "target": ("ratio", 0.95)}
    load_after = os.getloadavg()

    if args.callgrind and shutil.which("valgrind"):
        note("instruction and clock-read counts (callgrind, 20000 and 120000 units)")
        try:
            results["bare pread loop"]["counts"] = b.baseline_counts(big, 20000, 120000)
        except CallgrindError as e:
            fail(str(e))
        for name, opts in shapes.items():
            try:
                results[name]["counts"] = b.zub_counts(opts, 20000, 120000)
            except CallgrindError as e:
                # valgrind may not know every system call an engine makes (io_uring)
                note("no counts for %s: %s" % (name, str(e).splitlines()[0]))
    elif args.callgrind:
        note("valgrind not found: no instruction counts")

    report(results, b, load_before, load_after, args)


def report(results, b, load_before, load_after, args):
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    print()
    print("CPU: %s (%d online), kernel %s; %d s per run, %d rounds; load %.1f before, %.1f after"
          % (model, os.cpu_count() or 0, platform.release(), args.seconds, args.rounds,
             load_before[0], load_after[0]))
    print("page cache: the data files were at least %.1f %% resident around every run"
          % b.min_resident)
    print()
    print("%-24s %12s %14s %12s %12s  %s" % ("case", "IOPS", "ratio", "instr/unit",
                                             "clock/unit", "target"))
    for name, r in results.items():
        counts = r.get("counts")
        ratio = ("%.3f" % r["ratio"]) if "ratio" in r else ""
        target = ""
        if "target" in r:
            kind, want = r["target"]
            got = r["ratio"] if kind == "ratio" else r["iops"]
            shown = ("%.2fx of %s" % (want, r["of"])) if kind == "ratio" else \
                    ("%.0fM" % (want / 1e6))
            target = ">= %s: %s" % (shown, "met" if got >= want else "MISSED")
        print("%-24s %12.0f %14s %12s %12s  %s" % (
            name, r["iops"], ratio, ("%.0f" % counts[0]) if counts else "",
            ("%.2f" % counts[1]) if counts else "", target))


if __name__ == "__main__":
    main()
