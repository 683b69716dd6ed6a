#!/usr/bin/env bash
# Builds the agent and the benchmarks, runs them all and prints the tables, which also go to
# bench/results/latest.md. The benchmarks measure and report; they are not tests.
#
#   scripts/run-bench.sh [--quick] [--only native,callgrind,inprocess,process,server] [--jdks DIR,DIR]
#                        [--cpu N] [--cpus A-B] [--out FILE]
#
# --quick takes a few minutes; the full run about half an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${JVMPROF_BENCH_BUILD:-build-bench}

# What the benchmarks need and the machine lacks is installed from Debian's packages, and named
# as it is ("installing: ..."); see the bench group of install-deps.sh.
scripts/install-deps.sh build bench

# The Java side too: the benchmarks drive the agent through the API's JvmpiJni.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DJVMPROF_BENCH=ON -DJVMPROF_TESTS=OFF -DJVMPROF_JAVA=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target JvmProfAgent jvmprof_floor jvmprof_callback_bench jvmprof_instructions jvmprof_cold_cache jvmprof jvmprof_agent jvmprof_bench_jar >/dev/null
exec python3 bench/run.py --build "$build" "$@"
