#!/usr/bin/env bash
# Measures zub's own cost per unit on this machine against a bare pread loop,
# io_uring at depth 32 against a bare loop on the same rings, the null
# engine's request rate at depth 1 and 32 and the scaling of eight jobs; each
# comparison alternates its sides over several rounds and
# reports the median ratio, and callgrind counts instructions and clock reads
# per unit. Targets missed still exit 0; only something that fails to build
# or run makes the exit status non-zero. See bench/README.md.
#
# usage: bench/run.sh [DIR]
#   DIR              where the data files are made (else $BENCH_DIR, else /tmp)
#   BENCH_SECONDS    length of each run in seconds (default 3)
#   BENCH_ROUNDS     rounds of A B B A per comparison (default 3)
#   BENCH_CALLGRIND  0 leaves out the instruction counts (default 1)
#   ZUB_BIN          zub binary (default: build/zub, built when missing)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data_parent=${1:-${BENCH_DIR:-/tmp}}
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-3}
callgrind=${BENCH_CALLGRIND:-1}
zub=${ZUB_BIN:-$root/build/zub}
data_mib=$((1024 + 8 * 256))

die() {
	echo "bench: $*" >&2
	exit 1
}

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a positive whole number, not '$seconds'"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive whole number, not '$rounds'"
[[ $callgrind =~ ^[01]$ ]] || die "BENCH_CALLGRIND must be 0 or 1, not '$callgrind'"
[[ -d $data_parent ]] || die "$data_parent is not a directory"
command -v python3 >/dev/null || die "python3 is needed to drive the runs"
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
# a signal still runs the EXIT trap, so the data files never outlive the run
trap 'exit 130' INT
trap 'exit 143' TERM

cc -O2 -Wall -Wextra -o "$bin_dir/baseline" "$root/bench/baseline.c" || die "building the baseline failed"
cc -O2 -Wall -Wextra -o "$bin_dir/uring_baseline" "$root/bench/uring_baseline.c" ||
	die "building the io_uring baseline failed"

avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [[ -n $avail_kib ]] && ((avail_kib < data_mib * 1024 * 3 / 2)); then
	echo "bench: only $((avail_kib / 1024)) MiB available for $data_mib MiB of data;" \
		"it may not stay cached" >&2
fi

data_dir=$(mktemp -d "$data_parent/zub-bench.XXXXXX")
python3 "$root/bench/bench.py" --zub "$zub" --baseline "$bin_dir/baseline" --dir "$data_dir" \
	--seconds "$seconds" --rounds "$rounds" --callgrind "$callgrind" \
	--uring-baseline "$bin_dir/uring_baseline"
