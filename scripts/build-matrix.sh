#!/usr/bin/env bash
# The builds a packager may run: Release, Debug, RelWithDebInfo and MinSizeRel, each with g++
# and clang++, default options (tests on), warnings left as warnings. Each must configure and
# build with no warning at all and pass the unit and fault tests. Not part of the test command:
# it takes about three minutes with 6 jobs.
#   scripts/build-matrix.sh [--clone] [--jobs N] [--out DIR]
# --clone builds a fresh clone of HEAD, as a packager gets it, instead of the work tree.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$src/build-matrix
jobs=$(nproc)
clone=0
while (($#)); do
  case $1 in
    --clone) clone=1; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--clone] [--jobs N] [--out DIR]" >&2; exit 2 ;;
  esac
done

rm -rf "$out"
mkdir -p "$out"
if ((clone)); then
  git clone --quiet "$src" "$out/src"
  src=$out/src
fi

passed=0 failed=0
for cxx in g++ clang++; do
  for type in Release Debug RelWithDebInfo MinSizeRel; do
    name=$cxx-$type
    dir=$out/$name
    log=$out/$name.log
    start=$SECONDS
    verdict=ok
    if ! CXX=$cxx cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE="$type" >"$log" 2>&1 ||
       ! cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
      verdict="build failed"
    elif grep -Eq 'warning:|CMake Warning' "$log"; then
      verdict="warnings"
    elif ! ctest --test-dir "$dir" -L 'unit|faults' -j "$jobs" --output-on-failure >>"$log" 2>&1; then
      verdict="tests failed"
    fi
    if [[ $verdict == ok ]]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      grep -E -m 20 'warning:|CMake Warning|error:|\*\*\*Failed' "$log" >&2 || tail -n 20 "$log" >&2
    fi
    printf '%-24s %-14s %4d s   %s\n' "$name" "$verdict" $((SECONDS - start)) "$log"
  done
done
echo "build matrix: $passed passed, $failed failed"
((failed == 0))
