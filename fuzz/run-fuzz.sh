#!/usr/bin/env bash
# Builds the fuzz target with clang in build-fuzz and runs it for a bounded time.
#   fuzz/run-fuzz.sh [--seconds N] [extra libFuzzer flags...]
# Exits non-zero on a finding (the reproducer is left in build-fuzz/findings) and prints the
# number of executions.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=60
extra=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done

dir="$root/build-fuzz"
cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJVMPROF_FUZZ=ON -DJVMPROF_JAVA=OFF -DJVMPROF_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$dir" --target fuzz_natives -j "$(nproc)"

corpus="$dir/corpus"
findings="$dir/findings"
mkdir -p "$corpus" "$findings"
log="$dir/fuzz.log"
status=0
"$dir/fuzz/fuzz_natives" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" "$corpus" 2>"$log" || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
if ((status != 0)); then
  tail -n 40 "$log" >&2
  echo "fuzzing: FINDING after ${runs:-?} executions (exit $status); reproducers in $findings" >&2
  exit "$status"
fi
echo "fuzzing: ${runs:-0} executions in ${seconds} s, no finding"
