#!/usr/bin/env bash
# Builds the fuzz target with clang (preset fuzz, in build-fuzz) and runs it for a bounded time.
#   fuzz/run-fuzz.sh [--seconds N] [--built DIR] [extra libFuzzer flags...]
# --built DIR runs the target already built in DIR (the fuzz workflow's test does). Exits
# non-zero on a finding (the reproducer is left in DIR/findings) and prints the number of
# executions.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=60
dir=
extra=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --built) dir="$2"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done

if [[ -z $dir ]]; then
  dir="$root/build-fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi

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
