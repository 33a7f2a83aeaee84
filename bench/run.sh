#!/usr/bin/env bash
# Measures zub's per-I/O overhead on this machine: 4 KiB random reads from a
# page-cached 1 GiB file with the psync engine against a bare pread loop, with
# the io_uring engine at depth 32 against a bare loop on the same rings, and
# the null engine's request rate at depth 1 and 32. Targets missed still exit 0;
# only something that fails to build or run makes the exit status non-zero.
#
# usage: bench/run.sh [DIR]
#   DIR            where the 1 GiB file is made (else $BENCH_DIR, else /tmp)
#   BENCH_SECONDS  length of each measurement in seconds (default 10)
#   BENCH_CPU      CPU that every measured process is pinned to (default: the
#                  highest CPU this shell may run on)
#   ZUB_BIN        zub binary (default: build/zub, built when missing)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data_parent=${1:-${BENCH_DIR:-/tmp}}
seconds=${BENCH_SECONDS:-10}
zub=${ZUB_BIN:-$root/build/zub}
file_mib=1024

die() {
	echo "bench: $*" >&2
	exit 1
}

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a positive whole number, not '$seconds'"
[[ -d $data_parent ]] || die "$data_parent is not a directory"
command -v python3 >/dev/null || die "python3 is needed to read zub's JSON report"
command -v cc >/dev/null || die "a C compiler (cc) is needed for the baseline"

if [[ ! -x $zub ]]; then
	[[ -z ${ZUB_BIN:-} ]] || die "$zub is not an executable"
	echo "bench: building zub" >&2
	(cd "$root" &&
		cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
		cmake --build build) >&2 || die "building zub failed"
fi

bin_dir=$(mktemp -d "${TMPDIR:-/tmp}/zub-bench-bin.XXXXXX")
data_dir=
cleanup() {
	rm -rf -- "$bin_dir"
	[[ -z $data_dir ]] || rm -rf -- "$data_dir"
}
trap cleanup EXIT
# a signal still runs the EXIT trap, so the 1 GiB file never outlives the run
trap 'exit 130' INT
trap 'exit 143' TERM

cc -O2 -Wall -Wextra -o "$bin_dir/baseline" "$root/bench/baseline.c" || die "building the baseline failed"
cc -O2 -Wall -Wextra -o "$bin_dir/uring_baseline" "$root/bench/uring_baseline.c" ||
	die "building the io_uring baseline failed"

data_dir=$(mktemp -d "$data_parent/zub-bench.XXXXXX")
file=$data_dir/randread.dat

# Same CPU for every process so that neither side gains from a faster or
# quieter core.
pin=()
if command -v taskset >/dev/null; then
	cpu=${BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
	if taskset -c "$cpu" true 2>/dev/null; then
		pin=(taskset -c "$cpu")
	else
		die "cannot pin to CPU $cpu"
	fi
else
	cpu=
	echo "bench: taskset not found, runs are not pinned" >&2
fi

avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [[ -n $avail_kib ]] && ((avail_kib < file_mib * 1024 * 3 / 2)); then
	echo "bench: only $((avail_kib / 1024)) MiB available; the file may not stay cached" >&2
fi

echo "bench: writing a ${file_mib} MiB file in $data_dir" >&2
# Real data blocks, not a hole, so reads go through the page cache as they
# would for a written file.
dd if=/dev/zero of="$file" bs=1M count=$file_mib status=none || die "writing $file failed"
cat -- "$file" >/dev/null

# zub_json_iops FILE: sum of the read IOPS of every job in one JSON report
zub_json_iops() {
	python3 - "$1" <<'EOF'
import json, sys

text = open(sys.argv[1]).read()
start = text.find("{")
if start < 0:
    sys.exit("no JSON report in zub's output")
try:
    report, _ = json.JSONDecoder().raw_decode(text, start)
except ValueError as e:
    sys.exit("zub's JSON report does not parse: %s" % e)
jobs = report.get("jobs") or []
if not jobs:
    sys.exit("zub's JSON report has no jobs")
for job in jobs:
    if job.get("error"):
        sys.exit("job %s ended with error %s" % (job.get("jobname"), job["error"]))
print("%.1f" % sum(float(job["read"]["iops"]) for job in jobs))
EOF
}

# run_zub LABEL OPTION...: runs one zub job, prints its read IOPS
run_zub() {
	local label=$1 out
	shift
	out=$bin_dir/$label.json
	echo "bench: $label" >&2
	"${pin[@]}" "$zub" --name="$label" "$@" --time_based --runtime="${seconds}s" \
		--output-format=json >"$out" || die "zub run '$label' failed (exit $?)"
	zub_json_iops "$out" || die "no read IOPS from zub run '$label'"
}

# first_field LINE: the IOPS of a baseline's "iops=N ..." line
first_field() {
	local v=${1#iops=}
	echo "${v%% *}"
}

echo "bench: baseline" >&2
base_line=$("${pin[@]}" "$bin_dir/baseline" -s "$seconds" "$file") || die "the baseline failed"
base_iops=$(first_field "$base_line")

# zub drops a file's cached pages when it opens it unless told not to; that
# would turn this into a disk measurement while the baseline reads the cache.
psync_iops=$(run_zub psync --ioengine=psync --rw=randread --bs=4k --filename="$file" --size=1g \
	--invalidate=0)
null1_iops=$(run_zub null-qd1 --ioengine=null --rw=randread --bs=4k --size=1g --iodepth=1)
null32_iops=$(run_zub null-qd32 --ioengine=null --rw=randread --bs=4k --size=1g --iodepth=32)

# io_uring at depth 32, handing the kernel batches of 1 (zub's default) and of 8; the
# bare loop draws offsets that may repeat, so zub keeps no map of the blocks it read
uring_args=()
for batch in 1 8; do
	echo "bench: io_uring baseline, batch $batch" >&2
	line=$("${pin[@]}" "$bin_dir/uring_baseline" -s "$seconds" -d 32 -b "$batch" "$file") ||
		die "the io_uring baseline failed"
	uring_args+=("$(first_field "$line")")
	uring_args+=("$(run_zub "io_uring-qd32-b$batch" --ioengine=io_uring --rw=randread --bs=4k \
		--filename="$file" --size=1g --invalidate=0 --norandommap --iodepth=32 \
		--iodepth_batch_submit="$batch" --iodepth_batch_complete_min="$batch")")
done

python3 - "$base_iops" "$psync_iops" "$null1_iops" "$null32_iops" "$seconds" "${cpu:-none}" \
	"${uring_args[@]}" <<'EOF'
import platform, sys

base, psync, null1, null32 = (float(v) for v in sys.argv[1:5])
seconds, cpu = sys.argv[5], sys.argv[6]
uring = [(float(b), float(z)) for b, z in zip(sys.argv[7::2], sys.argv[8::2])]
model = "unknown"
try:
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
except OSError:
    pass

def met(ok):
    return "met" if ok else "MISSED"

ratio = psync / base if base else 0.0
print()
print("CPU: %s, kernel %s, pinned to CPU %s, %s s per run" %
      (model, platform.release(), cpu, seconds))
print("%-28s %14s" % ("run", "IOPS"))
print("%-28s %14.0f" % ("baseline pread loop", base))
print("%-28s %14.0f" % ("zub psync", psync))
print("%-28s %14.0f" % ("zub null, iodepth 1", null1))
print("%-28s %14.0f" % ("zub null, iodepth 32", null32))
for batch, (b, z) in zip((1, 8), uring):
    print("%-28s %14.0f" % ("io_uring loop, qd 32, b%d" % batch, b))
    print("%-28s %14.0f" % ("zub io_uring, qd 32, b%d" % batch, z))
print()
print("psync / baseline     %.3f   (target >= 0.9: %s)" % (ratio, met(ratio >= 0.9)))
print("null iodepth 1       %.2fM  (target > 10M per job: %s)" % (null1 / 1e6, met(null1 > 10e6)))
print("null iodepth 32      %.2fM  (target > 10M per job: %s)" % (null32 / 1e6, met(null32 > 10e6)))
for batch, (b, z) in zip((1, 8), uring):
    r = z / b if b else 0.0
    print("io_uring b%d / loop   %.3f   (target >= 0.95: %s)" % (batch, r, met(r >= 0.95)))
EOF
