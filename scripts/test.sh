#!/usr/bin/env bash
# Builds zub twice (optimised, then with AddressSanitizer and UBSan) and runs
# every unit and end-to-end test in each build.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${ZUB_TEST_JOBS:-$(nproc)}
scripts/setup.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j"$jobs")

# A sanitizer report aborts, so it can never pass for an expected exit status. The
# tests set leak checking themselves (on, but off under a tracer).
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_SANITIZE=ON
(cd build-asan && ctest --output-on-failure -j"$jobs")
