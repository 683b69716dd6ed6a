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

need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The real-server figure: Jetty 9 under wrk, sampled by perf.
[ -e /usr/share/jetty9/start.jar ] || need+=(jetty9)
command -v wrk >/dev/null || need+=(wrk)
command -v perf >/dev/null || need+=(linux-perf)
if [ ${#need[@]} -gt 0 ]; then
    echo "run-bench.sh: installing ${need[*]}" >&2
    sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get install -y "${need[@]}"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DJVMPROF_BENCH=ON -DJVMPROF_TESTS=OFF -DJVMPROF_JAVA=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target JvmProfAgent jvmprof_floor jvmprof_callback_bench jvmprof_instructions jvmprof_cold_cache jvmprof_bench_jar jvmprof_agent >/dev/null
exec python3 bench/run.py --build "$build" "$@"
