#!/usr/bin/env bash
# Builds zub with profile-guided optimisation: an instrumented build, a
# training run of typical jobs, then the optimised build from its profile,
# all in one build directory (the profile names the objects by their paths).
# Usage: scripts/pgo.sh [build-dir]   (default build-pgo; the binary is <dir>/zub)
#
# The training jobs are threads: a job process leaves with _exit, which
# writes no profile, and a profile without the I/O loop in it would lay the
# loop out as cold code.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-pgo}
mkdir -p "$build"
build=$(cd "$build" && pwd)
profile=$build/pgo-profile
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_PGO=generate \
	-DZUB_PGO_DIR="$profile" >/dev/null
cmake --build "$build" -j"$jobs" --target zub
rm -rf "$profile"

data=$(mktemp -d "${TMPDIR:-/tmp}/zub-pgo.XXXXXX")
trap 'rm -rf -- "$data"' EXIT
train() {
	"$build/zub" --name=train --thread --output-format=terse "$@" >/dev/null
}
dd if=/dev/zero of="$data/f" bs=1M count=256 status=none
for rw in randread read; do
	train --ioengine=null --rw=$rw --bs=4k --size=1g --number_ios=3000000
	train --ioengine=null --rw=$rw --bs=4k --size=1g --number_ios=3000000 --iodepth=32 \
		--iodepth_batch_submit=32 --iodepth_batch_complete_max=32
	train --ioengine=psync --rw=$rw --bs=4k --size=256m --filename="$data/f" \
		--invalidate=0 --number_ios=500000
done
train --ioengine=null --rw=randwrite --bs=4k --size=1g --number_ios=1000000
train --ioengine=psync --rw=randread --bs=4k --size=256m --filename="$data/f" --invalidate=0 \
	--norandommap --numjobs=4 --number_ios=200000
train --ioengine=null --rw=randrw --bs=4k --size=1g --number_ios=1000000 --gtod_reduce=1

cmake -S . -B "$build" -DZUB_PGO=use >/dev/null
cmake --build "$build" -j"$jobs" --target zub
echo "pgo: $build/zub is built from the profile in $profile"
